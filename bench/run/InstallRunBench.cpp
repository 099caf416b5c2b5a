// A whole install run over many small files on the real window (offscreen), against the local
// update site as the proxy, compared with a minimal libcurl program that fetches the same files
// with a fresh easy handle each and writes them to files.
//   bench_install_run [FILES] [ROUNDS]      (defaults: 2000 files of 1 KiB, 5 rounds)
#include <QApplication>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "BenchWindow.h"
#include "Desktop.h"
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
        std::snprintf(name, sizeof name, "Data/d%02d/f%04d.bin", i / 100, i);
        paths.push_back(name);
    }
    return paths;
}

std::string Backslashes(std::string path) {
    std::replace(path.begin(), path.end(), '/', '\\');
    return path;
}

} // namespace

int main(int argc, char** argv) {
    const int fileCount = argc > 1 ? std::atoi(argv[1]) : 2000;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication qtApplication(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);

    testsupport::TempDir siteRoot;
    testsupport::TempDir work;
    const fs::path updates = siteRoot.Path() / "Updates" / "Velkor";
    const std::vector<std::string> files = FilePaths(fileCount);
    std::string list = "[UpdateFiles]\r\nResources\\Velkor.ini\r\n";
    for (std::size_t i = 0; i < files.size(); ++i) {
        e2e::WriteFileBytes(updates / files[i], testsupport::PatternBytes(i * 1024, 1024));
        list += Backslashes(files[i]) + "\r\n";
    }
    e2e::WriteFileBytes(updates / "Resources" / "Velkor.ini", list);
    std::string baselineList = "Resources/Velkor.ini\n";
    for (const std::string& f : files)
        baselineList += f + "\n";
    e2e::WriteFileBytes(work.Path() / "list.txt", baselineList);
    const std::size_t downloads = files.size() + 1;

    testsupport::UpdateSite site(siteRoot.Path());
    for (const char* name : {"no_proxy", "NO_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
        unsetenv(name);
    setenv("http_proxy", site.Origin().c_str(), 1);

    ResetDriveMappings();
    const fs::path driveC = work.Path() / "c";
    fs::create_directories(driveC);
    SetDriveMapping(u'C', driveC.string());
    SetDriveMapping(u'D', "");
    int shellCalls = 0;
    SetShellExecuteHook([&](const ShellRequest&) {
        ++shellCalls;
        return reinterpret_cast<HINSTANCE>(static_cast<std::intptr_t>(SHELL_EXECUTE_OK));
    });
    TFormInstallProgram* form = ShowBenchWindow();

    // Where the time goes: the downloads alone (DownloadFile into the same local paths) and the log
    // alone (a line per file and the pending messages processed after it, as the run does),
    // measured in the same rounds as the run so that every phase meets the same system state.
    std::vector<double> downloadsOnly;
    std::vector<double> logOnly;
    std::vector<double> baseline;
    std::vector<double> installer;
    for (int round = 0; round < rounds; ++round) {
        const fs::path out = work.Path() / "baseline";
        fs::remove_all(out);
        site.ClearRequests();
        const e2e::CommandResult r = e2e::RunCommand({CURL_BASELINE_PATH, "http://vksoft.example/Updates/Velkor",
                                                      (work.Path() / "list.txt").string(), out.string()},
                                                     std::chrono::seconds(600));
        double seconds = 0;
        if (!r.Ok() || std::sscanf(r.out.c_str(), "seconds %lf", &seconds) != 1 || site.RequestCount() != downloads) {
            std::fprintf(stderr, "baseline failed: %s%s\n", r.out.c_str(), r.err.c_str());
            return 1;
        }
        baseline.push_back(seconds);

        fs::remove_all(driveC / "Programs");
        site.ClearRequests();
        const auto start = std::chrono::steady_clock::now();
        form->updatesClick(nullptr);
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        TStrings* memo = form->MemoInform->Lines();
        if (memo->Count() != static_cast<int>(downloads) + 2 ||
            !memo->Strings(memo->Count() - 1).ends_with(u") - OK") || site.RequestCount() != downloads) {
            std::fprintf(stderr, "the install run did not succeed (%d log lines, %zu requests)\n", memo->Count(),
                         site.RequestCount());
            return 1;
        }
        installer.push_back(elapsed.count());
        std::printf("round %d: baseline %.3f s, install run %.3f s\n", round + 1, seconds, elapsed.count());

        fs::remove_all(driveC / "Programs");
        auto phaseStart = std::chrono::steady_clock::now();
        int failed = 0;
        const AnsiString base = "http://vksoft.example/Updates/Velkor/";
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

        form->MemoInform->Lines()->Clear();
        phaseStart = std::chrono::steady_clock::now();
        for (std::size_t i = 0; i < downloads; ++i) {
            form->AddLog("C:\\Programs\\Velkor\\" + Backslashes(files[i % files.size()]));
            Application->ProcessMessages();
        }
        logOnly.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - phaseStart).count());
    }

    const double b = Median(baseline) / static_cast<double>(downloads) * 1e6;
    const double i = Median(installer) / static_cast<double>(downloads) * 1e6;
    std::printf("downloads per run: %zu (the list and %d files of 1 KiB)\n", downloads, fileCount);
    std::printf("libcurl baseline: %.1f us per file (median of %d)\n", b, rounds);
    std::printf("install run:      %.1f us per file (median of %d)\n", i, rounds);
    std::printf("  of which downloads alone: %.1f us per file; log line and messages alone: %.1f us per file\n",
                Median(downloadsOnly) / static_cast<double>(downloads) * 1e6,
                Median(logOnly) / static_cast<double>(downloads) * 1e6);
    std::printf("ratio: %.2f (budget: at most 1.50) %s\n", i / b, i / b <= 1.5 ? "within budget" : "OVER BUDGET");

    SetShellExecuteHook(nullptr);
    delete Application;
    Application = nullptr;
    FormInstallProgram = nullptr;
    return 0;
}
