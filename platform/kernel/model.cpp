// Putting the whole model back to its starting state between tests.
#include "internal.h"

namespace km {

void ResetModel() {
    internal::ResetClock();
    internal::ResetFaults();
    internal::ResetPool();
    internal::ResetRegistry();
    internal::ResetIo();
    internal::ResetDebugOutput();
    internal::ResetSync();
    internal::ResetPager();
}

} // namespace km
