// An optical medium of the emulator: its profile, its layout (tracks, sessions, next writable
// address, format and background-format state, link blocks, defects) and its image.
//
// The image is a plain file of 2048-byte logical blocks (block N at byte N x 2048). Unwritten
// blocks read as zeros; on write-once media the file ends at the last written block, so standard
// tools read it as a disc image. The layout lives in a small text file beside it ("<image>.state")
// so that a medium persists between runs and can be ejected and inserted again. An image without
// a state file (one made by mkudffs, genisoimage or xorriso) loads as a medium of the given
// profile whose written extent is the file's length.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace platform::storage {

inline constexpr uint32_t kBlockSize = 2048;

enum class MediumKind : uint8_t {
  kCdrom, kCdr, kCdrw, kDvdr, kDvdrw, kDvdPlusR, kDvdPlusRw, kDvdRam, kCdMrw, kDvdPlusMrw,
};

// What a profile is, as a designated-initializer table row.
struct Profile {
  MediumKind kind;
  const char* key;           // the machine file's Kind= value
  uint16_t mmc_profile;      // current profile reported by GET CONFIGURATION
  bool dvd;
  bool read_only;            // pressed disc
  bool write_once;           // sequential recording only, never erased
  bool erasable;             // can be blanked or formatted
  bool starts_formatted;     // a new medium is random-writable at once (DVD-RAM)
  bool background_format;    // DVD+RW and Mount Rainier: formats in the background
  bool mrw;                  // Mount Rainier (CD-MRW, DVD+MRW)
  bool defect_managed;       // the drive remaps defects (DVD-RAM, Mount Rainier)
  uint8_t book_type;         // READ DVD STRUCTURE book type
  uint32_t default_blocks;   // capacity of a new blank medium
};

// Capacity of the medium once formatted for random writes, from its blank capacity.
uint32_t FormattedCapacity(const Profile& p, uint32_t raw);

// The profile of a machine-file kind, or nullptr for an unknown kind (tape is not optical).
const Profile* FindProfile(const std::string& key);

enum class DiscStatus : uint8_t { kEmpty = 0, kIncomplete = 1, kComplete = 2, kRandom = 3 };

struct Track {
  uint32_t number = 1;
  uint32_t session = 1;
  uint32_t start = 0;
  uint32_t end = 0;        // first block after the recorded extent (start when nothing recorded)
  uint32_t nwa = 0;        // next writable address, meaningful while open
  bool open = true;        // accepts writes at nwa (the drive reports a valid NWA)
  bool fixed = false;      // fixed packets of `packet` blocks
  uint32_t packet = 0;
  bool pending = false;    // written since the last synchronise (a packet is open)
};

struct Range {
  uint32_t start = 0;
  uint32_t count = 0;
  bool Contains(uint32_t lba) const { return lba >= start && lba - start < count; }
};

class Medium {
 public:
  ~Medium();
  Medium(const Medium&) = delete;
  Medium& operator=(const Medium&) = delete;

  // Loads the medium of `image` (its state file when there is one, else the image as written by
  // another tool), or creates a blank one of `blocks` blocks (0 takes the profile's default) when
  // the image does not exist. Returns nullptr and fills `error` on failure.
  static std::unique_ptr<Medium> Open(const std::string& image, const Profile& profile,
                                      uint64_t blocks, std::string* error);

  // Writes the state file. Returns false and fills `error` on failure.
  bool Save(std::string* error) const;

  // Block I/O on the image, or with `gaa` on the Mount Rainier general application area (kept in
  // "<image>.gaa"). Reads past the end of the file give zeros.
  bool ReadBlocks(uint32_t lba, uint32_t count, uint8_t* out, bool gaa = false);
  bool WriteBlocks(uint32_t lba, uint32_t count, const uint8_t* in, bool gaa = false);
  // Cuts the image to `blocks` blocks (blanking and formatting).
  bool Truncate(uint32_t blocks);

  const Profile& profile() const { return *profile_; }
  // The image file could not be opened for writing: the medium is write-protected.
  bool write_protected() const { return write_protected_; }
  const std::string& image() const { return image_; }
  std::string StatePath() const { return image_ + ".state"; }

  // Layout, kept by the drive.
  uint32_t capacity = 0;        // blocks of the LBA space
  uint32_t raw = 0;             // blocks of the blank medium (its capacity when blank)
  bool random = false;          // formatted for writes anywhere (one track of `capacity` blocks)
  uint32_t alignment = 1;       // random writes in units of this many blocks
  bool finalized = false;       // no further session can be added
  uint8_t bg_state = 0;         // 0 none, 1 started and stopped, 2 running, 3 complete
  uint64_t bg_done_ms = 0;      // background-format time already spent
  std::vector<Track> tracks;    // in address order; the last may be open
  std::vector<Range> links;     // link blocks (never readable)
  std::set<uint32_t> defects;   // blocks the drive has remapped

  Track* OpenTrack();
  const Track* TrackOf(uint32_t lba) const;
  uint32_t Sessions() const { return tracks.empty() ? 0 : tracks.back().session; }
  DiscStatus Status() const;
  // The first block after the last recorded one.
  uint32_t RecordedEnd() const;
  bool IsLink(uint32_t lba) const;

  // Layout of a blank medium of the profile, and of a random-writable (formatted) one.
  void MakeBlank();
  void MakeFormatted(uint32_t blocks, uint32_t alignment);

 private:
  Medium() = default;
  bool Load(std::string* error);
  bool OpenImage(bool create, std::string* error);

  const Profile* profile_ = nullptr;
  std::string image_;
  bool OpenGaa();

  int fd_ = -1;
  int gaa_fd_ = -1;
  bool write_protected_ = false;
};

// Size of the Mount Rainier general application area, in blocks.
inline constexpr uint32_t kGaaBlocks = 1024;

}  // namespace platform::storage
