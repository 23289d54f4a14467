// Fuzz target for the control protocol codec: any 128 bytes decode as a request and as each
// record, and a decoded record encodes to bytes that decode to the same record.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "host/control/api_request.h"
#include "host/control/records.h"

namespace {
template <typename R>
void RoundTrip(const uint8_t* p) {
  R r = R::Decode(std::span<const uint8_t, R::kSize>(p, R::kSize));
  std::array<uint8_t, R::kSize> again;
  r.Encode(again);
  if (!(R::Decode(again) == r)) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < host::control::ApiRequest::kSize) return 0;
  host::control::ApiRequest req;
  std::memcpy(req.data(), data, host::control::ApiRequest::kSize);
  (void)req.GetText(data[0] % 140, data[1] % 140);
  const uint8_t* body = req.data() + host::control::ApiRequest::kDataOffset;
  RoundTrip<host::control::CallbackRegistration>(body);
  RoundTrip<host::control::OpStatus>(body);
  RoundTrip<host::control::MediaStats>(body);
  RoundTrip<host::control::MediaMetrics>(body);
  RoundTrip<host::control::DriveProgress>(body);
  return 0;
}
