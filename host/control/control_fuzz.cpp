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
  if (size < host::ApiRequest::kSize) return 0;
  host::ApiRequest req;
  std::memcpy(req.data(), data, host::ApiRequest::kSize);
  (void)req.GetText(data[0] % 140, data[1] % 140);
  const uint8_t* body = req.data() + host::ApiRequest::kDataOffset;
  RoundTrip<host::CallbackRegistration>(body);
  RoundTrip<host::OpStatus>(body);
  RoundTrip<host::MediaStats>(body);
  RoundTrip<host::MediaMetrics>(body);
  RoundTrip<host::DriveProgress>(body);
  return 0;
}
