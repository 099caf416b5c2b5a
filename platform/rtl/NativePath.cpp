#include "rtl/NativePath.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "rtl/CodePage.h"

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

std::string ToNative(std::u16string_view path) {
    std::string native = Utf16ToUtf8(path);
    for (char& c : native)
        if (c == '\\')
            c = '/';
    return native;
}

} // namespace

bool IsPathSeparator(char16_t c) {
    return c == u'\\' || c == u'/';
}

bool HasDrivePrefix(std::u16string_view path) {
    return path.size() >= 2 && path[1] == u':' && IsAsciiLetter(path[0]);
}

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
        } else if (IsPathSeparator(rest[0])) {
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
