// A whole install run over many small files on the real window (offscreen), against the local
// update site as the proxy, compared with a minimal libcurl program that fetches the same files
// with a fresh easy handle each and writes them to files. The run's time is broken down into its
// phases inside the run itself (RunPhases.h), so that the parts add up to the whole.
//   bench_install_run [FILES] [ROUNDS]      (defaults: 2000 files of 1 KiB, 5 rounds)
#include <QApplication>
#include <QEvent>
#include <QObject>
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "BenchWindow.h"
#include "Desktop.h"
#include "RunPhases.h"
#include "UpdateSite.h"
#include "rtl/CodePage.h"
#include "rtl/NativePath.h"
#include "shell/ShellApi.h"

namespace {

namespace fs = std::filesystem;

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The files in folders of 100, as "Data/dNN/fNNNN.bin".
std::vector<std::string> FilePaths(int count) {
    std::vector<std::string> paths;
    char name[64];
    for (int i = 0; i < count; ++i) {
        // i / 100 picks the folder, so file 1234 is "Data/d12/f1234.bin". The widths are minimums,
        // so from 10,000 files on the names grow longer.
        std::snprintf(name, sizeof name, "Data/d%02d/f%04d.bin", i / 100, i);
        paths.push_back(name);
    }
    return paths;
}

std::string Backslashes(std::string path) {
    // The update list and the local C: paths use backslashes, while the site's files and the
    // baseline's list use slashes.
    std::replace(path.begin(), path.end(), '/', '\\');
    return path;
}

// Counts the paint events that widgets receive.
class PaintCounter : public QObject {
public:
    int paints = 0;
    // Installed on the application object, this filter sees every event of every object. Returning
    // false lets each event through unchanged.
    bool eventFilter(QObject* receiver, QEvent* event) override {
        if (event->type() == QEvent::Paint && receiver->isWidgetType())
            ++paints;
        return false;
    }
};

struct PhaseRow {
    // Pairs a phase with the label printed for it.
    runphases::Phase phase;
    const char* name;
};

// The breakdown's rows in print order; the download's own phases are indented under their sum.
constexpr std::array<PhaseRow, 7> kDownloadRows{{
    {runphases::Phase::Request, "fresh internet handle, request, response headers"},
    {runphases::Phase::FolderCheck, "folder check of the local file"},
    {runphases::Phase::TempFile, "temporary file beside it"},
    {runphases::Phase::Body, "body read and written"},
    {runphases::Phase::CloseRequest, "request closed"},
    {runphases::Phase::Commit, "written out, named and renamed over the file"},
    {runphases::Phase::CloseSession, "internet handle closed"},
}};
// The phases outside DownloadFile; together with the seven above they make the twelve printed
// rows.
constexpr std::array<PhaseRow, 5> kOtherRows{{
    {runphases::Phase::LogLine, "log line (AddLog)"},
    {runphases::Phase::Messages, "message processing (ProcessMessages)"},
    {runphases::Phase::Entry, "entry checks, local path and URL"},
    {runphases::Phase::UpdateList, "update list loaded and read"},
    {runphases::Phase::Other, "start and end of the run"},
}};

} // namespace

int main(int argc, char** argv) {
    // atoi gives 0 for an argument that is not a number.
    const int fileCount = argc > 1 ? std::atoi(argv[1]) : 2000;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication qtApplication(argc, argv);
    // Keeps Qt from quitting the application when its last window closes.
    QApplication::setQuitOnLastWindowClosed(false);

    testsupport::TempDir siteRoot;
    testsupport::TempDir work;
    const fs::path updates = siteRoot.Path() / "Updates" / "Velkor";
    const std::vector<std::string> files = FilePaths(fileCount);
    // The list is itself a download: its section names the list file first, then each data file
    // with backslashes and CRLF line ends.
    std::string list = "[UpdateFiles]\r\nResources\\Velkor.ini\r\n";
    for (std::size_t i = 0; i < files.size(); ++i) {
        e2e::WriteFileBytes(updates / files[i], testsupport::PatternBytes(i * 1024, 1024));
        list += Backslashes(files[i]) + "\r\n";
    }
    // Written only after the loop has added every file's line.
    e2e::WriteFileBytes(updates / "Resources" / "Velkor.ini", list);
    // The baseline program gets the same downloads as slash paths relative to the base URL, with
    // the list file first.
    std::string baselineList = "Resources/Velkor.ini\n";
    for (const std::string& f : files)
        baselineList += f + "\n";
    e2e::WriteFileBytes(work.Path() / "list.txt", baselineList);
    // One download per file plus the list itself, so 2,001 for the default 2,000 files.
    const std::size_t downloads = files.size() + 1;

    testsupport::UpdateSite site(siteRoot.Path());
    for (const char* name : {"no_proxy", "NO_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
        unsetenv(name);
    // With the other variables removed and http_proxy pointing at the site, plain-http requests
    // for the update host in the URLs reach the local site.
    setenv("http_proxy", site.Origin().c_str(), 1);

    ResetDriveMappings();
    const fs::path driveC = work.Path() / "c";
    fs::create_directories(driveC);
    // C: maps into work, so the run writes under work/c.
    SetDriveMapping(u'C', driveC.string());
    SetDriveMapping(u'D', "");
    int shellCalls = 0;
    // Counts shell requests and answers each one with SHELL_EXECUTE_OK, cast to the HINSTANCE that
    // the shell call returns.
    SetShellExecuteHook([&](const ShellRequest&) {
        ++shellCalls;
        return reinterpret_cast<HINSTANCE>(static_cast<std::intptr_t>(SHELL_EXECUTE_OK));
    });
    TFormInstallProgram* form = ShowBenchWindow();
    PaintCounter paintCounter;
    // Installed on the application so the filter sees paint events for every widget.
    qtApplication.installEventFilter(&paintCounter);

    // Besides the run, for comparison: the downloads alone (DownloadFile into the same local
    // paths, into a fresh folder as the run's) and the log alone (a line per file and the pending
    // messages processed after it, into a cleared log as the run's), in the same rounds as the
    // run so that every phase meets the same system state.
    struct Run {
        double seconds = 0;
        // The phase times, download count, message passes and thread usage that RunPhases
        // collected for this round.
        runphases::Result phases;
        int paints = 0;
    };
    std::vector<Run> runs;
    std::vector<double> downloadsOnly;
    std::vector<double> logOnly;
    std::vector<double> baseline;
    // Each round runs, in this order, the libcurl baseline, the install run, the downloads alone
    // and the log alone.
    for (int round = 0; round < rounds; ++round) {
        const fs::path out = work.Path() / "baseline";
        // Removing the output and clearing the site's request log lets the request count describe
        // this round's baseline alone.
        fs::remove_all(out);
        site.ClearRequests();
        const e2e::CommandResult r = e2e::RunCommand({CURL_BASELINE_PATH, "http://vksoft.example/Updates/Velkor",
                                                      (work.Path() / "list.txt").string(), out.string()},
                                                     std::chrono::seconds(600));
        double seconds = 0;
        // The benchmark ends on any of three failures: the command failed, its output does not
        // start with "seconds <value>", or the site saw a number of requests other than downloads.
        if (!r.Ok() || std::sscanf(r.out.c_str(), "seconds %lf", &seconds) != 1 || site.RequestCount() != downloads) {
            std::fprintf(stderr, "baseline failed: %s%s\n", r.out.c_str(), r.err.c_str());
            return 1;
        }
        baseline.push_back(seconds);

        // Removes the previous round's installed files, so the run has to download every file
        // again.
        fs::remove_all(driveC / "Programs");
        site.ClearRequests();
        Run run;
        paintCounter.paints = 0;
        const auto start = std::chrono::steady_clock::now();
        // Start gets the same time point as the wall clock, and Stop gets the same end, so the
        // phases split exactly the measured seconds.
        runphases::Start(start);
        // The whole install happens inside this call; the clock stops as soon as it returns.
        form->updatesClick(nullptr);
        const auto end = std::chrono::steady_clock::now();
        run.phases = runphases::Stop(end);
        run.seconds = std::chrono::duration<double>(end - start).count();
        run.paints = paintCounter.paints;
        TStrings* memo = form->MemoInform->Lines();
        // A successful run leaves downloads + 2 log lines (2,003 for 2,000 files), the last one
        // ending in ") - OK", and exactly one request per download.
        if (memo->Count() != static_cast<int>(downloads) + 2 ||
            !memo->Strings(memo->Count() - 1).ends_with(u") - OK") || site.RequestCount() != downloads) {
            std::fprintf(stderr, "the install run did not succeed (%d log lines, %zu requests)\n", memo->Count(),
                         site.RequestCount());
            return 1;
        }
        // phases.downloads counts InternetOpenA calls made while timing was on. A mismatch means
        // the wrappers missed downloads, and the breakdown would not describe the run.
        if (run.phases.downloads != static_cast<int>(downloads)) {
            std::fprintf(stderr, "the timing seam saw %d of the run's %zu downloads\n", run.phases.downloads,
                         downloads);
            return 1;
        }
        runs.push_back(run);
        std::printf("round %d: baseline %.3f s, install run %.3f s\n", round + 1, seconds, run.seconds);

        // Removed again so that the downloads alone start from the same state as the run did.
        fs::remove_all(driveC / "Programs");
        auto phaseStart = std::chrono::steady_clock::now();
        int failed = 0;
        const AnsiString base = "http://vksoft.example/Updates/Velkor/";
        // A result of 0 or less counts as a failure. Every download is attempted before the count
        // is checked, so the timed span covers all of them.
        if (form->DownloadFile(base + "Resources/Velkor.ini", "C:\\Programs\\Velkor\\Resources\\Velkor.ini") <= 0)
            ++failed;
        for (const std::string& f : files)
            if (form->DownloadFile(base + f, "C:\\Programs\\Velkor\\" + Backslashes(f)) <= 0)
                ++failed;
        downloadsOnly.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - phaseStart).count());
        if (failed) {
            std::fprintf(stderr, "%d downloads failed\n", failed);
            return 1;
        }

        // Cleared so the log-only pass starts from an empty memo, like the run.
        form->MemoInform->Lines()->Clear();
        phaseStart = std::chrono::steady_clock::now();
        for (std::size_t i = 0; i < downloads; ++i) {
            // i % files.size() reuses the first path for the last line, giving downloads lines in
            // all from files.size() paths.
            form->AddLog("C:\\Programs\\Velkor\\" + Backslashes(files[i % files.size()]));
            Application->ProcessMessages();
        }
        logOnly.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - phaseStart).count());
    }

    // Converts seconds to microseconds per download; for example, 2.001 s over 2,001 downloads is
    // 1,000 us.
    const auto perFile = [&](double seconds) { return seconds / static_cast<double>(downloads) * 1e6; };
    const auto phaseUs = [&](const Run& run, runphases::Phase phase) {
        // spent is indexed by the phase's numeric value.
        return perFile(std::chrono::duration<double>(run.phases.spent[static_cast<std::size_t>(phase)]).count());
    };
    // The breakdown is that of the median run (the upper of the middle two for an even count of
    // rounds), whose parts add up to its time.
    std::vector<Run> byTime = runs;
    std::sort(byTime.begin(), byTime.end(), [](const Run& a, const Run& b) { return a.seconds < b.seconds; });
    // size / 2 picks the upper middle: with 4 rounds this is the third fastest. Median for the
    // baseline averages the two middle values instead, so for even counts the two figures are
    // chosen differently.
    const Run& median = byTime[byTime.size() / 2];
    const double b = Median(baseline) / static_cast<double>(downloads) * 1e6;
    const double i = perFile(median.seconds);
    std::printf("downloads per run: %zu (the list and %d files of 1 KiB)\n", downloads, fileCount);
    std::printf("libcurl baseline: %.1f us per file (median of %d)\n", b, rounds);
    std::printf("install run:      %.1f us per file (median of %d)\n", i, rounds);
    // The seven download phases are summed into the subtotal printed above their indented rows.
    double downloadUs = 0;
    for (const PhaseRow& row : kDownloadRows)
        downloadUs += phaseUs(median, row.phase);
    std::printf("breakdown of that run, us per file:\n");
    std::printf("  %-50s %7.1f\n", "downloads (DownloadFile)", downloadUs);
    for (const PhaseRow& row : kDownloadRows)
        std::printf("    %-48s %7.1f\n", row.name, phaseUs(median, row.phase));
    // Starts from the download subtotal and adds each remaining row, giving the total of all
    // twelve rows.
    double sum = downloadUs;
    for (const PhaseRow& row : kOtherRows) {
        std::printf("  %-50s %7.1f\n", row.name, phaseUs(median, row.phase));
        sum += phaseUs(median, row.phase);
    }
    std::printf("  %-50s %7.1f\n", "sum", sum);
    std::printf("  (in that run: %d downloads, %d message processing passes, %d widget paints)\n",
                median.phases.downloads, median.phases.messagePasses, median.paints);
    std::printf("  (the window's thread in that run: processor %.1f us per file, %.2f waits and %.2f preemptions per "
                "file)\n",
                perFile(std::chrono::duration<double>(median.phases.cpu).count()),
                static_cast<double>(median.phases.waits) / static_cast<double>(downloads),
                static_cast<double>(median.phases.preemptions) / static_cast<double>(downloads));
    std::printf("outside the run: downloads alone %.1f us per file; log line and messages alone %.1f us per file\n",
                perFile(Median(downloadsOnly)), perFile(Median(logOnly)));
    // The budget verdict is printed in words only; the exit code stays 0 either way.
    std::printf("ratio: %.2f (budget: at most 1.50) %s\n", i / b, i / b <= 1.5 ? "within budget" : "OVER BUDGET");

    // The hook is removed, and the TApplication is deleted while qtApplication still lives; the
    // form pointer is cleared with it.
    SetShellExecuteHook(nullptr);
    delete Application;
    Application = nullptr;
    FormInstallProgram = nullptr;
    return 0;
}
