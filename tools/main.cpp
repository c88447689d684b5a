// scoaudio: runs the SCO headset audio driver on the host model.
//
// The work runs in a child process. When the driver does something a real
// kernel would crash on, the model's verifier stops that process with its
// STOP report, as a kernel would stop the machine; the parent then says
// so plainly and exits with status 3, and any half-written output has
// already been removed by the child's signal handler.
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "audio_io.h"
#include "cli.h"
#include "commands.h"
#include "report.h"

namespace {

pid_t g_child = 0;

void Forward(int sig) {
    if (g_child > 0) ::kill(g_child, sig);
}

int RunHere(const std::vector<std::string>& args) {
    using namespace scoaudio;
    InstallCleanupOnSignals();
    try {
        return RunCommandLine(args);
    } catch (const UsageError& e) {
        std::string cmd = CommandName(args);
        std::fprintf(stderr, "scoaudio: %s\nTry 'scoaudio %s%s--help'.\n", e.what(), cmd.c_str(), cmd.empty() ? "" : " ");
        return 2;
    } catch (const std::exception& e) {
        Style st = Style::For(stderr);
        std::fprintf(stderr, "%sscoaudio: error:%s %s\n", st.Red(), st.Reset(), e.what());
        return 1;
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    std::fflush(nullptr);
    pid_t child = ::fork();
    if (child < 0) return RunHere(args);  // no supervision, but still work
    if (child == 0) {
        int status = RunHere(args);
        std::fflush(nullptr);
        ::_exit(status);
    }
    // The parent only waits: ^C reaches the whole process group, and what is
    // sent to the parent alone is passed on; the child cleans up.
    g_child = child;
    std::signal(SIGINT, SIG_IGN);
    std::signal(SIGTERM, Forward);
    std::signal(SIGHUP, Forward);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) return 1;
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    int sig = WTERMSIG(status);
    // Interrupted, or the reader of our output went away: nothing to add.
    if (sig == SIGINT || sig == SIGTERM || sig == SIGHUP || sig == SIGPIPE) return 128 + sig;
    std::fprintf(stderr,
                 "scoaudio: the run stopped: %s%s\n",
                 sig == SIGABRT ? "the driver stopped the kernel model (see the *** STOP report above)" : "signal ",
                 sig == SIGABRT ? "" : strsignal(sig));
    return 3;
}
