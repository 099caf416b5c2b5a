/*
 * Times one install run by phase, on the window's thread. Start resets the global state and takes
 * a snapshot of the thread's CPU time and context switches. Linker wrappers around the network,
 * stream, close, message, list and shell functions each call MoveTo at their boundaries; MoveTo
 * charges the time since the last boundary to the current phase, so the phases split the span from
 * Start to Stop without gaps. Stop charges the remaining time and returns the phase times together
 * with the differences in thread usage.
 */
#include "RunPhases.h"

#include <sys/resource.h>

#include <utility>

#include "inet/WinInet.h"
#include "rtl/Classes.h"
#include "shell/ShellApi.h"
#include "vcl/Forms.h"

namespace runphases {
namespace {

using Clock = std::chrono::steady_clock;

// The run is on one thread, the window's: no lock.
struct State {
    // Accounting happens only between Start and Stop; wrapped functions called at other times,
    // such as the downloads-alone pass, charge nothing.
    bool on = false;
    // Set by ReadIniSection. It decides whether the time after a message pass belongs to Entry or
    // to Other.
    bool listLoaded = false;
    // The starting phase, so time from Start to the first wrapper call goes to Other.
    Phase phase = Phase::Other;
    Clock::time_point last;
    // The handle from the last InternetOpenA, which lets a session close be told apart from a
    // request close.
    HINTERNET session = nullptr;
    Result result;
};

State g_state;

struct ThreadUsage {
    std::chrono::microseconds cpu{0};
    long waits = 0;
    long preemptions = 0;
};

ThreadUsage Usage() {
    rusage u{};
    getrusage(RUSAGE_THREAD, &u);
    const auto us = [](const timeval& t) {
        return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec);
    };
    // cpu is user plus system time; ru_nvcsw counts voluntary context switches (waits) and
    // ru_nivcsw counts involuntary ones (preemptions).
    return {us(u.ru_utime) + us(u.ru_stime), u.ru_nvcsw, u.ru_nivcsw};
}

ThreadUsage g_startUsage;

// Charges the time since the last boundary to the current phase and moves on to `next`.
void MoveTo(Phase next) {
    if (!g_state.on)
        return;
    const Clock::time_point now = Clock::now();
    // For example, in phase Body with last at 10.0 ms and now at 12.5 ms, Body gains 2.5 ms.
    g_state.result.spent[static_cast<std::size_t>(g_state.phase)] += now - g_state.last;
    g_state.last = now;
    g_state.phase = next;
}

} // namespace

void Start(Clock::time_point start) {
    // The usage snapshot comes first. Resetting the state then clears the previous run's results,
    // listLoaded and session.
    g_startUsage = Usage();
    g_state = State{};
    g_state.on = true;
    // Uses the caller's time rather than now, so the gap between the caller's clock reading and
    // this call is charged to Other.
    g_state.last = start;
}

Result Stop(Clock::time_point end) {
    // Charges the time from the last boundary up to the caller's end to whatever phase is current,
    // then turns accounting off.
    g_state.result.spent[static_cast<std::size_t>(g_state.phase)] += end - g_state.last;
    g_state.on = false;
    const ThreadUsage usage = Usage();
    g_state.result.cpu = usage.cpu - g_startUsage.cpu;
    g_state.result.waits = usage.waits - g_startUsage.waits;
    g_state.result.preemptions = usage.preemptions - g_startUsage.preemptions;
    return g_state.result;
}

} // namespace runphases

// The wrappers. Each is named __wrap_ + the mangled name of the function it stands in for, which
// is then reached as __real_ + that name; a change of a wrapped function's signature leaves the
// __real_ name unresolved and fails the link rather than the measurement.
using runphases::g_state;
using runphases::MoveTo;
using runphases::Phase;

HINTERNET RealInternetOpenA(LPCSTR, DWORD, LPCSTR, LPCSTR, DWORD) __asm__("__real__Z13InternetOpenAPKcjS0_S0_j");
HINTERNET WrapInternetOpenA(LPCSTR agent, DWORD access, LPCSTR proxy, LPCSTR bypass,
                            DWORD flags) __asm__("__wrap__Z13InternetOpenAPKcjS0_S0_j");
HINTERNET WrapInternetOpenA(LPCSTR agent, DWORD access, LPCSTR proxy, LPCSTR bypass, DWORD flags) {
    // Ends the phase in progress (for example, the previous download's LogLine) and opens Request
    // before the download is counted.
    MoveTo(Phase::Request);
    if (g_state.on)
        ++g_state.result.downloads;
    HINTERNET session = RealInternetOpenA(agent, access, proxy, bypass, flags);
    // Recorded even while accounting is off; Start clears it.
    g_state.session = session;
    return session;
}

BOOL RealHttpQueryInfoA(HINTERNET, DWORD, LPVOID, LPDWORD, LPDWORD) __asm__("__real__Z14HttpQueryInfoAPvjS_PjS0_");
BOOL WrapHttpQueryInfoA(HINTERNET request, DWORD level, LPVOID buffer, LPDWORD length,
                        LPDWORD index) __asm__("__wrap__Z14HttpQueryInfoAPvjS_PjS0_");
BOOL WrapHttpQueryInfoA(HINTERNET request, DWORD level, LPVOID buffer, LPDWORD length, LPDWORD index) {
    const BOOL ok = RealHttpQueryInfoA(request, level, buffer, length, index);
    // Runs after the real query returns, so the request and response headers stay in Request.
    MoveTo(Phase::FolderCheck);
    return ok;
}

void RealCreateStream(TReplacingFileStream*, const UnicodeString&) __asm__(
    "__real__ZN20TReplacingFileStreamC1ERKNSt7__cxx1112basic_stringIDsSt11char_traitsIDsESaIDsEEE");
void WrapCreateStream(TReplacingFileStream* stream, const UnicodeString& fileName) __asm__(
    "__wrap__ZN20TReplacingFileStreamC1ERKNSt7__cxx1112basic_stringIDsSt11char_traitsIDsESaIDsEEE");
void WrapCreateStream(TReplacingFileStream* stream, const UnicodeString& fileName) {
    // Time spent inside the stream's constructor is TempFile; everything after it, until the
    // request is closed, is Body.
    MoveTo(Phase::TempFile);
    RealCreateStream(stream, fileName);
    MoveTo(Phase::Body);
}

// DownloadFile closes the request, commits the stream, then closes the internet handle.
BOOL RealInternetCloseHandle(HINTERNET) __asm__("__real__Z19InternetCloseHandlePv");
BOOL WrapInternetCloseHandle(HINTERNET handle) __asm__("__wrap__Z19InternetCloseHandlePv");
BOOL WrapInternetCloseHandle(HINTERNET handle) {
    // Compared with the handle from the last InternetOpenA; any other handle is treated as the
    // request.
    const bool session = handle == g_state.session;
    MoveTo(session ? Phase::CloseSession : Phase::CloseRequest);
    const BOOL ok = RealInternetCloseHandle(handle);
    // After a request close, time until the session close is Commit; after the session close, it
    // is LogLine until the next boundary.
    MoveTo(session ? Phase::LogLine : Phase::Commit);
    return ok;
}

void RealProcessMessages(TApplication*) __asm__("__real__ZN12TApplication15ProcessMessagesEv");
void WrapProcessMessages(TApplication* application) __asm__("__wrap__ZN12TApplication15ProcessMessagesEv");
void WrapProcessMessages(TApplication* application) {
    MoveTo(Phase::Messages);
    if (g_state.on)
        ++g_state.result.messagePasses;
    RealProcessMessages(application);
    // Time after the pass goes to Entry once the list has been read, and to Other before that.
    MoveTo(g_state.listLoaded ? Phase::Entry : Phase::Other);
}

void RealLoadFromFile(TStrings*, const UnicodeString&) __asm__(
    "__real__ZN8TStrings12LoadFromFileERKNSt7__cxx1112basic_stringIDsSt11char_traitsIDsESaIDsEEE");
void WrapLoadFromFile(TStrings* strings, const UnicodeString& fileName) __asm__(
    "__wrap__ZN8TStrings12LoadFromFileERKNSt7__cxx1112basic_stringIDsSt11char_traitsIDsESaIDsEEE");
void WrapLoadFromFile(TStrings* strings, const UnicodeString& fileName) {
    // The phase stays UpdateList until ReadIniSection returns.
    MoveTo(Phase::UpdateList);
    RealLoadFromFile(strings, fileName);
}

int RealReadIniSection(TStringList*, TStringList*, AnsiString) __asm__(
    "__real__Z14ReadIniSectionP11TStringListS0_NSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE");
int WrapReadIniSection(TStringList* source, TStringList* dest, AnsiString section) __asm__(
    "__wrap__Z14ReadIniSectionP11TStringListS0_NSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE");
int WrapReadIniSection(TStringList* source, TStringList* dest, AnsiString section) {
    const int count = RealReadIniSection(source, dest, std::move(section));
    // Set even while accounting is off; Start clears it again.
    g_state.listLoaded = true;
    MoveTo(Phase::Entry);
    return count;
}

HINSTANCE RealShellExecuteA(HWND, LPCSTR, LPCSTR, LPCSTR, LPCSTR,
                            int) __asm__("__real__Z13ShellExecuteAPvPKcS1_S1_S1_i");
HINSTANCE WrapShellExecuteA(HWND window, LPCSTR operation, LPCSTR file, LPCSTR parameters, LPCSTR directory,
                            int show) __asm__("__wrap__Z13ShellExecuteAPvPKcS1_S1_S1_i");
HINSTANCE WrapShellExecuteA(HWND window, LPCSTR operation, LPCSTR file, LPCSTR parameters, LPCSTR directory, int show) {
    // Time from a shell call onward counts as the start and end of the run.
    MoveTo(Phase::Other);
    return RealShellExecuteA(window, operation, file, parameters, directory, show);
}
