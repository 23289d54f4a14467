// The trace ring and the validation layer. While tracing is on, every driver operation, every
// request sent and every request completed writes a text line into a 32 KB ring of 340 fixed
// entries that a trace viewer maps and reads; the records drivers return are dumped, and each
// operation and request is checked against the driver interface ("WARNING:" lines) and the
// operations that would break a driver are refused ("ERROR:" lines).
//
// Locking: the ring is written under the tracer's lock (mu_), which also guards switching it on
// and off. The validation state of every driver is guarded by the state lock (state_mu_,
// recursive, taken before mu_): the operations hold it while they check and call the driver,
// so two callers of one kind are passed on one after the other rather than refused; only a
// thread that re-enters an operation it is already inside gets the "reentered" error.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "devices/manager/ddi.h"
#include "devices/manager/memory.h"
#include "devices/manager/transport.h"

namespace edm {

// Ring layout: a 128-byte header (u32 index of the entry written last) and 340 entries of 96.
inline constexpr size_t kTraceRingSize = 0x8000;
inline constexpr size_t kTraceHeaderSize = 128;
inline constexpr size_t kTraceEntries = 340;
inline constexpr size_t kTraceEntrySize = 96;
inline constexpr size_t kTraceTextOffset = 16;
inline constexpr size_t kTraceTextSize = 80;
static_assert(kTraceHeaderSize + kTraceEntries * kTraceEntrySize <= kTraceRingSize);

enum class EntryState : uint8_t {
  kEmpty = 0,
  kWriting = 1,
  kRequest = 2,
  kMessage = 3,
  kCompletion = 4,
  kOverwritten = 5,  // written over while its earlier content was unread
};

// Writes lines into ring bytes laid out as above.
class TraceRingWriter {
 public:
  explicit TraceRingWriter(uint8_t* ring) : ring_(ring) {}
  void Write(EntryState kind, bool flag, std::string_view text);
  uint32_t next_index() const { return next_; }

 private:
  uint8_t* ring_;
  uint32_t next_ = 0;
};

// Validation state of one driver context.
struct ValidationState {
  bool loaded = false;          // the driver was loaded
  bool installed = false;       // a successful Install, no Uninstall since
  int32_t install_count = 0;    // Installs minus Uninstalls
  bool install_seen = false;
  bool drive_open = false;
  bool media_open = false;
  bool configfirst_seen = false;
  MEDIA_INFO media;             // the medium last described
  DRIVER_CONFIG shown;          // the configuration last shown
};

// Line builders (exposed for tests).
std::string PaddedCommandName(uint8_t command);
std::string RequestLine(IoreqView req, bool completion);
std::vector<std::string> RequestWarnings(ValidationState& state, IoreqView req);
// The configuration dump's frame: ASCII, or the code page 437 line-drawing characters.
enum class FrameStyle { kAscii, kCodePage437 };
std::vector<std::string> ConfigDump(ValidationState& state, const DRIVER_CONFIG& config,
                                    FrameStyle style = FrameStyle::kAscii);
std::vector<std::string> MediaValues(const MEDIA_INFO& media);
std::vector<std::string> MediaFlagsBox(const MEDIA_INFO& media);

class Tracer {
 public:
  explicit Tracer(MemoryTable& memory) : memory_(memory) {}
  ~Tracer();

  bool on();
  void SetFrameStyle(FrameStyle style) { frame_style_ = style; }
  // Called (under the tracer's lock) just before the ring's bytes are freed.
  void SetRingReleasedHook(void (*hook)()) { ring_released_ = hook; }
  // Allocates the ring (zeroed) when it does not exist. False when no memory.
  bool SwitchOn();
  // Frees the ring and forgets its mapping.
  void SwitchOff();

  // The ring's process mapping: one process at a time. Map answers the handle of the ring for
  // that process (0 when the ring is mapped by another process or cannot be mapped); Unmap
  // switches tracing off only for the process that mapped it.
  platform::AddrHandle Map(uint64_t process);
  bool Unmap(uint64_t process);
  bool MappedBy(uint64_t process);
  // The ring bytes, for tests and the viewer's reading (null while off).
  uint8_t* ring();

  void Line(EntryState kind, bool flag, std::string_view text);
  void Message(std::string_view text, bool flag = false) { Line(EntryState::kMessage, flag, text); }

  // The operations with their lines and checks. Each answers as the driver would, or refuses.
  // `t` is null for a driver that could not be loaded.
  void DriverLoad(ValidationState& v, std::string_view file, uint16_t answer);
  void DriverFree(ValidationState& v, DriverTransport& t);
  uint16_t Install(ValidationState& v, DriverTransport* t, DRIVER_CONFIG& config);
  void Uninstall(ValidationState& v, DriverTransport* t);
  uint16_t SetMode(ValidationState& v, DriverTransport& t, uint8_t mode);
  // True when the request may be passed on to the driver.
  bool CheckRequest(ValidationState& v, IoreqView req);
  void AbortIO(ValidationState& v, DriverTransport& t, uint16_t type);
  void Completion(ValidationState& v, IoreqView req);
  // The lock of the validation state, for callers that change it without tracing.
  std::recursive_mutex& state_mutex() { return state_mu_; }

 private:
  // Serialises one kind of operation; `reentered` is set when this thread is already inside.
  struct OpGuard;

  MemoryTable& memory_;
  FrameStyle frame_style_ = FrameStyle::kAscii;
  void (*ring_released_)() = nullptr;
  std::mutex mu_;
  uint8_t* ring_ = nullptr;
  TraceRingWriter writer_{nullptr};
  platform::AddrHandle mapping_ = 0;
  uint64_t mapping_process_ = 0;

  std::recursive_mutex state_mu_;
};

}  // namespace edm
