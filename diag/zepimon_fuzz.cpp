// libFuzzer entry of the device monitor's decoders: any request bytes and data block decode to
// text without reading past what they were given, and the lines keep their fixed columns.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "devices/manager/ddi.h"
#include "diag/zepimon_decode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < edm::kIoreqDriverBytes) return 0;
  std::vector<uint8_t> ioreq(data, data + edm::kIoreqDriverBytes);
  std::vector<uint8_t> block(data + edm::kIoreqDriverBytes, data + size);
  // Every record decoder gets a block of its record's size (the monitor resolves exactly that).
  std::vector<uint8_t> record(block);
  record.resize(edm::kDriverConfigSize);
  zepimon::Request r{ioreq.data(), block.empty() ? nullptr : block.data(), static_cast<uint32_t>(block.size())};
  std::string text = zepimon::Warnings(r, true) + zepimon::Warnings(r, false) + zepimon::CompletionText(r);
  std::string line = zepimon::RequestLine(r);
  if (line.size() < 11 + 5 + 9 + 5 + 5 + 4 + 9 + 5 || line.back() != '\n') std::abort();
  text += zepimon::ConfigBox(record.data()) + zepimon::CapacityLines(record.data()) +
          zepimon::MediaFlagBox(record.data()) + zepimon::TimingBlock(record.data()) +
          zepimon::TaskBlock(record.data()) + zepimon::InstallText(0, record.data());
  if (block.size() >= edm::kDriveInfoSize) text += zepimon::BatteryBlock(block.data());
  if (block.size() >= 8) text += zepimon::DataBytes(block.data());
  if (text.empty()) std::abort();
  return 0;
}
