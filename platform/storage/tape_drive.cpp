// The emulated SSC tape drive and its cartridges.
#include "platform/storage/tape_drive.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/core/bytes.h"

namespace platform::storage {
namespace {

constexpr uint64_t kDefaultTapeBlocks = 512 * 1024;  // 1 GiB in 2048-byte units
constexpr const char* kTapeMagic = "quillon-tape";

namespace op {
constexpr uint8_t kTestUnitReady = 0x00, kRewind = 0x01, kRequestSense = 0x03,
                  kReadBlockLimits = 0x05, kRead6 = 0x08, kWrite6 = 0x0A,
                  kWriteFilemarks = 0x10, kSpace = 0x11, kInquiry = 0x12, kModeSelect6 = 0x15,
                  kErase = 0x19, kModeSense6 = 0x1A, kLoadUnload = 0x1B, kPreventAllow = 0x1E,
                  kLocate = 0x2B, kReadPosition = 0x34, kLogSense = 0x4D, kModeSelect10 = 0x55,
                  kModeSense10 = 0x5A;
}  // namespace op


// A CHECK CONDITION that reports a residue in the information field.
Outcome Residue(Sense s, int64_t residue, uint32_t transferred) {
  s.info_valid = true;
  s.info = static_cast<uint32_t>(residue);
  return Outcome::Check(s, transferred);
}

Outcome Reply(std::span<uint8_t> data, const std::vector<uint8_t>& reply, uint32_t alloc) {
  size_t n = std::min<size_t>({reply.size(), alloc, data.size()});
  if (n > 0) std::memcpy(data.data(), reply.data(), n);
  return Outcome::Good(static_cast<uint32_t>(n));
}

uint32_t Get24(std::span<const uint8_t> b, size_t off) {
  return (static_cast<uint32_t>(b[off]) << 16) | (b[off + 1] << 8) | b[off + 2];
}
int32_t GetSigned24(std::span<const uint8_t> b, size_t off) {
  uint32_t v = Get24(b, off);
  return (v & 0x800000) ? static_cast<int32_t>(v) - 0x1000000 : static_cast<int32_t>(v);
}

}  // namespace

Identity DefaultTapeIdentity() { return {"HP", "C5683A", "C604", ""}; }

// ---- Cartridge ----

TapeCartridge::~TapeCartridge() {
  if (fd_ >= 0) ::close(fd_);
}

std::unique_ptr<TapeCartridge> TapeCartridge::Open(const std::string& image, uint64_t blocks,
                                                   std::string* error) {
  std::unique_ptr<TapeCartridge> c(new TapeCartridge());
  c->image_ = image;
  if (image.empty()) {
    *error = "no image file given";
    return nullptr;
  }
  struct stat st {};
  bool exists = ::stat(image.c_str(), &st) == 0;
  struct stat sst {};
  const bool has_state = ::stat((image + ".state").c_str(), &sst) == 0;
  if (!exists && has_state) {
    *error = "image " + image + " is missing but its state file is there";
    return nullptr;
  }
  c->fd_ = ::open(image.c_str(), O_RDWR | O_CLOEXEC | (exists ? 0 : O_CREAT), 0644);
  if (c->fd_ < 0) {
    *error = "cannot open image " + image + ": " + std::strerror(errno);
    return nullptr;
  }
  if (::flock(c->fd_, LOCK_EX | LOCK_NB) != 0) {
    *error = "image " + image + " is in use by another drive";
    return nullptr;
  }
  c->file_end_ = exists ? static_cast<uint64_t>(st.st_size) : 0;
  if (has_state) {
    if (!c->Load(error)) return nullptr;
    return c;
  }
  if (exists && st.st_size > 0) {
    *error = "image " + image + " has no tape state file beside it";
    return nullptr;
  }
  c->capacity = (blocks != 0 ? blocks : kDefaultTapeBlocks) * kBlockSize;
  c->Repartition(1);
  if (!c->Save(error)) return nullptr;
  return c;
}

bool TapeCartridge::Save(std::string* error) const {
  std::ostringstream s;
  s << kTapeMagic << " 1\n";
  s << "capacity " << capacity << '\n';
  s << "partitions " << partitions.size() << '\n';
  for (size_t p = 0; p < partitions.size(); ++p) {
    for (const Record& r : partitions[p]) {
      if (r.filemark) s << "filemark " << p << '\n';
      else s << "record " << p << ' ' << r.offset << ' ' << r.length << '\n';
    }
  }
  std::string path = image_ + ".state";
  std::string tmp = path + ".tmp";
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

bool TapeCartridge::Load(std::string* error) {
  std::string path = image_ + ".state";
  std::ifstream f(path);
  std::string line;
  int number = 0;
  auto fail = [&](const std::string& what) {
    *error = path + " line " + std::to_string(number) + ": " + what;
    return false;
  };
  size_t count = 0;
  while (std::getline(f, line)) {
    ++number;
    std::istringstream in(line);
    std::string word;
    if (!(in >> word)) continue;
    if (number == 1) {
      int v = 0;
      if (word != kTapeMagic || !(in >> v) || v != 1) return fail("not a tape state file");
      continue;
    }
    size_t p = 0;
    if (word == "capacity") {
      if (!(in >> capacity)) return fail("malformed capacity");
    } else if (word == "partitions") {
      if (!(in >> count) || count < 1 || count > 2) return fail("one or two partitions");
      partitions.assign(count, {});
    } else if (word == "filemark") {
      if (!(in >> p) || p >= partitions.size()) return fail("filemark in no partition");
      partitions[p].push_back({true, 0, 0});
    } else if (word == "record") {
      Record r;
      if (!(in >> p >> r.offset >> r.length) || p >= partitions.size() ||
          r.offset + r.length > file_end_ || r.length == 0) {
        return fail("malformed record");
      }
      partitions[p].push_back(r);
    } else {
      return fail("unknown entry '" + word + "'");
    }
  }
  if (partitions.empty()) return fail("no partitions");
  used_ = 0;
  for (const auto& part : partitions) {
    for (const Record& r : part) used_ += Size(r);
  }
  return true;
}

bool TapeCartridge::ReadRecord(const Record& r, uint8_t* out) const {
  size_t done = 0;
  while (done < r.length) {
    ssize_t n = ::pread(fd_, out + done, r.length - done, static_cast<off_t>(r.offset + done));
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

uint64_t TapeCartridge::Size(const Record& r) { return r.filemark ? kFilemarkBytes : r.length; }

void TapeCartridge::Cut(size_t p, size_t position) {
  auto& part = partitions[p];
  for (size_t i = position; i < part.size(); ++i) used_ -= Size(part[i]);
  if (position < part.size()) part.resize(position);
}

bool TapeCartridge::Append(size_t p, size_t position, const uint8_t* data, uint32_t length) {
  Cut(p, position);
  if (used_ == 0 && file_end_ != 0 && ::ftruncate(fd_, 0) == 0) file_end_ = 0;  // reuse the file
  size_t done = 0;
  while (done < length) {
    ssize_t n = ::pwrite(fd_, data + done, length - done, static_cast<off_t>(file_end_ + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  partitions[p].push_back({false, file_end_, length});
  file_end_ += length;
  used_ += length;
  return true;
}

void TapeCartridge::AppendFilemark(size_t p, size_t position) {
  Cut(p, position);
  partitions[p].push_back({true, 0, 0});
  used_ += kFilemarkBytes;
}

void TapeCartridge::Repartition(size_t count) {
  partitions.assign(count, {});
  used_ = 0;
}

// ---- Drive ----

TapeDrive::TapeDrive(Identity identity) : identity_(std::move(identity)) {}

TapeDrive::~TapeDrive() {
  std::lock_guard<std::mutex> lock(mu_);
  SaveCartridge();
}

std::string TapeDrive::Describe() const {
  std::lock_guard<std::mutex> lock(mu_);
  return "emulated tape drive " + identity_.vendor + " " + identity_.product +
         (cart_ ? " holding " + cart_->image() : std::string(" (empty)"));
}

void TapeDrive::SaveCartridge() {
  std::string error;
  if (cart_) cart_->Save(&error);
}

void TapeDrive::Insert(std::unique_ptr<TapeCartridge> cartridge) {
  std::lock_guard<std::mutex> lock(mu_);
  SaveCartridge();
  out_.reset();
  cart_ = std::move(cartridge);
  partition_ = 0;
  position_ = 0;
  unit_attention_ = true;
}

void TapeDrive::Unload() {
  SaveCartridge();
  out_ = std::move(cart_);
  partition_ = 0;
  position_ = 0;
}

bool TapeDrive::PressEject() {
  std::lock_guard<std::mutex> lock(mu_);
  if (prevent_) return false;
  Unload();
  return true;
}

std::unique_ptr<TapeCartridge> TapeDrive::TakeOut() {
  std::lock_guard<std::mutex> lock(mu_);
  return std::move(out_);
}

bool TapeDrive::PastEarlyWarning() const {
  return cart_->Used() >= cart_->capacity - cart_->capacity / 100;
}

Outcome TapeDrive::Run(std::span<const uint8_t> cdb, DataDirection direction,
                       std::span<uint8_t> data, uint32_t) {
  Millis delay = faults_.slow_per_command;
  if (delay != 0) {
    std::mutex m;
    std::condition_variable cv;
    std::unique_lock<std::mutex> lk(m);
    CurrentClock().WaitUntil(lk, cv, CurrentClock().Now() + delay, [] { return false; });
  }
  std::lock_guard<std::mutex> lock(mu_);
  return Dispatch(cdb, direction, data);
}

Outcome TapeDrive::Dispatch(std::span<const uint8_t> cdb, DataDirection direction,
                            std::span<uint8_t> data) {
  const uint8_t code = cdb[0];
  const Millis now = CurrentClock().Now();
  if (faults_.busy_until > now) return Outcome::Status(scsi_status::kBusy);
  if (code == op::kInquiry) {
    if (cdb[1] & 0x01) return InvalidField();
    std::vector<uint8_t> r(36, 0);
    r[0] = 0x01;  // sequential-access device
    r[1] = 0x80;
    r[2] = 0x02;
    r[3] = 0x02;
    r[4] = 31;
    PutText(r.data(), 8, 8, identity_.vendor, ' ');
    PutText(r.data(), 16, 16, identity_.product, ' ');
    PutText(r.data(), 32, 4, identity_.revision, ' ');
    return Reply(data, r, cdb[4]);
  }
  if (code == op::kRequestSense) {
    Sense s;
    if (unit_attention_) {
      unit_attention_ = false;
      s = MakeSense(sense_key::kUnitAttention, 0x28, 0x00);
    } else if (faults_.not_ready_until > now) {
      s = MakeSense(sense_key::kNotReady, 0x04, 0x01);
    } else if (!cart_) {
      s = MakeSense(sense_key::kNotReady, 0x3A, 0x00);
    }
    auto b = s.Encode();
    return Reply(data, std::vector<uint8_t>(b.begin(), b.end()), cdb[4]);
  }
  if (unit_attention_) {
    unit_attention_ = false;
    return CheckOutcome(sense_key::kUnitAttention, 0x28, 0x00);
  }
  switch (code) {
    case op::kReadBlockLimits: {
      std::vector<uint8_t> r(6, 0);
      r[1] = static_cast<uint8_t>(kMaxBlock >> 16);
      r[2] = static_cast<uint8_t>(kMaxBlock >> 8);
      r[3] = static_cast<uint8_t>(kMaxBlock);
      PutBe16(r.data(), 4, 1);
      return Reply(data, r, 6);
    }
    case op::kModeSense6:
    case op::kModeSense10: return ModeSense(cdb, data);
    case op::kPreventAllow:
      prevent_ = (cdb[4] & 0x01) != 0;
      return Outcome::Good();
    case op::kLogSense: {
      const uint8_t page = cdb[2] & 0x3F;
      std::vector<uint8_t> r;
      if (page == 0x00) {
        r = {0x00, 0x00, 0x00, 0x02, 0x00, 0x31};  // supported pages
      } else if (page == 0x31) {
        if (!cart_) return CheckOutcome(sense_key::kNotReady, 0x3A, 0x00);
        // Tape capacity in megabytes: remaining in partitions 0 and 1, then their maxima.
        const uint64_t mb = 1024 * 1024;
        const uint64_t remaining = (cart_->capacity - std::min(cart_->Used(), cart_->capacity)) / mb;
        const bool two = cart_->partitions.size() > 1;
        const uint32_t values[4] = {static_cast<uint32_t>(remaining), 0,
                                    static_cast<uint32_t>(cart_->capacity / mb), 0};
        r = {0x31, 0x00, 0x00, 32};
        for (uint16_t code = 1; code <= 4; ++code) {
          uint8_t param[8] = {0, static_cast<uint8_t>(code), 0x00, 4};
          PutBe32(param, 4, (code == 2 || code == 4) && !two ? 0 : values[code - 1]);
          r.insert(r.end(), param, param + 8);
        }
      } else {
        return InvalidField();
      }
      return Reply(data, r, GetBe16(cdb.data(), 7));
    }
    case op::kLoadUnload: return LoadUnload(cdb);
    default: break;
  }
  if (faults_.not_ready_until > now) return CheckOutcome(sense_key::kNotReady, 0x04, 0x01);
  if (!cart_) return CheckOutcome(sense_key::kNotReady, 0x3A, 0x00);
  switch (code) {
    case op::kTestUnitReady: return Outcome::Good();
    case op::kModeSelect6:
    case op::kModeSelect10:
      if (direction != DataDirection::kOut && !data.empty()) return InvalidField();
      return ModeSelect(cdb, data);
    case op::kRewind:
      position_ = 0;
      return Outcome::Good();
    case op::kRead6: return Read(cdb, data);
    case op::kWrite6: return Write(cdb, data);
    case op::kWriteFilemarks: return WriteFilemarks(cdb);
    case op::kSpace: return Space(cdb);
    case op::kLocate: return Locate(cdb);
    case op::kReadPosition: return ReadPosition(cdb, data);
    case op::kErase:
      cart_->Cut(partition_, position_);
      SaveCartridge();
      return Outcome::Good();
    default: return CheckOutcome(sense_key::kIllegalRequest, 0x20, 0x00);
  }
}

Outcome TapeDrive::LoadUnload(std::span<const uint8_t> cdb) {
  const bool load = (cdb[4] & 0x01) != 0;
  if (!load) {
    if (prevent_) return CheckOutcome(sense_key::kIllegalRequest, 0x53, 0x02);
    if (cart_) Unload();
    return Outcome::Good();
  }
  if (!cart_ && out_) {
    cart_ = std::move(out_);
    unit_attention_ = true;
  }
  if (!cart_) return CheckOutcome(sense_key::kNotReady, 0x3A, 0x00);
  position_ = 0;
  return Outcome::Good();
}

Outcome TapeDrive::Read(std::span<const uint8_t> cdb, std::span<uint8_t> data) {
  const bool fixed = (cdb[1] & 0x01) != 0;
  const bool sili = (cdb[1] & 0x02) != 0;
  const uint32_t count = Get24(cdb, 2);
  if (fixed && block_length_ == 0) return InvalidField();
  if (count == 0) return Outcome::Good();
  const uint32_t want = fixed ? block_length_ : count;
  const uint32_t records = fixed ? count : 1;
  if (static_cast<uint64_t>(want) * records > data.size()) return InvalidField();
  auto& part = Part();
  uint32_t moved = 0;
  std::vector<uint8_t> buffer;
  for (uint32_t i = 0; i < records; ++i) {
    const int64_t residue = fixed ? records - i : count;
    if (position_ >= part.size()) {
      Sense s = MakeSense(sense_key::kBlankCheck, 0x00, 0x05);  // end of data
      return Residue(s, residue, moved);
    }
    const TapeCartridge::Record& r = part[position_];
    ++position_;
    if (r.filemark) {
      Sense s = MakeSense(sense_key::kNoSense, 0x00, 0x01);
      s.filemark = true;
      return Residue(s, residue, moved);
    }
    if (Faults::TakeFirst(faults_.read_errors, static_cast<uint32_t>(position_ - 1), 1) == 0) {
      return Residue(MakeSense(sense_key::kMediumError, 0x11, 0x00), residue, moved);
    }
    buffer.resize(r.length);
    if (!cart_->ReadRecord(r, buffer.data())) {
      return Residue(MakeSense(sense_key::kMediumError, 0x11, 0x00), residue, moved);
    }
    uint32_t n = std::min(r.length, want);
    std::memcpy(data.data() + moved, buffer.data(), n);
    moved += n;
    if (r.length != want && (fixed || !sili || r.length > want)) {
      // Incorrect length: the information field holds the requested minus the actual length
      // (variable mode) or the blocks not read (fixed mode).
      Sense s = MakeSense(sense_key::kNoSense, 0x00, 0x00);
      s.ili = true;
      int64_t info = fixed ? records - i : static_cast<int64_t>(want) - r.length;
      return Residue(s, info, moved);
    }
  }
  return Outcome::Good(moved);
}

Outcome TapeDrive::Write(std::span<const uint8_t> cdb, std::span<uint8_t> data) {
  const bool fixed = (cdb[1] & 0x01) != 0;
  const uint32_t count = Get24(cdb, 2);
  if (fixed && block_length_ == 0) return InvalidField();
  if (count == 0) return Outcome::Good();
  const uint32_t length = fixed ? block_length_ : count;
  const uint32_t records = fixed ? count : 1;
  if (length > kMaxBlock || static_cast<uint64_t>(length) * records > data.size()) {
    return InvalidField();
  }
  uint32_t moved = 0;
  for (uint32_t i = 0; i < records; ++i) {
    const int64_t residue = fixed ? records - i : count;
    if (cart_->Used() + length > cart_->capacity) {
      Sense s = MakeSense(sense_key::kVolumeOverflow, 0x00, 0x02);
      s.eom = true;
      SaveCartridge();
      return Residue(s, residue, moved);
    }
    if (Faults::TakeFirst(faults_.write_errors, static_cast<uint32_t>(position_), 1) == 0) {
      SaveCartridge();
      return Residue(MakeSense(sense_key::kMediumError, 0x0C, 0x00), residue, moved);
    }
    if (!cart_->Append(partition_, position_, data.data() + moved, length)) {
      return Residue(MakeSense(sense_key::kMediumError, 0x0C, 0x00), residue, moved);
    }
    ++position_;
    moved += length;
  }
  SaveCartridge();
  if (PastEarlyWarning()) {
    Sense s = MakeSense(sense_key::kNoSense, 0x00, 0x02);
    s.eom = true;
    return Residue(s, 0, moved);
  }
  return Outcome::Good(moved);
}

Outcome TapeDrive::WriteFilemarks(std::span<const uint8_t> cdb) {
  const uint32_t count = Get24(cdb, 2);
  for (uint32_t i = 0; i < count; ++i) {
    if (cart_->Used() + TapeCartridge::kFilemarkBytes > cart_->capacity) {
      Sense s = MakeSense(sense_key::kVolumeOverflow, 0x00, 0x02);
      s.eom = true;
      SaveCartridge();
      return Residue(s, count - i, 0);
    }
    cart_->AppendFilemark(partition_, position_);
    ++position_;
  }
  if (count > 0) SaveCartridge();
  if (count > 0 && PastEarlyWarning()) {
    Sense s = MakeSense(sense_key::kNoSense, 0x00, 0x02);
    s.eom = true;
    return Residue(s, 0, 0);
  }
  return Outcome::Good();
}

Outcome TapeDrive::Space(std::span<const uint8_t> cdb) {
  const uint8_t code = cdb[1] & 0x0F;
  const int32_t count = GetSigned24(cdb, 2);
  auto& part = Part();
  auto filemark_stop = [](int64_t residue) {
    Sense s = MakeSense(sense_key::kNoSense, 0x00, 0x01);
    s.filemark = true;
    return Residue(s, residue, 0);
  };
  auto end_of_data = [](int64_t residue) {
    return Residue(MakeSense(sense_key::kBlankCheck, 0x00, 0x05), residue, 0);
  };
  auto beginning = [](int64_t residue) {
    Sense s = MakeSense(sense_key::kNoSense, 0x00, 0x04);
    s.eom = true;
    return Residue(s, residue, 0);
  };
  if (code == 3) {
    position_ = part.size();
    return Outcome::Good();
  }
  if (code != 0 && code != 1) return InvalidField();
  const bool blocks = code == 0;
  int64_t left = count < 0 ? -static_cast<int64_t>(count) : count;
  if (count > 0) {
    while (left > 0) {
      if (position_ >= part.size()) return end_of_data(left);
      bool fm = part[position_].filemark;
      ++position_;
      if (blocks && fm) return filemark_stop(left);
      if (!blocks && !fm) continue;
      --left;
    }
  } else {
    while (left > 0) {
      if (position_ == 0) return beginning(left);
      bool fm = part[position_ - 1].filemark;
      --position_;
      if (blocks && fm) return filemark_stop(-left);
      if (!blocks && !fm) continue;
      --left;
    }
  }
  return Outcome::Good();
}

Outcome TapeDrive::Locate(std::span<const uint8_t> cdb) {
  if (cdb[1] & 0x02) {
    uint8_t p = cdb[8];
    if (p >= cart_->partitions.size()) return InvalidField();
    partition_ = p;
  }
  uint32_t address = GetBe32(cdb.data(), 3);
  if (address > Part().size()) {
    position_ = Part().size();
    return CheckOutcome(sense_key::kBlankCheck, 0x00, 0x05);
  }
  position_ = address;
  return Outcome::Good();
}

Outcome TapeDrive::ReadPosition(std::span<const uint8_t> cdb, std::span<uint8_t> data) {
  if ((cdb[1] & 0x1E) != 0) return InvalidField();  // only the short form
  std::vector<uint8_t> r(20, 0);
  r[0] = static_cast<uint8_t>(position_ == 0 ? 0x80 : 0);
  r[1] = static_cast<uint8_t>(partition_);
  PutBe32(r.data(), 4, static_cast<uint32_t>(position_));
  PutBe32(r.data(), 8, static_cast<uint32_t>(position_));
  return Reply(data, r, 20);
}

std::vector<uint8_t> TapeDrive::Page(uint8_t code) const {
  switch (code) {
    case 0x0F: {
      std::vector<uint8_t> p(16, 0);
      p[0] = 0x0F;
      p[1] = 0x0E;
      p[2] = static_cast<uint8_t>(0x40 | (compression_ ? 0x80 : 0));  // capable, enabled
      p[3] = 0x80;                                                     // decompression enabled
      PutBe32(p.data(), 4, 0x20);
      PutBe32(p.data(), 8, 0x20);
      return p;
    }
    case 0x10: {
      std::vector<uint8_t> p(16, 0);
      p[0] = 0x10;
      p[1] = 0x0E;
      p[3] = static_cast<uint8_t>(partition_);
      return p;
    }
    case 0x11: {
      std::vector<uint8_t> p(10, 0);
      p[0] = 0x11;
      p[1] = 0x08;
      p[2] = 1;  // one additional partition at most
      p[3] = static_cast<uint8_t>(cart_ ? cart_->partitions.size() - 1 : 0);
      p[4] = 0x10;  // sizes in megabytes
      p[5] = 0x03;
      return p;
    }
    default: return {};
  }
}

Outcome TapeDrive::ModeSense(std::span<const uint8_t> cdb, std::span<uint8_t> data) {
  const bool ten = cdb[0] == op::kModeSense10;
  const bool dbd = (cdb[1] & 0x08) != 0;
  const uint8_t code = cdb[2] & 0x3F;
  std::vector<uint8_t> pages;
  if (code == 0x3F) {
    for (uint8_t c : {0x0F, 0x10, 0x11}) {
      auto p = Page(c);
      pages.insert(pages.end(), p.begin(), p.end());
    }
  } else if (code != 0x00) {
    pages = Page(code);
    if (pages.empty()) return InvalidField();
  }
  std::vector<uint8_t> r(ten ? 8 : 4, 0);
  const uint8_t device = 0x10;  // buffered mode 1, not write-protected
  std::vector<uint8_t> desc;
  if (!dbd) {
    desc.assign(8, 0);
    desc[0] = kDensity;
    desc[5] = static_cast<uint8_t>(block_length_ >> 16);
    desc[6] = static_cast<uint8_t>(block_length_ >> 8);
    desc[7] = static_cast<uint8_t>(block_length_);
  }
  if (ten) {
    r[3] = device;
    PutBe16(r.data(), 6, static_cast<uint16_t>(desc.size()));
  } else {
    r[2] = device;
    r[3] = static_cast<uint8_t>(desc.size());
  }
  r.insert(r.end(), desc.begin(), desc.end());
  r.insert(r.end(), pages.begin(), pages.end());
  if (ten) {
    PutBe16(r.data(), 0, static_cast<uint16_t>(r.size() - 2));
    return Reply(data, r, GetBe16(cdb.data(), 7));
  }
  r[0] = static_cast<uint8_t>(std::min<size_t>(r.size() - 1, 255));
  return Reply(data, r, cdb[4]);
}

Outcome TapeDrive::ModeSelect(std::span<const uint8_t> cdb, std::span<uint8_t> data) {
  const bool ten = cdb[0] == op::kModeSelect10;
  const size_t length = std::min<size_t>(ten ? GetBe16(cdb.data(), 7) : cdb[4], data.size());
  const size_t header = ten ? 8 : 4;
  if (length == 0) return Outcome::Good();
  if (length < header) return InvalidParameter();
  const size_t bd = ten ? GetBe16(data.data(), 6) : data[3];
  if (header + bd > length || (bd != 0 && bd != 8)) return InvalidParameter();
  uint32_t new_length = block_length_;
  if (bd == 8) {
    const uint8_t* d = data.data() + header;
    uint8_t density = d[0];
    if (density != 0 && density != 0x7F && density != kDensity) return InvalidParameter();
    new_length = (static_cast<uint32_t>(d[5]) << 16) | (d[6] << 8) | d[7];
    if (new_length > kMaxBlock) return InvalidParameter();
  }
  // Pages: compression, device configuration (active partition), medium partitions.
  size_t partitions = cart_->partitions.size();
  size_t active = partition_;
  bool compression = compression_;
  const size_t end = ModePagesEnd(data, header + bd, length);
  for (size_t p = header + bd; p < end;) {
    if (p + 2 > end) return InvalidParameter();
    const uint8_t code = data[p] & 0x3F;
    const size_t len = data[p + 1] + 2u;
    if (p + len > end) return InvalidParameter();
    if (code == 0x0F && len >= 4) {
      compression = (data[p + 2] & 0x80) != 0;
    } else if (code == 0x10 && len >= 4) {
      if (data[p + 2] & 0x40) active = data[p + 3];
    } else if (code == 0x11 && len >= 5) {
      if (data[p + 3] > 1) return InvalidParameter();
      if (data[p + 4] & 0xE0) partitions = data[p + 3] + 1u;  // FDP, SDP or IDP
    } else {
      return InvalidParameter();
    }
    p += len;
  }
  if (partitions != cart_->partitions.size()) {
    // Partitioning formats the tape.
    cart_->Repartition(partitions);
    partition_ = 0;
    position_ = 0;
    SaveCartridge();
  }
  if (active >= cart_->partitions.size()) return InvalidParameter();
  if (active != partition_) {
    partition_ = active;
    position_ = 0;
  }
  block_length_ = new_length;
  compression_ = compression;
  return Outcome::Good();
}

}  // namespace platform::storage
