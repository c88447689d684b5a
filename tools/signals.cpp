#include "signals.h"

#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <ctime>

namespace scoaudio {

namespace {

constexpr int kMaxPending = 16;
char g_pending[kMaxPending][4096];
volatile sig_atomic_t g_pendingUsed[kMaxPending];
volatile sig_atomic_t g_streaming = 0;
volatile sig_atomic_t g_stop = 0;

void RemovePendingAndDie(int sig) {
    for (int i = 0; i < kMaxPending; ++i)
        if (g_pendingUsed[i])
            ::unlink(g_pending[i]);
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

volatile sig_atomic_t g_stopAtSecond = 0;

long MonotonicSecond() {
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t); // async-signal-safe
    return static_cast<long>(t.tv_sec);
}

void OnSignal(int sig) {
    if ((sig == SIGINT || sig == SIGTERM) && g_streaming) {
        if (!g_stop) {
            g_stop = sig; // the stream's loop sees it and ends
            g_stopAtSecond = static_cast<sig_atomic_t>(MonotonicSecond());
            return;
        }
        // ^C reaches the worker from the terminal and again from its
        // supervisor: only a request a good while after the first means
        // "stop at once".
        if (MonotonicSecond() - g_stopAtSecond < 2)
            return;
    }
    RemovePendingAndDie(sig);
}

} // namespace

int RememberTemporaryFile(const std::string& path) {
    for (int i = 0; i < kMaxPending; ++i) {
        if (!g_pendingUsed[i] && path.size() < sizeof g_pending[i]) {
            std::memcpy(g_pending[i], path.c_str(), path.size() + 1);
            g_pendingUsed[i] = 1;
            return i;
        }
    }
    return -1;
}

void ForgetTemporaryFile(int slot) {
    if (slot >= 0)
        g_pendingUsed[slot] = 0;
}

void InstallSignalHandlers() {
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    // No SA_RESTART: a read of a pipe that waits returns, so the stream
    // notices the request to stop.
    sa.sa_flags = 0;
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGSEGV, SIGBUS, SIGFPE, SIGILL})
        ::sigaction(sig, &sa, nullptr);
    // The model's bugcheck aborts; so do the C library's heap checks. Either
    // way the named temporary files go.
    sa.sa_handler = RemovePendingAndDie;
    ::sigaction(SIGABRT, &sa, nullptr);
}

// A request to stop holds for the rest of the command: a demo that was
// interrupted in one step does not begin the next. And the stream's end
// does not end the scope: between it and the command's end are its
// outputs, which a signal that ended the worker would lose whole.
StreamScope::StreamScope() {
    g_streaming = 1;
}

int StopRequested() {
    return g_stop;
}

int StoppedStatus(int status) {
    if (g_stop && (status == 0 || status == 4))
        return 128 + g_stop;
    return status;
}

} // namespace scoaudio
