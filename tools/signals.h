// What the worker does when a signal comes.
//
// - Once a stream has begun (a StreamScope was made), SIGINT and SIGTERM
//   only ask it to stop: the stream ends cleanly and what was played or
//   recorded so far is written out as a complete file. That holds until the
//   command ends: a request that comes after the stream, while its outputs
//   are finished, finds nothing to cut short, and the command ends with
//   the status of one stopped (StoppedStatus). A second one stops at once.
// - Before that, and for every other fatal signal, the named temporary
//   files still open are removed and the signal takes its course.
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
    StreamScope(const StreamScope&) = delete;
    StreamScope& operator=(const StreamScope&) = delete;
};

// The signal that asked the stream to stop, or 0.
int StopRequested();

// A command's STATUS once it has ended: a run that did its work (0, or 4,
// its settings not saved) but was asked to stop on the way ends as one
// stopped by that signal (128 + N), as an interrupted stream's does.
int StoppedStatus(int status);

} // namespace scoaudio
