// Optical media of the emulator: the profile table, the image file and the state file.
#include "platform/storage/medium.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace platform::storage {
namespace {

// Turns a pair of files, an image with the blocks and a text file with the state, into a disc that
// a drive can read, write and format. Open is the way in: it picks the initial layout from a row
// of this table, locks the image, then either loads the saved state or derives tracks and capacity
// from the image's size and saves that. ReadBlocks and WriteBlocks move data only and leave the
// tracks alone. Changes to tracks, capacity or links last beyond this object only once Save has
// written them.
constexpr Profile kProfiles[] = {
    {.kind = MediumKind::kCdrom, .key = "cdrom", .mmc_profile = 0x08, .dvd = false,
     .read_only = true, .write_once = false, .erasable = false, .starts_formatted = false,
     .background_format = false, .mrw = false, .defect_managed = false, .book_type = 0,
     .default_blocks = 333000},
    {.kind = MediumKind::kCdr, .key = "cdr", .mmc_profile = 0x09, .dvd = false,
     .read_only = false, .write_once = true, .erasable = false, .starts_formatted = false,
     .background_format = false, .mrw = false, .defect_managed = false, .book_type = 0,
     .default_blocks = 359849},
    {.kind = MediumKind::kCdrw, .key = "cdrw", .mmc_profile = 0x0A, .dvd = false,
     .read_only = false, .write_once = false, .erasable = true, .starts_formatted = false,
     .background_format = false, .mrw = false, .defect_managed = false, .book_type = 0,
     .default_blocks = 359849},
    {.kind = MediumKind::kDvdr, .key = "dvdr", .mmc_profile = 0x11, .dvd = true,
     .read_only = false, .write_once = true, .erasable = false, .starts_formatted = false,
     .background_format = false, .mrw = false, .defect_managed = false, .book_type = 2,
     .default_blocks = 2298496},
    {.kind = MediumKind::kDvdrw, .key = "dvdrw", .mmc_profile = 0x14, .dvd = true,
     .read_only = false, .write_once = false, .erasable = true, .starts_formatted = false,
     .background_format = false, .mrw = false, .defect_managed = false, .book_type = 3,
     .default_blocks = 2297888},
    {.kind = MediumKind::kDvdPlusR, .key = "dvdplusr", .mmc_profile = 0x1B, .dvd = true,
     .read_only = false, .write_once = true, .erasable = false, .starts_formatted = false,
     .background_format = false, .mrw = false, .defect_managed = false, .book_type = 10,
     .default_blocks = 2295104},
    {.kind = MediumKind::kDvdPlusRw, .key = "dvdplusrw", .mmc_profile = 0x1A, .dvd = true,
     .read_only = false, .write_once = false, .erasable = true, .starts_formatted = false,
     .background_format = true, .mrw = false, .defect_managed = false, .book_type = 9,
     .default_blocks = 2295104},
    {.kind = MediumKind::kDvdRam, .key = "dvdram", .mmc_profile = 0x12, .dvd = true,
     .read_only = false, .write_once = false, .erasable = true, .starts_formatted = true,
     .background_format = false, .mrw = false, .defect_managed = true, .book_type = 1,
     .default_blocks = 2236704},
    {.kind = MediumKind::kCdMrw, .key = "cdmrw", .mmc_profile = 0x0A, .dvd = false,
     .read_only = false, .write_once = false, .erasable = true, .starts_formatted = false,
     .background_format = true, .mrw = true, .defect_managed = true, .book_type = 0,
     .default_blocks = 359849},
    {.kind = MediumKind::kDvdPlusMrw, .key = "dvdplusmrw", .mmc_profile = 0x1A, .dvd = true,
     .read_only = false, .write_once = false, .erasable = true, .starts_formatted = false,
     .background_format = true, .mrw = true, .defect_managed = true, .book_type = 9,
     .default_blocks = 2295104},
};

// Save writes this word and the version as the first line, and Load compares both. Raising the
// version makes Load refuse every state file written before.
constexpr const char* kStateMagic = "quillon-medium";
constexpr int kStateVersion = 1;

// Rounds up, so a file one byte longer than a block counts as two blocks and its tail stays
// readable. A size beyond 32 bits of blocks is held at 0xFFFFFFFF instead of wrapping to a small
// number.
uint32_t FileBlocks(off_t bytes) {
  uint64_t b = (static_cast<uint64_t>(bytes) + kBlockSize - 1) / kBlockSize;
  return b > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(b);
}

}  // namespace

// Tells how many of the raw blocks remain usable after formatting. Kinds without a case of their
// own lose nothing.
uint32_t FormattedCapacity(const Profile& p, uint32_t raw) {
  switch (p.kind) {
    // Each full group of 39 raw blocks yields 32 usable ones, and a partial group yields none:
    // 359849 / 39 = 9226 groups, so 295232 blocks. Dividing first also keeps the product within 32
    // bits.
    case MediumKind::kCdrw: return raw / 39 * 32 / 32 * 32;
    case MediumKind::kCdMrw: {
      uint32_t fixed = raw / 39 * 32 / 32 * 32;
      // Takes 2048 blocks more off the packet capacity, 295232 to 293184 for the default size. The
      // test keeps a tiny medium from wrapping below zero.
      return fixed > 2048 ? fixed - 2048 : fixed;
    }
    case MediumKind::kDvdPlusMrw: return raw > 0x1800 ? raw - 0x1800 : raw;
    // Rounds down to whole units of 16 blocks: 100 raw blocks give 96.
    case MediumKind::kDvdrw: return raw / 16 * 16;
    default: return raw;
  }
}

// The match is exact and case-sensitive. The result points into the static table, so a Medium can
// keep it for its whole life; an unknown key gives null.
const Profile* FindProfile(const std::string& key) {
  for (const Profile& p : kProfiles) {
    if (key == p.key) return &p;
  }
  return nullptr;
}

// Closing the image descriptor also drops the lock taken in OpenImage, which lets another drive
// open the same image.
Medium::~Medium() {
  if (fd_ >= 0) ::close(fd_);
  if (gaa_fd_ >= 0) ::close(gaa_fd_);
}

// Opens the second file on first use and keeps it open. It is created if absent, so even a read
// through ReadBlocks with gaa set can bring it into being.
bool Medium::OpenGaa() {
  if (gaa_fd_ < 0) gaa_fd_ = ::open((image_ + ".gaa").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  return gaa_fd_ >= 0;
}

// Looks at the last track only, since tracks are kept in ascending order and recording goes on at
// the end. The pointer goes into the vector and is invalid once tracks is reassigned or grows.
Track* Medium::OpenTrack() {
  if (tracks.empty() || !tracks.back().open) return nullptr;
  return &tracks.back();
}

// The end is exclusive: a track from 0 to 100 holds block 99 but not 100. An open track with
// nothing recorded holds no block, and a block in a gap between tracks gives null.
const Track* Medium::TrackOf(uint32_t lba) const {
  for (const Track& t : tracks) {
    if (lba >= t.start && lba < t.end) return &t;
  }
  return nullptr;
}

bool Medium::IsLink(uint32_t lba) const {
  for (const Range& r : links) {
    if (r.Contains(lba)) return true;
  }
  return false;
}

// On a medium made by MakeFormatted this is the formatted size, whether or not anything was
// written, because its single track spans the whole capacity.
uint32_t Medium::RecordedEnd() const {
  uint32_t end = 0;
  for (const Track& t : tracks) end = std::max(end, t.end);
  return end;
}

// The order of the tests matters. A formatted medium has a track reaching to its capacity, so it
// must be answered first, or it would come out as incomplete. A second session rules out empty
// even when no block is recorded.
DiscStatus Medium::Status() const {
  if (random) return profile_->defect_managed ? DiscStatus::kRandom : DiscStatus::kComplete;
  if (finalized) return DiscStatus::kComplete;
  if (RecordedEnd() == 0 && Sessions() <= 1) return DiscStatus::kEmpty;
  return DiscStatus::kIncomplete;
}

// Leaves capacity and raw as they are, so the caller sets them. One default track remains, which
// Open relies on when it changes tracks[0].
void Medium::MakeBlank() {
  random = false;
  alignment = 1;
  finalized = false;
  bg_state = 0;
  bg_done_ms = 0;
  links.clear();
  defects.clear();
  tracks.assign(1, Track{});
}

// Replaces the layout with one closed track over all blocks. Defects and the background format
// state are kept, so a caller that needs other values sets them itself, as Open does with bg_state
// afterwards.
void Medium::MakeFormatted(uint32_t blocks, uint32_t align) {
  random = true;
  alignment = align == 0 ? 1 : align;
  finalized = false;
  links.clear();
  capacity = blocks;
  // Load refuses a capacity above raw, so raw grows along with a larger format.
  raw = std::max(raw, blocks);
  Track t;
  t.end = blocks;
  t.nwa = 0;
  t.open = false;
  // An alignment of 0 or 1 means blocks can be written singly, and the track then has no packet
  // size.
  t.fixed = align > 1;
  t.packet = align > 1 ? align : 0;
  tracks.assign(1, t);
}

bool Medium::OpenImage(bool create, std::string* error) {
  // An image file without write permission (also for a user whom permissions do not stop) is
  // a write-protected medium: the drive reads it and refuses every change.
  struct stat st {};
  // The mode bits are examined before opening because a privileged user could open the file for
  // writing regardless of them.
  if (!create && ::stat(image_.c_str(), &st) == 0 && (st.st_mode & 0222) == 0)
    write_protected_ = true;
  int flags = (write_protected_ ? O_RDONLY : O_RDWR) | O_CLOEXEC | (create ? O_CREAT : 0);
  fd_ = ::open(image_.c_str(), flags, 0644);
  // Covers what the mode bits don't show, such as a read-only file system: the image is opened
  // again for reading and marked protected.
  if (fd_ < 0 && !create && (errno == EACCES || errno == EROFS || errno == EPERM)) {
    fd_ = ::open(image_.c_str(), O_RDONLY | O_CLOEXEC);
    write_protected_ = true;
  }
  if (fd_ < 0) {
    *error = "cannot open image " + image_ + ": " + std::strerror(errno);
    return false;
  }
  // One drive at a time: two writers of one image would corrupt it.
  if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    *error = "image " + image_ + " is in use by another drive";
    return false;
  }
  return true;
}

// The profile is kept by pointer and must outlive the medium. On failure the result is null, error
// is set, and dropping the half-built object closes what it had opened.
std::unique_ptr<Medium> Medium::Open(const std::string& image, const Profile& profile,
                                     uint64_t blocks, std::string* error) {
  std::unique_ptr<Medium> m(new Medium());
  m->profile_ = &profile;
  m->image_ = image;
  if (image.empty()) {
    *error = "no image file given";
    return nullptr;
  }
  // Checked in 64 bits, before the narrowing below could cut a huge capacity down to a small one.
  if (blocks > 0xFFFFFFFFull) {
    *error = "capacity of " + std::to_string(blocks) + " blocks is too large";
    return nullptr;
  }
  uint32_t want = blocks != 0 ? static_cast<uint32_t>(blocks) : profile.default_blocks;
  struct stat st {};
  bool exists = ::stat(image.c_str(), &st) == 0;
  if (exists && !S_ISREG(st.st_mode)) {
    *error = "image " + image + " is not a regular file";
    return nullptr;
  }
  struct stat sst {};
  const bool has_state = ::stat(m->StatePath().c_str(), &sst) == 0;
  // Going on would create an empty image under a state that describes recorded tracks, and their
  // data would silently read as zeros.
  if (!exists && has_state) {
    *error = "image " + image + " is missing but its state file " + m->StatePath() + " is there";
    return nullptr;
  }
  if (!m->OpenImage(!exists, error)) return nullptr;
  // A saved state wins over the blocks argument and the image's size; only the profile's key has
  // to agree with it.
  if (has_state) {
    if (!m->Load(error)) return nullptr;
    return m;
  }
  uint32_t written = exists ? FileBlocks(st.st_size) : 0;
  // An image larger than the capacity asked for stretches the medium, so none of its blocks falls
  // outside.
  m->raw = std::max(want, written);
  m->capacity = m->raw;
  m->MakeBlank();
  if (profile.read_only) {
    // A pressed disc: a complete single-session disc of the image's extent (or `want` blocks).
    if (written == 0) {
      if (::ftruncate(m->fd_, static_cast<off_t>(want) * kBlockSize) != 0) {
        *error = "cannot size image " + image + ": " + std::strerror(errno);
        return nullptr;
      }
      written = want;
    }
    m->capacity = written;
    m->tracks[0].end = written;
    m->tracks[0].open = false;
    m->finalized = true;
  } else if (profile.starts_formatted) {
    m->MakeFormatted(std::max(FormattedCapacity(profile, m->raw), written), 1);
  } else if (written > 0) {
    if (profile.write_once) {
      // Written by another tool: one open track holding the file's extent, appendable.
      Track& t = m->tracks[0];
      t.end = written;
      // On a DVD the next write starts at a multiple of 16: after 100 blocks it is block 112,
      // while a CD goes on at 100.
      t.nwa = profile.dvd ? (written + 15) / 16 * 16 : written;
    } else {
      // Rewritable media written by another tool are formatted: DVD+RW and Mount Rainier with
      // their background format complete, CD-RW as fixed packets of 32 blocks, DVD-RW in
      // restricted overwrite (16-block units).
      uint32_t align = profile.background_format ? 1 : profile.dvd ? 16 : 32;
      // The existing data may exceed the formatted capacity. A CD-RW image of 300001 blocks beats
      // the default 295232 and is rounded up to 300032, a whole number of 32-block packets.
      uint32_t cap = std::max(FormattedCapacity(profile, m->raw), written);
      m->MakeFormatted((cap + align - 1) / align * align, align);
      // Set after MakeBlank, which resets it to 0; MakeFormatted leaves it alone.
      if (profile.background_format) m->bg_state = 3;
    }
  }
  if (!m->Save(error)) return nullptr;
  return m;
}

// The buffer must hold count whole blocks. Blocks past the end of the file are no error and come
// back as zeros, so an image needs to be only as long as what was written to it.
bool Medium::ReadBlocks(uint32_t lba, uint32_t count, uint8_t* out, bool gaa) {
  if (gaa && !OpenGaa()) return false;
  const int fd = gaa ? gaa_fd_ : fd_;
  size_t bytes = static_cast<size_t>(count) * kBlockSize;
  off_t off = static_cast<off_t>(lba) * kBlockSize;
  size_t done = 0;
  while (done < bytes) {
    ssize_t n = ::pread(fd, out + done, bytes - done, off + static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  std::memset(out + done, 0, bytes - done);
  return true;
}

// Does not compare the range with capacity or tracks; that is up to the caller. Protection of the
// image covers the second file as well. After a failure, part of the data may already be in the
// file.
bool Medium::WriteBlocks(uint32_t lba, uint32_t count, const uint8_t* in, bool gaa) {
  if (write_protected_) return false;
  if (gaa && !OpenGaa()) return false;
  const int fd = gaa ? gaa_fd_ : fd_;
  size_t bytes = static_cast<size_t>(count) * kBlockSize;
  off_t off = static_cast<off_t>(lba) * kBlockSize;
  size_t done = 0;
  while (done < bytes) {
    ssize_t n = ::pwrite(fd, in + done, bytes - done, off + static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

// Changes the length of the image alone. The tracks, capacity and second file stay as they were,
// so the caller has to bring the layout into line and save it.
bool Medium::Truncate(uint32_t blocks) {
  return !write_protected_ && ::ftruncate(fd_, static_cast<off_t>(blocks) * kBlockSize) == 0;
}

bool Medium::Save(std::string* error) const {
  std::ostringstream s;
  s << kStateMagic << ' ' << kStateVersion << '\n';
  s << "kind " << profile_->key << '\n';
  s << "capacity " << capacity << ' ' << raw << '\n';
  s << "random " << random << ' ' << alignment << '\n';
  s << "finalized " << finalized << '\n';
  // The cast makes the stream print a number; a uint8_t would go out as a raw character that Load
  // could not parse.
  s << "background " << static_cast<int>(bg_state) << ' ' << bg_done_ms << '\n';
  for (const Track& t : tracks) {
    s << "track " << t.number << ' ' << t.session << ' ' << t.start << ' ' << t.end << ' '
      << t.nwa << ' ' << t.open << ' ' << t.fixed << ' ' << t.packet << ' ' << t.pending << '\n';
  }
  for (const Range& r : links) s << "link " << r.start << ' ' << r.count << '\n';
  for (uint32_t d : defects) s << "defect " << d << '\n';
  // The new state goes to a temporary file that then replaces the old one by rename, so a failed
  // write leaves the previous state file in place.
  std::string tmp = StatePath() + ".tmp";
  {
    std::ofstream f(tmp, std::ios::trunc);
    f << s.str();
    // Buffered data is pushed out before the test, otherwise a full disk could go unnoticed until
    // the stream closes. The block closes the file before the rename.
    f.flush();
    if (!f) {
      *error = "cannot write " + tmp;
      return false;
    }
  }
  if (std::rename(tmp.c_str(), StatePath().c_str()) != 0) {
    *error = "cannot replace " + StatePath() + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

// Members are filled as lines are read, so after a failure the object is half loaded and must be
// dropped, as Open does.
bool Medium::Load(std::string* error) {
  std::ifstream f(StatePath());
  if (!f) {
    *error = "cannot read " + StatePath();
    return false;
  }
  std::string line;
  int number = 0;
  // Captures the line counter by reference, so a message names the line being read at that moment;
  // blank lines are counted too.
  auto fail = [&](const std::string& what) {
    *error = StatePath() + " line " + std::to_string(number) + ": " + what;
    return false;
  };
  tracks.clear();
  links.clear();
  defects.clear();
  while (std::getline(f, line)) {
    ++number;
    std::istringstream in(line);
    std::string word;
    if (!(in >> word)) continue;
    if (number == 1) {
      int version = 0;
      if (word != kStateMagic || !(in >> version) || version != kStateVersion) {
        return fail("not a medium state file of version 1");
      }
      continue;
    }
    bool ok = true;
    if (word == "kind") {
      std::string kind;
      ok = static_cast<bool>(in >> kind);
      if (ok && kind != profile_->key) {
        return fail("medium is a " + kind + ", not a " + profile_->key);
      }
    } else if (word == "capacity") {
      ok = static_cast<bool>(in >> capacity >> raw) && capacity <= raw;
    } else if (word == "random") {
      ok = static_cast<bool>(in >> random >> alignment) && alignment > 0 && alignment <= 64;
    } else if (word == "finalized") {
      ok = static_cast<bool>(in >> finalized);
    } else if (word == "background") {
      // Read as an int, because extracting into a uint8_t would take the character '3' rather than
      // the value 3.
      int st = 0;
      ok = static_cast<bool>(in >> st >> bg_done_ms) && st >= 0 && st <= 3;
      bg_state = static_cast<uint8_t>(st);
    } else if (word == "track") {
      Track t;
      // Tracks must come in disc order without overlap: after one ending at 100 the next may start
      // at 100 or later, and its session may not be lower. TrackOf and OpenTrack build on this
      // order.
      ok = static_cast<bool>(in >> t.number >> t.session >> t.start >> t.end >> t.nwa >> t.open >>
                             t.fixed >> t.packet >> t.pending) &&
           t.start <= t.end && t.number >= 1 && t.number <= 99 && t.session >= 1 &&
           (tracks.empty() || (t.start >= tracks.back().end && t.session >= tracks.back().session));
      if (ok) tracks.push_back(t);
    } else if (word == "link") {
      Range r;
      ok = static_cast<bool>(in >> r.start >> r.count);
      if (ok) links.push_back(r);
    } else if (word == "defect") {
      uint32_t d = 0;
      ok = static_cast<bool>(in >> d);
      if (ok) defects.insert(d);
    } else {
      return fail("unknown entry '" + word + "'");
    }
    if (!ok) return fail("malformed '" + word + "' entry");
  }
  if (number == 0) return fail("empty state file");
  if (tracks.empty()) return fail("no track");
  if (capacity == 0) return fail("no capacity");
  // Done after the loop since the capacity line may follow the tracks. The next writable block of
  // an open track must lie between its end and the capacity. For a closed track it isn't checked,
  // as MakeFormatted leaves it at 0.
  for (const Track& t : tracks) {
    if (t.end > capacity || (t.open && (t.nwa < t.end || t.nwa > capacity))) {
      return fail("track " + std::to_string(t.number) + " lies outside the capacity");
    }
  }
  return true;
}

}  // namespace platform::storage
