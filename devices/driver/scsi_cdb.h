// Command descriptor blocks the driver sends, and the parsers of the replies it reads. Every
// builder zeroes its block, fills the bytes it names (multi-byte fields big-endian) and states
// the data phase and length; the command layer sends it. Parsers read replies at fixed offsets
// and never past the bytes the drive returned.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace devices {

enum class DataDir : uint8_t { kNone = 0, kIn = 1, kOut = 2 };

struct Cdb {
  std::array<uint8_t, 16> b{};
  uint8_t len = 0;
  DataDir dir = DataDir::kNone;
  uint32_t data_len = 0;
  uint8_t opcode() const { return b[0]; }
};

namespace op {
inline constexpr uint8_t kTestUnitReady = 0x00;
inline constexpr uint8_t kRequestSense = 0x03;
inline constexpr uint8_t kFormatUnit = 0x04;
inline constexpr uint8_t kInquiry = 0x12;
inline constexpr uint8_t kModeSelect6 = 0x15;
inline constexpr uint8_t kModeSense6 = 0x1A;
inline constexpr uint8_t kStartStopUnit = 0x1B;
inline constexpr uint8_t kPreventAllow = 0x1E;
inline constexpr uint8_t kReadFormatCapacities = 0x23;
inline constexpr uint8_t kReadCapacity = 0x25;
inline constexpr uint8_t kRead10 = 0x28;
inline constexpr uint8_t kWrite10 = 0x2A;
inline constexpr uint8_t kSynchronizeCache = 0x35;
inline constexpr uint8_t kReadToc = 0x43;
inline constexpr uint8_t kGetConfiguration = 0x46;
inline constexpr uint8_t kGetEventStatus = 0x4A;
inline constexpr uint8_t kLogSense = 0x4D;
inline constexpr uint8_t kReadDiscInformation = 0x51;
inline constexpr uint8_t kReadTrackInformation = 0x52;
inline constexpr uint8_t kModeSelect10 = 0x55;
inline constexpr uint8_t kModeSense10 = 0x5A;
inline constexpr uint8_t kCloseTrackSession = 0x5B;
inline constexpr uint8_t kBlank = 0xA1;
inline constexpr uint8_t kLoadUnloadMedium = 0xA6;
inline constexpr uint8_t kWrite12 = 0xAA;
inline constexpr uint8_t kGetPerformance = 0xAC;
inline constexpr uint8_t kReadDvdStructure = 0xAD;
inline constexpr uint8_t kSetCdSpeed = 0xBB;
inline constexpr uint8_t kMechanismStatus = 0xBD;
// Sequential-access (tape) commands.
inline constexpr uint8_t kRewind = 0x01;
inline constexpr uint8_t kReadBlockAddress = 0x02;
inline constexpr uint8_t kRead6 = 0x08;
inline constexpr uint8_t kWrite6 = 0x0A;
inline constexpr uint8_t kTapeSeekBlock = 0x0C;
inline constexpr uint8_t kTapePartition = 0x0D;
inline constexpr uint8_t kWriteFilemarks = 0x10;
inline constexpr uint8_t kSpace = 0x11;
inline constexpr uint8_t kErase = 0x19;
inline constexpr uint8_t kLoadUnload = 0x1B;
inline constexpr uint8_t kLocate = 0x2B;
inline constexpr uint8_t kReadPosition = 0x34;
inline constexpr uint8_t kChangeDefinition = 0x40;
}  // namespace op

namespace cdb {

Cdb TestUnitReady();
Cdb RequestSense();  // 26 bytes in
Cdb Inquiry();       // 36 bytes in
// MODE SENSE(6): the length by page (page 0xAA means the vendor page 0x21 with 24 bytes).
Cdb ModeSense6(uint8_t page, int subclass);
// MODE SENSE(10): DBD when the Drive Mode version bits are not 0; 8 more bytes with the
// block-descriptor quirk.
Cdb ModeSense10(uint8_t page, uint8_t drive_mode_version, bool block_descriptor_quirk);
// MODE SELECT(6) of `length` parameter bytes; PF unless the Drive Mode version is below 2.
Cdb ModeSelect6(uint32_t length, uint8_t drive_mode_version);
// MODE SELECT(10) of `length` parameter bytes (rounded up to even).
Cdb ModeSelect10(uint32_t length);
Cdb StartStopUnit(bool immediate, bool start, bool load_eject);
// PREVENT ALLOW MEDIUM REMOVAL with the raw byte 4.
Cdb PreventAllow(uint8_t byte4);
Cdb ReadFormatCapacities();  // 252 bytes in
Cdb ReadCapacity();          // 8 bytes in
Cdb Read10(uint32_t lba, uint16_t count, bool fua, uint32_t block_size);
Cdb Write10(uint32_t lba, uint16_t count, bool control_bit7_quirk, uint32_t block_size);
Cdb Write12(uint32_t lba, uint16_t count, uint32_t block_size);
Cdb SynchronizeCache(bool immediate);
// READ TOC/PMA/ATIP: format 0 (12 bytes), 2 (MSF, 88 bytes), 4 (ATIP, 28 bytes).
Cdb ReadToc(uint8_t format, uint8_t track);
// GET CONFIGURATION of one feature with a reply length of 12, 16, 20 or 52.
Cdb GetConfiguration(uint16_t feature, uint16_t length);
Cdb GetEventStatus(uint8_t notification_class);  // polled, 8 bytes in
Cdb LogSense(uint8_t page);
Cdb ReadDiscInformation();                  // 42 bytes in
Cdb ReadTrackInformation(uint8_t track);    // by track number, 0 asks for the invisible track
Cdb CloseTrackSession(bool immediate, uint8_t close_function, uint8_t track);
Cdb Blank(uint8_t type, bool immediate, bool byte1_quirk, uint32_t address);
Cdb LoadUnloadMedium(bool immediate, uint8_t slot);
Cdb GetPerformance();        // 24 bytes in
Cdb ReadDvdStructure();      // 34 bytes in
Cdb SetCdSpeed(uint16_t read_speed, uint16_t write_speed);
Cdb MechanismStatus();       // 1032 bytes in

// Tape commands. Counts of READ(6), WRITE(6) and WRITE FILEMARKS are 16-bit (bytes 3-4).
Cdb Rewind(bool immediate);
Cdb ReadBlockAddress();      // 3 bytes in: the drive's 24-bit block address
// READ(6) and WRITE(6): `count` blocks of `block_length` bytes when `fixed`, else one record of
// `count` bytes.
Cdb Read6(bool fixed, uint16_t count, uint32_t block_length);
Cdb Write6(bool fixed, uint16_t count, uint32_t block_length);
Cdb TapeSeekBlock(uint32_t address);     // 0x0C, 24-bit
Cdb TapePartition(uint8_t value);        // 0x0D
Cdb WriteFilemarks(bool immediate, uint16_t count);
// SPACE by code (0 blocks, 1 filemarks, 3 end of data), a 24-bit signed count.
Cdb Space(uint8_t code, int32_t count);
Cdb Erase(bool long_erase, bool immediate);
// LOCATE: `mode` holds the immediate bit (1), the partition form (2) and the drive's own block
// addresses (4); the partition form names the partition, the others the block.
Cdb Locate(uint8_t mode, uint32_t address, uint8_t partition);
// READ POSITION, 20 bytes in: logical block numbers in the block form, else the drive's own.
Cdb ReadPosition(bool block_form);
Cdb ChangeDefinition(uint8_t value);


// Vendor commands of the older CD recorders (sub-classes 1, 2 and 4). Only the bytes named
// here are set; the drives' other fields stay 0.
Cdb VendorPlain(uint8_t opcode);                         // 0xE3, 0xE4, 0xE8, 0xEC, 0xEF, 0xF6
Cdb VendorAddresses(uint32_t first, uint32_t second);   // 0xB3
// 0xC2 write parameters of `length` (4 or 23) bytes out.
Cdb VendorWriteParameters(uint16_t length);
std::vector<uint8_t> VendorWriteParameters4(uint8_t value, bool second_flag);
// The 23-byte form: the track's start and end as table-of-contents entries.
std::vector<uint8_t> VendorWriteParameters23(uint8_t track, uint32_t start, uint32_t end);
Cdb VendorReadItem(uint8_t item);                        // 0xE2, 6 bytes in
Cdb VendorCloseSession(bool final_session);              // 0xE3 close form
Cdb VendorBatteryQuery();                                // 0xE3 battery form, 44 bytes in
Cdb VendorTrackInfo(uint8_t track);                      // 0xE5, 20 bytes in
Cdb VendorNextWritable(uint32_t first, uint32_t second); // 0xE6, 4 bytes in
Cdb VendorFixate(bool final_session);                    // 0xE9
Cdb VendorValue(uint8_t opcode, uint8_t value);          // 0xF0, 0xF2
Cdb VendorFlag(uint8_t flag);                            // 0xF1

// FORMAT UNIT by format kind, with its parameter list.
struct FormatCommand {
  Cdb cdb;
  std::vector<uint8_t> params;
};
FormatCommand FormatUnit(int kind, uint32_t count, uint32_t param, bool flag);

}  // namespace cdb

// ---- Reply parsers ---------------------------------------------------------------------------

struct InquiryReply {
  uint8_t peripheral_type = 0;
  bool removable = false;
  uint8_t ansi_version = 0;
  std::string vendor, product, revision;  // trailing blanks removed
  uint8_t removable_and_version() const {
    return static_cast<uint8_t>((removable ? 0x80 : 0) | (ansi_version & 7));
  }
};
InquiryReply ParseInquiry(std::span<const uint8_t> r);

struct DiscInfo {
  uint8_t disc_status = 0;        // 0 blank, 1 incomplete, 2 complete, 3 other
  uint8_t last_session_state = 0;
  bool erasable = false;
  uint8_t first_track_last_session = 0;
  uint8_t last_track_last_session = 0;
  bool disc_id_valid = false;
  uint8_t bg_format_status = 0;   // 0 none, 1 started and stopped, 2 in progress, 3 complete
  uint32_t disc_id = 0;
  uint32_t last_lead_out = 0;     // last possible lead-out start (LBA form)
};
bool ParseDiscInfo(std::span<const uint8_t> r, DiscInfo* out);

struct TrackInfo {
  uint8_t track = 0;
  bool blank = false;
  bool packet = false;
  bool fixed_packet = false;
  bool nwa_valid = false;
  uint32_t start = 0;
  uint32_t next_writable = 0;
  uint32_t free_blocks = 0;
  uint32_t packet_size = 0;
  uint32_t size = 0;
};
// False for an empty reply (data length 0).
bool ParseTrackInfo(std::span<const uint8_t> r, TrackInfo* out);

struct FeatureReply {
  uint16_t current_profile = 0;
  bool present = false;   // the drive returned the feature's descriptor
  bool current = false;
  std::vector<uint8_t> descriptor;  // the feature's bytes after its 4-byte header
};
FeatureReply ParseFeature(std::span<const uint8_t> r, uint16_t feature);

struct CapacityReply {
  uint32_t last_lba = 0;
  uint32_t block_length = 0;
};
CapacityReply ParseReadCapacity(std::span<const uint8_t> r);

// READ FORMAT CAPACITIES by selector: 0 the current or maximum capacity descriptor; 1 the
// first formattable descriptor of type 0x24 for selector 2, 0x10 for 3 and 0 (full format)
// for any other selector; at most 30 formattable descriptors are looked at.
struct FormatCapacity {
  bool found = false;
  uint32_t blocks = 0;
  uint32_t param = 0;  // block length for selector 0, else the 24-bit type parameter
  uint8_t descriptor_type = 0;  // selector 0: 1 unformatted, 2 formatted, 3 no medium
};
FormatCapacity ParseFormatCapacities(std::span<const uint8_t> r, int selector);

struct DvdStructure {
  uint8_t book_type = 0;
  uint32_t capacity = 0;  // end sector - start sector + 1
};
DvdStructure ParseDvdStructure(std::span<const uint8_t> r);

// READ POSITION: the position (all ones when the drive says it is unknown), the partition and
// the blocks still in the drive's buffer.
struct TapePosition {
  uint32_t position = 0;
  uint8_t partition = 0;
  uint32_t in_buffer = 0;
  bool beginning = false, early_warning = false;
};
inline constexpr uint32_t kPositionUnknown = 0xFFFFFFFF;
TapePosition ParseReadPosition(std::span<const uint8_t> r);

// Capabilities mode page 0x2A as read by MODE SENSE(10) (header of 8 bytes first).
struct Capabilities {
  bool valid = false;
  bool write_cdr = false, write_cdrw = false, write_dvdr = false, write_dvdram = false;
  bool read_dvdram = false, read_dvdr = false, read_dvdrom = false;
  uint16_t max_read_speed = 0;     // page bytes 8-9
  uint16_t current_read_speed = 0; // page bytes 14-15
  uint16_t max_write_speed = 0;    // page bytes 18-19
  uint16_t current_write_speed = 0;// page bytes 20-21
  bool writes() const { return write_cdr || write_cdrw || write_dvdr || write_dvdram; }
};
Capabilities ParseCapabilities(std::span<const uint8_t> r);

}  // namespace devices
