// The scrambled form of profile files whose names end in ".dcf". The codec is the runtime's, so
// the kernel's profile engine and the programs read and write the same bytes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace api {

// Turns a scrambled profile back into INI text in place. Returns false (and leaves the buffer
// as it was) when the key material is unusable or the file is too large for the codec.
bool UnscrambleProfile(uint8_t* buffer, size_t length);

// The inverse, for the tools and tests that write scrambled profiles.
bool ScrambleProfile(uint8_t* buffer, size_t length);

}  // namespace api
