#include "output_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "cli.h"
#include "signals.h"

namespace scoaudio {

std::string DirName(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

namespace {

std::string BaseName(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

} // namespace

std::string FollowLinks(const std::string& path) {
    std::string p = path;
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st;
        if (::lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
            return p;
        std::vector<char> buf(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 1);
        ssize_t n = ::readlink(p.c_str(), buf.data(), buf.size());
        if (n < 0 || static_cast<size_t>(n) >= buf.size())
            return p;
        std::string link(buf.data(), static_cast<size_t>(n));
        p = link[0] == '/' ? link : DirName(p) + "/" + link;
    }
    errno = ELOOP;
    throw ToolError("cannot write " + path + ": " + std::strerror(ELOOP));
}

bool WritesToStdout(const std::string& path) {
    if (path == "-")
        return true;
    struct stat out, st;
    if (path.empty() || ::fstat(1, &out) != 0 || !(S_ISFIFO(out.st_mode) || S_ISSOCK(out.st_mode)))
        return false;
    return ::stat(path.c_str(), &st) == 0 && st.st_dev == out.st_dev && st.st_ino == out.st_ino;
}

std::string OutputIdentity(const std::string& path) {
    if (path.empty() || WritesToStdout(path))
        return path.empty() ? path : "-";
    std::string target = FollowLinks(path);
    char* folder = ::realpath(DirName(target).c_str(), nullptr);
    if (!folder)
        return path;
    std::string identity = std::string(folder) + "/" + BaseName(target);
    std::free(folder);
    return identity;
}

namespace {

// The process's umask, read once before main, while no other thread runs:
// reading it means setting it, and a file another thread made in between
// would take the wrong mode.
const mode_t kUmask = [] {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
}();

// ".NAME.part-" then the writer's process id and a random part. A name too
// long to take all that is cut, so that the temporary file fits wherever
// its target does.
std::string PartPrefix(const std::string& target) {
    // ".", ".part-", a process id of up to ten digits, "-" and six more.
    constexpr size_t kRoom = NAME_MAX - (1 + 6 + 10 + 1 + 6);
    std::string base = BaseName(target);
    if (base.size() > kRoom)
        base.resize(kRoom);
    return "." + base + ".part-";
}

} // namespace

void OutputFile::RemoveStaleParts(const std::string& target) {
    std::string dir = DirName(target), prefix = PartPrefix(target);
    DIR* d = ::opendir(dir.c_str());
    if (!d)
        return;
    while (dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        if (name.compare(0, prefix.size(), prefix) != 0)
            continue;
        char* end = nullptr;
        long pid = std::strtol(name.c_str() + prefix.size(), &end, 10);
        if (pid <= 0 || *end != '-')
            continue;
        if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)
            ::unlink((dir + "/" + name).c_str());
    }
    ::closedir(d);
}

OutputFile::OutputFile(const std::string& path, const std::string& what)
    : path_(path), what_(what.empty() ? path : what) {
    if (path.empty())
        throw ToolError("an output needs a file name");
    if (path == "-") {
        fd_ = 1;
        return;
    }
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode))
            throw ToolError("cannot write " + what_ + ": it is a directory");
        if (!S_ISREG(st.st_mode)) {
            // A device, a FIFO or a pipe: written where it stands, never
            // replaced.
            fd_ = ::open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
            if (fd_ < 0)
                Fail("");
            return;
        }
        mode_ = static_cast<int>(st.st_mode & 07777);
    } else if (errno != ENOENT) {
        Fail("");
    } else {
        // A new file is made as a shell redirection makes one: the umask
        // decides who may read it.
        mode_ = static_cast<int>(0666 & ~kUmask);
    }
    atomic_ = true;
    target_ = FollowLinks(path);
    dir_ = DirName(target_);
    if (BaseName(target_).empty())
        throw ToolError("cannot write " + what_ + ": it names a directory, not a file");
    // Every output takes the same rule: a folder that is not there is not
    // made (a mistyped path would otherwise grow a tree); it is named.
    struct stat dirSt;
    if (::stat(dir_.c_str(), &dirSt) != 0 && errno == ENOENT)
        throw ToolError("cannot write " + what_ + ": the folder " + dir_ +
                        " does not exist (outputs make no folders)");
    RemoveStaleParts(target_);
    OpenTemporary();
}

void OutputFile::OpenTemporary() {
#ifdef O_TMPFILE
    fd_ = ::open(dir_.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd_ >= 0) {
        ::fchmod(fd_, static_cast<mode_t>(mode_));
        return;
    }
    if (errno == ENOENT || errno == EACCES || errno == EROFS || errno == ENOTDIR)
        Fail("");
#endif
    // No unnamed temporary files here: a named one, cleaned up if we die.
    std::string tmp = dir_ + "/" + PartPrefix(target_) + std::to_string(::getpid()) + "-XXXXXX";
    std::vector<char> name(tmp.begin(), tmp.end());
    name.push_back('\0');
    fd_ = ::mkstemp(name.data());
    if (fd_ < 0)
        Fail("");
    named_ = name.data();
    pendingSlot_ = RememberTemporaryFile(named_);
    ::fchmod(fd_, static_cast<mode_t>(mode_));
}

OutputFile::~OutputFile() {
    flusher_.reset(); // before its descriptor closes
    if (fd_ > 2)
        ::close(fd_);
    if (!committed_ && !named_.empty())
        ::unlink(named_.c_str());
    ForgetTemporaryFile(pendingSlot_);
}

void OutputFile::Fail(const std::string& doing) const {
    throw ToolError("cannot write " + what_ + ": " + doing + std::strerror(errno));
}

void OutputFile::Write(const void* data, size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = ::write(fd_, p, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            Fail("");
        p += n;
        size -= static_cast<size_t>(n);
        written_ += static_cast<uint64_t>(n);
    }
    WrittenUpTo(written_);
}

// The commit waits for every byte to be on the disk. An output that grows
// as a run goes is flushed by a thread of its own each time a few more
// megabytes are written, so that the disk works while the run does and the
// commit's flush has only the last stretch to wait for. A flush that fails
// fails the commit: a later flush may not see the error again.
struct OutputFile::Flusher {
    explicit Flusher(int fd) : fd(fd) {
        // Signals are for the thread that runs the command: blocked here,
        // they cannot land on this one and leave a read uninterrupted.
        sigset_t all, before;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &before);
        try {
            thread = std::thread([this] { Loop(); });
        } catch (const std::system_error&) {
            // No thread: the commit's flush does all the work, as it would.
        }
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
    }
    ~Flusher() { Stop(); }
    // Joins the thread once its flush in progress is done.
    void Stop() {
        if (!thread.joinable())
            return;
        {
            std::lock_guard<std::mutex> hold(lock);
            stop = true;
        }
        wake.notify_one();
        thread.join();
    }
    void Ask() {
        if (!thread.joinable())
            return;
        {
            std::lock_guard<std::mutex> hold(lock);
            asked = true;
        }
        wake.notify_one();
    }
    void Loop() {
        std::unique_lock<std::mutex> hold(lock);
        for (;;) {
            wake.wait(hold, [this] { return asked || stop; });
            if (!asked)
                return;
            asked = false;
            hold.unlock();
            const int failed = ::fdatasync(fd) != 0 ? errno : 0;
            hold.lock();
            if (failed != 0 && error == 0)
                error = failed;
        }
    }
    const int fd;
    std::mutex lock;
    std::condition_variable wake;
    bool asked = false, stop = false;
    int error = 0; // the first failed flush's errno
    std::thread thread;
};

void OutputFile::WrittenUpTo(uint64_t end) {
    if (!atomic_ || fd_ < 0 || end < flushedAskedAt_ + kFlushStretch)
        return;
    flushedAskedAt_ = end;
    if (!flusher_)
        flusher_ = std::make_unique<Flusher>(fd_);
    flusher_->Ask();
}

void OutputFile::FlushSoon() {
    if (flusher_)
        flusher_->Ask();
}

// Stops the flushing thread; false (errno set) when a flush it made failed.
bool OutputFile::StopFlusher() {
    if (!flusher_)
        return true;
    std::unique_ptr<Flusher> f = std::move(flusher_);
    f->Stop();
    if (f->error == 0)
        return true;
    errno = f->error;
    return false;
}

void OutputFile::Commit() {
    if (committed_)
        return;
    if (!atomic_) {
        committed_ = true;
        if (fd_ > 2) {
            int fd = fd_;
            fd_ = -1;
            if (::close(fd) != 0 && errno != EINTR)
                Fail("");
        }
        return;
    }
    if (!StopFlusher() || ::fsync(fd_) != 0)
        Fail("");
    if (named_.empty()) {
        // Give the unnamed file a name beside the target, then move it over
        // the target in one step.
        std::string tmp = dir_ + "/" + PartPrefix(target_) + std::to_string(::getpid()) + "-XXXXXX";
        std::string proc = "/proc/self/fd/" + std::to_string(fd_);
        for (int attempt = 0;; ++attempt) {
            std::string name = tmp.substr(0, tmp.size() - 6);
            static const char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
            for (int i = 0; i < 6; ++i)
                name += kChars[static_cast<unsigned>(std::rand()) % 36];
            // Through /proc, or where that is not mounted, by the descriptor
            // itself (which needs the privilege to do so).
            int linked =
                ::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW);
            if (linked != 0 && errno == ENOENT)
                linked = ::linkat(fd_, "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH);
            if (linked == 0) {
                named_ = name;
                pendingSlot_ = RememberTemporaryFile(named_);
                break;
            }
            if (errno != EEXIST || attempt > 100)
                Fail("");
        }
    }
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0)
        Fail("");
    if (::rename(named_.c_str(), target_.c_str()) != 0)
        Fail("");
    committed_ = true;
    ForgetTemporaryFile(pendingSlot_);
    pendingSlot_ = -1;
    int dfd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
}

} // namespace scoaudio
