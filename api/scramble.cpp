// The programs' side of the scrambled profile form, over the runtime's codec.
#include "api/scramble.h"

#include <cstdint>

#include "runtime/profile.h"

namespace api {

bool UnscrambleProfile(uint8_t* buffer, size_t length) {
  if (length > UINT32_MAX) return false;
  return runtime::UnscrambleProfile(buffer, static_cast<uint32_t>(length)) != 0;
}

bool ScrambleProfile(uint8_t* buffer, size_t length) {
  if (length > UINT32_MAX) return false;
  return runtime::ScrambleProfile(buffer, static_cast<uint32_t>(length)) != 0;
}

}  // namespace api
