// The mount loop: one mount or format of a drive offers it to the registered formatters in
// priority order, around the list, until a whole pass brings no new attachment. Because the I/O
// layers have the lowest priority words, one run binds a drive bottom-up. The caller (the drive
// worker) holds the host-wide mount semaphore around it.
#include <string>

#include "host/drive.h"
#include "host/drive_guard.h"
#include "host/host_state.h"
#include "host/registry.h"
#include "host/status.h"
#include "host/status_bits.h"
#include "host/trace.h"
#include "host/trace_client.h"
#include "host/worker.h"

namespace host {
namespace {

constexpr uint32_t kLabelChars = 50;

// The trace lines of a run: "+Name" before a formatter's Mount, "-Name:answer" after it.
void TraceOffer(const DriveRecord* r, const char* name) {
  DiagWriteString(r->trace_window, "+");
  DiagWriteString(r->trace_window, name);
  DiagWriteChar(r->trace_window, '\n');
}

void TraceAnswer(const DriveRecord* r, const char* name, int32_t answer) {
  DiagWriteString(r->trace_window, "-");
  DiagWriteString(r->trace_window, name);
  DiagWriteString(r->trace_window, ":");
  DiagWriteDecimal(r->trace_window, answer);
  DiagWriteChar(r->trace_window, '\n');
}

bool TimedOut(DriveRecord* r) {
  DriveHandle h = HandleOf(r);
  return (h->IsMountTimedOut != nullptr && h->IsMountTimedOut(h)) || PresentMediumTimedOut(r);
}

}  // namespace

bool MountWithFormatters(DriveRecord* r, const char* format_name, const char* label,
                         uint32_t flags, uint32_t data_length, const void* data) {
  if (PresentMediumTimedOut(r)) return false;
  HostState& h = Host();
  DriveHandle dh = HandleOf(r);
  r->mount_start_timer = rt::GetTimer();
  r->mount_start_arrivals = static_cast<int32_t>(h.media_arrivals);
  GuardEnterExclusive(&r->guard);
  r->mount_finished = 0;

  // The 8-bit label widened byte by byte: at most 49 characters and the terminator.
  char16_t wide_label[kLabelChars] = {};
  if (label != nullptr) {
    for (uint32_t i = 0; i + 1 < kLabelChars && label[i] != 0; ++i) {
      wide_label[i] = static_cast<unsigned char>(label[i]);
    }
  }

  // Every record is offered once more after the last attachment; the number of attachments is
  // bounded so that a formatter that attaches on every offer cannot hold the loop forever.
  int32_t attachments_left = 2 * (h.formatter_count + 1);
  FormatterRecord* end = FirstFormatter();
  FormatterRecord* current = end;
  bool first = true;
  bool ok = true;
  r->mount_running = 1;
  while (current != nullptr) {
    if (current == end && !first) break;
    first = false;
    if (TimedOut(r)) {
      ok = false;
      break;
    }
    if (current->mount != nullptr) {
      const char* name = current->name != nullptr ? current->name : "";
      TraceOffer(r, name);
      int32_t answer = current->mount(dh, format_name, wide_label, &flags, data_length, data);
      TraceAnswer(r, name, answer);
      if (answer == MOUNT_DONE) {
        end = current;
        if (--attachments_left < 0) {
          HostTrace(std::string("MountWithFormatters: ") + name + " attaches on every offer");
          ok = false;
        }
      } else if (answer != MOUNT_NOT_MINE) {
        ok = false;
      }
      if (!ok) break;
    }
    current = current->next != nullptr ? current->next : FirstFormatter();
  }
  if (ok) {
    uint32_t s2 = 0;
    QueryDriveStatus(r, &s2, nullptr, nullptr);
    if (!(s2 & status2::ATTACHED)) ok = false;
  }
  if (!ok) {
    dh->Unmount(dh, 0);
    if (dh->IsMountTimedOut != nullptr && dh->IsMountTimedOut(dh)) {
      r->timed_out_arrivals = static_cast<int32_t>(h.media_arrivals);
    }
  }
  r->mount_running = 0;
  r->mount_finished = 1;
  if (ok && dh->MountComplete != nullptr) dh->MountComplete(dh, 1);
  GuardLeaveExclusive(&r->guard);
  return ok;
}

}  // namespace host
