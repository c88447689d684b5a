// Loading and saving the registry file around a run.
#include "reg_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

#include "output_file.h"
#include "registry_bridge.h"

namespace scoaudio {

std::string DefaultRegistryPath() {
    if (const char* state = std::getenv("XDG_STATE_HOME"); state && state[0] == '/')
        return std::string(state) + "/scoaudio/driver.reg";
    if (const char* home = std::getenv("HOME"); home && home[0])
        return std::string(home) + "/.local/state/scoaudio/driver.reg";
    return "";
}

std::string ReadFileOr(const std::string& path, const std::string& otherwise) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return otherwise;
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

Registry LoadRegistry(const ParsedArgs& args) {
    Registry r;
    r.path = args.get("registry").value_or(DefaultRegistryPath());
    r.named = args.has("registry");
    if (args.has("registry") && r.path.empty())
        throw ToolError("--registry needs a file name");
    if (r.path.empty()) {
        r.state = "memory";
        return r;
    }
    try {
        auto doc = LoadRegFile(r.path);
        if (!doc) {
            r.state = "new";
            return r;
        }
        CheckDriverKeyDocument(*doc);
        r.doc = std::move(*doc);
        r.state = "loaded";
    } catch (const RegParseError& e) {
        r.state = "damaged";
        r.problem = e.what();
        Warn("the registry file " + r.path + " is damaged at " + e.what() +
             "; using the default settings");
    }
    return r;
}

// Moves a damaged registry file aside under a name of its own, so that no
// earlier damaged copy is lost: FILE.damaged-YYYYMMDD-HHMMSS, then -2, -3, ...
// A symlink's target moves; a device or pipe is never moved.
std::string SetDamagedFileAside(const std::string& path) {
    std::string target = FollowLinks(path);
    struct stat st;
    if (::stat(target.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return "";
    // A file that cannot be moved aside is not written over: the save fails
    // and says why, and the damaged file stays as it is.
    auto cannot = [&](int error) {
        return ToolError("the damaged registry file " + path + " could not be kept aside (" +
                         std::strerror(error) + "), so it is left as it is");
    };
    char stamp[32];
    std::time_t now = std::time(nullptr);
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", std::localtime(&now));
    std::string base = target + ".damaged-" + stamp;
    for (int n = 1; n < 1000; ++n) {
        std::string aside = n == 1 ? base : base + "-" + std::to_string(n);
        if (::renameat2(AT_FDCWD, target.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0)
            return aside;
        if (errno == EEXIST)
            continue;
        if (errno != EINVAL && errno != ENOSYS)
            throw cannot(errno);
        // A file system without the no-replace rename: a link cannot replace.
        if (::link(target.c_str(), aside.c_str()) == 0) {
            ::unlink(target.c_str());
            return aside;
        }
        if (errno != EEXIST)
            throw cannot(errno);
    }
    throw cannot(EEXIST);
}

// Writes the driver key as the driver left it. A damaged file is kept
// beside the new one rather than lost. A save that fails does not fail the
// command: it is told after the command's outputs and summary (SaveWarning).
Json SaveRegistry(const Registry& r, const RegDocument& exported) {
    Json j;
    j["file"] = r.path.empty() ? Json(nullptr) : Json(r.path);
    j["state"] = r.state;
    if (!r.problem.empty())
        j["problem"] = r.problem;
    if (r.path.empty()) {
        j["saved"] = false;
        j["unchanged"] = false;
        return j;
    }
    try {
        std::string text = FormatRegText(exported);
        // What the next run would refuse is not written over what it reads.
        if (text.size() > kRegMaxFileBytes)
            throw ToolError("the driver key would take " + std::to_string(text.size() >> 20) +
                            " MB, more than a registry file may hold (16 MB)");
        if (r.state == "damaged") {
            std::string aside = SetDamagedFileAside(r.path);
            if (!aside.empty()) {
                Note("kept the damaged registry file as " + aside);
                j["damaged_copy"] = aside;
            }
        } else if (r.state == "loaded" && ReadFileOr(r.path, "") == text) {
            // Nothing to write: what the file holds is what the driver left.
            j["saved"] = true;
            j["unchanged"] = true;
            return j;
        }
        // Only the default state folder is made; a file named with
        // --registry is an output like any other, which makes no folders.
        WriteFileAtomically(r.path, text, !r.named);
        j["saved"] = true;
        j["unchanged"] = false;
    } catch (const ToolError& e) {
        j["saved"] = false;
        j["unchanged"] = false;
        j["save_error"] = e.what();
    }
    return j;
}

} // namespace scoaudio
