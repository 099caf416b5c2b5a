#include "rtl/Classes.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string_view>

#include "rtl/CodePage.h"
#include "rtl/NativePath.h"
#include "rtl/SysUtils.h"

namespace {

// Owns a native file descriptor for the duration of one routine.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : m_fd(fd) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() {
        if (m_fd >= 0)
            close(m_fd);
    }
    int Get() const { return m_fd; }

private:
    int m_fd;
};

class UpdateScope {
public:
    explicit UpdateScope(TStrings& strings) : m_strings(strings) { m_strings.BeginUpdate(); }
    UpdateScope(const UpdateScope&) = delete;
    UpdateScope& operator=(const UpdateScope&) = delete;
    ~UpdateScope() { m_strings.EndUpdate(); }

private:
    TStrings& m_strings;
};

// Replaces the lines of strings by those of text: a line ends at CR LF, a lone CR or a lone LF,
// and a break at the very end opens no further line.
void ReplaceLines(TStrings& strings, std::u16string_view text) {
    UpdateScope update(strings);
    strings.Clear();
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char16_t c = text[i];
        if (c != u'\r' && c != u'\n')
            continue;
        strings.Add(UnicodeString(text.substr(start, i - start)));
        if (c == u'\r' && i + 1 < text.size() && text[i + 1] == u'\n')
            ++i;
        start = i + 1;
    }
    if (start < text.size())
        strings.Add(UnicodeString(text.substr(start)));
}

UnicodeString DecodeUtf16(std::string_view bytes, bool bigEndian) {
    UnicodeString text(bytes.size() / 2, u'\0');
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto first = static_cast<unsigned char>(bytes[2 * i]);
        const auto second = static_cast<unsigned char>(bytes[2 * i + 1]);
        text[i] = bigEndian ? char16_t(first << 8 | second) : char16_t(second << 8 | first);
    }
    return text;
}

UnicodeString DecodeFileText(std::string_view bytes) {
    UnicodeString text;
    if (bytes.starts_with("\xEF\xBB\xBF")) {
        if (!Utf8ToUtf16Strict(bytes.substr(3), text))
            throw EEncodingError(u"No mapping for the Unicode character exists in the target multi-byte code page");
    } else if (bytes.starts_with("\xFF\xFE")) {
        text = DecodeUtf16(bytes.substr(2), false);
    } else if (bytes.starts_with("\xFE\xFF")) {
        text = DecodeUtf16(bytes.substr(2), true);
    } else {
        text = AnsiToUnicode(bytes);
    }
    if (const std::size_t nul = text.find(u'\0'); nul != UnicodeString::npos)
        text.resize(nul);
    return text;
}

[[noreturn]] void RaiseOpenError(const UnicodeString& fileName, DWORD code) {
    SetLastError(code);
    throw EFOpenError(u"Cannot open file \"%s\". %s", {ExpandFileName(fileName), SysErrorMessage(code)});
}

[[noreturn]] void RaiseCreateError(const UnicodeString& fileName, DWORD code) {
    SetLastError(code);
    throw EFCreateError(u"Cannot create file \"%s\". %s", {ExpandFileName(fileName), SysErrorMessage(code)});
}

} // namespace

// ---- TStrings ---------------------------------------------------------------------------------------

int TStrings::Add(const UnicodeString& s) {
    const int index = Count();
    Insert(index, s);
    return index;
}

int TStrings::IndexOf(const UnicodeString& s) const {
    const int count = Count();
    for (int i = 0; i < count; ++i)
        if (SameTextIgnoreCase(Strings(i), s))
            return i;
    return -1;
}

UnicodeString TStrings::Text() const {
    const int count = Count();
    UnicodeString text;
    for (int i = 0; i < count; ++i) {
        text += Strings(i);
        text += u"\r\n";
    }
    return text;
}

void TStrings::SetText(const UnicodeString& text) {
    ReplaceLines(*this, text);
}

void TStrings::LoadFromFile(const UnicodeString& fileName) {
    std::string native;
    DWORD code = ERROR_SUCCESS;
    if (!MapPath(fileName, native, code))
        RaiseOpenError(fileName, code);
    const FileDescriptor file(open(native.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC));
    if (file.Get() < 0)
        RaiseOpenError(fileName, WinErrorFromErrnoForPath(errno, native));
    struct stat st {};
    if (fstat(file.Get(), &st) != 0)
        RaiseOpenError(fileName, WinErrorFromErrno(errno));
    // Windows does not open a folder as a file.
    if (S_ISDIR(st.st_mode))
        RaiseOpenError(fileName, ERROR_ACCESS_DENIED);

    std::string bytes;
    std::size_t used = 0;
    bytes.resize(S_ISREG(st.st_mode) && st.st_size > 0 ? static_cast<std::size_t>(st.st_size) + 1 : 65536);
    for (;;) {
        if (used == bytes.size())
            bytes.resize(bytes.size() * 2);
        const ssize_t n = read(file.Get(), bytes.data() + used, bytes.size() - used);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            SetLastError(WinErrorFromErrno(errno));
            throw EReadError(u"Stream read error");
        }
        if (n == 0)
            break;
        used += static_cast<std::size_t>(n);
    }
    bytes.resize(used);
    LoadFromBytes(bytes);
}

void TStrings::LoadFromBytes(const std::string& bytes) {
    const UnicodeString text = DecodeFileText(bytes);
    ReplaceLines(*this, text);
}

// ---- TStringList ------------------------------------------------------------------------------------

UnicodeString TStringList::Strings(int index) const {
    if (index < 0 || index >= Count())
        throw EListError(u"List index out of bounds (%s)", {IntToStr(index)});
    return m_items[static_cast<std::size_t>(index)];
}

void TStringList::Insert(int index, const UnicodeString& s) {
    if (index < 0 || index > Count())
        throw EListError(u"List index out of bounds (%s)", {IntToStr(index)});
    m_items.insert(m_items.begin() + index, s);
}

void TStringList::Delete(int index) {
    if (index < 0 || index >= Count())
        throw EListError(u"List index out of bounds (%s)", {IntToStr(index)});
    m_items.erase(m_items.begin() + index);
}

int TStringList::Add(const UnicodeString& s) {
    m_items.push_back(s);
    return Count() - 1;
}

int TStringList::IndexOf(const UnicodeString& s) const {
    for (std::size_t i = 0; i < m_items.size(); ++i)
        if (CaseSensitive ? m_items[i] == s : SameTextIgnoreCase(m_items[i], s))
            return static_cast<int>(i);
    return -1;
}

// ---- Streams ----------------------------------------------------------------------------------------

Integer THandleStream::Read(void* buffer, Integer count) {
    if (count <= 0)
        return 0;
    ssize_t n;
    do
        n = read(m_handle, buffer, static_cast<std::size_t>(count));
    while (n < 0 && errno == EINTR);
    if (n < 0) {
        SetLastError(WinErrorFromErrno(errno));
        return 0;
    }
    return static_cast<Integer>(n);
}

Integer THandleStream::Write(const void* buffer, Integer count) {
    if (count <= 0)
        return 0;
    ssize_t n;
    do
        n = write(m_handle, buffer, static_cast<std::size_t>(count));
    while (n < 0 && errno == EINTR);
    if (n < 0) {
        SetLastError(WinErrorFromErrno(errno));
        return 0;
    }
    return static_cast<Integer>(n);
}

Int64 THandleStream::Size() const {
    struct stat st {};
    if (fstat(m_handle, &st) != 0) {
        SetLastError(WinErrorFromErrno(errno));
        return -1;
    }
    return static_cast<Int64>(st.st_size);
}

TFileStream::TFileStream(const UnicodeString& fileName, Word mode) : THandleStream(-1), m_fileName(fileName) {
    const bool create = (mode & fmCreate) == fmCreate;
    std::string native;
    DWORD code = ERROR_SUCCESS;
    if (!MapPath(fileName, native, code)) {
        if (create)
            RaiseCreateError(fileName, code);
        RaiseOpenError(fileName, code);
    }
    // The share modes have no counterpart here: Linux does not lock files against other openers.
    if (create) {
        // A folder gives EISDIR, which the table makes "Access is denied", as on Windows.
        m_handle = open(native.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOCTTY | O_CLOEXEC, 0666);
        if (m_handle < 0)
            RaiseCreateError(fileName, WinErrorFromErrnoForPath(errno, native));
        return;
    }
    int access;
    switch (mode & 3) {
    case fmOpenRead:
        access = O_RDONLY;
        break;
    case fmOpenWrite:
        access = O_WRONLY;
        break;
    case fmOpenReadWrite:
        access = O_RDWR;
        break;
    default:
        RaiseOpenError(fileName, ERROR_INVALID_PARAMETER);
    }
    m_handle = open(native.c_str(), access | O_NOCTTY | O_CLOEXEC);
    if (m_handle < 0)
        RaiseOpenError(fileName, WinErrorFromErrnoForPath(errno, native));
    struct stat st {};
    if (fstat(m_handle, &st) == 0 && S_ISDIR(st.st_mode)) {
        close(m_handle);
        m_handle = -1;
        RaiseOpenError(fileName, ERROR_ACCESS_DENIED);
    }
}

TFileStream::~TFileStream() {
    if (m_handle >= 0)
        close(m_handle);
}

// ---- TReplacingFileStream -------------------------------------------------------------------------------

namespace {

// A hidden name is "." + the file's name + kPartMark + kSuffixLength characters of kAlphabet.
constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::size_t kSuffixLength = 8;
constexpr std::string_view kPartMark = ".part-";

std::string RandomSuffix() {
    static std::atomic<std::uint64_t> counter{0};
    std::uint64_t bits = 0;
    if (getrandom(&bits, sizeof bits, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bits)) {
        bits = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
               (static_cast<std::uint64_t>(getpid()) << 40) ^ (counter.fetch_add(1) * 0x9E3779B97F4A7C15ull);
    }
    std::string suffix;
    for (std::size_t i = 0; i < kSuffixLength; ++i) {
        suffix += kAlphabet[bits % kAlphabet.size()];
        bits /= kAlphabet.size();
    }
    return suffix;
}

// Runs `create` on prefix + a random suffix until it succeeds or fails for another reason than
// the name being taken; the name it succeeded with, or "" with errno telling why.
std::string CreateUnderFreshName(const std::string& prefix, const std::function<bool(const std::string&)>& create) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = prefix + RandomSuffix();
        if (create(name))
            return name;
        if (errno != EEXIST)
            break;
    }
    return {};
}

// At most maxBytes of a UTF-8 name, cut before a continuation byte never inside a character.
std::string Utf8Prefix(const std::string& name, std::size_t maxBytes) {
    if (name.size() <= maxBytes)
        return name;
    std::size_t end = maxBytes;
    while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80)
        --end;
    return name.substr(0, end);
}

std::atomic<bool> g_unnamedFilesAllowed{true};

// The name under which the process reaches an open file through /proc.
std::string ProcFdPath(int fd) {
    return "/proc/self/fd/" + std::to_string(fd);
}

// Whether /proc shows the process's open files as themselves, tried on the first unnamed file and
// then known for the life of the process: a stat through /proc costs as much as the open itself.
bool ProcShowsDescriptors(int fd) {
    static std::atomic<int> known{-1};
    if (const int answer = known.load(); answer >= 0)
        return answer == 1;
    struct stat opened {};
    struct stat viaProc {};
    const bool shows = fstat(fd, &opened) == 0 && stat(ProcFdPath(fd).c_str(), &viaProc) == 0 &&
                       opened.st_dev == viaProc.st_dev && opened.st_ino == viaProc.st_ino;
    known = shows ? 1 : 0;
    return shows;
}

// Whether an error from open(O_TMPFILE) means that the file system (or the kernel) has no
// unnamed files, rather than that no file can be made in the folder at all.
bool UnnamedFilesUnsupported(int error) {
    // EISDIR: a kernel without O_TMPFILE takes it for O_DIRECTORY and refuses to write a folder.
    // EINVAL: a kernel that knows the flag but not for this kind of file system says so on some
    // file systems instead of EOPNOTSUPP.
    return error == EOPNOTSUPP || error == EISDIR || error == EINVAL;
}

// The gather buffer of a stream: large writes, page-aligned in the file, and few of them.
constexpr std::size_t kGatherSize = 256 * 1024;
// Gathered bytes that have waited this long are written with the next Write.
constexpr std::int64_t kGatherMaxWaitMs = 20;

std::int64_t MonotonicMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool EndsWithSuffix(std::string_view name) {
    if (name.size() < kSuffixLength)
        return false;
    for (const char c : name.substr(name.size() - kSuffixLength))
        if (kAlphabet.find(c) == std::string_view::npos)
            return false;
    return true;
}

// Whether `name` has the form of any stream's hidden name: "." + a name + ".part-" + 8 letters
// or digits.
bool IsHiddenCopyName(std::string_view name) {
    return name.size() >= 2 + kPartMark.size() + kSuffixLength && name.front() == '.' && EndsWithSuffix(name) &&
           name.substr(name.size() - kSuffixLength - kPartMark.size(), kPartMark.size()) == kPartMark;
}

// A file as the system knows it, whatever name it has now: its device and inode.
struct FileId {
    dev_t device = 0;
    ino_t inode = 0;
    auto operator<=>(const FileId&) const = default;
};

FileId IdOf(const struct stat& st) {
    return {st.st_dev, st.st_ino};
}

// A stream holds an exclusive flock on its temporary file for as long as that file may carry a
// hidden name: a named one from just after its creation, an unnamed one from before its link,
// until the rename has put it in place or the stream has removed it. A clean-up removes a copy
// only while it holds that lock itself, so it never removes the copy of a live stream, and a copy
// of a process that died is free, as the system drops the locks of a process with its files.
// flock rather than fcntl locks: an fcntl lock belongs to the process, so a second stream of the
// same process would not see it, and closing any descriptor of the file would drop it.

// Takes the exclusive lock of an open file without waiting: 0, or the errno telling why not
// (EWOULDBLOCK: another open file holds it; anything else: the file system has no such locks).
int TryLockExclusive(int fd) {
    while (flock(fd, LOCK_EX | LOCK_NB) != 0)
        if (errno != EINTR)
            return errno;
    return 0;
}

enum class CopyLock { Held, Unsupported, Lost };

// Locks the file just created as `path` and makes sure that the name still refers to it: between
// the creation and the lock the new file lies unlocked under its name, and whoever removes copies
// under their lock may take it in that moment (Lost then: the file is gone or about to go, and
// another name must be taken). Where the file system has no locks the copy is written unlocked,
// and no clean-up there can take its lock either.
CopyLock LockNewNamedCopy(int fd, const std::string& path) {
    if (const int error = TryLockExclusive(fd); error != 0)
        return error == EWOULDBLOCK ? CopyLock::Lost : CopyLock::Unsupported;
    struct stat opened {};
    struct stat named {};
    if (fstat(fd, &opened) == 0 && lstat(path.c_str(), &named) == 0 && IdOf(opened) == IdOf(named))
        return CopyLock::Held;
    return CopyLock::Lost;
}

// Removes the copy at `path` when it is still the very file that was noted there and no stream
// holds its lock: opened without following a link, checked against the noted device and inode,
// locked without waiting, the name checked once more under the lock (a rename may have put
// another file there since the open), and unlinked while the lock is held. Every doubt keeps the
// copy: a name that is gone or turned into anything else, a lock held or not to be had.
void RemoveIfAbandoned(const std::string& path, FileId noted) {
    // For writing where the process may: an exclusive lock on NFS needs a file open for writing.
    // Elsewhere a read-only open locks as well, which keeps a copy of another user removable.
    constexpr int flags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    int fd = open(path.c_str(), O_RDWR | flags);
    if (fd < 0 && (errno == EACCES || errno == EPERM || errno == ETXTBSY || errno == EROFS))
        fd = open(path.c_str(), O_RDONLY | flags);
    const FileDescriptor copy(fd);
    if (copy.Get() < 0)
        return;
    struct stat opened {};
    if (fstat(copy.Get(), &opened) != 0 || !S_ISREG(opened.st_mode) || IdOf(opened) != noted)
        return;
    if (TryLockExclusive(copy.Get()) != 0)
        return;
    struct stat named {};
    if (lstat(path.c_str(), &named) != 0 || IdOf(named) != noted)
        return;
    unlink(path.c_str());
}

// The hidden copies that each folder held when the process first replaced a file in it, by the
// folder's native path, each with the file it was then. Copies that appear later are never noted:
// one listing per folder keeps the cost of a run that writes thousands of files into one folder
// to a single look. Also the files this process committed under names of that form: an update
// list may name such a file, and it is never removed, however its folder is spelt.
class StaleCopies {
public:
    // Lists the folder the first time the process replaces a file there; later calls do nothing.
    void NoteFolder(const std::string& folder) {
        std::lock_guard lock(m_mutex);
        const auto [entry, first] = m_byFolder.try_emplace(folder);
        if (!first)
            return;
        DIR* dir = opendir(folder.c_str());
        if (!dir)
            return;
        while (const dirent* e = readdir(dir)) {
            if (e->d_type != DT_REG && e->d_type != DT_UNKNOWN)
                continue;
            if (!IsHiddenCopyName(e->d_name))
                continue;
            // Only for names of that form, which a folder rarely holds: the inode of readdir is
            // not the one stat gives on every file system (overlay), and the device is missing.
            struct stat st {};
            if (fstatat(dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
                entry->second.emplace(e->d_name, IdOf(st));
        }
        closedir(dir);
    }

    // Records a file that this process is about to put in place under `name`, a name of a hidden
    // copy. With the name, so that a file that takes over the inode once someone else has deleted
    // this one is not kept for it, unless it also has the same name.
    void NoteCommitted(const std::string& name, FileId file) {
        std::lock_guard lock(m_mutex);
        m_committed.emplace(name, file);
    }

    // Takes from the noted copies of `folder` those named exactly hiddenPrefix + a suffix and
    // removes each that RemoveIfAbandoned finds abandoned; a copy kept is not tried again. Under
    // the lock, so that a file committed meanwhile is known before it can be taken for a copy.
    void RemoveAbandoned(const std::string& folder, const std::string& hiddenPrefix) {
        std::lock_guard lock(m_mutex);
        const auto entry = m_byFolder.find(folder);
        if (entry == m_byFolder.end())
            return;
        std::map<std::string, FileId>& copies = entry->second;
        for (auto it = copies.lower_bound(hiddenPrefix); it != copies.end() && it->first.starts_with(hiddenPrefix);) {
            // Every noted name ends in a suffix: the length tells that the prefix is all the rest.
            if (it->first.size() != hiddenPrefix.size() + kSuffixLength) {
                ++it;
                continue;
            }
            if (!m_committed.contains(*it))
                RemoveIfAbandoned(folder + "/" + it->first, it->second);
            it = copies.erase(it);
        }
    }

private:
    std::mutex m_mutex;
    std::map<std::string, std::map<std::string, FileId>> m_byFolder;
    std::set<std::pair<std::string, FileId>> m_committed;
};

StaleCopies& Stale() {
    static StaleCopies copies;
    return copies;
}

// Removes the noted copies of one file that are abandoned. A name prefix is cut at 200 bytes, so
// two names that agree in their first 200 bytes share their hidden names: the replacement of
// either removes the stale copies of both, which are as stale for the one as for the other.
void RemoveStaleCopies(const std::string& folder, const std::string& hiddenPrefix) {
    Stale().RemoveAbandoned(folder, hiddenPrefix);
}

// Writes all of [data, data + size) to fd; false with errno set when a write fails.
bool WriteFully(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (n == 0) {
            errno = ENOSPC;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace

void SetReplacingFileStreamUnnamedFiles(bool allowed) {
    g_unnamedFilesAllowed = allowed;
}

TReplacingFileStream::TReplacingFileStream(const UnicodeString& fileName) : THandleStream(-1), m_fileName(fileName) {
    DWORD code = ERROR_SUCCESS;
    if (!MapPath(fileName, m_nativeTarget, code))
        RaiseCreateError(fileName, code);
    // A name that ends in a separator names a folder; creating a file there is refused as the
    // creation of a file over a folder is, so both streams report "Access is denied".
    if (!fileName.empty() && (fileName.back() == u'\\' || fileName.back() == u'/'))
        RaiseCreateError(fileName, ERROR_ACCESS_DENIED);

    const auto [folder, baseName] = SplitNativePath(m_nativeTarget);
    if (baseName.empty())
        RaiseCreateError(fileName, ERROR_INVALID_NAME);

    struct stat st {};
    bool former = false;
    if (stat(m_nativeTarget.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode))
            RaiseCreateError(fileName, ERROR_ACCESS_DENIED);
        // The mode bits rather than access(): root may write anything, but a file without the
        // owner's write bit is read-only, as a file with the read-only attribute is on Windows.
        if (!(st.st_mode & S_IWUSR))
            RaiseCreateError(fileName, ERROR_ACCESS_DENIED);
        former = true;
    } else if (errno != ENOENT) {
        RaiseCreateError(fileName, WinErrorFromErrno(errno));
    }
    struct stat folderStat {};
    if (stat(folder.c_str(), &folderStat) != 0 || !S_ISDIR(folderStat.st_mode))
        RaiseCreateError(fileName, ERROR_PATH_NOT_FOUND);

    m_folder = folder;
    m_tempPrefix = "." + Utf8Prefix(baseName, 200) + std::string(kPartMark);
    if (IsHiddenCopyName(baseName))
        m_hiddenCopyName = baseName;
    // Before this stream makes a name of its own, so that only other processes' copies are noted.
    Stale().NoteFolder(m_folder);
    if (!OpenUnnamed(folder)) {
        // Opened with O_EXCL and 0666 rather than by mkstemp, so that the umask (and a default
        // ACL of the folder) gives the new file the mode of any other newly created file.
        m_nativeTemp = CreateUnderFreshName(m_folder + "/" + m_tempPrefix, [this](const std::string& temp) {
            const int fd = open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, 0666);
            if (fd < 0)
                return false;
            const CopyLock lock = LockNewNamedCopy(fd, temp);
            if (lock == CopyLock::Lost) {
                // Not removed here: whatever the name holds now is not this stream's file.
                close(fd);
                errno = EEXIST;
                return false;
            }
            m_handle = fd;
            m_locked = lock == CopyLock::Held;
            return true;
        });
        if (m_handle < 0)
            RaiseCreateError(fileName, WinErrorFromErrnoForPath(errno, m_nativeTarget));
    }
    if (former) {
        // The former owner and group, where the process may give them: root any, another process
        // no owner but itself and only a group that it is in, so the group is tried alone when
        // both together are refused. A refusal leaves those of a new file. Before the mode, as a
        // change of owner may clear mode bits.
        if (fchown(m_handle, st.st_uid, st.st_gid) != 0)
            fchown(m_handle, static_cast<uid_t>(-1), st.st_gid);
        // Only the permission bits: set-user-ID and set-group-ID are not carried over to content
        // that came from elsewhere, as the system drops them when an unprivileged process writes
        // to such a file. A file system without Unix modes may refuse; the file keeps its default
        // then.
        fchmod(m_handle, st.st_mode & 0777);
    }
}

// An unnamed file in the folder, with the mode of a newly created file (the umask applies to
// O_TMPFILE as to O_CREAT). False, with nothing open, where the file system has no unnamed files
// or the file could not be given a name later: the named way is taken then. Raises for an error
// that the named way would meet as well (no permission, no space).
bool TReplacingFileStream::OpenUnnamed(const std::string& folder) {
    if (!g_unnamedFilesAllowed)
        return false;
    const int fd = open(folder.c_str(), O_TMPFILE | O_RDWR | O_NOCTTY | O_CLOEXEC, 0666);
    if (fd < 0) {
        if (UnnamedFilesUnsupported(errno))
            return false;
        RaiseCreateError(m_fileName, WinErrorFromErrnoForPath(errno, m_nativeTarget));
    }
    // Commit() names the file through /proc; without a /proc that shows this very file, the
    // named way is chosen now rather than failing once the whole content has been written.
    if (!ProcShowsDescriptors(fd)) {
        close(fd);
        return false;
    }
    // Before the link, so that the file is locked from the moment it has a name. No other open
    // file can hold the lock of a file without a name: a refusal means no locks here.
    m_locked = TryLockExclusive(fd) == 0;
    m_handle = fd;
    m_unnamed = true;
    return true;
}

// Gives the unnamed file a fresh hidden name in its folder, for the rename that follows.
bool TReplacingFileStream::LinkUnnamed() {
    const std::string source = ProcFdPath(m_handle);
    m_nativeTemp = CreateUnderFreshName(m_folder + "/" + m_tempPrefix, [&](const std::string& temp) {
        return linkat(AT_FDCWD, source.c_str(), AT_FDCWD, temp.c_str(), AT_SYMLINK_FOLLOW) == 0;
    });
    if (m_nativeTemp.empty())
        SetLastError(WinErrorFromErrno(errno));
    return !m_nativeTemp.empty();
}

TReplacingFileStream::~TReplacingFileStream() {
    // A named file goes while the stream still holds its lock; an unnamed file that was never
    // linked disappears with its descriptor.
    if (!m_committed && !m_nativeTemp.empty())
        unlink(m_nativeTemp.c_str());
    if (m_handle >= 0)
        close(m_handle);
}

void TReplacingFileStream::Fail(DWORD code) {
    m_writeError = code;
    m_gathered = 0;
    SetLastError(code);
}

bool TReplacingFileStream::Flush() {
    if (m_writeError != 0) {
        SetLastError(m_writeError);
        return false;
    }
    if (m_gathered > 0 && !WriteFully(m_handle, m_gather.get(), m_gathered)) {
        Fail(WinErrorFromErrno(errno));
        return false;
    }
    m_gathered = 0;
    return true;
}

Integer TReplacingFileStream::Write(const void* buffer, Integer count) {
    if (count <= 0)
        return 0;
    if (m_handle < 0) {
        SetLastError(WinErrorFromErrno(EBADF));
        return 0;
    }
    if (m_writeError != 0) {
        SetLastError(m_writeError);
        return 0;
    }
    const char* bytes = static_cast<const char*>(buffer);
    std::size_t left = static_cast<std::size_t>(count);
    if (m_gathered == 0 && left >= kGatherSize) {
        // Large enough on its own: written as it is, without a copy.
        if (!WriteFully(m_handle, bytes, left)) {
            Fail(WinErrorFromErrno(errno));
            return 0;
        }
        return count;
    }
    if (!m_gather)
        m_gather = std::make_unique_for_overwrite<char[]>(kGatherSize);
    while (left > 0) {
        if (m_gathered == 0)
            m_gatherSinceMs = MonotonicMs();
        const std::size_t n = std::min(left, kGatherSize - m_gathered);
        std::memcpy(m_gather.get() + m_gathered, bytes, n);
        m_gathered += n;
        bytes += n;
        left -= n;
        if (m_gathered == kGatherSize && !Flush())
            return 0;
    }
    if (m_gathered > 0 && MonotonicMs() - m_gatherSinceMs >= kGatherMaxWaitMs && !Flush())
        return 0;
    return count;
}

Int64 TReplacingFileStream::Size() const {
    const Int64 written = THandleStream::Size();
    return written < 0 ? written : written + static_cast<Int64>(m_gathered);
}

bool TReplacingFileStream::Commit() {
    if (m_committed)
        return true;
    if (m_handle < 0)
        return false;
    // Without fsync: the rename keeps readers from ever seeing a half-written file. A power cut
    // right after the commit may lose the new content; no caller needs more than that.
    bool ok = Flush() && (!m_unnamed || LinkUnnamed());
    m_gather.reset();
    // The lock belongs to the open file, not to a descriptor: a second descriptor keeps it held
    // through the close below, which reports the last write errors (NFS does), until the rename
    // has put the copy in place or the copy is removed.
    const FileDescriptor lockKeeper(m_locked ? fcntl(m_handle, F_DUPFD_CLOEXEC, 0) : -1);
    if (ok && m_locked && lockKeeper.Get() < 0) {
        SetLastError(WinErrorFromErrno(errno));
        ok = false;
    }
    // Known before the file has that name, so that no clean-up of this process takes it for a copy.
    if (ok && !m_hiddenCopyName.empty()) {
        struct stat st {};
        if (fstat(m_handle, &st) == 0) {
            Stale().NoteCommitted(m_hiddenCopyName, IdOf(st));
        } else {
            SetLastError(WinErrorFromErrno(errno));
            ok = false;
        }
    }
    if (close(m_handle) != 0 && ok) {
        SetLastError(WinErrorFromErrno(errno));
        ok = false;
    }
    m_handle = -1;
    if (ok && rename(m_nativeTemp.c_str(), m_nativeTarget.c_str()) != 0) {
        SetLastError(WinErrorFromErrno(errno));
        ok = false;
    }
    if (!ok) {
        if (!m_nativeTemp.empty())
            unlink(m_nativeTemp.c_str());
        m_nativeTemp.clear();
        return false;
    }
    m_committed = true;
    RemoveStaleCopies(m_folder, m_tempPrefix);
    return true;
}
