// The format's view of a drive's block I/O layer ("BLOCKIO 17"): the medium's answers from the
// drive's Status1, the layer's defect list and background-format range, and the physical
// preparation and session close that surround a format.
#pragma once

#include <cstdint>

#include "host/op_table.h"
#include "io/block_io.h"
#include "udf/rewrite/format.h"

namespace udf::rewrite {

// What Status1 says about a medium for the formatter.
struct MediaAnswers {
  bool readable = false;
  bool writable = false;
  bool formattable = false;
  bool append_only = false;
};
MediaAnswers AnswersFromStatus(uint64_t status1);

class BlockIoMedium : public FormatMedium {
 public:
  // Opens a handle on the drive's layer; Valid() tells whether one was had.
  explicit BlockIoMedium(host::DriveHandle drive);
  ~BlockIoMedium() override;
  BlockIoMedium(const BlockIoMedium&) = delete;
  BlockIoMedium& operator=(const BlockIoMedium&) = delete;

  bool Valid() const { return handle_ != nullptr; }
  const io::BlockIoInterface* Table() const { return table_; }
  io::BlockIoHandle Handle() const { return handle_; }

  uint64_t Status1() override;
  bool IsWritable() override;
  bool HasHardwareDefectMapping() override;
  bool VerifyMedia() override;
  void SetFormatRange(uint32_t start, uint32_t end) override;
  bool CloseDisc() override;
  void MarkDefect(uint32_t block) override;
  uint32_t FormatRangeStart() override;
  bool NextDefect(uint32_t block, uint32_t* start, uint32_t* mask) override;
  void YieldToBackgroundFormat(uint32_t block) override;

 private:
  host::DriveHandle drive_;
  const io::BlockIoInterface* table_;
  io::BlockIoHandle handle_ = nullptr;
};

// Physical preparation before a full format: a formattable medium is formatted by the drive
// (`flags` | 7), a writable append-only one has its session closed. False when neither applies.
bool PrepareMedia(host::DriveHandle drive, uint32_t flags);

// Closes the session of a writable medium at unmount; `closing` is raised while it runs.
bool CloseWritableSession(host::DriveHandle drive, uint8_t* closing);

}  // namespace udf::rewrite
