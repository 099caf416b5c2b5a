/*
 * Maps Windows error codes to message text, tests whether a Windows-style path names a folder or a
 * file, creates folders, and splits or expands path strings over POSIX calls. Each path is first
 * turned into a native one by MapPath; a path it rejects is neither folder nor file, and CreateDir
 * reports its code through SetLastError. ForceDirectories builds a missing chain from the
 * outermost absent folder inwards, recursing through ParentFolder, DirectoryExists and CreateDir.
 * The string helpers touch no file, except that ExpandFileName reads the current folder.
 */
#include "rtl/FileSystem.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "rtl/CodePage.h"
#include "rtl/NativePath.h"
#include "rtl/SysUtils.h"

namespace {

// A code not listed gets the default text, e.g. 1234 gives "System Error.  Code: 1234.".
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
    // Strips every trailing '.' and unit at or below a space, so "Access is denied." becomes
    // "Access is denied".
    while (!text.empty() && (text.back() == u'.' || text.back() <= u' '))
        text.pop_back();
    return text;
}

// ---- Folder and file tests -------------------------------------------------------------------------

namespace {

// A link target counts as a folder only when opendir can open it, so a folder this process may not
// read is not taken as one.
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
    // Names are compared byte for byte, and the first match decides. A match is a file unless it
    // is a folder; a link is not followed, and an entry whose type fstatat cannot read counts as a
    // file.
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
    // Any lstat failure that IsPathMissingError does not accept counts as an existing folder.
    if (lstat(native.c_str(), &st) != 0)
        return !IsPathMissingError(WinErrorFromErrno(errno));
    if (!S_ISLNK(st.st_mode))
        return S_ISDIR(st.st_mode);
    // A link counts only when followed, and then its target must be a folder that opendir opens.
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
        // Only a missing or malformed name ends the test here. Any other lstat failure falls back
        // to listing the folder.
        if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND || code == ERROR_INVALID_NAME)
            return false;
        return FoundByDirectorySearch(native);
    }
    if (!S_ISLNK(st.st_mode))
        return !S_ISDIR(st.st_mode);
    struct stat target {};
    const bool targetIsFolder = stat(native.c_str(), &target) == 0 && S_ISDIR(target.st_mode);
    // A link to a folder is never a file, whatever followLink says. A broken link counts when
    // followLink is false, and fails the open below when it is true.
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
    // Also fails on an existing folder (EEXIST). The process umask limits the mode further.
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
    // Traces: "C:\" gives sep 2 == rootEnd, so "C:\" itself, which ForceFolder catches by
    // comparing; "a\b" gives "a"; "C:" has nothing past the drive and gives nothing.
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
    // Drops one trailing separator ("C:\a\" becomes "C:\a") but keeps a drive root "C:\" and a
    // lone "\".
    if (directory.size() > 1 && IsPathSeparator(directory.back()) &&
        !(directory.size() == 3 && HasDrivePrefix(directory)))
        directory.pop_back();
    if (DirectoryExists(directory))
        return true;
    // Parents are created first. The recursion stops at an existing folder, at a path with no
    // parent, or at a parent equal to the path.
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
    // Only '\' and ':' count, not '/'. The separator is kept after ':' or another '\':
    // "C:\a\b.txt" gives "C:\a", "C:\b.txt" gives "C:\", "C:b" gives "C:", and a bare name gives
    // empty.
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
    if (fileName.empty() || HasDrivePrefix(fileName) || IsPathSeparator(fileName[0]))
        return fileName;
    std::string cwd(256, '\0');
    // The buffer doubles on ERANGE (256, 512, ...). Any other getcwd failure returns fileName
    // unchanged.
    while (getcwd(cwd.data(), cwd.size()) == nullptr) {
        if (errno != ERANGE)
            return fileName;
        cwd.resize(cwd.size() * 2);
    }
    cwd.resize(cwd.find('\0'));
    // The folder is decoded as lenient UTF-8 and joined with '/', leaving backslashes in fileName
    // alone: "/tmp" and "a\b" give "/tmp/a\b".
    UnicodeString result = Utf8ToUtf16(cwd);
    if (result.empty() || result.back() != u'/')
        result += u'/';
    return result + fileName;
}
