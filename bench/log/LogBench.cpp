// AddLog on the real window (offscreen) at three points of the memo's life, and ReadIniSection
// over two list sizes. A line's cost should not depend on how many lines the memo already holds,
// and reading a section should grow in step with the list.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <cstdlib>
#include <string>

#include "BenchWindow.h"
#include "StringHelpers.h"
#include "rtl/CodePage.h"

namespace {

constexpr int kLinesTimed = 1000;
constexpr int kLineLimit = 21600;

// A line as long as a typical logged local path.
AnsiString LogText(int i) {
    return "C:\\Programs\\Velkor\\Resources\\Data\\file" + std::to_string(i) + ".dat";
}

void AddLines(int count, bool processMessages) {
    for (int i = 0; i < count; ++i) {
        FormInstallProgram->AddLog(LogText(i));
        // The install run lets pending messages (the memo's repaint among them) through between steps.
        if (processMessages)
            Application->ProcessMessages();
    }
}

// Times kLinesTimed lines written after `linesBefore` lines; with clearFirst the memo is filled
// past the limit and one more line (the one that clears it) is written untimed.
void TimeLines(benchmark::State& state, int linesBefore, bool clearFirst) {
    const bool processMessages = state.range(0) != 0;
    for (auto _ : state) {
        state.PauseTiming();
        FormInstallProgram->MemoInform->Lines()->Clear();
        Application->ProcessMessages();
        AddLines(linesBefore, processMessages);
        if (clearFirst)
            AddLines(1, processMessages);
        state.ResumeTiming();
        AddLines(kLinesTimed, processMessages);
    }
    // Seconds per line ("59u" is 59 microseconds).
    state.counters["per_line"] = benchmark::Counter(static_cast<double>(state.iterations()) * kLinesTimed,
                                                    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_AddLog_First1000(benchmark::State& state) {
    TimeLines(state, 0, false);
}
void BM_AddLog_Lines20000To21000(benchmark::State& state) {
    TimeLines(state, 20000, false);
}
void BM_AddLog_1000AfterClearing(benchmark::State& state) {
    TimeLines(state, kLineLimit + 1, true);
}

// The one line that finds 21601 lines and clears the memo.
void BM_AddLog_ClearingLine(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        FormInstallProgram->MemoInform->Lines()->Clear();
        AddLines(kLineLimit + 1, false);
        state.ResumeTiming();
        AddLines(1, false);
    }
}

// Half the list before the header, half in the section: both the header search and the copy
// walk the whole list.
void BM_ReadIniSection(benchmark::State& state) {
    const int lines = static_cast<int>(state.range(0));
    TStringList source;
    for (int i = 0; i < lines / 2; ++i)
        source.Add(AnsiToUnicode("Other\\file" + std::to_string(i) + ".dat"));
    source.Add(u"[UpdateFiles]");
    for (int i = lines / 2 + 1; i < lines; ++i)
        source.Add(AnsiToUnicode("Resources\\file" + std::to_string(i) + ".dat"));
    TStringList dest;
    int entries = 0;
    for (auto _ : state) {
        entries = ReadIniSection(&source, &dest, "UpdateFiles");
        benchmark::DoNotOptimize(entries);
    }
    if (entries != lines - lines / 2 - 1)
        state.SkipWithError("wrong number of entries");
    state.SetComplexityN(lines);
}

BENCHMARK(BM_AddLog_First1000)
    ->ArgName("processMessages")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);
BENCHMARK(BM_AddLog_Lines20000To21000)
    ->ArgName("processMessages")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);
BENCHMARK(BM_AddLog_1000AfterClearing)
    ->ArgName("processMessages")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);
BENCHMARK(BM_AddLog_ClearingLine)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ReadIniSection)->Arg(500000)->Arg(1000000)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);

} // namespace

int main(int argc, char** argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv);
    ShowBenchWindow();

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    delete Application;
    Application = nullptr;
    return 0;
}
