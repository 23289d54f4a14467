// The Windows 9x CD file system (see ifs_cdfs.h).
#include "platform/cdfs/ifs_cdfs.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/cdfs/iso9660.h"
#include "platform/core/bytes.h"
#include "platform/ntfs/fsrtl.h"
#include "platform/vmm/ios.h"

namespace platform::cdfs {

namespace ifs = vmm::ifs;
namespace ios = vmm::ios;
using ifs::ioreq;

namespace {

// DOS errors.
constexpr int32_t kInvalidFunction = 1, kFileNotFound = 2, kPathNotFound = 3, kAccessDenied = 5,
                  kNoMoreFiles = 18, kNotReady = 21, kReadFault = 30, kBufferOverflow = 111;
constexpr uint32_t kAttrReadOnly = 0x01, kAttrHidden = 0x02, kAttrDirectory = 0x10;
constexpr uint32_t kSectorsPerRead = 32;
constexpr uint8_t kReadToc = 0x43;
constexpr uint32_t kTocSessionBytes = 12;  // header 4, first track of the last session 8
constexpr int64_t kNtTimeOf1970 = 116444736000000000;

struct Volume {
  uint32_t dcb = 0;
  uint8_t drive = 0;
  VolumeInfo info;
};

struct File {
  std::shared_ptr<Volume> volume;
  Entry entry;
};

struct Search {
  std::shared_ptr<Volume> volume;
  std::vector<Entry> entries;  // the matching ones
  size_t next = 0;
};

struct State {
  std::mutex mu;
  std::map<uintptr_t, std::shared_ptr<Volume>> volumes;  // by volume handle (drive + 1)
  std::map<uintptr_t, File> files;
  std::map<uintptr_t, Search> searches;
  uintptr_t next_handle = 1;
};

State& S() {
  static State s;
  return s;
}

SectorReader ReaderOf(uint32_t dcb, uint8_t drive) {
  return [dcb, drive](uint32_t sector, uint32_t count, uint8_t* out) {
    while (count != 0) {
      ios::Ior ior;
      ior.function = ios::IOR_READ;
      ior.drive = drive;
      ior.start = sector;
      ior.count = std::min(count, kSectorsPerRead);
      ior.buffer = out;
      if (ios::IosSendRequest(dcb, ior) != ios::IORS_SUCCESS) return false;
      sector += ior.count;
      out += static_cast<size_t>(ior.count) * kSectorSize;
      count -= ior.count;
    }
    return true;
  };
}

// Where the disc's last session starts (READ TOC, session form), 0 when the drive does not say.
uint32_t LastSessionStart(uint32_t dcb, uint8_t drive) {
  uint8_t data[kTocSessionBytes] = {};
  ios::Srb srb;
  srb.cdb = {kReadToc, 0, 1, 0, 0, 0, 0, 0, kTocSessionBytes, 0};
  srb.cdb_length = 10;
  srb.direction = storage::DataDirection::kIn;
  srb.data = data;
  srb.data_length = sizeof data;
  ios::Ior ior;
  ior.function = ios::IOR_SCSI_PASS_THROUGH;
  ior.drive = drive;
  ior.srb = &srb;
  if (ios::IosSendRequest(dcb, ior) != ios::IORS_SUCCESS) return 0;
  return GetBe32(data, 8);
}

std::shared_ptr<Volume> VolumeOf(const ioreq* r) {
  std::lock_guard g(S().mu);
  auto it = S().volumes.find(r->ir_rh);
  return it == S().volumes.end() ? nullptr : it->second;
}

uint32_t AttributesOf(const Entry& e) {
  return kAttrReadOnly | (e.directory ? kAttrDirectory : 0) | (e.hidden ? kAttrHidden : 0);
}

// The entry a path names (the root for no components); the error when there is none.
int32_t Lookup(const Volume& v, const std::vector<std::u16string>& parts, Entry* out) {
  const SectorReader read = ReaderOf(v.dcb, v.drive);
  Entry at = v.info.root;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (!at.directory) return kPathNotFound;
    std::vector<Entry> entries;
    if (!ReadDirectory(read, v.info, at, &entries)) return kNotReady;
    const Entry* e = FindEntry(entries, parts[i]);
    if (e == nullptr) return i + 1 == parts.size() ? kFileNotFound : kPathNotFound;
    at = *e;
  }
  *out = at;
  return 0;
}

std::vector<std::u16string> PathOf(const ioreq* r) { return ifs::ReadParsedPath(r->ir_ppath, 0xFFFF); }

// DOS date and time (date in the high word) of an NT time, as UTC.
uint32_t DosTimeOf(int64_t nt_time) {
  if (nt_time <= kNtTimeOf1970) return 0;
  int64_t seconds = (nt_time - kNtTimeOf1970) / 10000000;
  const int64_t days = seconds / 86400;
  seconds %= 86400;
  // Civil date from days since 1970 (proleptic Gregorian calendar).
  const int64_t z = days + 719468;
  const int64_t era = z / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  if (year < 1980 || year > 2107) return 0;
  const uint32_t date = static_cast<uint32_t>((year - 1980) << 9 | month << 5 | day);
  const uint32_t time = static_cast<uint32_t>((seconds / 3600) << 11 | (seconds / 60 % 60) << 5 | (seconds % 60) / 2);
  return date << 16 | time;
}

void FillFindData(const Entry& e, ifs::FindData* data) {
  *data = ifs::FindData{};
  data->attributes = AttributesOf(e);
  data->creation_time = data->access_time = data->write_time = static_cast<uint64_t>(e.nt_time);
  data->size_high = static_cast<uint32_t>(e.size >> 32);
  data->size_low = static_cast<uint32_t>(e.size);
  const size_t chars = std::min<size_t>(e.name.size(), std::size(data->name) - 1);
  std::copy_n(e.name.begin(), chars, data->name);
}

bool Matches(const std::u16string& pattern, const std::u16string& name) {
  // "*.*" stands for every name, also those without a dot.
  const std::u16string expression = pattern == u"*.*" ? u"*" : pattern;
  return nt::FsRtlIsNameInExpression(expression, name, true);
}

// ---- Handle functions ------------------------------------------------------------------------

int32_t Answer(ioreq* r, int32_t error) {
  r->ir_error = static_cast<int16_t>(error);
  return error;
}

int32_t Fails(ioreq* r) { return Answer(r, kInvalidFunction); }
int32_t Refuses(ioreq* r) { return Answer(r, kAccessDenied); }
int32_t Succeeds(ioreq* r) { return Answer(r, 0); }

int32_t FileRead(ioreq* r) {
  File file;
  {
    std::lock_guard g(S().mu);
    auto it = S().files.find(r->ir_fh);
    if (it == S().files.end()) return Answer(r, kInvalidFunction);
    file = it->second;
  }
  const uint64_t at = r->ir_pos;
  const uint32_t count = at >= file.entry.size ? 0 : static_cast<uint32_t>(std::min<uint64_t>(r->ir_length, file.entry.size - at));
  if (count != 0 && !ReadFileData(ReaderOf(file.volume->dcb, file.volume->drive), file.entry, at, count,
                                  static_cast<uint8_t*>(r->ir_data)))
    return Answer(r, kReadFault);
  r->ir_length = count;
  r->ir_pos = static_cast<uint32_t>(at + count);
  return Answer(r, 0);
}

int32_t FileSeek(ioreq* r) {
  uint64_t size;
  {
    std::lock_guard g(S().mu);
    auto it = S().files.find(r->ir_fh);
    if (it == S().files.end()) return Answer(r, kInvalidFunction);
    size = it->second.entry.size;
  }
  const int64_t base = r->ir_flags == 2 ? static_cast<int64_t>(size) : 0;
  const int64_t to = base + static_cast<int32_t>(r->ir_pos);
  if (r->ir_flags > 2 || r->ir_flags == 1 || to < 0 || to > 0xFFFFFFFFll) return Answer(r, kInvalidFunction);
  r->ir_pos = static_cast<uint32_t>(to);
  return Answer(r, 0);
}

int32_t FileClose(ioreq* r) {
  std::lock_guard g(S().mu);
  if (r->ir_flags == ifs::CLOSE_FINAL) S().files.erase(r->ir_fh);
  return Answer(r, 0);
}

int32_t FileTimes(ioreq* r) {
  std::lock_guard g(S().mu);
  auto it = S().files.find(r->ir_fh);
  if (it == S().files.end()) return Answer(r, kInvalidFunction);
  if (r->ir_flags % 2 != 0) return Answer(r, kAccessDenied);  // the odd kinds set a time
  r->ir_dostime = DosTimeOf(it->second.entry.nt_time);
  return Answer(r, 0);
}

int32_t FindNext(ioreq* r) {
  Entry e;
  {
    std::lock_guard g(S().mu);
    auto it = S().searches.find(r->ir_fh);
    if (it == S().searches.end()) return Answer(r, kInvalidFunction);
    Search& s = it->second;
    if (s.next >= s.entries.size()) return Answer(r, kNoMoreFiles);
    e = s.entries[s.next++];
    r->ir_pos = static_cast<uint32_t>(s.next);
  }
  if (r->ir_data != nullptr) FillFindData(e, static_cast<ifs::FindData*>(r->ir_data));
  return Answer(r, 0);
}

int32_t FindClose(ioreq* r) {
  std::lock_guard g(S().mu);
  S().searches.erase(r->ir_fh);
  return Answer(r, 0);
}

const ifs::HandleMisc kFileMisc{0x030A, 0x10, ifs::kHandleMiscCount,
                                {&FileSeek, &FileClose, &Succeeds, &Succeeds, &FileTimes, &Fails, &Fails, &Fails}};
const ifs::HandleMisc kFindMisc{0x030A, 0x10, ifs::kHandleMiscCount,
                                {&Fails, &FindClose, &Fails, &Fails, &Fails, &Fails, &Fails, &Fails}};

// ---- Volume functions ------------------------------------------------------------------------

int32_t Open(ioreq* r) {
  const std::shared_ptr<Volume> v = VolumeOf(r);
  if (v == nullptr) return Answer(r, kNotReady);
  // Read access to an existing file only: the disc cannot change.
  if ((r->ir_flags & 0x0F) != ifs::ACCESS_READONLY || !(r->ir_options & ifs::ACTION_OPENEXISTING))
    return Answer(r, kAccessDenied);
  Entry e;
  const int32_t error = Lookup(*v, PathOf(r), &e);
  if (error != 0) return Answer(r, error);
  if (e.directory) return Answer(r, kAccessDenied);
  {
    std::lock_guard g(S().mu);
    r->ir_fh = S().next_handle++;
    S().files[r->ir_fh] = File{v, e};
  }
  if (r->ir_hfunc != nullptr) *r->ir_hfunc = ifs::HandleFunctions{&FileRead, &Refuses, &kFileMisc};
  r->ir_pos = static_cast<uint32_t>(std::min<uint64_t>(e.size, 0xFFFFFFFFu));
  r->ir_attr = AttributesOf(e);
  r->ir_options = ifs::ACTION_OPENEXISTING;
  return Answer(r, 0);
}

int32_t FindOpen(ioreq* r) {
  const std::shared_ptr<Volume> v = VolumeOf(r);
  if (v == nullptr) return Answer(r, kNotReady);
  std::vector<std::u16string> parts = PathOf(r);
  const std::u16string pattern = parts.empty() ? u"*" : parts.back();
  if (!parts.empty()) parts.pop_back();
  Entry dir;
  int32_t error = Lookup(*v, parts, &dir);
  if (error != 0) return Answer(r, error == kFileNotFound ? kPathNotFound : error);
  if (!dir.directory) return Answer(r, kPathNotFound);
  std::vector<Entry> entries;
  if (!ReadDirectory(ReaderOf(v->dcb, v->drive), v->info, dir, &entries)) return Answer(r, kNotReady);
  const uint32_t search = r->ir_attr & 0xFF;
  Search s;
  s.volume = v;
  for (Entry& e : entries) {
    // Directories and hidden entries only when the search asks for them.
    if (e.directory && !(search & kAttrDirectory)) continue;
    if (e.hidden && !(search & kAttrHidden)) continue;
    if (Matches(pattern, e.name)) s.entries.push_back(std::move(e));
  }
  if (s.entries.empty()) return Answer(r, kFileNotFound);
  {
    std::lock_guard g(S().mu);
    r->ir_fh = S().next_handle++;
    S().searches[r->ir_fh] = std::move(s);
  }
  if (r->ir_hfunc != nullptr) *r->ir_hfunc = ifs::HandleFunctions{&FindNext, &Refuses, &kFindMisc};
  return FindNext(r);
}

int32_t Attributes(ioreq* r) {
  const std::shared_ptr<Volume> v = VolumeOf(r);
  if (v == nullptr) return Answer(r, kNotReady);
  if (r->ir_flags != 0) return Answer(r, kAccessDenied);  // only getting them
  Entry e;
  const int32_t error = Lookup(*v, PathOf(r), &e);
  if (error != 0) return Answer(r, error);
  r->ir_attr = AttributesOf(e);
  return Answer(r, 0);
}

int32_t Directory(ioreq* r) {
  const std::shared_ptr<Volume> v = VolumeOf(r);
  if (v == nullptr) return Answer(r, kNotReady);
  if (r->ir_flags != 2) return Answer(r, r->ir_flags <= 1 ? kAccessDenied : kInvalidFunction);
  Entry e;
  const int32_t error = Lookup(*v, PathOf(r), &e);
  if (error != 0) return Answer(r, kPathNotFound);
  return Answer(r, e.directory ? 0 : kPathNotFound);
}

int32_t DiskInfo(ioreq* r) {
  const std::shared_ptr<Volume> v = VolumeOf(r);
  if (v == nullptr) return Answer(r, kNotReady);
  r->ir_length = kSectorSize;
  r->ir_options = 1;
  r->ir_pos = v->info.volume_blocks;
  r->ir_aux2 = 0;
  return Answer(r, 0);
}

int32_t Query(ioreq* r) {
  if (r->ir_options != 2) return Answer(r, kInvalidFunction);
  static constexpr char kName[] = "CDFS";
  if (r->ir_data == nullptr || r->ir_length < sizeof kName) return Answer(r, kBufferOverflow);
  std::memcpy(r->ir_data, kName, sizeof kName);
  r->ir_length = 260 << 16 | 110;  // path and component lengths
  r->ir_options = 0x0006;          // names keep their case and are Unicode on the disc
  return Answer(r, 0);
}

const ifs::VolumeFunctions kVolume{
    0x030A, 0x10, ifs::kVolumeFunctionCount,
    {&Refuses, &Directory, &Attributes, &Succeeds, &DiskInfo, &Open, &Refuses, &Fails, &Query,
     &Succeeds, &Fails, &Fails, &Fails, &FindOpen, &Fails}};

}  // namespace

int32_t IfsCdMount(ioreq* r) {
  if (r->ir_flags != ifs::IR_FSD_MOUNT) return Answer(r, kInvalidFunction);
  if (r->ir_drive >= 26) return Answer(r, kAccessDenied);
  const uint8_t drive = static_cast<uint8_t>(r->ir_drive);
  const uint32_t dcb = ios::IosDcbOfDrive(drive);
  const ios::Dcb* d = dcb != 0 ? ios::IosFindDcb(dcb) : nullptr;
  if (d == nullptr || (d->device_type != ios::DCB_TYPE_CDROM && d->device_type != ios::DCB_TYPE_WORM &&
                       d->device_type != ios::DCB_TYPE_OPTICAL_MEMORY))
    return Answer(r, kAccessDenied);
  auto v = std::make_shared<Volume>();
  v->dcb = dcb;
  v->drive = drive;
  const SectorReader read = ReaderOf(dcb, drive);
  const uint32_t session = LastSessionStart(dcb, drive);
  if (!ReadVolume(read, session, &v->info) && (session == 0 || !ReadVolume(read, 0, &v->info)))
    return Answer(r, kAccessDenied);
  const uintptr_t handle = static_cast<uintptr_t>(drive) + 1;
  {
    std::lock_guard g(S().mu);
    S().volumes[handle] = v;
  }
  r->ir_rh = handle;
  r->ir_aux1 = reinterpret_cast<uintptr_t>(&kVolume);
  r->ir_sfn = 0;
  return Answer(r, 0);
}

void ResetIfsCdfs() {
  std::lock_guard g(S().mu);
  S().volumes.clear();
  S().files.clear();
  S().searches.clear();
}

}  // namespace platform::cdfs
