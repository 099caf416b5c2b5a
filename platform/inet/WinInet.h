// The internet library's synchronous download interface, on libcurl.
#pragma once

#include <cstddef>

#include "rtl/System.h"

using HINTERNET = void*;
using DWORD_PTR = std::uintptr_t;
using LPVOID = void*;
using LPDWORD = DWORD*;

// The proxy of the environment (http_proxy, https_proxy, ftp_proxy, all_proxy, no_proxy).
constexpr DWORD INTERNET_OPEN_TYPE_PRECONFIG = 0;
constexpr DWORD INTERNET_OPEN_TYPE_DIRECT = 1;
// The proxy named in InternetOpenA; the bypass list is separated by blanks, ";" or ",".
constexpr DWORD INTERNET_OPEN_TYPE_PROXY = 3;

constexpr DWORD INTERNET_FLAG_RELOAD = 0x80000000u;
constexpr DWORD INTERNET_FLAG_PASSIVE = 0x08000000u;
constexpr DWORD INTERNET_FLAG_NO_CACHE_WRITE = 0x04000000u;

constexpr DWORD HTTP_QUERY_STATUS_CODE = 19;
constexpr DWORD HTTP_QUERY_FLAG_NUMBER = 0x20000000u;

constexpr DWORD ERROR_INTERNET_TIMEOUT = 12002;
constexpr DWORD ERROR_INTERNET_EXTENDED_ERROR = 12003;
constexpr DWORD ERROR_INTERNET_INTERNAL_ERROR = 12004;
constexpr DWORD ERROR_INTERNET_INVALID_URL = 12005;
constexpr DWORD ERROR_INTERNET_UNRECOGNIZED_SCHEME = 12006;
constexpr DWORD ERROR_INTERNET_NAME_NOT_RESOLVED = 12007;
constexpr DWORD ERROR_INTERNET_INCORRECT_HANDLE_TYPE = 12018;
constexpr DWORD ERROR_INTERNET_CANNOT_CONNECT = 12029;
constexpr DWORD ERROR_INTERNET_CONNECTION_ABORTED = 12030;
constexpr DWORD ERROR_INTERNET_CONNECTION_RESET = 12031;
constexpr DWORD ERROR_INTERNET_INVALID_CA = 12045;
constexpr DWORD ERROR_HTTP_INVALID_SERVER_RESPONSE = 12152;
constexpr DWORD ERROR_HTTP_INVALID_QUERY_REQUEST = 12154;
constexpr DWORD ERROR_HTTP_REDIRECT_FAILED = 12156;
constexpr DWORD ERROR_INTERNET_SECURITY_CHANNEL_ERROR = 12157;

// Every call runs its transfer on the calling thread, and the layer serves one thread: all
// handles live in one table without a lock, so no two calls of the layer, on any handles, may run
// at once. InternetCloseHandle destroys a handle; a handle that is not open (closed already, or
// never returned) is refused with ERROR_INVALID_PARAMETER, never followed.

// An internet handle, or null (GetLastError tells why).
HINTERNET InternetOpenA(LPCSTR lpszAgent, DWORD dwAccessType, LPCSTR lpszProxy, LPCSTR lpszProxyBypass, DWORD dwFlags);
// Returns once the final response's headers have arrived, or null when no response can be had.
// Two answers are refused as no response, null with ERROR_HTTP_INVALID_SERVER_RESPONSE: 206
// Partial Content when the request carried no Range header (only lpszHeaders can add one), and
// any response block, the final one, a redirect followed on the way or an interim one, that
// announces two different Content-Length values, in two header lines or in one list (the same
// value repeated is one).
// The URL is text in the system code page; blanks, control bytes and non-ASCII bytes are
// percent-encoded (the latter as UTF-8) on the wire.
HINTERNET InternetOpenUrlA(HINTERNET hInternet, LPCSTR lpszUrl, LPCSTR lpszHeaders, DWORD dwHeadersLength,
                           DWORD dwFlags, DWORD_PTR dwContext);
// Blocks until the buffer is full or the body has ended. TRUE with fewer bytes than asked only
// at the end of the body (0 bytes: nothing left) or when the transfer broke after those bytes,
// in which case the next call returns FALSE.
BOOL InternetReadFile(HINTERNET hFile, LPVOID lpBuffer, DWORD dwNumberOfBytesToRead, LPDWORD lpdwNumberOfBytesRead);
// Only HTTP_QUERY_STATUS_CODE, as a number (with HTTP_QUERY_FLAG_NUMBER) or as text.
BOOL HttpQueryInfoA(HINTERNET hRequest, DWORD dwInfoLevel, LPVOID lpBuffer, LPDWORD lpdwBufferLength,
                    LPDWORD lpdwIndex);
BOOL InternetCloseHandle(HINTERNET hInternet);

// Layer settings, not part of the library's interface: the connect and stall time-outs
// (60 s each unless changed; 0 restores that default). A stall is a wait for data during which
// no byte arrives. The setting is process-wide and applies to requests opened afterwards.
void InternetSetLayerTimeouts(unsigned connectMs, unsigned stallMs);

// Layer diagnostics: a URL handle holds at most this many body bytes that the caller has not
// read yet, whatever the size of the body.
constexpr std::size_t INTERNET_LAYER_BUFFER_CAPACITY = 64 * 1024;
// The most body bytes the URL handle has held at once so far; 0 for any other handle.
std::size_t InternetGetLayerBufferPeak(HINTERNET hFile);
