// String lists and streams of the class library.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "rtl/SysUtils.h"
#include "rtl/System.h"

// An index outside the list: "List index out of bounds (%s)".
class EListError : public Exception { using Exception::Exception; };
// A read from a stream failed after the file was opened: "Stream read error".
class EReadError : public EStreamError { using EStreamError::EStreamError; };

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
// program keeps it executable; a new file gets the mode of any newly created file. Raises
// EFCreateError naming fileName (not the temporary file) when fileName names a folder, ends in a
// separator, is read-only, or its folder does not exist.
class TReplacingFileStream : public THandleStream {
public:
    explicit TReplacingFileStream(const UnicodeString& fileName);
    ~TReplacingFileStream() override;
    // False when the content could not be flushed or put in place; the content is gone then.
    bool Commit();
    const UnicodeString& FileName() const { return m_fileName; }

private:
    bool OpenUnnamed(const std::string& folder);
    bool LinkUnnamed();

    UnicodeString m_fileName;
    std::string m_nativeTarget;
    std::string m_tempPrefix;
    // The temporary file's name: from the start for a named one, from Commit() for an unnamed one.
    std::string m_nativeTemp;
    bool m_unnamed = false;
    bool m_committed = false;
};

// Layer setting, not part of the class library: false makes TReplacingFileStream write to a
// named temporary file as it does on a file system without unnamed files, so that this way can
// be tested anywhere. True (the default) restores the normal choice. Process-wide; it applies
// to streams created afterwards.
void SetReplacingFileStreamUnnamedFiles(bool allowed);
