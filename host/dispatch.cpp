// The dispatch of ApiRequest blocks: one function per group of commands, every field read and
// written at its offset in the block. A command naming a drive finds it by the exact upper-case
// letter; a command that finds none, or that the host does not serve, leaves Success 0.
#include "host/dispatch.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <span>
#include <string>

#include "devices/manager/edm.h"
#include "host/asyncop.h"
#include "host/control/api_request.h"
#include "host/control/records.h"
#include "host/drive.h"
#include "host/drive_ops.h"
#include "host/host_state.h"
#include "host/registry.h"
#include "host/status.h"
#include "host/watchers.h"
#include "host/worker.h"
#include "platform/core/bytes.h"
#include "platform/core/handles.h"
#include "runtime/notify.h"

namespace host {
namespace {

using control::ApiRequest;
namespace f = control::field;

// Set by the first request and cleared by ResetDispatchState, so the start notification goes out
// once per host start.
bool& IfsStarted() {
  static bool started = false;
  return started;
}

DriveRecord* DriveOf(const ApiRequest& q) {
  auto letter = static_cast<uint32_t>(q.Get16(f::kDrive));
  // A zero drive field means no drive was named, and fails without a lookup.
  if (letter == 0) return nullptr;
  return FindDriveRecord(letter);
}

// A caller's range named by its 32-bit address handle, or null when the handle does not cover
// every byte of it.
void* CallerRange(uint32_t address, uint64_t length, bool write, void** context) {
  *context = nullptr;
  // The mapping call takes a 32-bit length. Without this limit 0x100000001 bytes would be cut to
  // 1, and a far too short range would be accepted.
  if (length == 0 || length > UINT32_MAX) return nullptr;
  const HostBindings& b = Host().bindings;
  // A bound mapping function takes precedence over the handle table. What it stores in context
  // must go back through ReleaseRange; a range from the table leaves context null and needs no
  // release.
  if (b.MapUserBuffer != nullptr) {
    return b.MapUserBuffer(address, static_cast<uint32_t>(length), write, context);
  }
  return platform::Addresses().Resolve(address, 0, static_cast<size_t>(length));
}

void ReleaseRange(void* context) {
  const HostBindings& b = Host().bindings;
  if (context != nullptr && b.UnmapUserBuffer != nullptr) b.UnmapUserBuffer(context);
}

// Starts an asynchronous operation for both start commands; with_data tells whether the block's
// extra data fields are used. The handle put in the reply is what the status, abort and free
// commands later take.
bool StartOp(ApiRequest& q, DriveRecord* r, bool with_data) {
  std::string format = q.GetText(f::kOpFormatName, f::kOpFormatNameWidth);
  std::string label = q.GetText(f::kOpLabel, f::kOpLabelWidth);
  uint32_t data_length = 0;
  const void* data = nullptr;
  void* context = nullptr;
  if (with_data) {
    data_length = q.Get32(f::kOpExtraLength);
    uint32_t address = q.Get32(f::kOpExtraData);
    // A zero length or a zero address each mean that there is no extra data. The length is cleared
    // too, so QueueAsyncOp gets 0 and null together and not a length without data.
    if (data_length == 0 || address == 0) {
      data_length = 0;
    } else {
      data = CallerRange(address, data_length, false, &context);
      // Data that was named but cannot be reached in full fails the command before anything is
      // queued.
      if (data == nullptr) return false;
    }
  }
  uint32_t handle = QueueAsyncOp(r, q.Get32(f::kOpMediaInstance),
                                 static_cast<int16_t>(q.Get16(f::kOpType)), q.Get16(f::kOpFlags),
                                 format.c_str(), label.c_str(), data_length, data);
  // A mapped range is held only for the duration of QueueAsyncOp. Releasing it before the handle
  // is checked covers the failure path as well.
  ReleaseRange(context);
  if (handle == 0) return false;
  q.Put32(f::kOpHandleOut, handle);
  return true;
}

// Commands 64 and 65: the caller's buffer must cover frame count x block size x blocks per
// frame bytes, and the drive moves no more than that.
bool Direct(ApiRequest& q, DriveRecord* r, bool write) {
  uint64_t bytes = control::DirectTransferBytes(q);
  void* context = nullptr;
  // The access flag is the reverse of the transfer's direction: a direct read fills the caller's
  // buffer and needs write access to it, a direct write only reads from it.
  void* buffer = CallerRange(q.Get32(f::kDirectBuffer), bytes, !write, &context);
  if (buffer == nullptr) return false;
  uint32_t moved = 0;
  uint32_t mi = q.Get32(f::kMediaInstanceIn), partition = q.Get32(f::kDirectPartition);
  uint32_t address = q.Get32(f::kDirectAddress), frames = q.Get32(f::kDirectFrameCount);
  // This cast loses nothing, because CallerRange has already refused 0 and anything above
  // UINT32_MAX.
  auto length = static_cast<uint32_t>(bytes);
  bool ok = write ? DriveDirectWrite(r, mi, partition, address, frames, buffer, length, &moved)
                  : DriveDirectRead(r, mi, partition, address, frames, buffer, length, &moved);
  ReleaseRange(context);
  // The count is reported even when the transfer failed; Success alone tells whether it worked. If
  // the buffer was refused earlier, this field is left as the caller sent it.
  q.Put32(f::kDirectBlocksMoved, moved);
  return ok;
}

void GetMediaInfo(ApiRequest& q, DriveRecord* r) {
  uint32_t serial = 0;
  char16_t wide[f::kMediaLabelWidth] = {};
  // One byte wider than the reply field, so a name that fills the whole field still has room for
  // its terminator.
  char format[f::kMediaFormatNameWidth + 1] = {};
  DriveGetMediaInfo(r, &serial, wide, f::kMediaLabelWidth, format, sizeof format);
  // Forcing the last character to zero limits the label to kMediaLabelWidth - 1 characters,
  // whatever the drive returned.
  wide[f::kMediaLabelWidth - 1] = 0;
  format[f::kMediaFormatNameWidth] = 0;
  // 8-bit text; a character outside it becomes '?'. The field always ends with a zero byte.
  std::string label;
  for (size_t i = 0; i < f::kMediaLabelWidth && wide[i] != 0; ++i) {
    // For example, U+00E9 becomes the byte 0xE9, while U+20AC becomes '?'.
    label.push_back(wide[i] <= 0xFF ? static_cast<char>(wide[i]) : '?');
  }
  q.Put32(f::kMediaInfoValue, serial);
  q.PutText(f::kMediaLabel, f::kMediaLabelWidth, label);
  q.PutText(f::kMediaFormatName, f::kMediaFormatNameWidth, format);
}

bool SetMediaInfo(ApiRequest& q, DriveRecord* r) {
  std::string label = q.GetText(f::kMediaLabel, f::kMediaLabelWidth);
  char16_t wide[f::kMediaLabelWidth] = {};
  // The bound stops one short of the array, so the last element stays zero and ends the label even
  // when the text fills the field.
  for (size_t i = 0; i + 1 < f::kMediaLabelWidth && i < label.size(); ++i) {
    // Going through unsigned char keeps the byte's value: 0xE9 becomes U+00E9, where a signed char
    // would be extended to 0xFFE9. This is the inverse of the conversion in GetMediaInfo.
    wide[i] = static_cast<unsigned char>(label[i]);
  }
  return DriveSetMediaInfo(r, wide);
}

// A bound refresh function replaces the device manager entirely. The result matters to the file
// system status command, which tests it for nonzero; the plug and play command drops it.
uint32_t DeviceRefresh(uint32_t type) {
  const HostBindings& b = Host().bindings;
  if (b.DeviceRefresh != nullptr) return b.DeviceRefresh(type);
  edm::EdmGetVersion();
  return edm::EdmDeviceRefresh(type);
}

// Runs a command that names a drive; false leaves Success 0.
bool DriveCommand(ApiRequest& q, uint16_t command) {
  DriveRecord* r = DriveOf(q);
  if (r == nullptr) return false;
  // The auto flush and get property calls take this handle, while the other calls work on the
  // record or its letter.
  DriveHandle h = HandleOf(r);
  switch (command) {
    case CMD_GET_DRIVE_STATUS: {
      uint32_t s2 = 0, s3 = 0, mi = 0;
      uint64_t s1 = QueryDriveStatus(r, &s2, &s3, &mi);
      q.Put64(f::kStatus1, s1);
      q.Put32(f::kStatus2, s2);
      q.Put32(f::kStatus3, s3);
      q.Put32(f::kMediaInstanceOut, mi);
      return true;
    }
    case CMD_GET_FORMAT_CAPS: {
      std::string name = q.GetText(f::kFormatCapsName, f::kFormatNameWidth);
      uint32_t caps = 0;
      // An empty name field is passed on as null, not as an empty string.
      if (!GetFormatCaps(r->letter, name.empty() ? nullptr : name.c_str(), &caps)) return false;
      q.Put32(f::kFormatCaps, caps);
      return true;
    }
    case CMD_START_OP:
      return StartOp(q, r, false);
    case CMD_START_OP_EX:
      return StartOp(q, r, true);
    case CMD_GET_MEDIA_STATS: {
      // Starting from zeros means that counts the drive does not fill in go out as 0. The struct
      // is then encoded, because the reply needs the protocol's byte layout and not the one in
      // memory.
      MediaStats stats{};
      DriveGetMediaStats(r, &stats);
      std::array<uint8_t, control::MediaStats::kSize> bytes{};
      stats.Encode(bytes);
      q.PutBytes(f::kMediaStats, bytes);
      return true;
    }
    case CMD_GET_MEDIA_INFO:
      GetMediaInfo(q, r);
      return true;
    case CMD_SET_MEDIA_INFO:
      return SetMediaInfo(q, r);
    case CMD_DISABLE_AUTO_MOUNT:
      DisableAutoMount(r);
      return true;
    case CMD_ENABLE_AUTO_MOUNT:
      EnableAutoMount(r);
      return true;
    case CMD_ABORT_AUTO_MOUNT:
      // Unlike the enable and disable commands around it, this one can fail, and its own result
      // decides Success.
      return AbortAutoMount(r);
    case CMD_DISABLE_AUTO_REWIND:
      DisableAutoRewind(r);
      return true;
    case CMD_ENABLE_AUTO_REWIND:
      EnableAutoRewind(r);
      return true;
    case CMD_DISABLE_AUTO_FLUSH:
      DisableAutoFlush(h);
      return true;
    case CMD_ENABLE_AUTO_FLUSH:
      EnableAutoFlush(h);
      return true;
    case CMD_GET_PROPERTY: {
      std::string name = q.GetText(f::kGetPropertyName, f::kPropertyNameWidth);
      // Success here says only that the drive was found; the reply has no separate sign for a
      // property that does not exist.
      q.Put32(f::kPropertyValueOut, GetDriveProperty(h, name.c_str()));
      return true;
    }
    case CMD_SET_PROPERTY: {
      std::string name = q.GetText(f::kSetPropertyName, f::kPropertyNameWidth);
      return SetDrivePropertyFromClient(r, name.c_str(), q.Get32(f::kSetPropertyValue));
    }
    case CMD_GET_CONFIG_STRING: {
      std::string key = q.GetText(f::kConfigStringKey, f::kConfigKeyWidth);
      char value[f::kConfigStringWidth] = {};
      DriveGetConfigString(r, key.c_str(), "", value, sizeof value);
      // The last byte is forced to zero so that the text handed to PutText ends within the array.
      value[sizeof value - 1] = 0;
      q.PutText(f::kConfigStringValue, f::kConfigStringWidth, value);
      return true;
    }
    case CMD_SET_CONFIG_STRING: {
      std::string key = q.GetText(f::kConfigStringKey, f::kConfigKeyWidth);
      std::string value = q.GetText(f::kConfigStringValue, f::kConfigStringWidth);
      return DriveSetConfigString(r, key.c_str(), value.c_str());
    }
    case CMD_GET_CONFIG_VALUE: {
      std::string key = q.GetText(f::kConfigValueKey, f::kConfigKeyWidth);
      q.Put32(f::kConfigValueOut, DriveGetConfigValue(r, key.c_str(), q.Get32(f::kConfigValue)));
      return true;
    }
    case CMD_SET_CONFIG_VALUE: {
      std::string key = q.GetText(f::kConfigValueKey, f::kConfigKeyWidth);
      return DriveSetConfigValue(r, key.c_str(), q.Get32(f::kConfigValue));
    }
    case CMD_GET_DRIVE_CAPS:
      q.Put32(f::kCaps, DriveGetCaps(r));
      return true;
    case CMD_GET_MEDIA_METRICS: {
      MediaMetrics metrics{};
      bool ok = DriveGetMediaMetrics(r, q.Get32(f::kMediaInstanceIn), &metrics);
      std::array<uint8_t, control::MediaMetrics::kSize> bytes{};
      metrics.Encode(bytes);
      // The metrics are written whatever ok says, so a failed query still overwrites the field,
      // with zeros where the drive set nothing. The address and filemark queries below follow the
      // same pattern with a single word.
      q.PutBytes(f::kMediaMetrics, bytes);
      return ok;
    }
    case CMD_GET_APPEND_ADDRESS: {
      uint32_t address = 0;
      bool ok = DriveGetAppendAddress(r, q.Get32(f::kMediaInstanceIn), q.Get32(f::kAppendValue),
                                      &address);
      q.Put32(f::kResult32, address);
      return ok;
    }
    case CMD_FIND_FILEMARK: {
      uint32_t out = 0;
      bool ok = DriveFindFilemark(r, q.Get32(f::kMediaInstanceIn), q.Get32(f::kFilemarkValue1),
                                  q.Get32(f::kFilemarkValue2), q.Get32(f::kFilemarkValue3), &out);
      q.Put32(f::kResult32, out);
      return ok;
    }
    case CMD_DIRECT_QUERY: {
      uint32_t out = 0;
      // This query has one argument of its own and takes it from the first filemark field.
      bool ok = DriveDirectQuery(r, q.Get32(f::kMediaInstanceIn), q.Get32(f::kFilemarkValue1),
                                 &out);
      q.Put32(f::kResult32, out);
      return ok;
    }
    case CMD_DIRECT_READ:
      return Direct(q, r, false);
    case CMD_DIRECT_WRITE:
      return Direct(q, r, true);
    case CMD_GET_DRIVE_PROGRESS: {
      DriveProgress progress{};
      DriveGetProgress(r, &progress);
      std::array<uint8_t, control::DriveProgress::kSize> bytes{};
      progress.Encode(bytes);
      q.PutBytes(f::kDriveProgress, bytes);
      return true;
    }
    default:
      return false;
  }
}

// Serves the commands that need no drive record first, then hands the drive commands to
// DriveCommand. The returned bool becomes the block's Success.
bool RunCommand(ApiRequest& q) {
  uint16_t command = q.command();
  switch (command) {
    case CMD_GET_FORMAT_NAME: {
      char name[f::kFormatNameWidth] = {};
      // The index is signed, so a field of 0xFFFF is passed on as -1.
      if (!GetFormatName(static_cast<int16_t>(q.Get16(f::kFormatIndex)), name, sizeof name)) {
        return false;
      }
      name[sizeof name - 1] = 0;
      q.PutText(f::kFormatNameOut, f::kFormatNameWidth, name);
      return true;
    }
    case CMD_GET_OP_STATUS: {
      control::OpStatus status{};
      bool found = GetAsyncOpStatus(q.Get32(f::kOpHandle), &status);
      // An unknown handle is answered with an all-zero status record and Success 0, whatever the
      // lookup may have left in status.
      if (!found) status = control::OpStatus{};
      std::array<uint8_t, control::OpStatus::kSize> bytes{};
      status.Encode(bytes);
      q.PutBytes(f::kOpStatus, bytes);
      return found;
    }
    case CMD_ABORT_OP:
      return AbortAsyncOp(q.Get32(f::kOpHandle));
    case CMD_FREE_OP_HANDLE:
      return ReleaseAsyncOp(q.Get32(f::kOpHandle));
    case CMD_GET_USER_NOTIFICATION: {
      uint32_t letter = 0;
      uint32_t code = ReadUserNotification(&letter);
      // A code of 0 means that nothing was waiting, and the drive field is then cleared as well.
      // The command succeeds either way, so a polling caller has to look at the code.
      q.Put16(f::kNotifyDrive, static_cast<uint16_t>(code != 0 ? letter : 0));
      q.Put16(f::kNotifyCode, static_cast<uint16_t>(code));
      return true;
    }
    case CMD_REGISTER_CALLBACK: {
      // The registration passes through as raw bytes in both directions; nothing is decoded here.
      std::array<uint8_t, kWatcherSize> reg{};
      q.GetBytes(f::kCallbackRecord, reg);
      uint32_t handle = RegisterWatcher(reg);
      if (handle == 0) return false;
      q.Put32(f::kWatcherHandle, handle);
      return true;
    }
    case CMD_GET_CALLBACK: {
      std::array<uint8_t, kWatcherSize> out{};
      if (!GetWatcher(q.Get32(f::kWatcherHandle), out)) return false;
      q.PutBytes(f::kCallbackRecord, out);
      return true;
    }
    case CMD_CANCEL_CALLBACK:
      return CancelWatcher(q.Get32(f::kWatcherHandle));
    case CMD_WAIT_CALLBACK:
      return WaitWatcher(q.Get32(f::kWatcherHandle));
    case CMD_PNP_DEVICE:
      DeviceRefresh(kRefreshIfPending);
      return false;  // acts, but never reports success
    case CMD_GET_FILE_SYSTEM_STATUS: {
      HostState& h = Host();
      // A negative value means that the preference has not been read yet. It is then stored as 0
      // or 1, and later requests use the stored value.
      if (h.dvdram_excluded < 0) {
        h.dvdram_excluded = ReadPreference("MeiInstalledDontMountDvdRamMedia", 0) != 0 ? 1 : 0;
      }
      // Bit 0x2 reports the DVD-RAM exclusion and bit 0x1 a nonzero answer to the refresh query,
      // so both together give 3.
      uint32_t status = h.dvdram_excluded != 0 ? 0x2 : 0;
      if (DeviceRefresh(kRefreshQuery) != 0) status |= 0x1;
      q.Put32(f::kFsStatus, status);
      q.Put32(f::kFsStatusZero, 0);
      return true;
    }
    default:
      break;
  }
  // Numbers in these ranges that the switch serves have already returned. The rest need a drive:
  // command 64, for example, falls in the last range and reaches Direct through DriveCommand. A
  // number without a case there still ends with Success 0.
  if ((command >= 1 && command <= 15) || (command >= 20 && command <= 26) ||
      (command >= 40 && command <= 46) || (command >= 60 && command <= 68)) {
    return DriveCommand(q, command);
  }
  return false;  // 16-19, 27-39, 47-59 and codes outside 1-69
}

}  // namespace

// Runs one request block and returns the number of reply bytes, or 0 when the block was not
// accepted, in which case the buffer is left unchanged.
uint32_t DispatchApiRequest(uint8_t* buffer, uint32_t length) {
  if (!IfsStarted()) {
    // Set before the notification, so a request arriving from within that call does not announce
    // the start a second time.
    IfsStarted() = true;
    runtime::NotifyIfsStarted();
  }
  if (buffer == nullptr) return 0;
  auto in = ApiRequest::FromWire(std::span<const uint8_t>(buffer, length));
  if (!in) return 0;
  // The command works on a copy, and the caller's buffer is not written until the command has
  // finished.
  ApiRequest q = *in;
  // Clears whatever Success value the caller sent, so it is not visible while the command runs.
  q.set_success(0);
  q.set_success(RunCommand(q) ? 1 : 0);
  // The whole block goes back on failure too, so fields that a failed command has written still
  // reach the caller.
  std::memcpy(buffer, q.data(), ApiRequest::kSize);
  return ApiRequest::kSize;
}

uint32_t ControlDeviceIoControl(uint32_t code, uint8_t* buffer, uint32_t in_length,
                                uint32_t out_length, uint32_t* returned) {
  *returned = 0;
  switch (control::ClassifyControlCode(code)) {
    case control::ControlCodeKind::kVersion:
      // Only the output length counts for the version; the input may be empty.
      if (buffer == nullptr || out_length < 4) return kStatusInvalidDeviceRequest;
      platform::Put32(buffer, 0, control::kApiInterfaceVersion);
      *returned = 4;
      return 0;
    case control::ControlCodeKind::kRequest:
      // The reply is written over the request in the same buffer. With equal lengths, a block
      // accepted at its input length also fits the output.
      if (in_length != out_length) return kStatusInvalidDeviceRequest;
      *returned = DispatchApiRequest(buffer, in_length);
      // Status 0 means that the request was delivered, even if the command failed or the block was
      // refused. The caller tells these apart by the Success field and the returned length.
      return 0;
    default:
      return kStatusInvalidDeviceRequest;
  }
}

void ResetDispatchState() { IfsStarted() = false; }

}  // namespace host
