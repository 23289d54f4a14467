// The exported operations: one ApiRequest each, plus the composed ones that send none of their
// own (the command launcher, the INI path, the drive's display name, the erase operation).
#include <cctype>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/instance.h"
#include "api/vynwapi.h"
#include "host/control/protocol.h"
#include "platform/core/handles.h"
#include "platform/process/process.h"

namespace api {

namespace f = host::control::field;
using host::control::ApiRequest;

namespace {

// Drive letters go to the host as 16-bit values, as the caller gave them.
uint16_t DriveWord(int drive) { return static_cast<uint16_t>(drive); }

// The cast to unsigned char keeps toupper's argument in its valid range and drops everything above
// the low byte. 'd' (0x64) and 'D' (0x44) both give 0x44, so this is the form used wherever two
// drives are compared.
uint32_t UpperDrive(int drive) {
  return static_cast<uint32_t>(std::toupper(static_cast<unsigned char>(drive)));
}

// The letter keeps the caller's case here. Code that compares drives or uses one as a cache key
// must go through UpperDrive instead.
ApiRequest DriveRequest(uint16_t command, int drive) {
  ApiRequest r = InitApiRequest(command);
  r.Put16(f::kDrive, DriveWord(drive));
  return r;
}

// Copies text into a caller's buffer: only with a buffer and a size, at most size-1 characters
// and a terminating zero.
void CopyOut(const std::string& text, char* buffer, size_t size) {
  // With a size of 0, size - 1 would wrap to the largest size_t and the copy would run past the
  // buffer.
  if (!buffer || size == 0) return;
  // "ABCDE" into a buffer of 4 gives n = 3: "ABC" and the zero at index 3.
  size_t n = std::min(text.size(), size - 1);
  std::memcpy(buffer, text.data(), n);
  buffer[n] = '\0';
}

// Sends a request that carries only the drive and returns the send result.
int SendDriveOnly(uint16_t command, int drive) {
  ApiRequest r = DriveRequest(command, drive);
  // The 1 only says that the request was sent; unlike the query operations, the reply is not
  // passed to SuccessOf.
  return SendApiRequest(r) ? 1 : 0;
}

// The counterpart of SendDriveOnly for requests that name a running operation instead of a drive;
// its result has the same meaning.
int SendHandleOnly(uint16_t command, uint32_t handle) {
  ApiRequest r = InitApiRequest(command);
  r.Put32(f::kOpHandle, handle);
  return SendApiRequest(r) ? 1 : 0;
}

// The folder of the loaded library, up to and including its last path separator, and the
// separator it uses; empty when the library's module is unknown.
std::string LibraryFolder(char* separator) {
  // The folder is looked up through the library's own module name, so the product files are found
  // relative to the library and not to the calling program.
  auto path = platform::user::GetModuleFileName("VYNWAPI.DLL");
  if (!path) return {};
  // Either kind of separator ends the folder. For "C:\X\VYNWAPI.DLL" the cut is at 4, and the
  // first five characters "C:\X\" are returned.
  size_t cut = path->find_last_of("\\/");
  if (cut == std::string::npos) return {};
  *separator = (*path)[cut];
  return path->substr(0, cut + 1);
}

// Builds "<library folder>OUM<sep><name>" within `limit` characters, or the empty text.
std::string ProductPath(const char* name, size_t limit) {
  char sep = '\\';
  std::string folder = LibraryFolder(&sep);
  if (folder.empty()) return {};
  std::string path = folder + "OUM" + sep + name;
  // A path that is too long becomes empty, never a shortened one that would name another file. The
  // callers pass their array size less one and then copy the text with its zero without another
  // check.
  return path.size() <= limit ? path : std::string();
}

// One direct transfer with a given geometry; the caller's buffer is registered for exactly the
// bytes that geometry moves, so the host can neither read nor write past it.
int DirectTransfer(uint16_t command, int drive, uint32_t media_instance, uint32_t partition,
                   uint32_t address, uint32_t frame_count, const void* buffer,
                   const MetricsCache& geometry, uint32_t* blocks) {
  uint64_t length = static_cast<uint64_t>(frame_count) * geometry.block_size * geometry.frame_blocks;
  if (length > UINT32_MAX || buffer == nullptr) return 0;
  // The registration must outlive SendApiRequest, since the request carries only its handle; as a
  // local of this function it lasts until the return. The const_cast is there because reads and
  // writes share this path, and a write's buffer arrives as const.
  platform::ScopedAddress range(const_cast<void*>(buffer), static_cast<size_t>(length));
  if (range.handle() == 0) return 0;
  ApiRequest r = DriveRequest(command, drive);
  r.Put32(f::kMediaInstanceIn, media_instance);
  r.Put32(f::kDirectPartition, partition);
  r.Put32(f::kDirectAddress, address);
  r.Put32(f::kDirectFrameCount, frame_count);
  // The block size and frame blocks sent are the same two values that sized the registered range.
  // Taking them from a fresh query here could let the request and the range disagree.
  r.Put32(f::kDirectBlockSize, geometry.block_size);
  r.Put32(f::kDirectFrameBlocks, geometry.frame_blocks);
  r.Put32(f::kDirectBuffer, range.handle());
  if (!SendApiRequest(r)) return 0;
  // The moved count is written only after a successful send; on every 0 return the caller's
  // variable keeps its old value.
  if (blocks) *blocks = r.Get32(f::kDirectBlocksMoved);
  return 1;
}

// Fetches the metrics (through the cache when it holds this drive and medium) as one
// consistent snapshot.
bool GeometryFor(int drive, uint32_t media_instance, MetricsCache* out) {
  // The lock ends with this block, before VynGetMediaMetrics is called, because that function
  // locks the same mutex to refill the cache. Without an instance there is no cache and the host
  // is asked each time.
  if (auto inst = FindApiInstance()) {
    std::lock_guard g(inst->mu);
    // Both the letter and the media instance must agree, so a medium with another instance number
    // misses and its geometry is fetched anew.
    if (inst->metrics.drive == UpperDrive(drive) && inst->metrics.media_instance == media_instance) {
      *out = inst->metrics;
      return true;
    }
  }
  // The result is built from this call's own reply and not read back from the shared cache, which
  // another thread may have refilled for a different drive in the meantime.
  host::control::MediaMetrics m;
  if (!VynGetMediaMetrics(drive, media_instance, &m)) return false;
  *out = MetricsCache{UpperDrive(drive), media_instance, m.block_size, m.frame_blocks};
  return true;
}

}  // namespace

// The outputs are filled as soon as the request was sent, even if SuccessOf then reports a
// failure; without a send they stay untouched. Each pointer may be null, and VynStartAsyncOpEx
// passes nothing but nulls to learn whether a drive answers.
int VynGetDriveStatus2(int drive, uint64_t* status1, uint32_t* status2, uint32_t* status3,
                       uint32_t* media_instance) {
  ApiRequest r = DriveRequest(host::control::CMD_GET_DRIVE_STATUS, drive);
  bool sent = SendApiRequest(r);
  if (sent) {
    if (status1) *status1 = r.Get64(f::kStatus1);
    if (status2) *status2 = r.Get32(f::kStatus2);
    if (status3) *status3 = r.Get32(f::kStatus3);
    if (media_instance) *media_instance = r.Get32(f::kMediaInstanceOut);
  }
  return SuccessOf(sent, r);
}

// The 32-bit form keeps the low half of the first status: 0x100000080 arrives as 0x80. That word
// is stored only when the whole call succeeds, whereas the other outputs are already filled once
// the request was sent.
int VynGetDriveStatus(int drive, uint32_t* status1, uint32_t* status2, uint32_t* status3,
                      uint32_t* media_instance) {
  uint64_t s1 = 0;
  int ok = VynGetDriveStatus2(drive, status1 ? &s1 : nullptr, status2, status3, media_instance);
  if (ok && status1) *status1 = static_cast<uint32_t>(s1);
  return ok;
}

int VynGetDriveStatus1(int drive, uint32_t* status1, uint32_t* status2, uint32_t* status3,
                       uint32_t* media_instance) {
  return VynGetDriveStatus(drive, status1, status2, status3, media_instance);
}

// A null caps still sends the request, so the result can be used alone.
int VynGetDriveCaps(int drive, uint32_t* caps) {
  ApiRequest r = DriveRequest(host::control::CMD_GET_DRIVE_CAPS, drive);
  bool sent = SendApiRequest(r);
  if (sent && caps) *caps = r.Get32(f::kCaps);
  return SuccessOf(sent, r);
}

int VynGetFileSystemStatus(uint32_t* fs_status) {
  ApiRequest r = InitApiRequest(host::control::CMD_GET_FILE_SYSTEM_STATUS);
  bool sent = SendApiRequest(r);
  if (sent && fs_status) *fs_status = r.Get32(f::kFsStatus);
  return SuccessOf(sent, r);
}

// The signed value crosses as its 16-bit pattern, so -1 is sent as 0xFFFF.
int VynPnpDevice(int16_t value) {
  ApiRequest r = InitApiRequest(host::control::CMD_PNP_DEVICE);
  r.Put16(f::kPnpValue, static_cast<uint16_t>(value));
  bool sent = SendApiRequest(r);
  return SuccessOf(sent, r);
}

// The reply is decoded from a fixed-size window at the statistics field and replaces the caller's
// structure as a whole; nothing is stored when the send fails.
int VynGetMediaStats(int drive, host::control::MediaStats* stats) {
  ApiRequest r = DriveRequest(host::control::CMD_GET_MEDIA_STATS, drive);
  bool sent = SendApiRequest(r);
  if (sent && stats)
    *stats = host::control::MediaStats::Decode(
        std::span<const uint8_t, host::control::MediaStats::kSize>(r.data() + f::kMediaStats, host::control::MediaStats::kSize));
  return SuccessOf(sent, r);
}

// The two texts are cut separately to their own buffer sizes, and CopyOut skips a null buffer or a
// size of 0, so a caller can ask for one part alone.
int VynGetMediaInfo(int drive, char* label, size_t label_size, char* format_name,
                    size_t name_size, uint32_t* value) {
  ApiRequest r = DriveRequest(host::control::CMD_GET_MEDIA_INFO, drive);
  bool sent = SendApiRequest(r);
  if (sent) {
    if (value) *value = r.Get32(f::kMediaInfoValue);
    CopyOut(r.GetText(f::kMediaLabel, f::kMediaLabelWidth), label, label_size);
    CopyOut(r.GetText(f::kMediaFormatName, f::kMediaFormatNameWidth), format_name, name_size);
  }
  return SuccessOf(sent, r);
}

// A null label is sent as an empty text. The result tells only whether the request was sent.
int VynSetMediaInfo(int drive, const char* label) {
  ApiRequest r = DriveRequest(host::control::CMD_SET_MEDIA_INFO, drive);
  r.PutText(f::kMediaLabel, f::kMediaLabelWidth, label ? label : "");
  return SendApiRequest(r) ? 1 : 0;
}

int VynGetFormatName(int16_t index, char* buffer, size_t size) {
  ApiRequest r = InitApiRequest(host::control::CMD_GET_FORMAT_NAME);
  r.Put16(f::kFormatIndex, static_cast<uint16_t>(index));
  bool sent = SendApiRequest(r);
  if (sent) CopyOut(r.GetText(f::kFormatNameOut, f::kFormatNameWidth), buffer, size);
  return SuccessOf(sent, r);
}

int VynGetFormatCaps(int drive, const char* format_name, uint32_t* format_caps) {
  ApiRequest r = DriveRequest(host::control::CMD_GET_FORMAT_CAPS, drive);
  // Without a name the field stays as InitApiRequest left it; no empty text is put there.
  if (format_name) r.PutText(f::kFormatCapsName, f::kFormatNameWidth, format_name);
  bool sent = SendApiRequest(r);
  if (sent && format_caps) *format_caps = r.Get32(f::kFormatCaps);
  return SuccessOf(sent, r);
}

int VynGetUserNotificationCode(int* drive, int* code) {
  ApiRequest r = InitApiRequest(host::control::CMD_GET_USER_NOTIFICATION);
  bool sent = SendApiRequest(r);
  if (sent) {
    // The words go through int16_t so that negative values survive the widening: 0xFFFF becomes
    // -1, not 65535.
    if (drive) *drive = static_cast<int16_t>(r.Get16(f::kNotifyDrive));
    if (code) *code = static_cast<int16_t>(r.Get16(f::kNotifyCode));
  }
  return SuccessOf(sent, r);
}

int VynGetDriveProgress(int drive, host::control::DriveProgress* progress) {
  ApiRequest r = DriveRequest(host::control::CMD_GET_DRIVE_PROGRESS, drive);
  bool sent = SendApiRequest(r);
  if (sent && progress)
    *progress = host::control::DriveProgress::Decode(std::span<const uint8_t, host::control::DriveProgress::kSize>(
        r.data() + f::kDriveProgress, host::control::DriveProgress::kSize));
  return SuccessOf(sent, r);
}

// Unlike the requests made by DriveRequest, this one sends the upper-case letter, the same one it
// stores as the cache key. GeometryFor relies on that when it compares with UpperDrive.
int VynGetMediaMetrics(int drive, uint32_t media_instance, host::control::MediaMetrics* metrics) {
  uint32_t letter = UpperDrive(drive);
  ApiRequest r = InitApiRequest(host::control::CMD_GET_MEDIA_METRICS);
  r.Put16(f::kDrive, static_cast<uint16_t>(letter));
  r.Put32(f::kMediaInstanceIn, media_instance);
  bool sent = SendApiRequest(r);
  if (sent) {
    // Decoding does not depend on the caller's pointer, so a call with null metrics still refills
    // the cache.
    host::control::MediaMetrics m = host::control::MediaMetrics::Decode(
        std::span<const uint8_t, host::control::MediaMetrics::kSize>(r.data() + f::kMediaMetrics, host::control::MediaMetrics::kSize));
    if (metrics) *metrics = m;
    if (auto inst = FindApiInstance()) {
      std::lock_guard g(inst->mu);
      // The cache has one entry, so a query for another drive or medium replaces it. All four
      // values are stored together under the lock, which lets a reader copy a matching set.
      inst->metrics = MetricsCache{letter, media_instance, m.block_size, m.frame_blocks};
    }
  }
  return SuccessOf(sent, r);
}

uint32_t VynStartAsyncOp(int drive, uint32_t media_instance, uint16_t op_type, uint16_t op_flags,
                         const char* format_name, const char* label) {
  return VynStartAsyncOpEx(drive, media_instance, op_type, op_flags, format_name, label, 0, nullptr);
}

// Starts an operation and returns its handle, or 0 when it was not started. The returned handle
// stays with the caller, to be polled with VynGetOpStatus and released with VynFreeOpHandle. For
// the two operation types tested below, the call also blocks until the other drives are done.
uint32_t VynStartAsyncOpEx(int drive, uint32_t media_instance, uint16_t op_type,
                           uint16_t op_flags, const char* format_name, const char* label,
                           uint32_t extra_length, const void* extra_data) {
  // The extra data travels as an address good for this call only; none without data.
  std::optional<platform::ScopedAddress> extra;
  if (extra_data) {
    extra.emplace(const_cast<void*>(extra_data), extra_length);
    // Data that cannot be registered stops the call before anything is sent, so the operation
    // never starts with its extra data missing.
    if (extra->handle() == 0) return 0;
  }
  ApiRequest r = DriveRequest(host::control::CMD_START_OP_EX, drive);
  r.Put16(f::kOpType, op_type);
  r.Put32(f::kOpMediaInstance, media_instance);
  r.Put16(f::kOpFlags, op_flags);
  if (format_name) r.PutText(f::kOpFormatName, f::kOpFormatNameWidth, format_name);
  if (label) r.PutText(f::kOpLabel, f::kOpLabelWidth, label);
  r.Put32(f::kOpExtraLength, extra_length);
  r.Put32(f::kOpExtraData, extra ? extra->handle() : 0);
  // Sending turns r into the reply, so the request is copied first for reuse on the other drives.
  // The extra data's handle inside the copy stays good because extra lives until this function
  // returns.
  const ApiRequest built = r;
  uint32_t handle = SendApiRequest(r) ? r.Get32(f::kOpHandleOut) : 0;

  // Either type spreads to the other drives unless the caller sets OPF_THISDRIVEONLY; every other
  // type returns right away with its handle. The spread does not depend on the first handle, so it
  // also takes place when that is 0.
  bool all_drives = (op_type == host::control::OP_REENABLE || op_type == host::control::OP_SHUTDOWN) &&
                    !(op_flags & host::control::opf::OPF_THISDRIVEONLY);
  if (!all_drives) return handle;
  // The same operation on every other drive of the system, awaited and released here.
  std::vector<uint32_t> others;
  for (int letter = 'D'; letter <= 'Z'; ++letter) {
    // UpperDrive makes the test independent of case: with drive 'e' the letter 'E' is skipped, and
    // the caller's drive does not get the operation twice.
    if (static_cast<uint32_t>(letter) == UpperDrive(drive)) continue;
    // Letters whose status query fails are passed over, so the operation goes only to drives that
    // answer.
    if (!VynGetDriveStatus2(letter, nullptr, nullptr, nullptr, nullptr)) continue;
    ApiRequest again = built;
    // Only the drive word changes. The operation type, flags, media instance, texts and extra data
    // are those of the caller's request.
    again.Put16(f::kDrive, static_cast<uint16_t>(letter));
    if (SendApiRequest(again)) {
      if (uint32_t h = again.Get32(f::kOpHandleOut)) others.push_back(h);
    }
  }
  // Waiting begins only after all the drives were started, so their operations can overlap instead
  // of running one after another.
  for (uint32_t h : others) {
    for (;;) {
      host::control::OpStatus s;
      // A failed status query ends the wait as well; otherwise a handle the host no longer answers
      // for would keep this loop turning forever. The handle is released in both cases.
      if (!VynGetOpStatus(h, &s) || s.state == host::control::OPSTATE_DONE) break;
      std::this_thread::yield();
    }
    VynFreeOpHandle(h);
  }
  return handle;
}

// The reply is decoded whole, then two progress words are put back from the caller's structure.
// This means *status is read as well as written and should be initialised before the call.
// VynGetOpStatusEx delivers those words too.
int VynGetOpStatus(uint32_t op_handle, host::control::OpStatus* status) {
  ApiRequest r = InitApiRequest(host::control::CMD_GET_OP_STATUS);
  r.Put32(f::kOpHandle, op_handle);
  bool sent = SendApiRequest(r);
  if (sent && status) {
    // Only the first 32 bytes: the words at 32 and 36 stay as the caller had them.
    host::control::OpStatus s = host::control::OpStatus::Decode(
        std::span<const uint8_t, host::control::OpStatus::kSize>(r.data() + f::kOpStatus, host::control::OpStatus::kSize));
    s.progress[5] = status->progress[5];
    s.progress[6] = status->progress[6];
    *status = s;
  }
  return SuccessOf(sent, r);
}

// Sends the same command as VynGetOpStatus but overwrites the complete structure, so it needs one
// with room for every progress word.
int VynGetOpStatusEx(uint32_t op_handle, host::control::OpStatus* status) {
  ApiRequest r = InitApiRequest(host::control::CMD_GET_OP_STATUS);
  r.Put32(f::kOpHandle, op_handle);
  bool sent = SendApiRequest(r);
  if (sent && status)
    *status = host::control::OpStatus::Decode(
        std::span<const uint8_t, host::control::OpStatus::kSize>(r.data() + f::kOpStatus, host::control::OpStatus::kSize));
  return SuccessOf(sent, r);
}

// Aborting sends no release: the handle still needs its own VynFreeOpHandle.
int VynAbortOp(uint32_t op_handle) { return SendHandleOnly(host::control::CMD_ABORT_OP, op_handle); }
int VynFreeOpHandle(uint32_t op_handle) { return SendHandleOnly(host::control::CMD_FREE_OP_HANDLE, op_handle); }

int VynDisableAutoMount(int drive) { return SendDriveOnly(host::control::CMD_DISABLE_AUTO_MOUNT, drive); }
int VynEnableAutoMount(int drive) { return SendDriveOnly(host::control::CMD_ENABLE_AUTO_MOUNT, drive); }
int VynAbortAutoMount(int drive) { return SendDriveOnly(host::control::CMD_ABORT_AUTO_MOUNT, drive); }
int VynDisableAutoRewind(int drive) { return SendDriveOnly(host::control::CMD_DISABLE_AUTO_REWIND, drive); }
int VynEnableAutoRewind(int drive) { return SendDriveOnly(host::control::CMD_ENABLE_AUTO_REWIND, drive); }
int VynDisableAutoFlush(int drive) { return SendDriveOnly(host::control::CMD_DISABLE_AUTO_FLUSH, drive); }
int VynEnableAutoFlush(int drive) { return SendDriveOnly(host::control::CMD_ENABLE_AUTO_FLUSH, drive); }

// A 0 can be the property's value or the sign of a failed send; the caller cannot tell them apart.
uint32_t VynGetProperty(int drive, const char* name) {
  ApiRequest r = DriveRequest(host::control::CMD_GET_PROPERTY, drive);
  r.PutText(f::kGetPropertyName, f::kPropertyNameWidth, name ? name : "");
  return SendApiRequest(r) ? r.Get32(f::kPropertyValueOut) : 0;
}

int VynSetProperty(int drive, const char* name, uint32_t value) {
  ApiRequest r = DriveRequest(host::control::CMD_SET_PROPERTY, drive);
  r.Put32(f::kSetPropertyValue, value);
  r.PutText(f::kSetPropertyName, f::kPropertyNameWidth, name ? name : "");
  return SendApiRequest(r) ? 1 : 0;
}

// Returns the length of the text. With a buffer this is what was stored after cutting, without one
// it is the full length: "ABCDEF" gives 3 with a size of 4 and 6 with a null buffer. A caller that
// sizes its buffer this way must add one for the zero.
int VynGetConfigString(int drive, const char* key, const char* default_text, char* buffer,
                       size_t size) {
  ApiRequest r = DriveRequest(host::control::CMD_GET_CONFIG_STRING, drive);
  r.PutText(f::kConfigStringKey, f::kConfigKeyWidth, key ? key : "");
  bool sent = SendApiRequest(r);
  std::string value = sent ? r.GetText(f::kConfigStringValue, f::kConfigStringWidth) : std::string();
  // An empty reply is treated like a failed send, so the default also replaces a value that is
  // present but empty.
  std::string text = !value.empty() ? value : std::string(default_text ? default_text : "");
  if (buffer && size > 0) {
    CopyOut(text, buffer, size);
    return static_cast<int>(std::strlen(buffer));
  }
  return static_cast<int>(text.size());
}

int VynSetConfigString(int drive, const char* key, const char* value) {
  ApiRequest r = DriveRequest(host::control::CMD_SET_CONFIG_STRING, drive);
  r.PutText(f::kConfigStringKey, f::kConfigKeyWidth, key ? key : "");
  r.PutText(f::kConfigStringValue, f::kConfigStringWidth, value ? value : "");
  return SendApiRequest(r) ? 1 : 0;
}

// The default travels in the request and is also returned here when the send fails, so the caller
// gets a usable number either way.
uint32_t VynGetConfigValue(int drive, const char* key, uint32_t default_value) {
  ApiRequest r = DriveRequest(host::control::CMD_GET_CONFIG_VALUE, drive);
  r.Put32(f::kConfigValue, default_value);
  r.PutText(f::kConfigValueKey, f::kConfigKeyWidth, key ? key : "");
  return SendApiRequest(r) ? r.Get32(f::kConfigValueOut) : default_value;
}

// The value to store uses the same field that carries the default in VynGetConfigValue; only the
// command tells the two meanings apart.
int VynSetConfigValue(int drive, const char* key, uint32_t value) {
  ApiRequest r = DriveRequest(host::control::CMD_SET_CONFIG_VALUE, drive);
  r.Put32(f::kConfigValue, value);
  r.PutText(f::kConfigValueKey, f::kConfigKeyWidth, key ? key : "");
  return SendApiRequest(r) ? 1 : 0;
}

int VynGetAppendAddress(int drive, uint32_t media_instance, uint32_t value, uint32_t* address) {
  ApiRequest r = DriveRequest(host::control::CMD_GET_APPEND_ADDRESS, drive);
  r.Put32(f::kMediaInstanceIn, media_instance);
  r.Put32(f::kAppendValue, value);
  bool sent = SendApiRequest(r);
  if (sent && address) *address = r.Get32(f::kResult32);
  return SuccessOf(sent, r);
}

// The three values are passed on unchecked. The answer comes back in the same result field that
// VynGetAppendAddress reads.
int VynFindFilemark(int drive, uint32_t media_instance, uint32_t value1, uint32_t value2,
                    uint32_t value3, uint32_t* result) {
  ApiRequest r = DriveRequest(host::control::CMD_FIND_FILEMARK, drive);
  r.Put32(f::kMediaInstanceIn, media_instance);
  r.Put32(f::kFilemarkValue1, value1);
  r.Put32(f::kFilemarkValue2, value2);
  r.Put32(f::kFilemarkValue3, value3);
  bool sent = SendApiRequest(r);
  if (sent && result) *result = r.Get32(f::kResult32);
  return SuccessOf(sent, r);
}

// The geometry comes first because it decides how many bytes the buffer must hold: 2 frames of 16
// blocks with 2048 bytes each need 65536. Without it, no transfer is sent and the result is 0.
int VynDirectRead(int drive, uint32_t media_instance, uint32_t partition, uint32_t address,
                  uint32_t frame_count, void* buffer, uint32_t* blocks) {
  MetricsCache geometry;
  if (!GeometryFor(drive, media_instance, &geometry)) return 0;
  return DirectTransfer(host::control::CMD_DIRECT_READ, drive, media_instance, partition, address,
                        frame_count, buffer, geometry, blocks);
}

// The buffer must supply frame_count times the medium's frame size, by the same reckoning as in
// VynDirectRead.
int VynDirectWrite(int drive, uint32_t media_instance, uint32_t partition, uint32_t address,
                   uint32_t frame_count, const void* buffer, uint32_t* blocks) {
  MetricsCache geometry;
  if (!GeometryFor(drive, media_instance, &geometry)) return 0;
  return DirectTransfer(host::control::CMD_DIRECT_WRITE, drive, media_instance, partition, address,
                        frame_count, buffer, geometry, blocks);
}

// Prefers the device description and otherwise joins make and model with a blank. The return value
// is the length after trimming, 0 when no name is known.
int VynGetDriveName(int drive, char* buffer, size_t size) {
  if (!buffer || size == 0) return 0;
  buffer[0] = '\0';
  VynGetConfigString(drive, "DeviceDesc", "", buffer, size);
  if (buffer[0] == '\0') {
    VynGetConfigString(drive, "MakeName", "", buffer, size);
    size_t len = std::strlen(buffer);
    // There must be room for the blank, one character of the model and the zero. With a size of 8
    // and the make "Abc", 5 < 8 holds: the blank goes to index 3 and the model gets the 4 bytes
    // from index 4, so three of its characters fit.
    if (len + 2 < size) {
      buffer[len] = ' ';
      buffer[len + 1] = '\0';
      VynGetConfigString(drive, "ModelName", "", buffer + len + 1, size - (len + 1));
    }
  }
  size_t start = 0;
  while (buffer[start] == ' ') ++start;
  // An empty make leaves the joining blank in front. The ranges overlap, hence memmove, and the +
  // 1 takes the zero along.
  if (start) std::memmove(buffer, buffer + start, std::strlen(buffer + start) + 1);
  // An empty model leaves the joining blank at the end, which is cut here. When make and model are
  // both empty, the step above has already reduced the text to nothing.
  size_t len = std::strlen(buffer);
  while (len > 0 && buffer[len - 1] == ' ') buffer[--len] = '\0';
  return static_cast<int>(len);
}

// Collects the drive's status, the medium's label and format and that format's abilities, then
// starts a mount operation with format flags that reuse them. Any failed query returns 0 before
// anything is started.
uint32_t VynStartEraseOp(int drive, uint32_t media_instance) {
  uint64_t status1 = 0;
  uint32_t status2 = 0;
  uint32_t current = 0;
  char label[50] = {};
  char format_name[32] = {};
  uint32_t format_caps = 0;
  if (!VynGetDriveStatus2(drive, &status1, &status2, nullptr, &current)) return 0;
  if (!VynGetMediaInfo(drive, label, sizeof label, format_name, sizeof format_name, nullptr))
    return 0;
  if (!VynGetFormatCaps(drive, format_name, &format_caps)) return 0;
  constexpr uint32_t kFormattable = 0x1, kPhysFormattable = 0x2;
  if (!(format_caps & (kFormattable | kPhysFormattable))) return 0;
  // A media instance of 0 stands for the medium the status query has just reported.
  if (media_instance == 0) media_instance = current;
  using namespace host::control::opf;
  // The plain format is preferred: abilities 0x3 give OPF_FORMAT alone, while 0x2 alone adds
  // OPF_FULL.
  uint16_t flags = (format_caps & kFormattable) ? OPF_FORMAT : (OPF_FORMAT | OPF_FULL);
  // A compression flag needs both its status bit and the matching format ability, and the first
  // pair that holds wins. With status1 0x80, status2 0x2 and abilities 0x9, the first pair fails
  // for want of 0x4, the second for want of 0x400, and OPF_SOFTCOMP is chosen.
  if ((status1 & 0x80) && (format_caps & 0x4))
    flags |= OPF_HARDCOMP;
  else if ((status2 & 0x40000) && (format_caps & 0x400))
    flags |= OPF_FILTERCOMP;
  else if ((status2 & 0x2) && (format_caps & 0x8))
    flags |= OPF_SOFTCOMP;
  // The label is emptied rather than passed as null, so the label field is still written to the
  // request.
  if (!(status2 & 0x20)) label[0] = '\0';
  return VynStartAsyncOp(drive, media_instance, host::control::OP_MOUNT, flags, format_name, label);
}

// Returns 1 when the program was started and does not wait for it to end. A null text starts it
// without arguments.
int VynCommand(const char* text) {
  static std::mutex path_mu;
  static char program_path[260];
  std::string path;
  {
    std::lock_guard g(path_mu);
    if (program_path[0] == '\0') {
      // The limit leaves room for the zero. If the path cannot be built, only that zero is copied,
      // so the array stays empty and the next call tries again.
      std::string built = ProductPath("VYNWCMD.EXE", sizeof program_path - 1);
      std::memcpy(program_path, built.c_str(), built.size() + 1);
    }
    // The shared array is copied under the lock, so the rest of the function works without it.
    path = program_path;
  }
  if (path.empty()) return 0;
  // The caller's text may be a constant: upper-case a copy.
  std::string words = text ? text : "";
  for (char& c : words) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The program path is quoted so that a blank in a folder name cannot start another program;
  // a line whose quoted path alone does not fit is not started, the text is cut to fit.
  constexpr size_t kLineLimit = 259;
  std::string line = "\"" + path + "\"";
  // The + 1 is the blank that follows. A path of 256 characters still passes (258 + 1 = 259) but
  // leaves no room for text; one of 257 is refused.
  if (line.size() + 1 > kLineLimit) return 0;
  line += ' ';
  line += words.substr(0, kLineLimit - line.size());
  // The previous mode is kept and put back after the start, so the change covers only the WinExec
  // call.
  uint32_t previous = platform::user::SetErrorMode(platform::user::SEM_NOOPENFILEERRORBOX);
  uint32_t result = platform::user::WinExec(line, platform::user::SW_SHOW);
  platform::user::SetErrorMode(previous);
  // WinExec reports errors as values up to 31.
  return result > 31 ? 1 : 0;
}

namespace {
// The library's static data: one copy in every process that loads it.
struct IniFileName {
  // Guards the first filling of path, which threads of the same process may attempt at the same
  // time.
  std::mutex mu;
  char path[300] = {};
};
}  // namespace

// The pointer leads into the process's own copy and is still used after the lock is released. This
// works because a path, once filled, is not written again. If it cannot be built the result is an
// empty text, not null, and the next call tries again.
const char* VynGetIniFileName() {
  IniFileName& name = platform::process::Current().Local<IniFileName>();
  std::lock_guard g(name.mu);
  if (name.path[0] == '\0') {
    std::string built = ProductPath("OUM.INI", sizeof name.path - 1);
    std::memcpy(name.path, built.c_str(), built.size() + 1);
  }
  return name.path;
}

}  // namespace api
