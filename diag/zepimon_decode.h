// The device monitor's text: the names of the device driver interface's values, the request and
// completion lines, their checks, and the decoders of the data blocks (configuration box,
// capacity lines, media flag box, timing, task and battery blocks). Every function works on
// bytes already copied or resolved; a data block that is missing gives no text.
#pragma once

#include <cstdint>
#include <string>

namespace zepimon {

// The first name of a DRIVER_STATUS value, "<ENUM_n>" for a value without one.
std::string StatusName(uint8_t status);
// "QREAD" ... "QCHECKDRIVE", "<ENUM_n>" otherwise.
std::string CommandName(uint8_t command);
// The 11-character column name of a command ("READ       ", "?(n)" padded otherwise).
std::string CommandColumn(uint8_t command);
// The names of the option bits set, lowest first, joined by "|".
std::string OptionNames(uint16_t options);
std::string AbortName(uint16_t type);
std::string SeekModeName(uint8_t mode);  // 4 characters, "N/A " without a name
std::string PeripheralName(uint8_t type);

// The driver-visible bytes of a request (at least 64) and its data block, which may be null.
struct Request {
  const uint8_t* ioreq;
  const uint8_t* data;      // the data block, null when the pointer is null or unreadable
  uint32_t data_length;     // bytes readable at `data`
};

// The warnings of a request (is_request) or a completion, each ended by a newline.
std::string Warnings(const Request& r, bool is_request);
// The request line of the pending window, ended by a newline.
std::string RequestLine(const Request& r);
// The completion text of the driver window, from the newline that begins it to the status name
// and the decoded answer.
std::string CompletionText(const Request& r);

// The Install block: "\nInstall-" and the status, the configuration's figures and its box.
std::string InstallText(uint16_t status, const uint8_t* config);

// Decoders of the data blocks.
std::string DataBytes(const uint8_t* data);           // 8 bytes
std::string ConfigBox(const uint8_t* config);         // DRIVER_CONFIG, 192 bytes
std::string CapacityLines(const uint8_t* media);      // MEDIA_INFO, 60 bytes
std::string MediaFlagBox(const uint8_t* media);       // MEDIA_INFO, 60 bytes
std::string TimingBlock(const uint8_t* estimate);     // ESTIMATE_INFO, 12 bytes
std::string TaskBlock(const uint8_t* config);         // DRIVER_CONFIG, 192 bytes
std::string BatteryBlock(const uint8_t* drive_info);  // DRIVE_INFO, 142 bytes

}  // namespace zepimon
