// DownloadFile on the real window (offscreen) against curl, on the same local update site:
// - throughput: one 900 MiB body, DownloadFile against the curl command line, median of 5 each;
// - memory: peak resident memory of a process that downloads 900 MiB against one that downloads
//   1 MiB, each in a child process of its own;
// - per-file cost: 2,000 bodies of 1 KiB, DownloadFile against a minimal libcurl loop (a fresh
//   easy handle per file), median of 5 rounds each.
// Budgets, each a regression to look into when exceeded: within 1.10x of curl's time; less than
// 4 MiB apart; within 1.3x of libcurl's time.
#include <curl/curl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "BenchWindow.h"
#include "UpdateSite.h"
#include "rtl/CodePage.h"
#include "rtl/NativePath.h"

// Passed to posix_spawnp so that every child inherits this process's environment, including the
// removed proxy variables and QT_QPA_PLATFORM.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// 900 << 20 is 943,718,400 bytes. That still fits in an int, so DownloadFile's int result can be
// compared with the size directly.
constexpr std::uint64_t kLargeBody = 900ull << 20;
constexpr std::uint64_t kSmallBody = 1ull << 20;
constexpr int kRuns = 5;
constexpr int kFiles = 2000;
constexpr std::size_t kFileSize = 1024;

double Seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// Takes the vector by value, so sorting leaves the caller's order alone. With kRuns of 5, index 2
// of the five sorted values is the true middle one.
double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Kibibytes, from the process's own status.
long PeakResidentKiB() {
    // A VmHWM line reads like "VmHWM:   123456 kB". stol skips the blanks and stops at " kB". The
    // result is -1 when no such line is found.
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}

// What Run gathers from a child: its exit code (-1 when it did not exit normally), everything it
// wrote to standard output, and the resource use that wait4 reported for it.
struct ChildResult {
    int exitStatus = -1;
    std::string output;
    long maxRssKiB = -1; // from wait4
    double userSeconds = 0;
    double systemSeconds = 0;
};

double TimevalSeconds(const timeval& t) {
    return static_cast<double>(t.tv_sec) + t.tv_usec * 1e-6;
}

// User and system time of the calling thread.
std::pair<double, double> ThreadCpu() {
    // RUSAGE_THREAD counts only the calling thread, so time spent by other threads of the process
    // is left out.
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return {TimevalSeconds(usage.ru_utime), TimevalSeconds(usage.ru_stime)};
}

// Starts args[0], searched on PATH, with the remaining strings as its arguments, collects its
// standard output and waits for it. It throws only when the pipe or the spawn fails; a child that
// runs but fails shows up in exitStatus.
ChildResult Run(const std::vector<std::string>& args) {
    int pipeFds[2];
    if (pipe(pipeFds) != 0)
        throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // In the child, standard output becomes the pipe's write end and the read end is closed, so
    // this process is the pipe's only reader.
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent's copy of the write end must be closed before reading; otherwise read would never
    // see end of file after the child exits.
    close(pipeFds[1]);
    if (rc != 0) {
        close(pipeFds[0]);
        throw std::runtime_error("cannot start " + args[0]);
    }
    ChildResult result;
    char buffer[4096];
    // Reads until end of file, which comes once every copy of the write end is closed, normally
    // when the child exits.
    for (ssize_t n; (n = read(pipeFds[0], buffer, sizeof buffer)) > 0;)
        result.output.append(buffer, n);
    close(pipeFds[0]);
    int status = 0;
    rusage usage{};
    // wait4 reaps the child and also returns its resource use. On Linux, ru_maxrss is in
    // kilobytes, matching VmHWM.
    wait4(pid, &status, 0, &usage);
    result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.maxRssKiB = usage.ru_maxrss;
    result.userSeconds = TimevalSeconds(usage.ru_utime);
    result.systemSeconds = TimevalSeconds(usage.ru_stime);
    return result;
}

// The offscreen platform lets the window be created without a display. The QApplication must exist
// before ShowBenchWindow, and it is handed back through app so that the caller keeps it alive.
void StartWindow(int& argc, char** argv, std::unique_ptr<QApplication>& app) {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    app = std::make_unique<QApplication>(argc, argv);
    ShowBenchWindow();
}

// Child: one DownloadFile into drive C: mapped to `folder`; prints the result and the peak
// resident memory before and after.
int ChildDownload(int argc, char** argv) {
    std::unique_ptr<QApplication> app;
    StartWindow(argc, argv, app);
    // argv[3] is the folder, so C:\child.bin lands inside it. argv[2] is the URL.
    SetDriveMapping(u'C', argv[3]);
    // Read after the window is shown, so the printed pair separates the window's own peak from the
    // peak after the download.
    const long before = PeakResidentKiB();
    const int result = FormInstallProgram->DownloadFile(argv[2], "C:\\child.bin");
    std::printf("%d %ld %ld\n", result, before, PeakResidentKiB());
    // The TApplication is deleted while app, the QApplication, still lives; app is destroyed only
    // when the function returns.
    delete Application;
    Application = nullptr;
    return 0;
}

// libcurl passes 1 as the element size, so the last argument is the byte count. Returning fewer
// bytes than that makes curl_easy_perform fail with a write error.
std::size_t WriteToFile(char* data, std::size_t, std::size_t size, void* file) {
    return std::fwrite(data, 1, size, static_cast<FILE*>(file));
}

// The smallest honest libcurl client: one easy handle per file, the body written to the file.
bool LibcurlDownload(const std::string& url, const std::string& path) {
    FILE* file = std::fopen(path.c_str(), "wb");
    if (!file)
        return false;
    CURL* easy = curl_easy_init();
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &WriteToFile);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, file);
    const bool ok = curl_easy_perform(easy) == CURLE_OK;
    curl_easy_cleanup(easy);
    // fclose runs before the results are combined, so the file is closed even after a failed
    // transfer. A failed close also counts as failure.
    return std::fclose(file) == 0 && ok;
}

void Require(bool ok, const std::string& what) {
    if (!ok)
        throw std::runtime_error(what);
}

int Main(int argc, char** argv) {
    // With these variables removed, curl, libcurl and the children started below (which inherit
    // this environment) all connect to the local site directly.
    for (const char* name :
         {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"})
        unsetenv(name);
    std::unique_ptr<QApplication> app;
    StartWindow(argc, argv, app);
    // Must come before the first curl_easy_init in LibcurlDownload.
    curl_global_init(CURL_GLOBAL_DEFAULT);

    testsupport::LocalUpdateSite site;
    // Both bodies are given by size alone: /large.bin is 943,718,400 bytes and /small.bin is
    // 1,048,576 bytes.
    site.Site().SetFault("/large.bin", testsupport::Fault::Generated(kLargeBody));
    site.Site().SetFault("/small.bin", testsupport::Fault::Generated(kSmallBody));
    // A one-byte file, so that fetching it with curl measures curl's fixed cost of starting and
    // making one request.
    site.WriteFile("/one.bin", "x");
    // The path of this executable, used to start it again in --child-download mode.
    const std::string self = fs::canonical("/proc/self/exe").string();
    testsupport::TempDir out;
    // With C: mapped to out, the window's "C:\large.bin" and curl's target are the same file, so
    // both clients write to the same place.
    SetDriveMapping(u'C', out.Path().string());
    const fs::path target = out.Path() / "large.bin";

    // ---- Throughput ----
    // Each run starts from the same state: no former file, no dirty pages of an earlier run
    // being written back. The order alternates, so that neither client always follows the other.
    auto timeOurs = [&] {
        // Removing the file and calling sync before the clock starts keeps this run from paying
        // for the previous run's removal or write-back.
        fs::remove(target);
        sync();
        // The thread's CPU times bracket only the call, giving the user and system seconds printed
        // beside the wall time.
        const auto cpu = ThreadCpu();
        const auto start = Clock::now();
        const int result = FormInstallProgram->DownloadFile(site.Url("/large.bin"), "C:\\large.bin");
        const double seconds = Seconds(Clock::now() - start);
        const auto cpuAfter = ThreadCpu();
        std::printf("  run: DownloadFile %.3f s (user %.3f s, system %.3f s)\n", seconds, cpuAfter.first - cpu.first,
                    cpuAfter.second - cpu.second);
        // A run counts only when DownloadFile reports all 943,718,400 bytes and the file on disk
        // has that size. Otherwise Require throws and the benchmark stops.
        Require(result == static_cast<int>(kLargeBody) && fs::file_size(target) == kLargeBody, "DownloadFile 900 MiB");
        return seconds;
    };
    auto timeCurl = [&] {
        fs::remove(target);
        sync();
        const auto start = Clock::now();
        // This time includes starting the curl process, which the one-byte fetch after each pair
        // measures separately.
        const ChildResult curl = Run({"curl", "-s", "-o", target.string(), site.Url("/large.bin")});
        const double seconds = Seconds(Clock::now() - start);
        std::printf("  run: curl         %.3f s (user %.3f s, system %.3f s)\n", seconds, curl.userSeconds,
                    curl.systemSeconds);
        Require(curl.exitStatus == 0 && fs::file_size(target) == kLargeBody, "curl 900 MiB");
        return seconds;
    };
    std::printf("Throughput, 900 MiB from 127.0.0.1, median of %d\n", kRuns);
    std::vector<double> ours, theirs, curlStart;
    for (int run = 0; run < kRuns; ++run) {
        // Even runs time DownloadFile first and odd runs curl first; with 5 runs, DownloadFile
        // goes first three times and curl twice.
        if (run % 2 == 0) {
            ours.push_back(timeOurs());
            theirs.push_back(timeCurl());
        } else {
            theirs.push_back(timeCurl());
            ours.push_back(timeOurs());
        }
        const auto start = Clock::now();
        Require(Run({"curl", "-s", "-o", (out.Path() / "one.bin").string(), site.Url("/one.bin")}).exitStatus == 0,
                "curl 1 byte");
        curlStart.push_back(Seconds(Clock::now() - start));
    }
    fs::remove(target);
    // mib is 900, so a median of 1.5 s prints 600 MiB/s.
    const double mib = static_cast<double>(kLargeBody) / (1 << 20);
    std::printf("  DownloadFile          %7.3f s  %7.0f MiB/s\n", Median(ours), mib / Median(ours));
    std::printf("  curl -s -o FILE URL   %7.3f s  %7.0f MiB/s  (of which process start and a 1-byte fetch: %.3f s)\n",
                Median(theirs), mib / Median(theirs), Median(curlStart));
    // The ratio is printed, not checked: a value above 1.10 changes neither the exit code nor the
    // run.
    std::printf("  ratio                 %7.3f    budget <= 1.10\n\n", Median(ours) / Median(theirs));

    // ---- Peak memory ----
    const fs::path childFolder = out.Path() / "child";
    fs::create_directories(childFolder);
    auto child = [&](const char* path) {
        // Starts this executable with "--child-download", the URL and the folder, which are the
        // four arguments main looks for.
        const ChildResult r = Run({self, "--child-download", site.Url(path), childFolder.string()});
        int result = 0;
        long before = 0, after = 0;
        // The child's one output line holds the download result and its VmHWM before and after. A
        // non-zero exit, or a line that does not parse as three numbers, stops the benchmark.
        Require(r.exitStatus == 0 && std::sscanf(r.output.c_str(), "%d %ld %ld", &result, &before, &after) == 3,
                "child download of " + std::string(path));
        std::printf("  %-10s result %10d  VmHWM before %6ld KiB, after %6ld KiB; ru_maxrss %6ld KiB\n", path, result,
                    before, after, r.maxRssKiB);
        // Removed so that the second child does not find the first one's file at the same path.
        fs::remove(childFolder / "child.bin");
        return after;
    };
    std::printf("Peak resident memory of a child process that downloads one body\n");
    const long large = child("/large.bin");
    const long small = child("/small.bin");
    // Both children pay the same window setup, so large - small leaves the extra peak caused by
    // the larger body. For example, 120,000 and 118,500 KiB give 1,500 KiB, which is within
    // budget.
    std::printf("  difference            %ld KiB  budget < 4096 KiB\n\n", large - small);

    // ---- Per-file cost ----
    std::vector<std::string> urls;
    for (int i = 0; i < kFiles; ++i) {
        const std::string name = "/files/f" + std::to_string(i) + ".bin";
        // Each file is 1,024 copies of one letter, cycling from a to z; file 27, for example, is
        // all 'b'.
        site.WriteFile(name, std::string(kFileSize, static_cast<char>('a' + i % 26)));
        urls.push_back(site.Url(name));
    }
    const fs::path oursFolder = out.Path() / "ours";
    const fs::path curlFolder = out.Path() / "libcurl";
    // DownloadFile's "C:\ours\..." paths resolve into oursFolder through the C: mapping set
    // earlier.
    fs::create_directories(oursFolder);
    fs::create_directories(curlFolder);
    std::vector<double> oursPerFile, curlPerFile;
    for (int run = 0; run < kRuns; ++run) {
        auto start = Clock::now();
        for (int i = 0; i < kFiles; ++i)
            Require(FormInstallProgram->DownloadFile(urls[i], "C:\\ours\\f" + std::to_string(i) + ".bin") ==
                        static_cast<int>(kFileSize),
                    "DownloadFile 1 KiB");
        // Per-file seconds: for example, 0.6 s for 2,000 files is 300 us per file.
        oursPerFile.push_back(Seconds(Clock::now() - start) / kFiles);

        start = Clock::now();
        for (int i = 0; i < kFiles; ++i)
            Require(LibcurlDownload(urls[i], (curlFolder / ("f" + std::to_string(i) + ".bin")).string()),
                    "libcurl 1 KiB");
        curlPerFile.push_back(Seconds(Clock::now() - start) / kFiles);
    }
    // f1999.bin has the last index, kFiles - 1.
    Require(fs::file_size(oursFolder / "f1999.bin") == kFileSize, "last file");
    std::printf("Per-file cost, %d files of 1 KiB, median of %d rounds\n", kFiles, kRuns);
    std::printf("  DownloadFile          %7.1f us per file\n", Median(oursPerFile) * 1e6);
    std::printf("  libcurl, fresh handle %7.1f us per file\n", Median(curlPerFile) * 1e6);
    std::printf("  ratio                 %7.3f    budget <= 1.3\n", Median(oursPerFile) / Median(curlPerFile));

    delete Application;
    Application = nullptr;
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    try {
        // Only a command line of exactly four arguments with this flag runs as a child; any other
        // command line runs the benchmark.
        if (argc == 4 && std::string(argv[1]) == "--child-download")
            return ChildDownload(argc, argv);
        return Main(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "download_bench: %s\n", e.what());
        return 1;
    } catch (const Exception& e) {
        // Exception carries a UTF-16 message, which is converted to UTF-8 for stderr.
        std::fprintf(stderr, "download_bench: %s\n", Utf16ToUtf8(e.Message()).c_str());
        return 1;
    }
}
