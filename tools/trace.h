// --trace: the platform calls the driver makes, printed on stderr as they
// happen, as a kernel debugger's trace shows them.
#pragma once

namespace scoaudio {

// From now on every line the model traces goes to stderr, stamped with the
// device time: "[    0.0100 s] ExAllocatePoolWithTag(NonPagedPool, 160, 'Scoa') = 0x0A1B2C30".
void StartTrace();

} // namespace scoaudio
