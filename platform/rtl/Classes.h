// String lists and streams of the class library.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "rtl/SysUtils.h"
#include "rtl/System.h"

// An index outside the list: "List index out of bounds (%s)".
class EListError : public Exception {
    using Exception::Exception;
};
// A read from a stream failed after the file was opened: "Stream read error".
class EReadError : public EStreamError {
    using EStreamError::EStreamError;
};

class TStrings : public TObject {
public:
    virtual int Count() const = 0;
    virtual UnicodeString Strings(int index) const = 0;
    virtual void Clear() = 0;
    virtual void Insert(int index, const UnicodeString& s) = 0;
    virtual void Delete(int index) = 0;
    virtual int Add(const UnicodeString& s);
    // Index of the first line equal to s by the list's comparison; -1 when none.
    virtual int IndexOf(const UnicodeString& s) const;
    // Lines joined by CR LF, each followed by one.
    virtual UnicodeString Text() const;
    // Replaces the lines by those of text, cut at CR LF, lone CR or lone LF.
    virtual void SetText(const UnicodeString& text);
    virtual void BeginUpdate() {}
    virtual void EndUpdate() {}
    // Reads the whole file: the byte-order mark chooses UTF-8, UTF-16 LE or UTF-16 BE, anything
    // else is the system code page; the first NUL ends the text. Raises EFOpenError when the file
    // cannot be opened and EEncodingError for an invalid UTF-8 sequence; the list is unchanged then.
    void LoadFromFile(const UnicodeString& fileName);
    // The decoding and line cutting of LoadFromFile, for bytes already in memory.
    void LoadFromBytes(const std::string& bytes);
};

// Unsorted and not case-sensitive, as TStringList.Create makes it.
class TStringList : public TStrings {
public:
    TStringList() = default;
    int Count() const override { return static_cast<int>(m_items.size()); }
    UnicodeString Strings(int index) const override;
    void Clear() override { m_items.clear(); }
    void Insert(int index, const UnicodeString& s) override;
    void Delete(int index) override;
    int Add(const UnicodeString& s) override;
    int IndexOf(const UnicodeString& s) const override;
    bool CaseSensitive = false;

private:
    std::vector<UnicodeString> m_items;
};

// ---- Streams -------------------------------------------------------------------------------------

constexpr Word fmCreate = 0xFF00;
constexpr Word fmOpenRead = 0x0000;
constexpr Word fmOpenWrite = 0x0001;
constexpr Word fmOpenReadWrite = 0x0002;
constexpr Word fmShareExclusive = 0x0010;
constexpr Word fmShareDenyWrite = 0x0020;

class TStream : public TObject {
public:
    // Count of bytes read or written; 0 on failure.
    virtual Integer Read(void* buffer, Integer count) = 0;
    virtual Integer Write(const void* buffer, Integer count) = 0;
    // -1 when the size cannot be read.
    virtual Int64 Size() const = 0;
};

// A stream over an open native file descriptor, one unbuffered system call per Read or Write.
class THandleStream : public TStream {
public:
    explicit THandleStream(int handle) : m_handle(handle) {}
    Integer Read(void* buffer, Integer count) override;
    Integer Write(const void* buffer, Integer count) override;
    Int64 Size() const override;
    int Handle() const { return m_handle; }

protected:
    int m_handle;
};

// A file opened by its Windows-style path. fmCreate creates or empties it (EFCreateError
// "Cannot create file "%s". %s" on failure); the other modes open an existing file
// (EFOpenError "Cannot open file "%s". %s").
class TFileStream : public THandleStream {
public:
    TFileStream(const UnicodeString& fileName, Word mode);
    ~TFileStream() override;
    const UnicodeString& FileName() const { return m_fileName; }

private:
    UnicodeString m_fileName;
};

// Writes a new content for a file without touching the file until the content is complete:
// the bytes go to an unnamed file in the same folder (or, where the file system has no unnamed
// files, to a hidden ".<name>.part-XXXXXXXX" beside it). Commit() links the unnamed file in under
// such a hidden name and at once renames it over the file, so the file changes in one rename.
// Until Commit() no new name appears in the folder: a process killed while writing leaves nothing
// behind where unnamed files exist. Destroyed without a successful
// Commit(), it discards the content, so a former file keeps its content. The new content takes
// the permission bits (rwx for owner, group and others) of a former file, so that an update of a
// program keeps it executable, and its owner and group where the process may give them (root
// any, another process a group that it is in); a new file gets the mode and owner of any newly
// created file. Raises EFCreateError naming fileName (not the temporary file) when fileName
// names a folder, ends in a separator, is read-only, or its folder does not exist.
//
// A process killed while it wrote to a named temporary file, or between the link and the rename,
// leaves a hidden ".<name>.part-XXXXXXXX" behind. A stream holds an exclusive lock (flock) on its
// temporary file for the file's whole life: on the named way from just after its creation (a
// file taken away in that moment is given up for a fresh name), on the unnamed way from before
// the link, until the rename or the removal; a process that dies loses its locks.
// The first stream of the process in a folder notes the hidden copies that the folder holds then,
// each with its device and inode. A successful Commit() removes those noted copies of its own file
// that are still the very files noted (same device and inode, a regular file, not a link) and
// whose lock it can take without waiting, while it holds that lock. It never removes a copy that
// a live process (this one included) is writing, a copy that appeared after that first look, nor
// a file that this process committed itself under a name of that form; a copy kept because its
// writer was alive stays until a later process replaces its file again. Where the file system has
// no locks, no hidden copy is ever removed.
//
// Writes are gathered in a buffer of the stream and reach the file in large pieces: nothing is
// visible before Commit() anyway, and a large write costs the system far less than many small
// ones. A failed write is reported by the Write that meets it (0, the last error set) or, for
// the bytes still gathered, by Commit().
class TReplacingFileStream : public THandleStream {
public:
    explicit TReplacingFileStream(const UnicodeString& fileName);
    ~TReplacingFileStream() override;
    // All of count or 0 (the last error set); a stream that failed once fails every later Write.
    Integer Write(const void* buffer, Integer count) override;
    // The bytes written so far, gathered ones included.
    Int64 Size() const override;
    // False when the content could not be flushed or put in place; the content is gone then.
    bool Commit();
    const UnicodeString& FileName() const { return m_fileName; }

private:
    bool OpenUnnamed(const std::string& folder);
    bool LinkUnnamed();
    // Writes out the gathered bytes; false, with the last error set, when they could not all be.
    bool Flush();
    void Fail(DWORD code);

    UnicodeString m_fileName;
    std::string m_nativeTarget;
    std::string m_folder;
    // ".<first 200 bytes of the name>.part-": the hidden names of this file, without the folder.
    std::string m_tempPrefix;
    // The temporary file's name: from the start for a named one, from Commit() for an unnamed one.
    std::string m_nativeTemp;
    bool m_unnamed = false;
    // Whether the stream holds the exclusive lock of its temporary file (false where the file
    // system has no locks).
    bool m_locked = false;
    // The file's own name where it has the form of a hidden copy's; empty otherwise.
    std::string m_hiddenCopyName;
    bool m_committed = false;

    // Allocated on the first Write, once per stream; its size is fixed.
    std::unique_ptr<char[]> m_gather;
    std::size_t m_gathered = 0;
    // When the oldest gathered byte came: bytes that wait long are written at the next Write,
    // so that a slow download grows on disk as it arrives.
    std::int64_t m_gatherSinceMs = 0;
    DWORD m_writeError = 0;
};

// Layer setting, not part of the class library: false makes TReplacingFileStream write to a
// named temporary file as it does on a file system without unnamed files, so that this way can
// be tested anywhere. True (the default) restores the normal choice. Process-wide; it applies
// to streams created afterwards.
void SetReplacingFileStreamUnnamedFiles(bool allowed);
