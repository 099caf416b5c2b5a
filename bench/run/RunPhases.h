// Where the time of one install run goes, measured inside the run without a change to the program:
// the benchmark is linked with the linker's --wrap for the calls that the window makes into the
// layers (the download calls, the replacing stream, the message processing, the update list), and
// each wrapper charges the time since the previous call boundary to the phase the run was in and
// moves the run to the phase that the call starts or ends. Time between a download's last call and
// the next message processing is the log line; between the message processing and the next
// download, the checks and paths of the next entry.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>

namespace runphases {

enum class Phase {
    // One download, DownloadFile from its first layer call to its last.
    Request,      // a fresh internet handle, the request and the response headers, the status query
    FolderCheck,  // the folder test (and creation) of the local file
    TempFile,     // the replacing stream's temporary file, beside the local file
    Body,         // reading the body and writing it to the temporary file
    CloseRequest, // closing the request handle
    Commit,       // naming the temporary file and renaming it over the local file
    CloseSession, // closing the internet handle
    // Between downloads.
    LogLine,    // from a download's end to the message processing: the log line for the file
    Messages,   // Application->ProcessMessages
    Entry,      // from the message processing to the next download: entry checks, paths, URL
    UpdateList, // loading the downloaded update list and reading its section
    Other,      // the start and the end of the run: clearing the log, the install folder, the OK line
    Count
};

constexpr std::size_t kPhaseCount = static_cast<std::size_t>(Phase::Count);

struct Result {
    // Add up to the time from Start to Stop.
    std::array<std::chrono::nanoseconds, kPhaseCount> spent{};
    // What the seam saw: internet handles opened (one per download) and message processing passes.
    int downloads = 0;
    int messagePasses = 0;
    // The window's thread: processor time (user and system) and the times it waited or was
    // preempted, from the kernel's accounting, which the machine's other load disturbs less than
    // the clock.
    std::chrono::microseconds cpu{0};
    long waits = 0;
    long preemptions = 0;
};

// Starts charging time to the phases, from `start` on, in Phase::Other.
void Start(std::chrono::steady_clock::time_point start);
// Charges the time up to `end` and stops.
Result Stop(std::chrono::steady_clock::time_point end);

} // namespace runphases
