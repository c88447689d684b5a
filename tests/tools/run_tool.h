// Running the real scoaudio executable from a test: its exit status and
// what it wrote to stdout and stderr, with the state folder kept inside the
// test's own folder so that a run never touches a real one.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace tool_test {

struct Result {
    int code = -1; // the exit status, or 128 + the signal that ended it
    std::string out, err;
};

inline std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Starts SCOAUDIO_BIN with ARGS, its stdin the descriptor `stdinFd` (or
// /dev/null when it is negative), stdout and stderr into the files
// `outPath` and `errPath`, XDG_STATE_HOME at DIR/state and each of ENV
// ("NAME=value") set, in the folder CWD when one is given; PROGRAM instead
// of the tool (the launcher) when one is given. Wait() collects it.
inline pid_t Start(const std::string& dir, std::vector<std::string> args, int stdinFd,
                   const std::string& outPath, const std::string& errPath,
                   const std::vector<std::string>& env = {}, const std::string& cwd = "",
                   const std::string& program = "") {
    pid_t pid = ::fork();
    if (pid == 0) {
        if (!cwd.empty() && ::chdir(cwd.c_str()) != 0)
            ::_exit(126);
        int fi = stdinFd >= 0 ? stdinFd : ::open("/dev/null", O_RDONLY);
        int fo = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int fe = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(fi, 0);
        ::dup2(fo, 1);
        ::dup2(fe, 2);
        ::setenv("XDG_STATE_HOME", (dir + "/state").c_str(), 1);
        for (const auto& e : env)
            ::putenv(const_cast<char*>(e.c_str()));
        std::vector<char*> argv;
        std::string bin = program.empty() ? SCOAUDIO_BIN : program;
        argv.push_back(bin.data());
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv(bin.c_str(), argv.data());
        ::_exit(127);
    }
    return pid;
}

inline Result Wait(pid_t pid, const std::string& outPath, const std::string& errPath) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    Result r;
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.out = ReadAll(outPath);
    r.err = ReadAll(errPath);
    return r;
}

} // namespace tool_test
