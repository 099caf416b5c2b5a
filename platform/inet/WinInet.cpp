#include "inet/WinInet.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "inet/CurlLibrary.h"
#include "rtl/CodePage.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr unsigned kDefaultTimeoutMs = 60'000;
constexpr long kMaxRedirects = 10;
constexpr const char* kAllowedProtocols = "http,https,ftp";
// curl's receive buffer: one recv() per this many bytes. Larger than curl's default so that a
// big body costs fewer system calls; curl still hands it over in chunks of CURL_MAX_WRITE_SIZE.
constexpr long kReceiveBufferSize = 64 * 1024;

// A paused write must be taken whole when the transfer resumes, so the buffer has to hold at
// least one of curl's chunks with the caller's buffer already full.
static_assert(INTERNET_LAYER_BUFFER_CAPACITY >= CURL_MAX_WRITE_SIZE);

std::atomic<unsigned> g_connectTimeoutMs{kDefaultTimeoutMs};
std::atomic<unsigned> g_stallTimeoutMs{kDefaultTimeoutMs};

// Valid once InternetOpenA has succeeded, which every other handle needs first.
const CurlLibrary& Curl() {
    return *LoadCurlLibrary();
}

bool InitCurl() {
    return LoadCurlLibrary() != nullptr;
}

struct EasyDeleter {
    void operator()(CURL* h) const noexcept { Curl().easy_cleanup(h); }
};
struct MultiDeleter {
    void operator()(CURLM* h) const noexcept { Curl().multi_cleanup(h); }
};
struct SlistDeleter {
    void operator()(curl_slist* list) const noexcept { Curl().slist_free_all(list); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
using MultiHandle = std::unique_ptr<CURLM, MultiDeleter>;
using HeaderList = std::unique_ptr<curl_slist, SlistDeleter>;

DWORD ErrorFromCurl(CURLcode code) {
    switch (code) {
    case CURLE_OK:
        return ERROR_SUCCESS;
    case CURLE_UNSUPPORTED_PROTOCOL:
        return ERROR_INTERNET_UNRECOGNIZED_SCHEME;
    case CURLE_URL_MALFORMAT:
        return ERROR_INTERNET_INVALID_URL;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
        return ERROR_INTERNET_NAME_NOT_RESOLVED;
    case CURLE_COULDNT_CONNECT:
        return ERROR_INTERNET_CANNOT_CONNECT;
    case CURLE_OPERATION_TIMEDOUT:
        return ERROR_INTERNET_TIMEOUT;
    case CURLE_TOO_MANY_REDIRECTS:
        return ERROR_HTTP_REDIRECT_FAILED;
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
        return ERROR_INTERNET_CONNECTION_ABORTED;
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
        return ERROR_INTERNET_CONNECTION_RESET;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
        return ERROR_HTTP_INVALID_SERVER_RESPONSE;
    case CURLE_PEER_FAILED_VERIFICATION:
        return ERROR_INTERNET_INVALID_CA;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
        return ERROR_INTERNET_SECURITY_CHANNEL_ERROR;
    case CURLE_REMOTE_ACCESS_DENIED:
    case CURLE_REMOTE_FILE_NOT_FOUND:
    case CURLE_LOGIN_DENIED:
    case CURLE_FTP_WEIRD_PASS_REPLY:
    case CURLE_FTP_WEIRD_PASV_REPLY:
    case CURLE_FTP_WEIRD_227_FORMAT:
    case CURLE_FTP_CANT_GET_HOST:
    case CURLE_FTP_COULDNT_SET_TYPE:
    case CURLE_FTP_COULDNT_RETR_FILE:
    case CURLE_FTP_PORT_FAILED:
    case CURLE_FTP_COULDNT_USE_REST:
    case CURLE_FTP_PRET_FAILED:
    case CURLE_FTP_ACCEPT_FAILED:
    case CURLE_FTP_ACCEPT_TIMEOUT:
    case CURLE_QUOTE_ERROR:
        // WinInet reports what an FTP server refused as an extended error.
        return ERROR_INTERNET_EXTENDED_ERROR;
    case CURLE_OUT_OF_MEMORY:
        return ERROR_NOT_ENOUGH_MEMORY;
    default:
        return ERROR_INTERNET_INTERNAL_ERROR;
    }
}

bool IsHexDigit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The scheme of an absolute URL in lower case, or empty when the text does not start with one.
std::string SchemeOf(std::string_view url) {
    std::string scheme;
    for (char c : url) {
        if (c == ':')
            return scheme;
        const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        const bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
        if (!alpha && !(other && !scheme.empty()))
            return {};
        scheme += AsciiLower(c);
    }
    return {};
}

void AppendPercent(std::string& out, unsigned char byte) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    out += '%';
    out += kHex[byte >> 4];
    out += kHex[byte & 0x0F];
}

bool NeedsEncoding(unsigned char c) {
    return c <= 0x20 || c >= 0x7F || c == '%';
}

// The URL as it goes on the wire. Non-ASCII bytes are text in the system code page and travel
// as percent-encoded UTF-8, as browsers send them; in the host name they stay UTF-8 so that
// curl can apply IDN. A "%" that does not start an escape is itself escaped, so that a file
// name holding one still arrives intact.
std::string WireUrl(std::string_view url) {
    if (std::none_of(url.begin(), url.end(), [](char c) { return NeedsEncoding(static_cast<unsigned char>(c)); }))
        return std::string(url);

    const std::size_t schemeEnd = url.find("://");
    std::size_t hostEnd = url.size();
    if (schemeEnd != std::string_view::npos) {
        hostEnd = url.find_first_of("/?#", schemeEnd + 3);
        if (hostEnd == std::string_view::npos)
            hostEnd = url.size();
    }

    std::string out;
    out.reserve(url.size() * 3);
    for (std::size_t i = 0; i < url.size();) {
        const auto c = static_cast<unsigned char>(url[i]);
        if (c >= 0x80) {
            std::size_t end = i;
            while (end < url.size() && static_cast<unsigned char>(url[end]) >= 0x80)
                ++end;
            const std::string utf8 = Utf16ToUtf8(AnsiToUnicode(url.substr(i, end - i)));
            if (i < hostEnd)
                out += utf8;
            else
                for (char u : utf8)
                    AppendPercent(out, static_cast<unsigned char>(u));
            i = end;
            continue;
        }
        if (c <= 0x20 || c == 0x7F)
            AppendPercent(out, c);
        else if (c == '%' && !(i + 2 < url.size() && IsHexDigit(url[i + 1]) && IsHexDigit(url[i + 2])))
            AppendPercent(out, c);
        else
            out += static_cast<char>(c);
        ++i;
    }
    return out;
}

// Whether a line of the caller's headers puts a Range header on the request. curl leaves out a
// header whose value is blank (that is how a caller removes one of curl's own), so such a line
// asks for no range.
bool IsRangeHeader(std::string_view header) {
    const std::size_t colon = header.find(':');
    if (colon != 5 || !StartsWithAsciiIgnoreCase(header, "Range"))
        return false;
    return header.find_first_not_of(" \t\v\f", colon + 1) != std::string_view::npos;
}

// Folds the values of one Content-Length field (the text after its colon) into `length`, the
// value that the response block announced before it (empty for none yet). False when they name
// two lengths: the body's end is then unknown, and curl would simply take the last number it
// saw. A list of one value repeated is one length; leading zeros do not make another. Empty list
// elements count for nothing, and any other text is compared as it stands.
bool FoldContentLength(std::string_view values, std::string& length) {
    while (!values.empty()) {
        const std::size_t comma = values.find(',');
        std::string_view value = values.substr(0, comma);
        values = comma == std::string_view::npos ? std::string_view{} : values.substr(comma + 1);
        const std::size_t first = value.find_first_not_of(" \t\r\n");
        if (first == std::string_view::npos)
            continue;
        value = value.substr(first, value.find_last_not_of(" \t\r\n") - first + 1);
        if (value.find_first_not_of("0123456789") == std::string_view::npos)
            value = value.substr(std::min(value.find_first_not_of('0'), value.size() - 1));
        if (length.empty())
            length = value;
        else if (length != value)
            return false;
    }
    return true;
}

class Handle {
public:
    enum class Kind { Internet, Url };
    explicit Handle(Kind kind) : m_kind(kind) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    virtual ~Handle() = default;
    Kind GetKind() const { return m_kind; }

private:
    Kind m_kind;
};

// The live handles, and their one owner: a handle exists from its InternetOpenA or
// InternetOpenUrlA until its InternetCloseHandle, and a stale or foreign pointer is refused
// instead of followed. The table has no lock: the whole layer serves one thread, and no two of its
// calls, on any handles, may run at once.
class HandleTable {
public:
    Handle* Add(std::unique_ptr<Handle> handle) {
        Handle* raw = handle.get();
        m_handles.emplace(raw, std::move(handle));
        return raw;
    }
    // The handle, now the caller's to destroy; null when it is not in the table.
    std::unique_ptr<Handle> Remove(HINTERNET h) {
        auto node = m_handles.extract(static_cast<Handle*>(h));
        return node ? std::move(node.mapped()) : nullptr;
    }
    Handle* Find(HINTERNET h) const {
        auto it = m_handles.find(static_cast<Handle*>(h));
        return it == m_handles.end() ? nullptr : it->first;
    }

private:
    std::unordered_map<Handle*, std::unique_ptr<Handle>> m_handles;
};

HandleTable& Handles() {
    static HandleTable table;
    return table;
}

class InternetSession : public Handle {
public:
    InternetSession(std::string agent, DWORD accessType, std::string proxy, std::string bypass)
        : Handle(Kind::Internet), m_agent(std::move(agent)), m_accessType(accessType), m_proxy(std::move(proxy)),
          m_bypass(std::move(bypass)) {}

    const std::string& Agent() const { return m_agent; }
    DWORD AccessType() const { return m_accessType; }
    const std::string& Proxy() const { return m_proxy; }
    const std::string& Bypass() const { return m_bypass; }

private:
    std::string m_agent;
    DWORD m_accessType;
    std::string m_proxy;
    std::string m_bypass;
};

// One request, driven on the caller's thread through a private multi handle. curl writes into
// the caller's buffer while a read waits; what does not fit goes to a fixed buffer, and when
// that is full too the transfer is paused until a read makes room.
class UrlRequest : public Handle {
public:
    UrlRequest()
        : Handle(Kind::Url), m_buffer(std::make_unique_for_overwrite<char[]>(INTERNET_LAYER_BUFFER_CAPACITY)) {}
    ~UrlRequest() override { Detach(); }

    // ERROR_SUCCESS once the final response's headers are in (or the transfer is over without
    // an error); otherwise the reason no response can be had.
    DWORD Open(const InternetSession& session, const std::string& url, std::string_view extraHeaders, DWORD flags);
    BOOL Read(char* dest, DWORD size, DWORD& read);
    bool IsHttp() const { return m_httpStatus != 0; }
    DWORD HttpStatus() const { return m_httpStatus; }
    std::size_t BufferPeak() const { return m_peak; }

private:
    static std::size_t OnBody(char* data, std::size_t, std::size_t size, void* self);
    static std::size_t OnHeader(char* data, std::size_t, std::size_t size, void* self);
    // Ends the transfer from inside the header callback: the count it returns is short of the
    // line's, so curl stops at once with CURLE_WRITE_ERROR, which CollectResult turns back into
    // this error, and no byte of the body is delivered.
    std::size_t Refuse();

    DWORD Configure(const InternetSession& session, const std::string& url, std::string_view extraHeaders, DWORD flags);
    template <class Ready> void RunUntil(Ready ready);
    void CollectResult();
    void Finish(DWORD error);
    void Detach();
    bool Connected() const;
    std::size_t Buffered() const { return m_end - m_begin; }
    std::size_t TakeBuffered(char* dest, std::size_t size);

    // Destroyed in reverse order, and that order matters: the destructor first takes the easy
    // handle out of the multi handle; the easy handle is cleaned up before the header list it
    // points to is freed, and the multi handle goes last.
    MultiHandle m_multi;
    HeaderList m_headers;
    EasyHandle m_easy;
    bool m_attached = false;
    std::chrono::milliseconds m_stallTimeout{kDefaultTimeoutMs};

    std::unique_ptr<char[]> m_buffer;
    std::size_t m_begin = 0;
    std::size_t m_end = 0;
    std::size_t m_peak = 0;
    char* m_dest = nullptr;
    std::size_t m_destFree = 0;
    bool m_paused = false;
    bool m_bodyStarted = false;
    std::uint64_t m_progress = 0;

    bool m_done = false;
    DWORD m_error = ERROR_SUCCESS;
    bool m_sentRange = false;

    // The response whose header lines are arriving, and the last one that ended.
    bool m_inHeaderBlock = false;
    DWORD m_blockStatus = 0;
    bool m_blockHasLocation = false;
    std::string m_blockLength; // its Content-Length so far; empty while it has announced none
    bool m_sawRedirect = false;
    bool m_finalHeaders = false;
    DWORD m_httpStatus = 0;
};

std::size_t UrlRequest::OnBody(char* data, std::size_t, std::size_t size, void* self) {
    auto& r = *static_cast<UrlRequest*>(self);
    ++r.m_progress;
    r.m_bodyStarted = true;
    const std::size_t direct = std::min(size, r.m_destFree);
    const std::size_t rest = size - direct;
    if (rest > 0) {
        if (rest > INTERNET_LAYER_BUFFER_CAPACITY - r.Buffered()) {
            if (r.Buffered() == 0 && r.m_destFree == 0) {
                // Cannot happen while curl keeps to CURL_MAX_WRITE_SIZE; failing beats pausing forever.
                r.m_error = ERROR_INTERNET_INTERNAL_ERROR;
                return 0;
            }
            r.m_paused = true;
            return CURL_WRITEFUNC_PAUSE;
        }
        if (r.m_begin == r.m_end)
            r.m_begin = r.m_end = 0;
        else if (INTERNET_LAYER_BUFFER_CAPACITY - r.m_end < rest) {
            std::memmove(r.m_buffer.get(), r.m_buffer.get() + r.m_begin, r.Buffered());
            r.m_end -= r.m_begin;
            r.m_begin = 0;
        }
    }
    if (direct > 0) {
        std::memcpy(r.m_dest, data, direct);
        r.m_dest += direct;
        r.m_destFree -= direct;
    }
    if (rest > 0) {
        std::memcpy(r.m_buffer.get() + r.m_end, data + direct, rest);
        r.m_end += rest;
        r.m_peak = std::max(r.m_peak, r.Buffered());
    }
    return size;
}

std::size_t UrlRequest::OnHeader(char* data, std::size_t, std::size_t size, void* self) {
    auto& r = *static_cast<UrlRequest*>(self);
    ++r.m_progress;
    const std::string_view line(data, size);
    if (StartsWithAsciiIgnoreCase(line, "HTTP/")) {
        // "HTTP/1.1 200 OK": the code follows the first blank.
        const std::size_t blank = line.find(' ');
        DWORD status = 0;
        if (blank != std::string_view::npos)
            for (std::size_t i = blank + 1; i < line.size() && i < blank + 4 && line[i] >= '0' && line[i] <= '9'; ++i)
                status = status * 10 + static_cast<DWORD>(line[i] - '0');
        r.m_inHeaderBlock = true;
        r.m_blockStatus = status;
        r.m_blockHasLocation = false;
        r.m_blockLength.clear();
    } else if (r.m_inHeaderBlock && (line == "\r\n" || line == "\n")) {
        r.m_inHeaderBlock = false;
        // curl follows every 3xx that names a non-empty Location; interim 1xx answers come
        // before the real one.
        const bool followed = r.m_blockStatus >= 300 && r.m_blockStatus < 400 && r.m_blockHasLocation;
        const bool isFinal = !followed && r.m_blockStatus >= 200;
        // A part is not the whole: a partial answer is taken only when the request asked for a
        // range. Refused before the block counts as the final one, so that Open fails.
        if (isFinal && r.m_blockStatus == 206 && !r.m_sentRange)
            return r.Refuse();
        if (!r.m_finalHeaders)
            r.m_httpStatus = r.m_blockStatus;
        if (followed)
            r.m_sawRedirect = true;
        else if (isFinal)
            r.m_finalHeaders = true;
    } else if (r.m_inHeaderBlock && StartsWithAsciiIgnoreCase(line, "Location:")) {
        const std::string_view value = line.substr(9);
        r.m_blockHasLocation = value.find_first_not_of(" \t\r\n") != std::string_view::npos;
    } else if (r.m_inHeaderBlock && StartsWithAsciiIgnoreCase(line, "Content-Length:")) {
        // Two lengths in one block leave unknown where its body ends and so where the next
        // response on the connection begins; a redirect's or an interim answer's block that names
        // two is refused like the final one's.
        if (!FoldContentLength(line.substr(15), r.m_blockLength))
            return r.Refuse();
    }
    return size;
}

std::size_t UrlRequest::Refuse() {
    m_error = ERROR_HTTP_INVALID_SERVER_RESPONSE;
    return 0;
}

DWORD UrlRequest::Configure(const InternetSession& session, const std::string& url, std::string_view extraHeaders,
                            DWORD flags) {
    CURL* easy = m_easy.get();
    Curl().easy_setopt(easy, CURLOPT_URL, url.c_str());
    Curl().easy_setopt(easy, CURLOPT_PROTOCOLS_STR, kAllowedProtocols);
    Curl().easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, kAllowedProtocols);
    Curl().easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    Curl().easy_setopt(easy, CURLOPT_MAXREDIRS, kMaxRedirects);
    Curl().easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    Curl().easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(g_connectTimeoutMs.load()));
    Curl().easy_setopt(easy, CURLOPT_BUFFERSIZE, kReceiveBufferSize);
    Curl().easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    Curl().easy_setopt(easy, CURLOPT_WRITEFUNCTION, &UrlRequest::OnBody);
    Curl().easy_setopt(easy, CURLOPT_WRITEDATA, this);
    Curl().easy_setopt(easy, CURLOPT_HEADERFUNCTION, &UrlRequest::OnHeader);
    Curl().easy_setopt(easy, CURLOPT_HEADERDATA, this);
    if (!session.Agent().empty())
        Curl().easy_setopt(easy, CURLOPT_USERAGENT, session.Agent().c_str());
    if (!(flags & INTERNET_FLAG_PASSIVE))
        Curl().easy_setopt(easy, CURLOPT_FTPPORT, "-");

    switch (session.AccessType()) {
    case INTERNET_OPEN_TYPE_DIRECT:
        Curl().easy_setopt(easy, CURLOPT_PROXY, "");
        break;
    case INTERNET_OPEN_TYPE_PROXY:
        Curl().easy_setopt(easy, CURLOPT_PROXY, session.Proxy().c_str());
        Curl().easy_setopt(easy, CURLOPT_NOPROXY, session.Bypass().c_str());
        break;
    default:
        // libcurl reads http_proxy, https_proxy, ftp_proxy, all_proxy and no_proxy itself.
        break;
    }

    curl_slist* list = nullptr;
    auto add = [&list](const char* header) {
        curl_slist* grown = Curl().slist_append(list, header);
        if (grown)
            list = grown;
        return grown != nullptr;
    };
    bool ok = true;
    if (flags & INTERNET_FLAG_RELOAD) {
        // A fresh copy from the server: proxies on the way must not answer from their caches.
        ok = add("Cache-Control: no-cache") && add("Pragma: no-cache");
    }
    while (ok && !extraHeaders.empty()) {
        const std::size_t eol = extraHeaders.find_first_of("\r\n");
        const std::string header(extraHeaders.substr(0, eol));
        extraHeaders = eol == std::string_view::npos ? std::string_view{} : extraHeaders.substr(eol + 1);
        if (header.find(':') != std::string::npos) {
            ok = add(header.c_str());
            m_sentRange = m_sentRange || IsRangeHeader(header);
        }
    }
    m_headers.reset(list);
    if (!ok)
        return ERROR_NOT_ENOUGH_MEMORY;
    if (list)
        Curl().easy_setopt(easy, CURLOPT_HTTPHEADER, list);
    return ERROR_SUCCESS;
}

DWORD UrlRequest::Open(const InternetSession& session, const std::string& url, std::string_view extraHeaders,
                       DWORD flags) {
    m_stallTimeout = std::chrono::milliseconds(g_stallTimeoutMs.load());
    m_multi.reset(Curl().multi_init());
    m_easy.reset(Curl().easy_init());
    if (!m_multi || !m_easy)
        return ERROR_NOT_ENOUGH_MEMORY;
    if (const DWORD error = Configure(session, url, extraHeaders, flags); error != ERROR_SUCCESS)
        return error;
    if (Curl().multi_add_handle(m_multi.get(), m_easy.get()) != CURLM_OK)
        return ERROR_INTERNET_INTERNAL_ERROR;
    m_attached = true;

    // An FTP transfer has no header block; its first data byte says the file is there.
    RunUntil([this] { return m_finalHeaders || m_bodyStarted; });
    if (m_done && m_error != ERROR_SUCCESS && !m_finalHeaders && !m_bodyStarted)
        return m_error;
    return ERROR_SUCCESS;
}

bool UrlRequest::Connected() const {
    curl_off_t connectTime = 0;
    Curl().easy_getinfo(m_easy.get(), CURLINFO_CONNECT_TIME_T, &connectTime);
    return connectTime > 0 || m_progress > 0;
}

template <class Ready> void UrlRequest::RunUntil(Ready ready) {
    std::uint64_t seen = m_progress;
    Clock::time_point lastProgress = Clock::now();
    for (;;) {
        // Paused means the buffer is full: nothing more can arrive until a read takes from it.
        if (m_done || m_paused || ready())
            return;
        int running = 0;
        if (Curl().multi_perform(m_multi.get(), &running) != CURLM_OK) {
            Finish(ERROR_INTERNET_INTERNAL_ERROR);
            return;
        }
        CollectResult();
        if (m_done || m_paused || ready())
            return;

        const Clock::time_point now = Clock::now();
        if (m_progress != seen) {
            seen = m_progress;
            lastProgress = now;
        } else if (now - lastProgress >= m_stallTimeout && Connected()) {
            // While connecting, curl's own connect time-out is the one that counts.
            Finish(ERROR_INTERNET_TIMEOUT);
            return;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(m_stallTimeout - (now - lastProgress));
        const int waitMs = static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 1, 1000));
        int fds = 0;
        Curl().multi_poll(m_multi.get(), nullptr, 0, waitMs, &fds);
    }
}

void UrlRequest::CollectResult() {
    int queued = 0;
    while (CURLMsg* msg = Curl().multi_info_read(m_multi.get(), &queued)) {
        if (msg->msg != CURLMSG_DONE || msg->easy_handle != m_easy.get())
            continue;
        const CURLcode code = msg->data.result;
        DWORD error = ErrorFromCurl(code);
        // The scheme was checked before the request started, so curl refusing one now means a
        // redirect to a scheme it may not follow, or an answer that is not HTTP at all.
        if (code == CURLE_UNSUPPORTED_PROTOCOL)
            error = m_sawRedirect ? ERROR_HTTP_REDIRECT_FAILED : ERROR_HTTP_INVALID_SERVER_RESPONSE;
        else if (code == CURLE_WRITE_ERROR && m_error != ERROR_SUCCESS)
            error = m_error;
        Finish(error);
        return;
    }
}

void UrlRequest::Finish(DWORD error) {
    m_done = true;
    m_error = error;
    Detach();
}

void UrlRequest::Detach() {
    if (m_attached) {
        Curl().multi_remove_handle(m_multi.get(), m_easy.get());
        m_attached = false;
    }
}

std::size_t UrlRequest::TakeBuffered(char* dest, std::size_t size) {
    const std::size_t n = std::min(size, Buffered());
    std::memcpy(dest, m_buffer.get() + m_begin, n);
    m_begin += n;
    if (m_begin == m_end)
        m_begin = m_end = 0;
    return n;
}

BOOL UrlRequest::Read(char* dest, DWORD size, DWORD& read) {
    std::size_t got = TakeBuffered(dest, size);
    if (got < size && !m_done) {
        m_dest = dest + got;
        m_destFree = size - got;
        if (m_paused) {
            m_paused = false;
            // curl hands the held chunk to OnBody at once; a full buffer pauses it again.
            if (const CURLcode code = Curl().easy_pause(m_easy.get(), CURLPAUSE_CONT); code != CURLE_OK)
                Finish(code == CURLE_WRITE_ERROR && m_error != ERROR_SUCCESS ? m_error : ErrorFromCurl(code));
        }
        RunUntil([this] { return m_destFree == 0; });
        got = static_cast<std::size_t>(m_dest - dest);
        m_dest = nullptr;
        m_destFree = 0;
    }
    read = static_cast<DWORD>(got);
    if (got == 0 && m_done && m_error != ERROR_SUCCESS && Buffered() == 0) {
        SetLastError(m_error);
        return FALSE;
    }
    return TRUE;
}

} // namespace

HINTERNET InternetOpenA(LPCSTR lpszAgent, DWORD dwAccessType, LPCSTR lpszProxy, LPCSTR lpszProxyBypass, DWORD) {
    if (dwAccessType != INTERNET_OPEN_TYPE_PRECONFIG && dwAccessType != INTERNET_OPEN_TYPE_DIRECT &&
        dwAccessType != INTERNET_OPEN_TYPE_PROXY) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (!InitCurl()) {
        SetLastError(ERROR_INTERNET_INTERNAL_ERROR);
        return nullptr;
    }
    std::string bypass = lpszProxyBypass ? lpszProxyBypass : "";
    std::replace_if(
        bypass.begin(), bypass.end(), [](char c) { return c == ';' || c == ' '; }, ',');
    return Handles().Add(std::make_unique<InternetSession>(lpszAgent ? lpszAgent : "", dwAccessType,
                                                           lpszProxy ? lpszProxy : "", std::move(bypass)));
}

HINTERNET InternetOpenUrlA(HINTERNET hInternet, LPCSTR lpszUrl, LPCSTR lpszHeaders, DWORD dwHeadersLength,
                           DWORD dwFlags, DWORD_PTR) {
    Handle* h = Handles().Find(hInternet);
    if (!h || !lpszUrl) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (h->GetKind() != Handle::Kind::Internet) {
        SetLastError(ERROR_INTERNET_INCORRECT_HANDLE_TYPE);
        return nullptr;
    }
    const std::string_view url(lpszUrl);
    if (url.empty()) {
        SetLastError(ERROR_INTERNET_INVALID_URL);
        return nullptr;
    }
    const std::string scheme = SchemeOf(url);
    if (scheme != "http" && scheme != "https" && scheme != "ftp") {
        SetLastError(ERROR_INTERNET_UNRECOGNIZED_SCHEME);
        return nullptr;
    }
    std::string_view headers;
    if (lpszHeaders)
        headers = dwHeadersLength == static_cast<DWORD>(-1) ? std::string_view(lpszHeaders)
                                                            : std::string_view(lpszHeaders, dwHeadersLength);

    auto request = std::make_unique<UrlRequest>();
    const DWORD error = request->Open(*static_cast<InternetSession*>(h), WireUrl(url), headers, dwFlags);
    if (error != ERROR_SUCCESS) {
        SetLastError(error);
        return nullptr;
    }
    return Handles().Add(std::move(request));
}

BOOL InternetReadFile(HINTERNET hFile, LPVOID lpBuffer, DWORD dwNumberOfBytesToRead, LPDWORD lpdwNumberOfBytesRead) {
    Handle* h = Handles().Find(hFile);
    if (!h || !lpdwNumberOfBytesRead || (!lpBuffer && dwNumberOfBytesToRead > 0)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *lpdwNumberOfBytesRead = 0;
    if (h->GetKind() != Handle::Kind::Url) {
        SetLastError(ERROR_INTERNET_INCORRECT_HANDLE_TYPE);
        return FALSE;
    }
    return static_cast<UrlRequest*>(h)->Read(static_cast<char*>(lpBuffer), dwNumberOfBytesToRead,
                                             *lpdwNumberOfBytesRead);
}

BOOL HttpQueryInfoA(HINTERNET hRequest, DWORD dwInfoLevel, LPVOID lpBuffer, LPDWORD lpdwBufferLength, LPDWORD) {
    Handle* h = Handles().Find(hRequest);
    if (!h || !lpdwBufferLength) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (h->GetKind() != Handle::Kind::Url) {
        SetLastError(ERROR_INTERNET_INCORRECT_HANDLE_TYPE);
        return FALSE;
    }
    const auto& request = *static_cast<UrlRequest*>(h);
    if (!request.IsHttp() || (dwInfoLevel & ~HTTP_QUERY_FLAG_NUMBER) != HTTP_QUERY_STATUS_CODE) {
        SetLastError(ERROR_HTTP_INVALID_QUERY_REQUEST);
        return FALSE;
    }
    if (dwInfoLevel & HTTP_QUERY_FLAG_NUMBER) {
        if (!lpBuffer || *lpdwBufferLength < sizeof(DWORD)) {
            *lpdwBufferLength = sizeof(DWORD);
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        const DWORD status = request.HttpStatus();
        std::memcpy(lpBuffer, &status, sizeof status);
        *lpdwBufferLength = sizeof(DWORD);
        return TRUE;
    }
    const std::string text = std::to_string(request.HttpStatus());
    if (!lpBuffer || *lpdwBufferLength < text.size() + 1) {
        *lpdwBufferLength = static_cast<DWORD>(text.size() + 1);
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::memcpy(lpBuffer, text.c_str(), text.size() + 1);
    *lpdwBufferLength = static_cast<DWORD>(text.size());
    return TRUE;
}

BOOL InternetCloseHandle(HINTERNET hInternet) {
    const std::unique_ptr<Handle> closed = hInternet ? Handles().Remove(hInternet) : nullptr;
    if (!closed) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return TRUE; // the handle is destroyed here
}

void InternetSetLayerTimeouts(unsigned connectMs, unsigned stallMs) {
    g_connectTimeoutMs = connectMs ? connectMs : kDefaultTimeoutMs;
    g_stallTimeoutMs = stallMs ? stallMs : kDefaultTimeoutMs;
}

std::size_t InternetGetLayerBufferPeak(HINTERNET hFile) {
    Handle* h = Handles().Find(hFile);
    return h && h->GetKind() == Handle::Kind::Url ? static_cast<UrlRequest*>(h)->BufferPeak() : 0;
}
