// Putting the whole model back to its starting state between tests, and the
// record of the last path the model does not implement.
#include "internal.h"

namespace km {

namespace {
thread_local std::string lastUnmodelled;
} // namespace

const std::string& LastUnmodelled() {
    return lastUnmodelled;
}

NTSTATUS Unmodelled(NTSTATUS status, std::string what) {
    lastUnmodelled = std::move(what);
    return status;
}

void ResetModel() {
    internal::ResetClock();
    internal::ResetFaults();
    internal::ResetPool();
    internal::ResetRegistry();
    internal::ResetIo();
    internal::ResetDebugOutput();
    internal::ResetSync();
    internal::ResetPager();
    lastUnmodelled.clear();
}

} // namespace km
