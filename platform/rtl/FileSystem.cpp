#include "rtl/FileSystem.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string_view>

#include "rtl/CodePage.h"
#include "rtl/SysUtils.h"

// ---- Drive table -----------------------------------------------------------------------------------

namespace {

struct DriveTable {
    std::mutex mutex;
    bool loaded = false;
    std::array<std::string, 26> folders; // empty = unmapped
};

DriveTable& Drives() {
    static DriveTable table;
    return table;
}

// A folder of the table never ends in "/" (except the root itself), so that "X:\a" maps to
// folder + "\a" without doubling the separator that the program wrote once.
std::string TrimFolder(std::string folder) {
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    return folder;
}

std::string HomeFolder() {
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0')
        return home;
    // A session started without HOME (a service, "env -i") still has a home in the user database.
    std::string buffer(16384, '\0');
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr)
        return found->pw_dir;
    return {};
}

void LoadFromEnvironment(DriveTable& table) {
    table.folders = {};
    if (const std::string home = HomeFolder(); !home.empty())
        table.folders[2] = TrimFolder(home);
    std::string name = "INSTALLER_DRIVE_A";
    for (int i = 0; i < 26; ++i) {
        name.back() = static_cast<char>('A' + i);
        if (const char* folder = std::getenv(name.c_str()); folder != nullptr && *folder != '\0')
            table.folders[i] = TrimFolder(folder);
    }
    table.loaded = true;
}

std::string DriveFolder(int index) {
    DriveTable& table = Drives();
    std::lock_guard lock(table.mutex);
    if (!table.loaded)
        LoadFromEnvironment(table);
    return table.folders[index];
}

bool IsSeparator(char16_t c) {
    return c == u'\\' || c == u'/';
}

bool IsAsciiLetter(char16_t c) {
    return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z');
}

bool HasDrivePrefix(std::u16string_view path) {
    return path.size() >= 2 && path[1] == u':' && IsAsciiLetter(path[0]);
}

std::string ToNative(std::u16string_view path) {
    std::string native = Utf16ToUtf8(path);
    for (char& c : native)
        if (c == '\\')
            c = '/';
    return native;
}

} // namespace

void SetDriveMapping(char16_t driveLetter, const std::string& nativeFolder) {
    if (!IsAsciiLetter(driveLetter))
        return;
    const int index = (driveLetter | 0x20) - u'a';
    DriveTable& table = Drives();
    std::lock_guard lock(table.mutex);
    if (!table.loaded)
        LoadFromEnvironment(table);
    table.folders[index] = nativeFolder.empty() ? std::string() : TrimFolder(nativeFolder);
}

void ResetDriveMappings() {
    DriveTable& table = Drives();
    std::lock_guard lock(table.mutex);
    LoadFromEnvironment(table);
}

namespace {

// Characters that no Windows file or folder name holds: control characters and < > " | ? *. A ":"
// is one too, except as the second character of a drive prefix.
bool HoldsForbiddenCharacter(std::u16string_view path) {
    for (std::size_t i = 0; i < path.size(); ++i) {
        const char16_t c = path[i];
        if (c < 32 || std::u16string_view(u"<>\"|?*").find(c) != std::u16string_view::npos)
            return true;
        if (c == u':' && !(i == 1 && HasDrivePrefix(path)))
            return true;
    }
    return false;
}

// The path without the dots and blanks that end its last name, which Windows drops from a name:
// "Velkor.exe " and "Velkor.exe." name the file "Velkor.exe". The names "." and ".." stay.
std::u16string_view WithoutTrailingDotsAndBlanks(std::u16string_view path) {
    const std::size_t nameStart = path.find_last_of(u"\\/:") + 1; // npos + 1 == 0
    const std::u16string_view name = path.substr(nameStart);
    if (name == u"." || name == u"..")
        return path;
    std::size_t end = path.size();
    while (end > nameStart && (path[end - 1] == u'.' || path[end - 1] == u' '))
        --end;
    return path.substr(0, end);
}

} // namespace

bool MapPath(const UnicodeString& windowsPath, std::string& nativePath, DWORD& errorCode) {
    if (HoldsForbiddenCharacter(windowsPath)) {
        errorCode = ERROR_INVALID_NAME;
        return false;
    }
    const std::u16string_view path = WithoutTrailingDotsAndBlanks(windowsPath);
    if (HasDrivePrefix(path)) {
        const std::string folder = DriveFolder((path[0] | 0x20) - u'a');
        if (folder.empty()) {
            errorCode = ERROR_PATH_NOT_FOUND;
            return false;
        }
        const std::u16string_view rest = path.substr(2);
        if (rest.empty()) {
            nativePath = folder;
        } else if (IsSeparator(rest[0])) {
            nativePath = folder == "/" ? ToNative(rest) : folder + ToNative(rest);
        } else {
            // "X:name" is relative to the drive's current folder, which for us is always its root.
            nativePath = folder == "/" ? "/" + ToNative(rest) : folder + "/" + ToNative(rest);
        }
        return true;
    }
    nativePath = ToNative(path);
    return true;
}

TNativePathParts SplitNativePath(const std::string& nativePath) {
    const std::size_t slash = nativePath.rfind('/');
    if (slash == std::string::npos)
        return {".", nativePath};
    return {slash == 0 ? "/" : nativePath.substr(0, slash), nativePath.substr(slash + 1)};
}

// ---- Error codes ------------------------------------------------------------------------------------

DWORD WinErrorFromErrno(int errnoValue) {
    switch (errnoValue) {
    case 0:
        return ERROR_SUCCESS;
    case ENOENT:
        return ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
        return ERROR_PATH_NOT_FOUND;
    // Linux says ENAMETOOLONG both for a component longer than NAME_MAX and for a whole path
    // longer than PATH_MAX; Windows rejects an over-long component as a malformed name, and the
    // folder test must count such a path as missing, which 206 would not.
    case ENAMETOOLONG:
        return ERROR_INVALID_NAME;
    case EILSEQ:
        return ERROR_INVALID_NAME;
    case EACCES:
    case EPERM:
    case EISDIR:
        return ERROR_ACCESS_DENIED;
    case EROFS:
        return ERROR_WRITE_PROTECT;
    case EEXIST:
        return ERROR_ALREADY_EXISTS;
    case ENOTEMPTY:
        return ERROR_DIR_NOT_EMPTY;
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
        return ERROR_DISK_FULL;
    case EBUSY:
    case ETXTBSY:
        return ERROR_SHARING_VIOLATION;
    // A path through a link loop: Windows cannot resolve such a name either, and reports it as
    // 1921. The folder test counts only its short list of errors as missing, so a loop counts as
    // something that is there.
    case ELOOP:
        return ERROR_CANT_RESOLVE_FILENAME;
    case EINVAL:
        return ERROR_INVALID_PARAMETER;
    case ENOMEM:
        return ERROR_NOT_ENOUGH_MEMORY;
    case EIO:
        return ERROR_IO_DEVICE;
    case ENXIO:
    case ENODEV:
    case ENOMEDIUM:
        return ERROR_NOT_READY;
    case EMFILE:
    case ENFILE:
        return ERROR_TOO_MANY_OPEN_FILES;
    case EBADF:
        return ERROR_INVALID_HANDLE;
    case EXDEV:
        return ERROR_NOT_SAME_DEVICE;
    case ENOSYS:
    case EOPNOTSUPP:
        return ERROR_NOT_SUPPORTED;
    default:
        return ERROR_GEN_FAILURE;
    }
}

DWORD WinErrorFromErrnoForPath(int errnoValue, const std::string& nativePath) {
    const DWORD code = WinErrorFromErrno(errnoValue);
    if (code != ERROR_FILE_NOT_FOUND)
        return code;
    // ENOENT covers both a missing file and a missing folder on the way; Windows tells them apart.
    std::string path = nativePath;
    while (!path.empty() && path.back() == '/')
        path.pop_back();
    const std::string parent = SplitNativePath(path).folder;
    struct stat st {};
    if (stat(parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return ERROR_PATH_NOT_FOUND;
    return code;
}

bool IsPathMissingError(DWORD errorCode) {
    switch (errorCode) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_NOT_READY:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
        return true;
    default:
        return false;
    }
}

namespace {

UnicodeString SystemMessageText(DWORD errorCode) {
    switch (errorCode) {
    case ERROR_SUCCESS:
        return u"The operation completed successfully.";
    case ERROR_FILE_NOT_FOUND:
        return u"The system cannot find the file specified.";
    case ERROR_PATH_NOT_FOUND:
        return u"The system cannot find the path specified.";
    case ERROR_TOO_MANY_OPEN_FILES:
        return u"The system cannot open the file.";
    case ERROR_ACCESS_DENIED:
        return u"Access is denied.";
    case ERROR_INVALID_HANDLE:
        return u"The handle is invalid.";
    case ERROR_NOT_ENOUGH_MEMORY:
        return u"Not enough memory resources are available to process this command.";
    case ERROR_INVALID_DATA:
        return u"The data is invalid.";
    case ERROR_NOT_SAME_DEVICE:
        return u"The system cannot move the file to a different disk drive.";
    case ERROR_WRITE_PROTECT:
        return u"The media is write protected.";
    case ERROR_NOT_READY:
        return u"The device is not ready.";
    case ERROR_GEN_FAILURE:
        return u"A device attached to the system is not functioning.";
    case ERROR_SHARING_VIOLATION:
        return u"The process cannot access the file because it is being used by another process.";
    case ERROR_HANDLE_DISK_FULL:
        return u"The disk is full.";
    case ERROR_NOT_SUPPORTED:
        return u"The request is not supported.";
    case ERROR_BAD_NETPATH:
        return u"The network path was not found.";
    case ERROR_BAD_NET_NAME:
        return u"The network name cannot be found.";
    case ERROR_FILE_EXISTS:
        return u"The file exists.";
    case ERROR_INVALID_PARAMETER:
        return u"The parameter is incorrect.";
    case ERROR_DISK_FULL:
        return u"There is not enough space on the disk.";
    case ERROR_INVALID_NAME:
        return u"The filename, directory name, or volume label syntax is incorrect.";
    case ERROR_DIR_NOT_EMPTY:
        return u"The directory is not empty.";
    case ERROR_BAD_PATHNAME:
        return u"The specified path is invalid.";
    case ERROR_ALREADY_EXISTS:
        return u"Cannot create a file when that file already exists.";
    case ERROR_FILENAME_EXCED_RANGE:
        return u"The filename or extension is too long.";
    case ERROR_NO_UNICODE_TRANSLATION:
        return u"No mapping for the Unicode character exists in the target multi-byte code page.";
    case ERROR_IO_DEVICE:
        return u"The request could not be performed because of an I/O device error.";
    case ERROR_CANT_RESOLVE_FILENAME:
        return u"The name of the file cannot be resolved by the system.";
    default:
        return u"System Error.  Code: " + IntToStr(errorCode) + u".";
    }
}

} // namespace

// As the class library gives it: the system's text without its trailing full stop and blanks.
UnicodeString SysErrorMessage(DWORD errorCode) {
    UnicodeString text = SystemMessageText(errorCode);
    while (!text.empty() && (text.back() == u'.' || text.back() <= u' '))
        text.pop_back();
    return text;
}

// ---- Folder and file tests -------------------------------------------------------------------------

namespace {

bool OpensAsFolder(const std::string& nativePath) {
    DIR* dir = opendir(nativePath.c_str());
    if (dir == nullptr)
        return false;
    closedir(dir);
    return true;
}

// The last resort of the file test when the attributes cannot be read: list the folder and look
// for the name, as a directory search would.
bool FoundByDirectorySearch(const std::string& nativePath) {
    const auto [folder, name] = SplitNativePath(nativePath);
    if (name.empty() || name == "." || name == "..")
        return false;
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr)
        return false;
    bool found = false;
    while (dirent* entry = readdir(dir)) {
        if (name != entry->d_name)
            continue;
        bool isFolder = entry->d_type == DT_DIR;
        if (entry->d_type == DT_UNKNOWN) {
            struct stat st {};
            isFolder = fstatat(dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
        }
        found = !isFolder;
        break;
    }
    closedir(dir);
    return found;
}

} // namespace

bool DirectoryExists(const UnicodeString& directory, bool followLink) {
    std::string native;
    DWORD code = ERROR_SUCCESS;
    if (!MapPath(directory, native, code))
        return false;
    struct stat st {};
    if (lstat(native.c_str(), &st) != 0)
        return !IsPathMissingError(WinErrorFromErrno(errno));
    if (!S_ISLNK(st.st_mode))
        return S_ISDIR(st.st_mode);
    if (!followLink)
        return false;
    struct stat target {};
    return stat(native.c_str(), &target) == 0 && S_ISDIR(target.st_mode) && OpensAsFolder(native);
}

bool FileExists(const UnicodeString& fileName, bool followLink) {
    std::string native;
    DWORD code = ERROR_SUCCESS;
    if (!MapPath(fileName, native, code))
        return false;
    struct stat st {};
    if (lstat(native.c_str(), &st) != 0) {
        code = WinErrorFromErrno(errno);
        if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND || code == ERROR_INVALID_NAME)
            return false;
        return FoundByDirectorySearch(native);
    }
    if (!S_ISLNK(st.st_mode))
        return !S_ISDIR(st.st_mode);
    struct stat target {};
    const bool targetIsFolder = stat(native.c_str(), &target) == 0 && S_ISDIR(target.st_mode);
    if (targetIsFolder)
        return false;
    if (!followLink)
        return true;
    // O_NONBLOCK: a link to a FIFO must not hang the test.
    const int fd = open(native.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return false;
    close(fd);
    return true;
}

// ---- Folders and files -----------------------------------------------------------------------------

bool CreateDir(const UnicodeString& directory) {
    std::string native;
    DWORD code = ERROR_SUCCESS;
    if (!MapPath(directory, native, code)) {
        SetLastError(code);
        return false;
    }
    if (mkdir(native.c_str(), 0777) != 0) {
        SetLastError(WinErrorFromErrnoForPath(errno, native));
        return false;
    }
    return true;
}

namespace {

// The folder that holds path ("C:\a\b" -> "C:\a", "C:\a" -> "C:\", "C:a" -> "C:", "\a" -> "\");
// nothing for a single relative name or a drive root.
std::optional<UnicodeString> ParentFolder(const UnicodeString& path) {
    const std::size_t sep = path.find_last_of(u"\\/");
    const std::size_t rootEnd = HasDrivePrefix(path) ? 2 : 0;
    if (sep == UnicodeString::npos) {
        if (rootEnd != 0 && path.size() > rootEnd)
            return path.substr(0, rootEnd);
        return std::nullopt;
    }
    if (sep < rootEnd)
        return std::nullopt;
    return path.substr(0, sep == rootEnd ? sep + 1 : sep);
}

bool ForceFolder(UnicodeString directory) {
    if (directory.size() > 1 && IsSeparator(directory.back()) && !(directory.size() == 3 && HasDrivePrefix(directory)))
        directory.pop_back();
    if (DirectoryExists(directory))
        return true;
    if (const auto parent = ParentFolder(directory); parent && *parent != directory && !ForceFolder(*parent))
        return false;
    // Someone else may create the folder between the test and mkdir; it exists either way.
    return CreateDir(directory) || DirectoryExists(directory);
}

} // namespace

bool ForceDirectories(const UnicodeString& directory) {
    if (directory.empty())
        throw EInOutError(u"Unable to create directory", ERROR_PATH_NOT_FOUND);
    return ForceFolder(directory);
}

// ---- Path strings ----------------------------------------------------------------------------------

namespace {

template <typename String> String ExtractDir(const String& fileName) {
    using Char = typename String::value_type;
    const std::size_t i = fileName.find_last_of(std::basic_string<Char>{Char('\\'), Char(':')});
    if (i == String::npos)
        return String();
    if (fileName[i] == Char('\\') && i > 0 && fileName[i - 1] != Char('\\') && fileName[i - 1] != Char(':'))
        return fileName.substr(0, i);
    return fileName.substr(0, i + 1);
}

} // namespace

AnsiString ExtractFileDir(const AnsiString& fileName) {
    return ExtractDir(fileName);
}

UnicodeString ExtractFileDir(const UnicodeString& fileName) {
    return ExtractDir(fileName);
}

UnicodeString ExpandFileName(const UnicodeString& fileName) {
    if (fileName.empty() || HasDrivePrefix(fileName) || IsSeparator(fileName[0]))
        return fileName;
    std::string cwd(256, '\0');
    while (getcwd(cwd.data(), cwd.size()) == nullptr) {
        if (errno != ERANGE)
            return fileName;
        cwd.resize(cwd.size() * 2);
    }
    cwd.resize(cwd.find('\0'));
    UnicodeString result = Utf8ToUtf16(cwd);
    if (result.empty() || result.back() != u'/')
        result += u'/';
    return result + fileName;
}
