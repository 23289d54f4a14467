// The format over the block I/O layer.
#include "udf/rewrite/format_blockio.h"

#include "host/status_bits.h"

namespace udf::rewrite {

namespace s1 = host::status1;

namespace {

uint64_t DriveStatus(host::DriveHandle drive) {
  // A null drive, or one without a GetStatus slot, reads as status 0, which AnswersFromStatus
  // turns into four false answers.
  uint32_t status2 = 0;
  return drive && drive->GetStatus ? drive->GetStatus(drive, &status2) : 0;
}

bool AllSet(uint64_t value, uint64_t bits) { return (value & bits) == bits; }

}  // namespace

MediaAnswers AnswersFromStatus(uint64_t status) {
  MediaAnswers a;
  bool present = AllSet(status, s1::PHYSMOUNTED | s1::PHYSFORMATTED | s1::FIXEDCAPACITY);
  a.readable = present && (status & s1::PHYSREADABLE);
  // A medium that can still be formatted counts as writable only if it also takes rewrites;
  // without REWRITES it stays readable but not writable.
  a.writable = present && (status & s1::PHYSWRITABLE) && !(status & s1::WRITEPROTECTED) &&
               (!(status & s1::PHYSFORMATTABLE) || (status & s1::REWRITES));
  // The present bits are not required here, so a mounted medium that is not yet PHYSFORMATTED can
  // still be prepared.
  a.formattable = AllSet(status, s1::DUALDENSITY | s1::PHYSFORMATTABLE | s1::PHYSMOUNTED) &&
                  !(status & s1::WRITEPROTECTED);
  a.append_only = (status & s1::APPENDONLY) != 0;
  return a;
}

BlockIoMedium::BlockIoMedium(host::DriveHandle drive)
    : drive_(drive), table_(drive ? io::FindBlockIo(drive) : nullptr) {
  // The handle is tried for once, at construction: a medium that becomes readable later needs a
  // new object.
  if (table_ && AnswersFromStatus(Status1()).readable) handle_ = table_->Open(drive);
}

BlockIoMedium::~BlockIoMedium() {
  if (handle_) table_->Close(handle_);
}

uint64_t BlockIoMedium::Status1() { return DriveStatus(drive_); }

// The status is read anew at each call, so write protection that appears after the handle was
// opened is noticed.
bool BlockIoMedium::IsWritable() { return Valid() && AnswersFromStatus(Status1()).writable; }

bool BlockIoMedium::HasHardwareDefectMapping() {
  return (Status1() & s1::HARDWARE_DEFECT_MAPPING) != 0;
}

bool BlockIoMedium::VerifyMedia() { return Valid() && table_->VerifyMedia(handle_) != 0; }

void BlockIoMedium::SetFormatRange(uint32_t start, uint32_t end) {
  if (Valid()) table_->SetFormatRange(handle_, 0, start, end);
}

bool BlockIoMedium::CloseDisc() { return Valid() && table_->CloseDisc(handle_) != 0; }

void BlockIoMedium::MarkDefect(uint32_t block) {
  if (Valid()) table_->MarkDefect(handle_, 0, block);
}

uint32_t BlockIoMedium::FormatRangeStart() {
  // Without a handle the zero stays, so the caller sees a range starting at block 0.
  uint32_t start = 0, end = 0;
  if (Valid()) table_->GetFormatRange(handle_, 0, &start, &end);
  return start;
}

bool BlockIoMedium::NextDefect(uint32_t block, uint32_t* start, uint32_t* mask) {
  // Without a handle the outputs are left untouched and may be null.
  return Valid() && table_->NextDefect(handle_, 0, block, start, mask) != 0;
}

void BlockIoMedium::YieldToBackgroundFormat(uint32_t block) {
  if (Valid()) table_->YieldToBackgroundFormat(handle_, 0, block);
}

bool PrepareMedia(host::DriveHandle drive, uint32_t flags) {
  const io::BlockIoInterface* table = drive ? io::FindBlockIo(drive) : nullptr;
  if (!table) return false;
  MediaAnswers a = AnswersFromStatus(DriveStatus(drive));
  // Formatting takes precedence: an append-only medium that is also formattable is formatted, not
  // closed.
  bool close = !a.formattable && a.writable && a.append_only;
  if (!a.formattable && !close) return false;
  io::BlockIoHandle handle = table->Open(drive);
  if (!handle) return false;
  // The low three bits are set whatever the caller passes: flags 2 becomes 7, and 8 becomes 15.
  uint32_t result = a.formattable ? table->PrepareMedia(handle, flags | 7)
                                  : table->CloseSession(handle, 0);
  // The handle is given back before the result is judged, so a failed call does not leak it.
  table->Close(handle);
  return result != 0;
}

bool CloseWritableSession(host::DriveHandle drive, uint8_t* closing) {
  const io::BlockIoInterface* table = drive ? io::FindBlockIo(drive) : nullptr;
  if (!table || !AnswersFromStatus(DriveStatus(drive)).writable) return false;
  io::BlockIoHandle handle = table->Open(drive);
  if (!handle) return false;
  // The early returns above leave the caller's byte as it was; once raised, it is lowered again
  // whether or not the close succeeds.
  if (closing) *closing = 1;
  uint32_t result = table->CloseSession(handle, 0);
  table->Close(handle);
  if (closing) *closing = 0;
  return result != 0;
}

}  // namespace udf::rewrite
