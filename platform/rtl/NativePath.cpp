#include "rtl/NativePath.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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
// separates a drive from its path, so it may stand only as the second character of a drive
// prefix; a native absolute path has no drive, and there a ":" is an ordinary character of a name
// (a share the desktop mounted is ".../smb-share:server=host,share=data").
bool HoldsForbiddenCharacter(std::u16string_view path) {
    const bool colonIsOrdinary = !path.empty() && IsPathSeparator(path[0]);
    for (std::size_t i = 0; i < path.size(); ++i) {
        const char16_t c = path[i];
        if (c < 32 || std::u16string_view(u"<>\"|?*").find(c) != std::u16string_view::npos)
            return true;
        if (c == u':' && !colonIsOrdinary && !(i == 1 && HasDrivePrefix(path)))
            return true;
    }
    return false;
}

// How many bytes of a name are kept: its trailing dots and blanks go, as Windows drops them from
// the last name of a path ("Velkor.exe " is "Velkor.exe"). Windows drops only one dot from a name
// that a separator follows, so there "Velkor..\a" would name a folder "Velkor." that
// CreateDir("Velkor..") never makes; every name is read as the last one is instead, so that the
// folder made, the folder written into and the folder opened are always one. "." and ".." refer
// to folders, and a name of dots alone is a name of its own: they stay.
std::size_t KeptNameLength(std::string_view name) {
    if (name.find_first_not_of('.') == std::string_view::npos)
        return name.size();
    const std::size_t kept = name.find_last_not_of(". ");
    return kept == std::string_view::npos ? 0 : kept + 1;
}

bool ExistsOnDisk(const std::string& nativePath) {
    struct stat st {};
    return lstat(nativePath.c_str(), &st) == 0;
}

// Appends the names of path (UTF-8) to native, each separator as "/" and each name as the header
// states. The look-up is of the name as written in the folder mapped so far, and only of a name
// that the rule would shorten: MapPath runs for every file a download touches. UTF-8 never uses the
// bytes of "\", "/", "." and " " inside a longer character, so the walk can go byte by byte.
void AppendNames(std::string_view path, std::string& native) {
    std::size_t at = 0;
    while (at < path.size()) {
        if (path[at] == '\\' || path[at] == '/') {
            native += '/';
            ++at;
            continue;
        }
        const std::size_t end = std::min(path.find_first_of("\\/", at), path.size());
        const std::string_view name = path.substr(at, end - at);
        const std::size_t kept = KeptNameLength(name);
        const std::size_t nameStart = native.size();
        native += name;
        if (kept < name.size() && !ExistsOnDisk(native))
            native.resize(nameStart + kept);
        at = end;
    }
}

} // namespace

bool MapPath(const UnicodeString& windowsPath, std::string& nativePath, DWORD& errorCode) {
    if (HoldsForbiddenCharacter(windowsPath)) {
        errorCode = ERROR_INVALID_NAME;
        return false;
    }
    std::u16string_view path = windowsPath;
    std::string native;
    if (HasDrivePrefix(path)) {
        const std::string folder = DriveFolder((path[0] | 0x20) - u'a');
        if (folder.empty()) {
            errorCode = ERROR_PATH_NOT_FOUND;
            return false;
        }
        path.remove_prefix(2);
        if (path.empty())
            native = folder;
        else if (IsPathSeparator(path[0]))
            native = folder == "/" ? "" : folder;
        else // "X:name" is relative to the drive's current folder, which for us is always its root.
            native = folder == "/" ? "/" : folder + "/";
    }
    AppendNames(Utf16ToUtf8(path), native);
    nativePath = std::move(native);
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
