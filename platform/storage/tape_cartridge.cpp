// Tape cartridges: their images and state files.
#include "platform/storage/tape_cartridge.h"

#include <fcntl.h>
#include <linux/falloc.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace platform::storage {
namespace {

// Stores a tape as an image file of raw bytes and a text state file that describes them. Open
// locks the image, then loads the state or lays out a blank tape and saves it. On a sequential
// tape new records go to file_end_, while each partition's object list gives their order, so
// cutting the list drops records without touching their bytes. On a formatted tape partitions_ is
// empty and a sector's number gives its offset. Changes to lists, density and geometry stay in
// memory until the caller runs Save.
constexpr const char* kTapeMagic = "quillon-tape";
constexpr int kStateVersion = 2;

// The space an object is charged for. It must agree with what Append and AppendMark add to used,
// because Load and Cut recompute and subtract with it.
uint64_t SizeOf(const TapeCartridge::Object& o) {
  return o.mark() ? TapeCartridge::kMarkBytes : o.length;
}

}  // namespace

TapeCartridge::~TapeCartridge() {
  // Closing the descriptor also gives up the lock taken in Open. Nothing is saved here, so the
  // holder has to call Save first.
  if (fd_ >= 0) ::close(fd_);
}

std::unique_ptr<TapeCartridge> TapeCartridge::Open(const std::string& image, const Blank& blank,
                                                   std::string* error) {
  std::unique_ptr<TapeCartridge> c(new TapeCartridge());
  c->image_ = image;
  if (image.empty()) {
    *error = "no image file given";
    return nullptr;
  }
  struct stat st {};
  const bool exists = ::stat(image.c_str(), &st) == 0;
  struct stat sst {};
  const bool has_state = ::stat((image + ".state").c_str(), &sst) == 0;
  // Going on would create an empty image through O_CREAT below, under a state file that lists
  // records it does not hold.
  if (!exists && has_state) {
    *error = "image " + image + " is missing but its state file is there";
    return nullptr;
  }
  // An image nobody may write (no write permission bit) is a cartridge with its write-protect
  // tab set; the bits decide, so that the tab holds for every user.
  c->read_only_ = exists && (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0;
  // O_CLOEXEC keeps the descriptor, and with it the lock, out of programs the process executes.
  c->fd_ = ::open(image.c_str(),
                  (c->read_only_ ? O_RDONLY : O_RDWR) | O_CLOEXEC | (exists ? 0 : O_CREAT), 0644);
  if (c->fd_ < 0) {
    *error = "cannot open image " + image + ": " + std::strerror(errno);
    return nullptr;
  }
  // Protected images take a shared lock, so several drives can read one; a writable image belongs
  // to one drive. LOCK_NB turns a conflict into an error instead of a wait.
  if (::flock(c->fd_, (c->read_only_ ? LOCK_SH : LOCK_EX) | LOCK_NB) != 0) {
    *error = "image " + image + " is in use by another drive";
    return nullptr;
  }
  // Load checks the extent of records against file_end_, so it has to be set before that call.
  c->file_end_ = exists ? static_cast<uint64_t>(st.st_size) : 0;
  if (has_state) {
    if (!c->Load(error)) return nullptr;
    return c;
  }
  // Without a state file the layout of these bytes is unknown, so they are not overwritten as if
  // blank. An existing image of zero bytes does pass and becomes a blank tape.
  if (exists && st.st_size > 0) {
    *error = "image " + image + " has no tape state file beside it";
    return nullptr;
  }
  if (c->read_only_) {
    *error = "image " + image + " is empty and cannot be written";
    return nullptr;
  }
  c->density_ = blank.density;
  if (blank.geometry) {
    if (!c->Reformat(*blank.geometry)) {
      *error = "cannot format image " + image;
      return nullptr;
    }
  } else {
    c->partitions_.assign(1, Partition{});
    c->partitions_[0].capacity = blank.bytes;
  }
  // A formatted image already has its full size here; without a state file beside it the next Open
  // would refuse it.
  if (!c->Save(error)) return nullptr;
  return c;
}

bool TapeCartridge::Save(std::string* error) const {
  if (read_only_) return true;  // nothing on a protected cartridge changes
  std::ostringstream s;
  s << kTapeMagic << ' ' << kStateVersion << '\n';
  // unsigned{} makes the stream print a number; a uint8_t would come out as a single character.
  s << "density " << unsigned{density_} << '\n';
  if (geometry_) {
    s << "geometry " << geometry_->tracks << ' ' << geometry_->segments << ' '
      << unsigned{geometry_->sectors} << ' ' << geometry_->sector_bytes << ' '
      << unsigned{geometry_->capacity_code} << '\n';
  }
  // The partition lines go before the objects because Load refuses an object whose partition it
  // has not read yet.
  for (const Partition& part : partitions_) s << "partition " << part.capacity << '\n';
  for (size_t p = 0; p < partitions_.size(); ++p) {
    // List order is tape order. "record 0 1024 512" stands for 512 bytes at image offset 1024 in
    // partition 0.
    for (const Object& o : partitions_[p].objects) {
      switch (o.kind) {
        case Kind::kFilemark: s << "filemark " << p << '\n'; break;
        case Kind::kSetmark: s << "setmark " << p << '\n'; break;
        case Kind::kRecord: s << "record " << p << ' ' << o.offset << ' ' << o.length << '\n'; break;
      }
    }
  }
  const std::string path = image_ + ".state";
  // The text goes to a second file that replaces the first by rename, so a failed write leaves the
  // old state file as it was.
  const std::string tmp = path + ".tmp";
  {
    std::ofstream f(tmp, std::ios::trunc);
    f << s.str();
    f.flush();
    if (!f) {
      *error = "cannot write " + tmp;
      return false;
    }
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    *error = "cannot replace " + path;
    return false;
  }
  return true;
}

// Reads the state file. The first form of the file (version 1) named one capacity for the whole
// tape and a partition count; it is still read, its capacity shared out between the partitions.
bool TapeCartridge::Load(std::string* error) {
  const std::string path = image_ + ".state";
  std::ifstream f(path);
  std::string line;
  int number = 0;
  int version = 0;
  auto fail = [&](const std::string& what) {
    *error = path + " line " + std::to_string(number) + ": " + what;
    return false;
  };
  uint64_t old_capacity = 0;
  size_t old_count = 0;
  while (std::getline(f, line)) {
    ++number;
    std::istringstream in(line);
    std::string word;
    if (!(in >> word)) continue;
    if (number == 1) {
      if (word != kTapeMagic || !(in >> version) || version < 1 || version > kStateVersion)
        return fail("not a tape state file");
      continue;
    }
    size_t p = 0;
    if (version == 1 && word == "capacity") {
      if (!(in >> old_capacity)) return fail("malformed capacity");
    } else if (version == 1 && word == "partitions") {
      if (!(in >> old_count) || old_count < 1 || old_count > 2) return fail("one or two partitions");
      partitions_.assign(old_count, Partition{});
    } else if (word == "density") {
      unsigned d = 0;
      // Read as unsigned and then narrowed, since extracting into a uint8_t would take one
      // character, not a number.
      if (!(in >> d) || d > 255) return fail("malformed density");
      density_ = static_cast<uint8_t>(d);
    } else if (word == "partition") {
      Partition part;
      if (!(in >> part.capacity) || partitions_.size() >= 2) return fail("malformed partition");
      partitions_.push_back(part);
    } else if (word == "geometry") {
      Geometry g;
      unsigned sectors = 0, code = 0;
      // Zero tracks, segments or sectors are refused: the drive divides positions by the sectors
      // per track.
      if (!(in >> g.tracks >> g.segments >> sectors >> g.sector_bytes >> code) || sectors == 0 ||
          sectors > 32 || code > 255 || g.tracks == 0 || g.segments == 0 ||
          (g.sector_bytes != 512 && g.sector_bytes != 1024))
        return fail("malformed geometry");
      g.sectors = static_cast<uint8_t>(sectors);
      g.capacity_code = static_cast<uint8_t>(code);
      geometry_ = g;
    } else if (word == "filemark" || word == "setmark") {
      if (!(in >> p) || p >= partitions_.size()) return fail(word + " in no partition");
      partitions_[p].objects.push_back({word == "filemark" ? Kind::kFilemark : Kind::kSetmark, 0, 0});
    } else if (word == "record") {
      Object r;
      // file_end_ is the image's size at Open, so a record reaching past it shows an image that
      // was cut short. Length 0 is refused too, as only marks have it.
      if (!(in >> p >> r.offset >> r.length) || p >= partitions_.size() ||
          r.offset + r.length > file_end_ || r.length == 0) {
        return fail("malformed record");
      }
      partitions_[p].objects.push_back(r);
    } else {
      return fail("unknown entry '" + word + "'");
    }
  }
  if (version == 1) {
    // A capacity of 1000 over two partitions gives 500 each. With no partitions the loop does not
    // run, so nothing is divided by zero.
    for (Partition& part : partitions_) part.capacity = old_capacity / partitions_.size();
  }
  // A tape has either a geometry or partitions, not both and not neither.
  if (geometry_ ? !partitions_.empty() : partitions_.empty())
    return fail(geometry_ ? "a formatted tape has no partitions" : "no partitions");
  for (Partition& part : partitions_) {
    // The state file does not hold used; it is summed up again from the objects.
    part.used = 0;
    for (const Object& o : part.objects) part.used += SizeOf(o);
  }
  return true;
}

uint64_t TapeCartridge::capacity() const {
  uint64_t sum = 0;
  for (const Partition& part : partitions_) sum += part.capacity;
  // A formatted tape has no partitions to add up. 28 tracks of 150 segments of 32 sectors are
  // 134400 sectors, or 137625600 bytes at 1024 each.
  if (geometry_) sum = geometry_->Sectors() * geometry_->sector_bytes;
  return sum;
}

bool TapeCartridge::ReadRecord(const Object& r, uint8_t* out) const {
  size_t done = 0;
  while (done < r.length) {
    ssize_t n = ::pread(fd_, out + done, r.length - done, static_cast<off_t>(r.offset + done));
    // Short reads continue where they stopped and an interrupted call is repeated. A result of 0
    // means the image ended before the record did, which counts as a failure.
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

bool TapeCartridge::WriteAt(uint64_t offset, const uint8_t* data, uint64_t length) {
  if (read_only_) return false;
  uint64_t done = 0;
  while (done < length) {
    ssize_t n = ::pwrite(fd_, data + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<uint64_t>(n);
  }
  return true;
}

void TapeCartridge::Cut(size_t p, size_t position) {
  Partition& part = partitions_[p];
  // used is lowered while the objects still exist; the resize below removes them. A position at or
  // past the end changes nothing.
  for (size_t i = position; i < part.objects.size(); ++i) part.used -= SizeOf(part.objects[i]);
  if (position < part.objects.size()) part.objects.resize(position);
}

bool TapeCartridge::Append(size_t p, size_t position, const uint8_t* data, uint32_t length) {
  if (read_only_) return false;
  Cut(p, position);
  bool empty = true;
  for (const Partition& part : partitions_) empty = empty && part.objects.empty();
  // Once no partition holds an object, no byte of the image is needed. If the truncation fails,
  // the record simply goes after the old bytes.
  if (empty && file_end_ != 0 && ::ftruncate(fd_, 0) == 0) file_end_ = 0;  // reuse the file
  // On failure neither the list nor file_end_ moves, so a later Append writes over the partial
  // bytes. The cut above stands all the same.
  if (!WriteAt(file_end_, data, length)) return false;
  partitions_[p].objects.push_back({Kind::kRecord, file_end_, length});
  file_end_ += length;
  partitions_[p].used += length;
  return true;
}

void TapeCartridge::AppendMark(size_t p, size_t position, Kind kind) {
  // A mark lives only in the list and puts no bytes in the image. Write protection and free space
  // are for the caller to check, as WriteMarks does.
  Cut(p, position);
  partitions_[p].objects.push_back({kind, 0, 0});
  partitions_[p].used += kMarkBytes;
}

void TapeCartridge::Repartition(const std::vector<uint64_t>& capacities) {
  // Every object is dropped, but the image keeps its bytes until the next Append finds all
  // partitions empty.
  partitions_.assign(capacities.size(), Partition{});
  for (size_t p = 0; p < capacities.size(); ++p) partitions_[p].capacity = capacities[p];
}

bool TapeCartridge::Reformat(const Geometry& g) {
  if (read_only_) return false;
  geometry_ = g;
  partitions_.clear();
  // A sparse file of the whole tape: every sector reads zeros until it is written.
  const uint64_t size = g.Sectors() * g.sector_bytes;
  // Cutting to zero first discards the old contents; extending alone would leave them readable.
  if (::ftruncate(fd_, 0) != 0 || ::ftruncate(fd_, static_cast<off_t>(size)) != 0) return false;
  file_end_ = size;
  return true;
}

bool TapeCartridge::ReadSectors(uint64_t first, uint32_t count, uint8_t* out) const {
  const uint64_t size = geometry_->sector_bytes;
  // The range is dressed up as a record so that ReadRecord's loop serves both layouts. Sector 3 of
  // 1024 bytes starts at offset 3072.
  Object r{Kind::kRecord, first * size, static_cast<uint32_t>(count * size)};
  return ReadRecord(r, out);
}

bool TapeCartridge::WriteSectors(uint64_t first, uint32_t count, const uint8_t* data) {
  return WriteAt(first * geometry_->sector_bytes, data, uint64_t{count} * geometry_->sector_bytes);
}

bool TapeCartridge::EraseSectors(uint64_t first, uint64_t count) {
  if (read_only_) return false;
  const uint64_t size = geometry_->sector_bytes;
  // The range leaves the sparse file; where the file system cannot punch holes, zeros are written.
  if (::fallocate(fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(first * size),
                  static_cast<off_t>(count * size)) == 0)
    return true;
  std::vector<uint8_t> zeros(64 * 1024, 0);
  uint64_t offset = first * size, left = count * size;
  while (left > 0) {
    // Zeros go out in pieces of at most 64 KB, the last one being whatever is left.
    const uint64_t n = std::min<uint64_t>(left, zeros.size());
    if (!WriteAt(offset, zeros.data(), n)) return false;
    offset += n;
    left -= n;
  }
  return true;
}

}  // namespace platform::storage
