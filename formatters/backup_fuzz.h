// The fuzz entry of the backup header and volume-table parsers, shared by the libFuzzer target
// and the bounded run of the normal test suite.
#pragma once

#include <cstddef>
#include <cstdint>

namespace formatters {

// Parses `size` bytes as the first block of a medium and as a volume table, in a buffer of
// exactly that size, and checks what the parsers report against the bytes. Aborts on a result
// that the bytes cannot give.
void FuzzBackupHeaders(const uint8_t* data, size_t size);

}  // namespace formatters
