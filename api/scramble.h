// The scrambled form of profile files whose names end in ".dcf": stored bytes are the INI text
// with each byte raised by a position-dependent amount derived from a built-in key.
#pragma once

#include <cstddef>
#include <cstdint>

namespace api {

// Turns a scrambled profile back into INI text in place. Returns false (and leaves the buffer
// as it was) when the key material is unusable.
bool UnscrambleProfile(uint8_t* buffer, size_t length);

// The amount by which the byte at `position` was raised; exposed so the scrambled form can be
// produced by the tools and tests that need it.
uint8_t ScrambleStep(size_t position);

}  // namespace api
