// Feeds arbitrary entries of the update list, under install folders of any length, to the
// installer's entry checks: EntryMayBeDownloaded decides what network input may become a file,
// EntryLocalPath builds the path that the download writes and the log line names.
//
// Input: two bytes give the install folder's length (0..4199, so that the limit of the local path
// is reached with short entries), the third byte fills it; the rest is the entry.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "StringHelpers.h"

namespace {

void Require(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "invariant broken: %s\n", what);
        std::abort();
    }
}

bool IsSeparator(char c) {
    return c == '\\' || c == '/';
}

// The characters no Windows file name holds, written out here on their own.
bool Forbidden(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 32 || c == '<' || c == '>' || c == ':' || c == '"' || c == '|' || c == '?' || c == '*';
}

// Walks the entry's parts from the install folder as a file system would: "." stays, ".." goes
// up. False when a walk would leave the folder or the entry begins at the root.
bool StaysInside(const std::string& entry) {
    if (!entry.empty() && IsSeparator(entry[0]))
        return false;
    int depth = 0;
    std::size_t start = 0;
    for (;;) {
        std::size_t end = start;
        while (end < entry.size() && !IsSeparator(entry[end]))
            ++end;
        const std::string_view part(entry.data() + start, end - start);
        if (part == "..") {
            if (--depth < 0)
                return false;
        } else if (!part.empty() && part != ".") {
            ++depth;
        }
        if (end == entry.size())
            return true;
        start = end + 1;
    }
}

bool HasParentPart(const std::string& entry) {
    std::size_t start = 0;
    for (;;) {
        std::size_t end = start;
        while (end < entry.size() && !IsSeparator(entry[end]))
            ++end;
        if (std::string_view(entry.data() + start, end - start) == "..")
            return true;
        if (end == entry.size())
            return false;
        start = end + 1;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3)
        return 0;
    const std::size_t dirLength = ((std::size_t{data[0]} << 8) | data[1]) % 4200;
    const AnsiString installDir(dirLength, static_cast<char>(data[2]));
    const AnsiString entry(reinterpret_cast<const char*>(data) + 3, size - 3);
    const AnsiString whole = installDir + "\\" + entry;

    const bool allowed = EntryMayBeDownloaded(installDir, entry);
    const AnsiString path = EntryLocalPath(installDir, entry);

    if (allowed) {
        Require(StaysInside(entry), "an accepted entry leaves the install folder");
        for (const char c : entry)
            Require(!Forbidden(c), "an accepted entry holds a forbidden character");
        Require(whole.size() <= MaxLocalPath, "an accepted entry makes a path longer than the limit");
        Require(path == whole, "an accepted entry's path is not the folder, a backslash and the entry");
    } else {
        // Refused only for one of the reasons the check names: no entry is refused for nothing.
        bool forbidden = false;
        for (const char c : entry)
            forbidden = forbidden || Forbidden(c);
        Require(whole.size() > MaxLocalPath || (!entry.empty() && IsSeparator(entry[0])) || forbidden ||
                    HasParentPart(entry),
                "an entry refused without a reason");
    }

    Require(path.size() <= MaxLocalPath + 3, "a logged path is longer than the limit and \"...\"");
    if (whole.size() <= MaxLocalPath)
        Require(path == whole, "a path within the limit is not whole");
    else
        Require(path == whole.substr(0, MaxLocalPath) + "...",
                "a path past the limit is not its first bytes and \"...\"");
    return 0;
}
