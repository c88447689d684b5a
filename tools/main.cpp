// scoaudio: runs the SCO headset audio driver on the host model.
//
// The work runs in a child process. When the driver does something a real
// kernel would crash on, the model's verifier stops that process with its
// STOP report, as a kernel would stop the machine; the parent then says
// so plainly and exits with status 3. Any other signal that stops the child
// is a fault of the tool itself, and is reported as that (status 5). Either
// way the child's signal handler has removed its named temporary files.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cli.h"
#include "commands.h"
#include "kernel/kernel_model.h"
#include "report.h"
#include "signals.h"

namespace {

constexpr int kExitBugCheck = 3;
constexpr int kExitToolFault = 5;

pid_t g_child = 0;
// One word shared with the child: the bugcheck code, with the top bit set
// once the model has raised one.
volatile unsigned long long* g_bugCheck = nullptr;

void Forward(int sig) {
    if (g_child > 0)
        ::kill(g_child, sig);
}

// ^C from the terminal reaches the child by itself; a SIGINT sent to this
// process alone is passed on.
void ForwardInterrupt(int sig, siginfo_t* info, void*) {
    if (info && info->si_code != SI_KERNEL)
        Forward(sig);
}

// Under --json an error is a JSON object on stdout as well: its message and
// the exit status, so a script reads every outcome the same way.
bool WantsJson(const std::vector<std::string>& args) {
    for (const auto& a : args) {
        if (a == "--")
            break;
        if (a == "--json")
            return true;
    }
    return false;
}

void JsonError(const std::vector<std::string>& args, const std::string& message, int status) {
    if (!WantsJson(args))
        return;
    scoaudio::Json j;
    j["error"] = {{"message", message}, {"exit_status", status}};
    std::fprintf(stdout, "%s\n", scoaudio::JsonText(j).c_str());
    std::fflush(stdout);
}

void NoteBugCheck(ULONG code) {
    if (g_bugCheck)
        *g_bugCheck = (1ull << 63) | code;
}

// What went to stdout (a summary, a JSON document, a listing, a drawing)
// is the command's result: when it could not all be written (a full disk,
// a closed descriptor), a run that did its work is an error all the same.
int StdoutWritten(int status) {
    errno = 0;
    if ((std::fflush(stdout) == 0 && !std::ferror(stdout)) || (status != 0 && status != 4))
        return status;
    const int error = errno;
    scoaudio::Style st = scoaudio::Style::For(stderr);
    std::fprintf(stderr, "%sscoaudio: error:%s cannot write to stdout%s%s\n", st.Red(), st.Reset(),
                 error ? ": " : "", error ? std::strerror(error) : "");
    return 1;
}

int RunHere(const std::vector<std::string>& args) {
    using namespace scoaudio;
    InstallSignalHandlers();
    km::SetBugCheckObserver(NoteBugCheck);
    // Tests stop the worker here, by the model's bugcheck or by a plain
    // abort, to show how the supervisor tells the two apart.
    if (const char* fp = std::getenv("SCOAUDIO_FAILPOINT")) {
        if (std::strcmp(fp, "worker-bugcheck") == 0)
            km::BugCheck(km::kAssertionFailure, 0, 0, 0, 0, "failpoint");
        if (std::strcmp(fp, "worker-abort") == 0)
            std::abort();
    }
    try {
        return StoppedStatus(StdoutWritten(RunCommandLine(args)));
    } catch (const UsageError& e) {
        std::string cmd = CommandName(args);
        std::fprintf(stderr, "scoaudio: %s\nTry 'scoaudio %s%s--help'.\n",
                     scoaudio::Printable(e.what()).c_str(), scoaudio::Printable(cmd).c_str(),
                     cmd.empty() ? "" : " ");
        JsonError(args, e.what(), 2);
        return 2;
    } catch (const std::exception& e) {
        Style st = Style::For(stderr);
        std::fprintf(stderr, "%sscoaudio: error:%s %s\n", st.Red(), st.Reset(),
                     scoaudio::Printable(e.what()).c_str());
        JsonError(args, e.what(), 1);
        return 1;
    }
}

// A standard descriptor the tool was started without (`2>&-`) is taken by
// /dev/null, open the wrong way round: no file the tool opens then gets its
// number (an output that did would receive the notes, the trace or the
// summary meant for it), and a use of it fails as it would have (EBADF).
void HoldClosedStandardDescriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF)
            continue;
        int held = ::open("/dev/null", fd == 0 ? O_WRONLY : O_RDONLY);
        if (held >= 0 && held != fd) {
            ::dup2(held, fd);
            ::close(held);
        }
    }
}

} // namespace

int main(int argc, char** argv) {
    HoldClosedStandardDescriptors();
    std::vector<std::string> args(argv + 1, argv + argc);
    std::fflush(nullptr);
    void* page = ::mmap(nullptr, sizeof(unsigned long long), PROT_READ | PROT_WRITE,
                        MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (page != MAP_FAILED)
        g_bugCheck = static_cast<unsigned long long*>(page);
    pid_t child = ::fork();
    if (child < 0)
        return RunHere(args); // no supervision, but still work
    if (child == 0) {
        int status = RunHere(args);
        std::fflush(nullptr);
        ::_exit(status);
    }
    // The parent only waits: ^C reaches the whole process group, and what is
    // sent to the parent alone is passed on; the child cleans up.
    g_child = child;
    struct sigaction sa {};
    sa.sa_sigaction = ForwardInterrupt;
    sa.sa_flags = SA_SIGINFO;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGINT, &sa, nullptr);
    std::signal(SIGTERM, Forward);
    std::signal(SIGHUP, Forward);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR)
            return 1;
    }
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    int sig = WTERMSIG(status);
    // Interrupted, or the reader of our output went away: nothing to add.
    if (sig == SIGINT || sig == SIGTERM || sig == SIGHUP || sig == SIGPIPE)
        return 128 + sig;
    if (sig == SIGABRT && g_bugCheck && (*g_bugCheck >> 63)) {
        char message[160];
        std::snprintf(message, sizeof message,
                      "the driver stopped the kernel model (bugcheck 0x%08llX, see the *** STOP "
                      "report on stderr)",
                      *g_bugCheck & 0xFFFFFFFFull);
        std::fprintf(stderr, "scoaudio: the run stopped: %s\n", message);
        JsonError(args, message, kExitBugCheck);
        return kExitBugCheck;
    }
    const bool fault = sig == SIGABRT || sig == SIGSEGV || sig == SIGBUS || sig == SIGFPE ||
                       sig == SIGILL || sig == SIGSYS || sig == SIGTRAP;
    if (!fault) {
        // Sent from outside (SIGKILL by a person or the OOM killer, ...).
        std::fprintf(stderr,
                     "scoaudio: the run stopped: its worker process was killed by signal %d (%s)\n",
                     sig, strsignal(sig));
        return 128 + sig;
    }
    std::fprintf(stderr,
                 "scoaudio: the run stopped: its worker process died of signal %d (%s), not of a "
                 "bugcheck of the "
                 "kernel model; this is a fault of scoaudio itself, please report it\n",
                 sig, strsignal(sig));
    JsonError(args,
              std::string("the worker process died of signal ") + std::to_string(sig) + " (" +
                  strsignal(sig) + ")",
              kExitToolFault);
    return kExitToolFault;
}
