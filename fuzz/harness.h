// What each fuzz target does with one input. Every call starts a device of
// its own on the model (verifier on), feeds it the input, removes it and
// unloads the driver, so nothing carries over from one input to the next.
// A fault stops the process: a model stop, a sanitizer report, or a broken
// rule of the device reported by Violation().
//
// The same functions replay the committed corpora and the crash regressions
// in the ordinary test suite.
#pragma once

#include <cstddef>
#include <cstdint>

namespace fuzz {

// A property request on either filter: set, id, verb, node, instance and
// value sizes and bytes all from the input.
int PropertyRequest(const uint8_t* data, size_t size);

// Pin creation with arbitrary data-format bytes; a pin that opens is run and
// then offered a second format.
int PinFormat(const uint8_t* data, size_t size);

// The stored settings: values of any type, length and content under the
// device's "Settings" key, loaded at start and stored again at removal.
int StoredSettings(const uint8_t* data, size_t size);

} // namespace fuzz
