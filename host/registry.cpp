// The formatter registry and the calls that walk it.
#include "host/registry.h"

#include <cstring>

#include "host/drive.h"
#include "host/host_state.h"

namespace host {

// Keeps the formatters in one linked list sorted by rising priority, which the other functions
// walk in that order. The caller's record is linked in directly, not copied, so it must stay alive
// while listed. Registration returns the new count, or 0 when refused.
int32_t RegisterFormatter(FormatterRecord* record) {
  HostState& h = Host();
  if (record == nullptr || record->version != kFormatterRecordVersion) return 0;
  if (h.formatter_count >= kMaxFormatters) return 0;
  // Walking the links themselves makes insertion at the head no special case. Equal priorities
  // keep registration order: a new 10 goes after an existing 10 and before a 20.
  FormatterRecord** link = &h.formatters;
  while (*link != nullptr && (*link)->priority <= record->priority) link = &(*link)->next;
  record->next = *link;
  *link = record;
  return ++h.formatter_count;
}

FormatterRecord* FirstFormatter() { return Host().formatters; }

// Treats all formatters' names as one sequence. With counts 2 and 3, index 3 becomes 1 in the
// second formatter.
bool GetFormatName(int32_t index, char* buffer, int32_t size) {
  if (index < 0 || buffer == nullptr || size <= 0) return false;
  for (FormatterRecord* f = Host().formatters; f != nullptr; f = f->next) {
    if (static_cast<uint32_t>(index) < f->format_name_count) {
      buffer[0] = 0;
      if (f->get_format_name_at != nullptr) f->get_format_name_at(index, buffer, size);
      buffer[size - 1] = 0;  // whatever the formatter wrote, the name ends inside the buffer
      return true;
    }
    index -= static_cast<int32_t>(f->format_name_count);
  }
  return false;
}

bool GetFormatCaps(uint32_t letter, const char* format_name, uint32_t* caps) {
  *caps = 0;
  DriveRecord* record = FindDriveRecord(letter);
  if (record == nullptr) return false;
  // The shared guard is held for the whole walk, and failing to enter it answers false with caps
  // at 0.
  if (!GuardTryShared(&record->guard)) return false;
  bool answered = false;
  for (FormatterRecord* f = Host().formatters; f != nullptr; f = f->next) {
    if (f->query_format_caps == nullptr) continue;
    uint32_t word = 0;
    // Only formatters that answer nonzero add their bits.
    if (f->query_format_caps(HandleOf(record), format_name, &word) != 0) {
      *caps |= word;
      answered = true;
    }
  }
  GuardLeaveShared(&record->guard);
  return answered;
}

void BroadcastDrtDm(DriveRecord* record, bool on) {
  if (!GuardTryShared(&record->guard)) return;
  for (FormatterRecord* f = Host().formatters; f != nullptr; f = f->next) {
    if (f->set_drt_dm != nullptr) f->set_drt_dm(HandleOf(record), on ? 1 : 0);
  }
  GuardLeaveShared(&record->guard);
}

void ConfigureFormatters(DriveHandle handle) {
  for (FormatterRecord* f = Host().formatters; f != nullptr; f = f->next) {
    if (f->configure_drive != nullptr) f->configure_drive(handle);
  }
}

}  // namespace host
