// Loading and saving the registry file around a run.
#include "reg_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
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
    // Read at the start and written back at the end: stdout (or the pipe
    // it is, by another name) is neither.
    if (args.has("registry") && WritesToStdout(r.path))
        throw ToolError("--registry " + r.path +
                        " names no file: the registry file is read when the run starts and "
                        "written back when it ends; give its name");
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

namespace {

bool SameName(const std::string& a, const std::string& b) {
    // Key and value names are compared as the registry does: case aside.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

RegKey* FindKey(RegDocument& doc, const std::string& path) {
    for (auto& k : doc.keys)
        if (SameName(k.path, path))
            return &k;
    return nullptr;
}

const RegValue* FindValue(const RegDocument& doc, const std::string& path,
                          const std::string& name) {
    for (const auto& k : doc.keys)
        if (SameName(k.path, path))
            for (const auto& v : k.values)
                if (SameName(v.name, name))
                    return &v;
    return nullptr;
}

// A level BASE did not hold that MINE holds at the driver's default: the
// driver started at that default and stored it back, which changes nothing.
bool StoredDefault(const RegDocument& base, const std::string& path, const RegValue& v) {
    const RegKey& defaults = DriverDefaultSettings();
    if (!SameName(path, defaults.path) || FindValue(base, path, v.name))
        return false;
    for (const auto& d : defaults.values)
        if (SameName(d.name, v.name))
            return d.type == v.type && d.data == v.data;
    return false;
}

// What this run changed (MINE against BASE, the file as it loaded it) laid
// over NOW, the file as another run has saved it since: each run keeps what
// it changed, and what it did not change is the other's.
RegDocument Merged(RegDocument now, const RegDocument& base, const RegDocument& mine) {
    for (const auto& k : mine.keys) {
        RegKey* into = FindKey(now, k.path);
        if (!into) {
            now.keys.push_back({k.path, {}, 0});
            into = &now.keys.back();
        }
        for (const auto& v : k.values) {
            const RegValue* was = FindValue(base, k.path, v.name);
            if ((was && was->type == v.type && was->data == v.data) ||
                StoredDefault(base, k.path, v))
                continue;
            auto it = std::find_if(into->values.begin(), into->values.end(),
                                   [&](const RegValue& x) { return SameName(x.name, v.name); });
            if (it == into->values.end())
                into->values.push_back(v);
            else
                *it = v;
        }
    }
    for (const auto& k : base.keys)
        for (const auto& v : k.values)
            if (!FindValue(mine, k.path, v.name))
                if (RegKey* in = FindKey(now, k.path))
                    in->values.erase(
                        std::remove_if(in->values.begin(), in->values.end(),
                                       [&](const RegValue& x) { return SameName(x.name, v.name); }),
                        in->values.end());
    return now;
}

// An exclusive lock on the folder the registry file is in, for the moment
// of a save: two runs that end together save one after the other. Released
// when it goes; none where the folder cannot be locked.
class FolderLock {
public:
    explicit FolderLock(const std::string& file) {
        const std::string dir = DirName(FollowLinks(file));
        fd_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd_ >= 0)
            while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
            }
    }
    ~FolderLock() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

private:
    int fd_ = -1;
};

} // namespace

// Writes the driver key as the driver left it. A damaged file is kept
// beside the new one rather than lost. A save that fails does not fail the
// command: it is told after the command's outputs and summary (SaveWarning).
// A file another run saved while this one ran keeps that run's changes:
// only what this run changed is laid over it.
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
        std::unique_ptr<FolderLock> lock;
        RegDocument mine = exported;
        struct stat st;
        if ((r.state == "loaded" || r.state == "new") &&
            ::stat(FollowLinks(r.path).c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            lock = std::make_unique<FolderLock>(r.path);
            try {
                auto now = LoadRegFile(r.path);
                if (now && FormatRegText(*now) != FormatRegText(r.doc))
                    mine = Merged(std::move(*now), r.doc, exported);
            } catch (const std::exception&) {
                // Damaged or unreadable since it loaded: written over with
                // this run's key, as it always was.
            }
        }
        std::string text = FormatRegText(mine);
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
