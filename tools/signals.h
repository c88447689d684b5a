// What the worker does when a signal comes.
//
// - While a stream runs (a StreamScope is alive), SIGINT and SIGTERM only
//   ask it to stop: the stream ends cleanly and what was played or recorded
//   so far is written out as a complete file. A second one stops at once.
// - Otherwise, and for every other fatal signal, the named temporary files
//   still open are removed and the signal takes its course.
#pragma once

#include <csignal>
#include <string>

namespace scoaudio {

void InstallSignalHandlers();

// A temporary file of ours that a fatal signal must not leave behind;
// returns a slot for ForgetTemporaryFile once it is renamed or removed.
int RememberTemporaryFile(const std::string& path);
void ForgetTemporaryFile(int slot);

class StreamScope {
public:
    StreamScope();
    ~StreamScope();
    StreamScope(const StreamScope&) = delete;
    StreamScope& operator=(const StreamScope&) = delete;
};

// The signal that asked the stream to stop, or 0.
int StopRequested();

} // namespace scoaudio
