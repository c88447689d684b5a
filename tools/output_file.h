// Where the tool's outputs go, and how they get there without destroying
// what stands at the path.
//
// - A regular file, or a path where nothing stands yet, is replaced
//   atomically: the data go to an unnamed temporary file in the target's
//   directory, which takes the target's name only when complete. A symlink
//   is followed: its target is replaced and the link stays a link.
// - Anything else that exists (a character device, a FIFO, a pipe such as
//   the shell's >(cmd), a socket) is opened and written in place, as a
//   shell redirection would.
// - A directory is refused.
// - "-" is standard output.
//
// Where the file system has no unnamed temporary files, a named one
// `.NAME.part-PID-XXXXXX` stands in; an interrupted run's leftovers of that
// form (their process gone) are removed by the next output to the same name.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace scoaudio {

// The folder PATH is in: "." for a bare name, "/" for one at the root.
std::string DirName(const std::string& path);

// The file a chain of symlinks at PATH ends in (PATH itself when it is no
// symlink); it may not exist yet.
std::string FollowLinks(const std::string& path);

// The file PATH writes to, spelt one way: symlinks followed and the folder
// made absolute, so that "o.wav", "./o.wav" and a link to it compare equal.
// PATH itself when its folder cannot be resolved.
std::string OutputIdentity(const std::string& path);

// Whether PATH writes where standard output goes: "-", or another name of
// the pipe or socket stdout is (/dev/stdout, /dev/fd/1 on a pipe), whose
// reader would get the audio and whatever else goes to stdout mixed.
bool WritesToStdout(const std::string& path);

class OutputFile {
public:
    // Opens PATH for writing. Throws ToolError naming the path and what is
    // wrong; WHAT names the output in messages ("the registry file").
    explicit OutputFile(const std::string& path, const std::string& what = "");
    ~OutputFile(); // an output not committed leaves nothing new behind
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    int fd() const { return fd_; }
    // Replaced atomically, so the data can be sought back over (a header
    // finished at the end); false for standard output and in-place outputs.
    bool Seekable() const { return atomic_; }
    bool InPlace() const { return !atomic_; }
    bool IsStdout() const { return path_ == "-"; }
    const std::string& path() const { return path_; }

    // Writes all of DATA at the current offset. Throws ToolError.
    void Write(const void* data, size_t size);
    // The bytes before END are in place (written here, or by a library
    // through fd()): an atomic output has them flushed to the disk in the
    // background every few megabytes, so that the commit has little left to
    // wait for.
    void WrittenUpTo(uint64_t end);
    // Everything written so far is flushed in the background now, when the
    // output has a flushing thread: the commit that follows waits less, and
    // two outputs settle at once.
    void FlushSoon();
    // Makes the output whole: an atomic one is flushed to disk and takes
    // its name; an in-place one is closed. Throws ToolError.
    void Commit();

    // Removes an earlier run's named temporary files for TARGET whose
    // process no longer exists.
    static void RemoveStaleParts(const std::string& target);

private:
    [[noreturn]] void Fail(const std::string& doing) const;
    void OpenTemporary();

    struct Flusher;
    bool StopFlusher();

    static constexpr uint64_t kFlushStretch = 8u << 20;

    std::string path_;   // as given
    std::string what_;   // for messages
    std::string target_; // the file an atomic output replaces
    std::string dir_;    // its directory
    std::string named_;  // a named temporary file, when there is one
    int pendingSlot_ = -1;
    int fd_ = -1;
    bool atomic_ = false;
    bool committed_ = false;
    int mode_ = 0644;
    uint64_t written_ = 0;        // bytes written here so far
    uint64_t flushedAskedAt_ = 0; // how far the output was when a flush was last asked
    std::unique_ptr<Flusher> flusher_;
};

} // namespace scoaudio
