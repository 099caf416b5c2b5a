// Shared helpers of the internet layer's tests: handle owners and a download the way the
// installer does it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "inet/WinInet.h"
#include "support/UpdateSite.h"

namespace inettest {

// The flags the installer passes: RELOAD | PASSIVE | NO_CACHE_WRITE.
constexpr DWORD kInstallerFlags = 0x8C000000u;
constexpr DWORD kBlock = 10240;

struct HandleCloser {
    void operator()(void* h) const { InternetCloseHandle(h); }
};
using InetHandle = std::unique_ptr<void, HandleCloser>;

inline InetHandle OpenSession(const char* agent = "", DWORD access = INTERNET_OPEN_TYPE_PRECONFIG) {
    return InetHandle(InternetOpenA(agent, access, nullptr, nullptr, 0));
}

struct Download {
    bool opened = false;
    DWORD openError = 0;      // GetLastError after a null URL handle
    DWORD status = 0;         // HTTP status, 0 when the query failed
    std::string body;         // every byte delivered
    std::vector<DWORD> reads; // the count of each successful read, the final 0 included
    bool readFailed = false;  // the loop ended on a FALSE read
    DWORD readError = 0;      // GetLastError after it
};

// Reads until a read fails or delivers 0 bytes. `headers` go to InternetOpenUrlA as they are.
inline Download Fetch(const std::string& url, DWORD block = kBlock, DWORD flags = kInstallerFlags,
                      const char* headers = nullptr) {
    Download d;
    InetHandle session = OpenSession();
    if (!session)
        return d;
    SetLastError(0);
    InetHandle request(InternetOpenUrlA(session.get(), url.c_str(), headers, static_cast<DWORD>(-1), flags, 0));
    if (!request) {
        d.openError = GetLastError();
        return d;
    }
    d.opened = true;
    DWORD status = 0;
    DWORD size = sizeof status;
    if (HttpQueryInfoA(request.get(), HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &status, &size, nullptr))
        d.status = status;
    std::vector<char> buffer(block);
    for (;;) {
        DWORD got = 0xDEADBEEF;
        SetLastError(0);
        if (!InternetReadFile(request.get(), buffer.data(), block, &got)) {
            d.readFailed = true;
            d.readError = GetLastError();
            break;
        }
        d.reads.push_back(got);
        d.body.append(buffer.data(), got);
        if (got == 0)
            break;
    }
    return d;
}

// The read counts a body of `size` bytes must come in: full blocks, the rest, then 0.
inline std::vector<DWORD> ExpectedReads(std::size_t size, DWORD block = kBlock) {
    std::vector<DWORD> reads(size / block, block);
    if (size % block)
        reads.push_back(static_cast<DWORD>(size % block));
    reads.push_back(0);
    return reads;
}

// Deterministic bytes of every value, for files whose content the tests compare.
inline std::string SampleBytes(std::size_t size, unsigned seed = 1) {
    std::string s(size, '\0');
    std::uint32_t x = seed * 2654435761u + 12345u;
    for (auto& c : s) {
        x = x * 1664525u + 1013904223u;
        c = static_cast<char>(x >> 24);
    }
    return s;
}

} // namespace inettest
