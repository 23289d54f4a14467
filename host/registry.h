// The formatter registry: one list of the formatters and I/O layers registered with the host,
// sorted by ascending priority word (a new record after those of equal priority). The order is
// the order in which a mount offers a drive to them, the order of the format names, and the
// order of the broadcasts. Registration numbers (1 to 15) index the per-drive formatter slot
// data. There is no unregistering; the list is forgotten when the host stops.
#pragma once

#include <cstdint>

#include "host/op_table.h"

namespace host {

struct DriveRecord;

inline constexpr uint32_t kFormatterRecordVersion = 8;
inline constexpr uint32_t kFormatNameSize = 16;

// Owned by the formatter (static storage for the life of its driver), filled before
// registering and not changed afterwards; only the host writes `next`.
struct FormatterRecord {
  uint32_t version;
  FormatterRecord* next;
  // (drive, format name or null, label (at most 49 wide characters, never null), flags word
  // shared by the whole mount, data length, data) -> MountResult.
  int32_t (*mount)(DriveHandle, const char* format_name, const char16_t* label, uint32_t* flags,
                   uint32_t data_length, const void* data);
  uint32_t format_name_count;
  // Writes format name `index` (zero-terminated, at most `size` bytes with the terminator).
  void (*get_format_name_at)(int32_t index, char* buffer, int32_t size);
  // Nonzero when this formatter answers for the drive and wrote its FormatCaps bits.
  int32_t (*query_format_caps)(DriveHandle, const char* format_name, uint32_t* caps);
  int32_t priority;
  void (*configure_drive)(DriveHandle);
  const char* name;
  void (*set_drt_dm)(DriveHandle, int32_t on);
  uint64_t (*get_status_bits)(DriveHandle);
};

// Registers a record: its number 1 to 15, or 0 when refused (wrong version, 15 registered).
int32_t RegisterFormatter(FormatterRecord* record);

// Format name `index` over all formatters in list order into buffer[16]; false past the end.
bool GetFormatName(int32_t index, char* buffer, int32_t size);

// The OR of the FormatCaps of every formatter that answers for the drive; false (caps 0) when
// the drive does not exist, is held exclusively, or no formatter answered.
bool GetFormatCaps(uint32_t letter, const char* format_name, uint32_t* caps);

// Tells every formatter that DRT-DM defect management was switched on or off for the drive;
// nothing is called while the drive is held exclusively.
void BroadcastDrtDm(DriveRecord* record, bool on);

// Calls every formatter's configure hook for the drive, in list order.
void ConfigureFormatters(DriveHandle handle);

// Head of the list (for the mount loop).
FormatterRecord* FirstFormatter();

}  // namespace host
