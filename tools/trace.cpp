#include "trace.h"

#include <cstdio>
#include <mutex>
#include <string>

#include "kernel/kernel_model.h"

namespace scoaudio {

namespace {

std::mutex traceLock;

void PrintTraceLine(const std::string& line) {
    // On the real clock the DPC thread traces too: one line at a time.
    std::lock_guard<std::mutex> hold(traceLock);
    double seconds = static_cast<double>(km::InterruptTime()) / 1e7;
    std::fprintf(stderr, "[%10.4f s] %s\n", seconds, line.c_str());
}

} // namespace

void StartTrace() {
    km::SetTraceSink(PrintTraceLine);
}

} // namespace scoaudio
