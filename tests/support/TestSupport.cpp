/*
 * Implements the helpers declared in the header. The scope guards (environment, current folder,
 * umask, file size limit) each save a piece of process-wide state when built or first used and put
 * it back in their destructor, so nested guards unwind correctly only when destroyed in reverse
 * order of creation. The free functions hold no state: they read and write files, report modes,
 * bind loopback sockets, encode UTF-16 text and turn row descriptions into test names.
 */
#include "TestSupport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>

namespace testsupport {

// mkdtemp replaces the trailing XXXXXX in place and creates the folder with mode 0700. An unset or
// empty TMPDIR falls back to /tmp.
TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/update-site-XXXXXX";
    if (!::mkdtemp(pattern.data()))
        throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
    m_path = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(m_path, ignored);
}

// The probe file has no name, so closing it is enough to make it disappear. An open failure for
// any reason, such as a missing folder, also reports false.
bool UnnamedFilesWorkIn(const std::filesystem::path& folder) {
    const int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}

// Walks the saved values newest first, so a name changed twice in one scope ends with the value it
// had before the first change.
ScopedEnv::~ScopedEnv() {
    for (auto it = m_saved.rbegin(); it != m_saved.rend(); ++it) {
        if (it->second)
            ::setenv(it->first.c_str(), it->second->c_str(), 1);
        else
            ::unsetenv(it->first.c_str());
    }
}

// Called before every change, so a name can be saved more than once. A variable that was absent is
// saved as nullopt and is unset again on destruction.
void ScopedEnv::Remember(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    m_saved.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
}

void ScopedEnv::Set(const std::string& name, const std::string& value) {
    Remember(name);
    ::setenv(name.c_str(), value.c_str(), 1);
}

void ScopedEnv::Unset(const std::string& name) {
    Remember(name);
    ::unsetenv(name.c_str());
}

void ScopedEnv::ClearProxies() {
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "ftp_proxy", "FTP_PROXY",
                             "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"})
        Unset(name);
}

// The former folder is read before the change, and the constructor throws when the folder cannot
// be entered. The destructor ignores a failure to return.
ScopedCurrentFolder::ScopedCurrentFolder(const std::filesystem::path& folder)
    : m_saved(std::filesystem::current_path()) {
    std::filesystem::current_path(folder);
}

ScopedCurrentFolder::~ScopedCurrentFolder() {
    std::error_code ignored;
    std::filesystem::current_path(m_saved, ignored);
}

// A file that is missing or unreadable leaves the stream failed, which yields an empty string.
std::string ReadFileBytes(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFileBytes(const std::filesystem::path& file, std::string_view bytes) {
    if (file.has_parent_path())
        std::filesystem::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // The check also catches a file that failed to open, because writing to a failed stream leaves
    // it failed.
    if (!out)
        throw std::runtime_error("cannot write " + file.string());
}

mode_t ModeOf(const std::filesystem::path& file) {
    struct stat st {};
    // The mask 07777 keeps the permission bits plus setuid, setgid and sticky. stat follows links.
    return ::stat(file.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// The umask can only be read by setting it, so it is set briefly and restored at once. For
// example, a umask of 027 gives 0666 & ~027 = 0640.
mode_t NewFileMode() {
    const mode_t mask = ::umask(022);
    ::umask(mask);
    return 0666 & ~mask;
}

UmaskScope::UmaskScope(mode_t mask) : m_saved(::umask(mask)) {}

UmaskScope::~UmaskScope() {
    ::umask(m_saved);
}

// Each code unit becomes two bytes after the mark. For example, 'A' (0x0041) gives 0x41 0x00
// little-endian and 0x00 0x41 big-endian. Surrogate pairs pass through as two separate units.
std::string Utf16Bytes(std::u16string_view text, bool bigEndian) {
    std::string bytes = bigEndian ? "\xFE\xFF" : "\xFF\xFE";
    for (char16_t c : text) {
        const char high = static_cast<char>(c >> 8);
        const char low = static_cast<char>(c & 0xFF);
        bytes += bigEndian ? high : low;
        bytes += bigEndian ? low : high;
    }
    return bytes;
}

int BindLoopback(std::uint16_t& port, int backlog) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // Port 0 in the address lets the kernel pick a free port, and getsockname reads it back. If
    // any step fails, the socket is closed before throwing.
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        (backlog != kNotListening && ::listen(fd, backlog) != 0) ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        if (fd >= 0)
            ::close(fd);
        throw std::runtime_error("cannot bind a port on 127.0.0.1");
    }
    port = ntohs(addr.sin_port);
    return fd;
}

// Only a lowercase letter at the start of a word is raised. Digits and letters after a digit stay
// as they are, so "2 files, 3rd try" gives "2Files3rdTry".
std::string TestName(std::string_view description) {
    std::string name;
    bool wordStart = true;
    for (const char c : description) {
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        const bool digit = c >= '0' && c <= '9';
        if (!letter && !digit) {
            wordStart = true;
            continue;
        }
        name += wordStart && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
        wordStart = false;
    }
    return name;
}

ScopedFileSizeLimit::ScopedFileSizeLimit(rlim_t limit) {
    ::getrlimit(RLIMIT_FSIZE, &m_saved);
    // With SIGXFSZ ignored, a write past the limit fails with EFBIG instead of killing the
    // process.
    m_savedHandler = ::signal(SIGXFSZ, SIG_IGN);
    rlimit lowered = m_saved;
    lowered.rlim_cur = limit;
    // Only the soft limit is lowered. Ok() is false when the kernel refuses the new limit.
    m_ok = ::setrlimit(RLIMIT_FSIZE, &lowered) == 0;
}

ScopedFileSizeLimit::~ScopedFileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &m_saved);
    ::signal(SIGXFSZ, m_savedHandler);
}

} // namespace testsupport
