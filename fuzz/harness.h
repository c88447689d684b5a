// What each fuzz target does with one input. Every call starts a device of
// its own on the model (verifier on), feeds it the input, removes it,
// unloads the driver and resets the whole model, so nothing carries over
// from one input to the next and whatever memory is left is a leak. Each
// input also chooses one fallible platform call to fail (the fault sweep's
// counter), or none. A fault stops the process: a model stop, a sanitizer
// report, or a broken rule of the device reported by Violation().
//
// The same functions replay the committed corpora and the crash regressions
// in the ordinary test suite.
#pragma once

#include <cstddef>
#include <cstdint>

namespace fuzz {

// A property request on either filter: set, id, verb, node, instance and
// value sizes and bytes all from the input. A request that fails or sets
// nothing leaves the mixer as it was.
int PropertyRequest(const uint8_t* data, size_t size);

// Pin creation with arbitrary data-format bytes (a pin opens exactly when
// the format is the link's), perhaps the other direction beside it, then a
// script: state walks through ACQUIRE and PAUSE, time, render data, volume
// and mute changes, power states, a second format and every query of the
// DMA channel. Every byte the headset hears and the client captures must be
// the source's scaled by the controls in force, and every position the
// bytes of the stream's running time since its last stop.
int PinFormat(const uint8_t* data, size_t size);

// The stored settings: values of any type, length and content under the
// device's "Settings" key, loaded at start and stored again at removal
// (with one of the removal's calls failed).
int StoredSettings(const uint8_t* data, size_t size);

} // namespace fuzz
