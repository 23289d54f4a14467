// The Win32 core: the user-mode handle table and the calls over it.
#include "platform/win32/win32.h"
#include "platform/win32/system.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/bytes.h"
#include "platform/core/clock.h"
#include "platform/nt/io.h"
#include "platform/nt/kernel.h"
#include "platform/nt/ke.h"
#include "platform/nt/section.h"
#include "platform/ntfs/volume.h"
#include "platform/process/process.h"
#include "platform/vmm/vxd.h"
#include "platform/win32/drive_files.h"

namespace platform::win32 {

namespace nt = platform::nt;

namespace {

// ---- user objects

struct UserObject {
  // The kind is the run-time tag that lookups compare before they cast a UserObject down with
  // static_pointer_cast. Each derived type must pass its own kind, or such a cast would yield an
  // object of the wrong type.
  enum Kind { kDevice, kFile, kEvent, kMutex, kThread, kDriveFile, kMapping, kVxdDevice, kVwin32 };
  explicit UserObject(Kind k) : kind(k) {}
  // Closing is done in the destructors: a handle holds a shared reference, and the last one to go,
  // from the table or from a call still running, releases the resource.
  virtual ~UserObject() = default;
  // The object to wait on, or null when the kind cannot be waited on.
  virtual nt::DispatcherObject* waitable() { return nullptr; }
  Kind kind;
};

// Owns the file object from construction on, so a failed Insert after a successful open closes the
// file as well.
struct DeviceFile : UserObject {
  explicit DeviceFile(nt::FileObject* f) : UserObject(kDevice), file(f) {}
  ~DeviceFile() override { nt::IoCloseFile(file); }
  nt::FileObject* file;
};

// A Windows 9x VxD opened by its name ("\\.\VYNWIFS"): opening and closing are the device
// controls 0 and -1 that VWIN32 sends it, every DeviceIoControl a W32_DeviceIoControl.
struct VxdDevice : UserObject {
  explicit VxdDevice(std::string n) : UserObject(kVxdDevice), name(std::move(n)) {}
  ~VxdDevice() override {
    // The close control goes out when the last reference goes, not when CloseHandle is called: a
    // DeviceIoControl still running on another thread keeps the VxD open until it returns. The
    // answer is ignored, as a destructor has nobody to report it to.
    platform::vmm::DiocParams close{0xFFFFFFFFu, nullptr, 0, nullptr, 0, nullptr};
    platform::vmm::VxdDeviceIoControl(name, &close);
  }
  std::string name;
};

// Declared ahead of the handle table because DriveFileOf needs it.
std::shared_ptr<UserObject> Lookup(HANDLE handle);

// VWIN32, the Windows 9x device programs open as "\\.\vwin32" for MS-DOS services.
std::atomic<uint32_t> g_vwin32_open{0};
// Has no state of its own; constructor and destructor keep the count that OpenVwin32Handles
// reports.
struct Vwin32Device : UserObject {
  Vwin32Device() : UserObject(kVwin32) { ++g_vwin32_open; }
  ~Vwin32Device() override { --g_vwin32_open; }
};

bool Windows9x() { return nt::RtlGetVersion().platform_id == VER_PLATFORM_WIN32_WINDOWS; }

bool IsVwin32Name(const std::string& name) {
  // The length is tested first, so the loop can index both texts up to 5. Case does not matter:
  // "VWIN32" and "vwin32" both match.
  if (name.size() != 6) return false;
  for (size_t i = 0; i < 6; ++i)
    if (std::tolower(static_cast<unsigned char>(name[i])) != "vwin32"[i]) return false;
  return true;
}

// The MS-DOS device control on VWIN32: only 440Dh minor 70h (get the lock state of the drive in
// BL, 1 for A:) is answered; anything else comes back with the carry set and error 1.
BOOL Vwin32Control(DWORD code, const void* input, DWORD input_size, void* output, DWORD output_size,
                   DWORD* bytes_returned) {
  // Both buffers must hold a full register block. A wrong code or a short buffer is a failure of
  // the call itself, unlike an MS-DOS error, which is reported in the registers.
  if (code != VWIN32_DIOC_DOS_IOCTL || !input || input_size < kDiocRegistersSize || !output ||
      output_size < kDiocRegistersSize) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  uint8_t regs[kDiocRegistersSize];
  // Working on a local copy lets input and output be the same buffer, which is the usual way to
  // make this call.
  std::memcpy(regs, input, sizeof regs);
  const uint32_t eax = Get32(regs, kDiocEax), ebx = Get32(regs, kDiocEbx), ecx = Get32(regs, kDiocEcx);
  // The carry flag starts out set and the result as "invalid function"; only the success branch
  // clears the flag, so every other path reports an error.
  uint32_t flags = Get32(regs, kDiocFlags) | kCarryFlag;
  uint32_t result = 1;  // invalid function
  if ((eax & 0xFFFF) == 0x440D && (ecx & 0xFFFF) == 0x0870) {
    const uint32_t drive = ebx & 0xFF;
    // BL counts from 1, so 3 gives "C:". The range test on the next line runs before the root is
    // used, which keeps 0 and values above 26 away from GetDriveTypeA.
    const char root[3] = {static_cast<char>('A' + drive - 1), ':', 0};
    if (drive >= 1 && drive <= 26 && GetDriveTypeA(root) > DRIVE_NO_ROOT_DIR) {
      result = 0;  // lock level 0: not locked
      flags &= ~kCarryFlag;
    } else {
      result = 0x0F;  // invalid drive
    }
  }
  // The result replaces AX alone; the upper half of EAX comes back as it was given.
  Put32(regs, kDiocEax, (eax & 0xFFFF0000u) | result);
  Put32(regs, kDiocFlags, flags);
  std::memcpy(output, regs, sizeof regs);
  if (bytes_returned) *bytes_returned = kDiocRegistersSize;
  SetLastError(ERROR_SUCCESS);
  // The call succeeds even when the MS-DOS function failed. A caller has to look at the carry flag
  // in the returned registers, and at AX for the error.
  return TRUE;
}

// A file opened on a drive path (drive_files.cpp does its calls): an I/O manager file, or on
// Windows 9x one opened through IFSMgr.
struct DriveFile : UserObject {
  // Exactly one of `file` and `ifs` is set, depending on the constructor. The file calls below
  // choose their drive function by testing `ifs`.
  explicit DriveFile(nt::FileObject* f) : UserObject(kDriveFile), file(f) {}
  explicit DriveFile(std::unique_ptr<drive::IfsFile> f) : UserObject(kDriveFile), ifs(std::move(f)) {}
  ~DriveFile() override {
    if (file != nullptr) nt::IoCloseFile(file);
    if (ifs) drive::Close(ifs.get());
  }
  nt::FileObject* file = nullptr;
  std::unique_ptr<drive::IfsFile> ifs;
};

// The drive file of a handle, or null.
std::shared_ptr<DriveFile> DriveFileOf(HANDLE handle) {
  // Answers null without touching the last error, so calls can try this first and then go on to
  // another kind of handle.
  std::shared_ptr<UserObject> o = Lookup(handle);
  if (!o || o->kind != UserObject::kDriveFile) return nullptr;
  return std::static_pointer_cast<DriveFile>(o);
}

// Owns the descriptor; it is closed with the last reference, so a read in progress cannot find its
// number reused for another file.
struct HostFile : UserObject {
  explicit HostFile(int f) : UserObject(kFile), fd(f) {}
  ~HostFile() override { ::close(fd); }
  int fd;
};

// A file mapping: the section of a drive file, or a host file's descriptor.
struct MappingObject : UserObject {
  MappingObject() : UserObject(kMapping) {}
  // Either `section` or `fd` is in use. Views of a host mapping outlive this object, because mmap
  // keeps its pages mapped after the descriptor is closed.
  ~MappingObject() override {
    if (section != nullptr) nt::MmCloseSection(section);
    if (fd >= 0) ::close(fd);
  }
  nt::Section* section = nullptr;
  // -1 marks "no descriptor"; 0 is a valid one, so the destructor tests for >= 0.
  int fd = -1;
  uint64_t size = 0;
  bool writable = false;
};

struct EventObject : UserObject {
  // A manual-reset event is a notification event, which stays signalled until it is reset; the
  // other kind releases one waiter and resets itself.
  EventObject(bool manual, bool state)
      : UserObject(kEvent), event(manual ? nt::NotificationEvent : nt::SynchronizationEvent, state) {}
  nt::DispatcherObject* waitable() override { return &event; }
  nt::KEvent event;
};

struct MutexObject : UserObject {
  MutexObject() : UserObject(kMutex) {}
  nt::DispatcherObject* waitable() override { return &mutex; }
  nt::KMutex mutex;
};

// Signalled when its thread ends.
class ThreadSignal : public nt::DispatcherObject {
 public:
  // The code is stored before the waiters wake, all under the dispatcher lock, so a thread
  // released by the wait reads the final exit code and not STILL_ACTIVE.
  void Finish(DWORD code) {
    std::lock_guard g(Lock());
    code_ = code;
    finished_ = true;
    WakeWaiters();
  }
  // `code` is written in either case and must not be null; before Finish it receives STILL_ACTIVE.
  bool finished(DWORD* code) {
    std::lock_guard g(Lock());
    *code = code_;
    return finished_;
  }

 protected:
  // The thread asking does not matter, and a satisfied wait changes nothing: once finished, the
  // object stays signalled for every later wait.
  bool Signalled(std::thread::id) const override { return finished_; }

 private:
  bool finished_ = false;
  DWORD code_ = STILL_ACTIVE;
};

struct ThreadObject : UserObject {
  ThreadObject() : UserObject(kThread) {}
  ~ThreadObject() override {
    if (thread.joinable()) {
      // The thread itself may drop the last reference, when its handle was closed while it ran. It
      // cannot join itself, so it detaches; any other thread joins. One of the two is needed
      // because destroying a joinable std::thread ends the program.
      if (thread.get_id() == std::this_thread::get_id())
        thread.detach();
      else
        thread.join();
    }
  }
  nt::DispatcherObject* waitable() override { return &signal; }
  ThreadSignal signal;
  std::thread thread;
  DWORD id = 0;
};

// ---- the handle table and the named objects

// Each machine process has its own handle table; named objects are machine-wide.
struct Table {
  std::mutex mu;
  // Both vectors have the same length and never shrink. An empty slot is free for reuse, while its
  // generation stays behind so that old handles to it can be recognised.
  std::vector<std::shared_ptr<UserObject>> slots;
  std::vector<uint16_t> generations;
};

// Handle values mean something only within one machine process; the same number in another process
// refers to that process's own table.
Table& Handles() { return platform::process::Current().Local<Table>(); }

struct Names {
  std::mutex mu;
  // Weak references: a name does not keep its object alive. When the last handle goes the entry
  // expires, and the next create under that name builds a new object.
  std::map<std::string, std::weak_ptr<UserObject>> names;
};

Names& ObjectNames() {
  static Names names;
  return names;
}

// Puts the object into the first free slot and makes a handle from the slot and its new
// generation. Answers null when the table is full; the object then goes with the caller's last
// reference. It sets no last error, so callers do that.
HANDLE Insert(std::shared_ptr<UserObject> object) {
  Table& t = Handles();
  std::lock_guard g(t.mu);
  size_t index = 0;
  while (index < t.slots.size() && t.slots[index]) ++index;
  if (index == t.slots.size()) {
    // The slot number plus one has to fit in 16 bits, which limits a table to 65535 slots.
    if (index >= 0xFFFF) return nullptr;
    t.slots.emplace_back();
    t.generations.push_back(0);
  }
  t.slots[index] = std::move(object);
  // The generation has 14 bits and skips 0 when it wraps, so after 0x3FFF comes 1. A stale handle
  // is thus refused until its slot has been reused 16383 times.
  uint16_t gen = static_cast<uint16_t>((t.generations[index] + 1) & 0x3FFF);
  if (!gen) gen = 1;
  t.generations[index] = gen;
  // Bits 0-1 are zero, bits 2-17 hold the slot number plus one and bits 18-31 the generation. The
  // first slot on its first use gives 1 << 18 | 1 << 2 = 0x40004; closed and used again, it gives
  // 0x80004.
  uintptr_t value = (static_cast<uintptr_t>(gen) << 18) | (static_cast<uintptr_t>(index + 1) << 2);
  return reinterpret_cast<HANDLE>(value);
}

// `t`'s mutex is held.
bool Decode(Table& t, HANDLE handle, size_t* index) {
  uintptr_t value = reinterpret_cast<uintptr_t>(handle);
  // Rejects values that Insert cannot have made: low bits set, or anything above 32 bits.
  // INVALID_HANDLE_VALUE, with all its bits set, ends here.
  if ((value & 3) || (value >> 32)) return false;
  size_t i = (value >> 2) & 0xFFFF;
  // The stored number counts from 1, so 0 is no slot; this also refuses a null handle.
  if (i == 0 || i > t.slots.size()) return false;
  // A generation that differs means the slot was reused after this handle was closed. A slot
  // closed but not yet reused still matches, so callers must also expect an empty slot.
  if (t.generations[i - 1] != ((value >> 18) & 0x3FFF)) return false;
  *index = i - 1;
  return true;
}

// Returns a shared reference, taken under the table lock: another thread can close the handle
// while the caller works, and the object still lives until the caller is done. Null for a bad or
// closed handle, without setting the last error.
std::shared_ptr<UserObject> Lookup(HANDLE handle) {
  Table& t = Handles();
  std::lock_guard g(t.mu);
  size_t index;
  if (!Decode(t, handle, &index)) return nullptr;
  return t.slots[index];
}

template <typename T>
std::shared_ptr<T> LookupAs(HANDLE handle, UserObject::Kind kind) {
  // The cast at the end is unchecked and rests on the kind test here, so `T` and `kind` must
  // belong together. Unlike Lookup, a failure sets ERROR_INVALID_HANDLE, and callers can return at
  // once.
  std::shared_ptr<UserObject> o = Lookup(handle);
  if (!o || o->kind != kind) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return std::static_pointer_cast<T>(o);
}

std::string ObjectName(const char* name) {
  std::string n(name);
  // Both namespaces share one map, so "Global\Ready", "Local\Ready" and "Ready" name the same
  // object. Only one prefix is removed, and its case has to match.
  for (const char* prefix : {"Global\\", "Local\\"}) {
    if (n.rfind(prefix, 0) == 0) return n.substr(std::strlen(prefix));
  }
  return n;
}

// Creates or opens a named object. `make` builds a new one.
template <typename Make>
HANDLE CreateNamed(const char* name, UserObject::Kind kind, Make make) {
  // Null and the empty name both mean an unnamed object, which is not entered in the map and
  // cannot be opened by name.
  if (!name || !*name) {
    HANDLE h = Insert(make());
    SetLastError(h ? ERROR_SUCCESS : ERROR_NOT_ENOUGH_MEMORY);
    return h;
  }
  std::shared_ptr<UserObject> object;
  bool existed = false;
  {
    Names& t = ObjectNames();
    // The lock is held from the lookup to the registration, so of two threads creating the same
    // name one builds the object and the other finds it. `make` runs under this lock and must not
    // use the names itself.
    std::lock_guard g(t.mu);
    auto& slot = t.names[ObjectName(name)];
    // `slot` may be new or expired; lock() gives null for both, and the branch below fills it.
    object = slot.lock();
    if (object) {
      // Names are shared by all kinds of object, so a mutex cannot be created under the name of a
      // living event.
      if (object->kind != kind) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
      }
      existed = true;
    } else {
      object = make();
      slot = object;
    }
  }
  // An existing object gets another handle to the same state; the arguments of this create, such
  // as an event's initial state, have no effect on it.
  HANDLE h = Insert(object);
  if (!h) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  // Set on success too, because callers tell a new object from an existing one by
  // ERROR_ALREADY_EXISTS and would otherwise read a leftover value.
  SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return h;
}

HANDLE OpenNamed(const char* name, UserObject::Kind kind) {
  if (!name || !*name) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::shared_ptr<UserObject> object;
  {
    Names& t = ObjectNames();
    std::lock_guard g(t.mu);
    auto it = t.names.find(ObjectName(name));
    // An entry whose object is gone counts as not found, just like a name that was never used.
    if (it != t.names.end()) object = it->second.lock();
  }
  if (!object) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return nullptr;
  }
  if (object->kind != kind) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  HANDLE h = Insert(object);
  SetLastError(h ? ERROR_SUCCESS : ERROR_NOT_ENOUGH_MEMORY);
  return h;
}

// Lets a BOOL function set its error and return in one statement. Functions that return handles or
// pointers call it for the error alone and return their own failure value.
BOOL Fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

// Translates the host's errno. Several values share one Win32 error, so the way back is ambiguous;
// a value not listed becomes ERROR_GEN_FAILURE.
DWORD ErrnoToError(int e) {
  switch (e) {
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS: return ERROR_ACCESS_DENIED;
    case EEXIST: return ERROR_FILE_EXISTS;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case EINVAL: return ERROR_INVALID_PARAMETER;
    case ENAMETOOLONG: return ERROR_INVALID_NAME;
    case EISDIR: return ERROR_ACCESS_DENIED;
    default: return ERROR_GEN_FAILURE;
  }
}

std::string HostPath(const char* name) { return HostFilePath(name); }

}  // namespace

// ---- errors

DWORD GetLastError() { return platform::process::LastError(); }
void SetLastError(DWORD error) { platform::process::SetLastError(error); }

// Several statuses lead to one error, and one not listed becomes ERROR_GEN_FAILURE. Only
// STATUS_SUCCESS gives ERROR_SUCCESS, so callers test NT_SUCCESS first and translate failures.
DWORD RtlNtStatusToDosError(int32_t status) {
  switch (status) {
    case nt::STATUS_SUCCESS: return ERROR_SUCCESS;
    case nt::STATUS_PENDING: return ERROR_IO_PENDING;
    case nt::STATUS_TIMEOUT: return WAIT_TIMEOUT;
    case nt::STATUS_BUFFER_OVERFLOW: return ERROR_MORE_DATA;
    case nt::STATUS_NO_MORE_ENTRIES: return ERROR_NO_MORE_ITEMS;
    case nt::STATUS_NOT_IMPLEMENTED:
    case nt::STATUS_INVALID_DEVICE_REQUEST: return ERROR_INVALID_FUNCTION;
    case nt::STATUS_INVALID_HANDLE:
    case nt::STATUS_OBJECT_TYPE_MISMATCH: return ERROR_INVALID_HANDLE;
    case nt::STATUS_INVALID_PARAMETER: return ERROR_INVALID_PARAMETER;
    case nt::STATUS_NO_SUCH_DEVICE:
    case nt::STATUS_OBJECT_NAME_NOT_FOUND: return ERROR_FILE_NOT_FOUND;
    case nt::STATUS_OBJECT_PATH_NOT_FOUND: return ERROR_PATH_NOT_FOUND;
    case nt::STATUS_OBJECT_NAME_INVALID: return ERROR_INVALID_NAME;
    case nt::STATUS_NAME_TOO_LONG: return ERROR_FILENAME_EXCED_RANGE;
    case nt::STATUS_OBJECT_NAME_COLLISION: return ERROR_ALREADY_EXISTS;
    case nt::STATUS_END_OF_FILE: return ERROR_HANDLE_EOF;
    case nt::STATUS_NO_MEDIA_IN_DEVICE: return ERROR_NOT_READY;
    case nt::STATUS_ACCESS_DENIED:
    case nt::STATUS_DELETE_PENDING: return ERROR_ACCESS_DENIED;
    case nt::STATUS_BUFFER_TOO_SMALL: return ERROR_INSUFFICIENT_BUFFER;
    case nt::STATUS_SHARING_VIOLATION: return ERROR_SHARING_VIOLATION;
    case nt::STATUS_MUTANT_NOT_OWNED: return ERROR_NOT_OWNER;
    case nt::STATUS_INSUFFICIENT_RESOURCES: return ERROR_NOT_ENOUGH_MEMORY;
    case nt::STATUS_DEVICE_NOT_READY: return ERROR_NOT_READY;
    case nt::STATUS_CANCELLED: return ERROR_OPERATION_ABORTED;
    case nt::STATUS_IO_DEVICE_ERROR: return ERROR_IO_DEVICE;
    default: return ERROR_GEN_FAILURE;
  }
}

// ---- files and devices

namespace {

// VWIN32's open of a loaded VxD: the VxD refuses with a non-zero answer to the open control.
HANDLE OpenVxd(const std::string& name) {
  // The open control is sent before the VxdDevice exists, since that object's destructor sends the
  // close. A VxD that refused the open must not be sent a close for it.
  platform::vmm::DiocParams open{0, nullptr, 0, nullptr, 0, nullptr};
  const auto answer = platform::vmm::VxdDeviceIoControl(name, &open);
  if (!answer || *answer != 0) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  // If the table is full, the object made here is destroyed at once and sends the close that
  // balances the accepted open.
  HANDLE h = Insert(std::make_shared<VxdDevice>(name));
  if (!h) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return INVALID_HANDLE_VALUE;
  }
  SetLastError(ERROR_SUCCESS);
  return h;
}

}  // namespace

HANDLE CreateFileA(const char* name, DWORD desired_access, DWORD share_mode, void*,
                   DWORD disposition, DWORD flags, HANDLE) {
  if (!name || !*name) {
    SetLastError(ERROR_INVALID_NAME);
    return INVALID_HANDLE_VALUE;
  }
  std::string text(name);
  // VWIN32 is tested ahead of the general device path because it is answered here and not by a
  // driver. On NT the name fails as a file that does not exist.
  if (text.rfind("\\\\.\\", 0) == 0 && IsVwin32Name(text.substr(4))) {
    if (!Windows9x()) {
      SetLastError(ERROR_FILE_NOT_FOUND);
      return INVALID_HANDLE_VALUE;
    }
    HANDLE h = Insert(std::make_shared<Vwin32Device>());
    SetLastError(h ? ERROR_SUCCESS : ERROR_NOT_ENOUGH_MEMORY);
    return h ? h : INVALID_HANDLE_VALUE;
  }
  if (text.rfind("\\\\.\\", 0) == 0) {
    // A device cannot be created or truncated, only opened.
    if (disposition != OPEN_EXISTING) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return INVALID_HANDLE_VALUE;
    }
    nt::FileObject* file;
    // Drive volumes are taken out before the general open but become a DeviceFile too, so control
    // calls treat both alike. On failure the last error is the one OpenVolume left.
    if (drive::IsDriveVolume(text.substr(4))) {
      file = drive::OpenVolume(text.substr(4), desired_access, share_mode);
      return file ? Insert(std::make_shared<DeviceFile>(file)) : INVALID_HANDLE_VALUE;
    }
    int32_t status = nt::IoCreateFile("\\??\\" + text.substr(4), desired_access, share_mode,
                                      nt::FILE_SYNCHRONOUS_IO_NONALERT, nt::UserMode, &file);
    // An NT device has priority; a VxD of the same name is tried only when that open failed.
    // Without such a VxD, the status of the first open is what the caller sees.
    if (!nt::NT_SUCCESS(status) && platform::vmm::FindVxd(text.substr(4)) != nullptr)
      return OpenVxd(text.substr(4));
    if (!nt::NT_SUCCESS(status)) {
      SetLastError(RtlNtStatusToDosError(status));
      return INVALID_HANDLE_VALUE;
    }
    HANDLE h = Insert(std::make_shared<DeviceFile>(file));
    if (!h) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return INVALID_HANDLE_VALUE;
    }
    SetLastError(ERROR_SUCCESS);
    return h;
  }
  // Drive paths go either through IFSMgr or to the I/O manager below; both end as a DriveFile, so
  // later calls need not know how the path was opened.
  if (drive::IsDrivePath(text) && DriveFilesThroughIfs()) {
    std::unique_ptr<drive::IfsFile> file = drive::OpenIfs(name, desired_access, disposition, flags);
    if (!file) return INVALID_HANDLE_VALUE;
    // The open may leave an error that matters on success, such as that the file already existed.
    // It is saved here because Insert, or destroying the object when Insert fails, could change
    // it.
    DWORD error = GetLastError();
    HANDLE h = Insert(std::make_shared<DriveFile>(std::move(file)));
    SetLastError(h ? error : ERROR_NOT_ENOUGH_MEMORY);
    return h ? h : INVALID_HANDLE_VALUE;
  }
  if (drive::IsDrivePath(text)) {
    nt::FileObject* file = drive::Open(name, desired_access, share_mode, disposition, flags);
    if (!file) return INVALID_HANDLE_VALUE;
    DWORD error = GetLastError();
    HANDLE h = Insert(std::make_shared<DriveFile>(file));
    SetLastError(h ? error : ERROR_NOT_ENOUGH_MEMORY);
    return h ? h : INVALID_HANDLE_VALUE;
  }
  int open_flags = O_CLOEXEC;
  bool read = desired_access & GENERIC_READ, write = desired_access & GENERIC_WRITE;
  // From here on the name is a host file. Opening to write or to empty a file in use is refused
  // before open() is called, as O_TRUNC would already have destroyed the contents. Reading a file
  // in use is allowed.
  if ((write || disposition == CREATE_ALWAYS || disposition == TRUNCATE_EXISTING) && FileInUse(name)) {
    SetLastError(ERROR_SHARING_VIOLATION);
    return INVALID_HANDLE_VALUE;
  }
  open_flags |= (read && write) ? O_RDWR : write ? O_WRONLY : O_RDONLY;
  std::string path = HostPath(name);
  struct stat st;
  // Has to come before open(), which may create the file; afterwards a new file could not be told
  // from an old one.
  bool existed = ::stat(path.c_str(), &st) == 0;
  switch (disposition) {
    // O_EXCL makes the host refuse an existing file, so CREATE_NEW does not depend on the earlier
    // stat, which another process could outdate.
    case CREATE_NEW: open_flags |= O_CREAT | O_EXCL; break;
    case CREATE_ALWAYS: open_flags |= O_CREAT | O_TRUNC; break;
    case OPEN_EXISTING: break;
    case OPEN_ALWAYS: open_flags |= O_CREAT; break;
    case TRUNCATE_EXISTING: open_flags |= O_TRUNC; break;
    default:
      SetLastError(ERROR_INVALID_PARAMETER);
      return INVALID_HANDLE_VALUE;
  }
  // open() would accept a directory for reading, so it is refused explicitly with the error
  // Windows gives.
  if (existed && S_ISDIR(st.st_mode)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  int fd = ::open(path.c_str(), open_flags, 0644);
  if (fd < 0) {
    SetLastError(ErrnoToError(errno));
    return INVALID_HANDLE_VALUE;
  }
  HANDLE h = Insert(std::make_shared<HostFile>(fd));
  if (!h) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return INVALID_HANDLE_VALUE;
  }
  // For these two dispositions an existing file is still a success; the last error is how the
  // caller learns that it was there before.
  SetLastError(existed && (disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS)
                   ? ERROR_ALREADY_EXISTS
                   : ERROR_SUCCESS);
  return h;
}

BOOL CloseHandle(HANDLE handle) {
  std::shared_ptr<UserObject> object;
  {
    Table& t = Handles();
    std::lock_guard g(t.mu);
    size_t index;
    // A closed slot keeps its generation until it is reused, so Decode still accepts the old
    // handle. The test for an empty slot is what makes a second close fail.
    if (!Decode(t, handle, &index) || !t.slots[index]) return Fail(ERROR_INVALID_HANDLE);
    // Moving the reference out frees the slot under the lock, while the object lives on for the
    // reset below. Its resources go later still if another call or a named open holds it.
    object = std::move(t.slots[index]);
  }
  object.reset();  // outside the table lock: a device close calls its driver
  return TRUE;
}

namespace {

// Mapped views, by address: a host file's (its length for munmap) or a section's.
struct MappedView {
  bool host;
  // The length limits which addresses belong to the view in both cases; only munmap and msync use
  // it beyond that.
  size_t length;
};
std::mutex& ViewsMu() {
  static std::mutex mu;
  return mu;
}
std::map<const void*, MappedView>& Views() {
  static std::map<const void*, MappedView> views;
  return views;
}
// The view holding `address`: its base, or null.
const void* ViewOf(const void* address, MappedView* view) {
  // An address anywhere inside a view finds it. The lock covers the lookup alone, so `view`
  // receives a copy and not a reference into the map.
  std::lock_guard g(ViewsMu());
  // The first view beyond the address is found, then the one before it is the only candidate. With
  // a view at 0x10000 of length 0x2000, 0x11000 steps back to it and lies inside; 0x12000 steps
  // back too but is past its end.
  auto it = Views().upper_bound(address);
  if (it == Views().begin()) return nullptr;
  --it;
  auto* base = static_cast<const uint8_t*>(it->first);
  if (static_cast<const uint8_t*>(address) >= base + it->second.length) return nullptr;
  *view = it->second;
  return it->first;
}

// File-system controls left pending, by their OVERLAPPED: the status block the request writes
// and what must live until it completes (the file object, not its handle: closing the handle
// still sends the file's cleanup, which ends such requests as oplocks).
struct PendingControl {
  // Takes a reference of its own on the file object and the destructor gives it back, so the
  // object survives the closing of its handle while a request is outstanding.
  explicit PendingControl(nt::FileObject* f) : file(f) { nt::ObReferenceObject(file); }
  ~PendingControl() { nt::ObDereferenceObject(file); }
  // Completion is read from the event's state, not from the status block. The cast relies on
  // ControlOverlapped, which stores nothing but an EventObject here.
  bool Completed() { return static_cast<EventObject*>(event.get())->event.ReadState(); }
  nt::IoStatusBlock iosb{nt::STATUS_PENDING, 0};
  nt::FileObject* file;
  std::shared_ptr<UserObject> event;
};
std::mutex& PendingMu() {
  static std::mutex mu;
  return mu;
}
// One record for each OVERLAPPED. The records are held by pointer so that the address of a status
// block given to a request stays the same while the map changes.
std::map<OVERLAPPED*, std::unique_ptr<PendingControl>>& Pending() {
  static std::map<OVERLAPPED*, std::unique_ptr<PendingControl>> pending;
  return pending;
}

}  // namespace

uint32_t OpenVwin32Handles() { return g_vwin32_open; }

void CloseAllHandles() {
  // The addresses are collected first because UnmapViewOfFile takes the same lock and erases from
  // the map being walked.
  std::vector<const void*> views;
  {
    std::lock_guard g(ViewsMu());
    for (auto& [address, view] : Views()) views.push_back(address);
  }
  for (const void* address : views) UnmapViewOfFile(address);
  std::vector<std::shared_ptr<UserObject>> objects;
  // Every process's table is emptied, not just the current one's. The objects are moved out and
  // released after the table locks, since closing a device or file calls into its driver.
  for (const auto& process : platform::process::List()) {
    Table& t = process->Local<Table>();
    std::lock_guard g(t.mu);
    for (auto& slot : t.slots)
      if (slot) objects.push_back(std::move(slot));
  }
  objects.clear();
  // The files' cleanups ended the requests still pending on them; one that is still running
  // keeps its record.
  std::lock_guard g(PendingMu());
  // Comes after the objects are gone, because closing the files is what completes their requests.
  // A record still pending must stay: the request will yet write into its status block.
  for (auto it = Pending().begin(); it != Pending().end();) {
    it = it->second->Completed() ? Pending().erase(it) : std::next(it);
  }
}

namespace {

// A file-system control on a drive file that may stay pending (see OVERLAPPED).
BOOL ControlOverlapped(std::shared_ptr<DriveFile> file, DWORD code, const void* input,
                       DWORD input_size, void* output, DWORD output_size, DWORD* bytes_returned,
                       OVERLAPPED* overlapped) {
  auto event = LookupAs<EventObject>(overlapped->hEvent, UserObject::kEvent);
  if (!event) return Fail(ERROR_INVALID_PARAMETER);
  auto pending = std::make_unique<PendingControl>(file->file);
  pending->event = event;
  // The event is reset and the OVERLAPPED marked pending before the request starts; done later,
  // this could wipe out the signal of a request that completes at once.
  event->event.Reset();
  overlapped->Internal = static_cast<uint32_t>(nt::STATUS_PENDING);
  overlapped->InternalHigh = 0;
  // The raw pointer stays good after the move, which hands over ownership but leaves the record
  // where it is.
  PendingControl* p = pending.get();
  {
    std::lock_guard g(PendingMu());
    // Registered before the request is issued, so that GetOverlappedResult finds the record
    // however early the completion comes. Using an OVERLAPPED again replaces its old record.
    Pending()[overlapped] = std::move(pending);
  }
  int32_t status = nt::IoFileSystemControlFileAsync(file->file, code, input, input_size, output,
                                                    output_size, nt::UserMode, &event->event,
                                                    &p->iosb);
  // ERROR_IO_PENDING with FALSE is the normal answer for a request that goes on; its record stays
  // in the map until GetOverlappedResult collects it.
  if (status == nt::STATUS_PENDING) return Fail(ERROR_IO_PENDING);
  DWORD bytes = 0;
  // A request that ended at once is collected the same way as a pending one, which fills the
  // OVERLAPPED and removes the record. The local count stands in when the caller wants none.
  return GetOverlappedResult(nullptr, overlapped, bytes_returned ? bytes_returned : &bytes, TRUE);
}

}  // namespace

// Works from the record while there is one and afterwards from the OVERLAPPED, where the final
// status was stored. A second call for the same finished request therefore gives the same answer.
BOOL GetOverlappedResult(HANDLE, OVERLAPPED* overlapped, DWORD* bytes, BOOL wait) {
  if (bytes) *bytes = 0;
  if (!overlapped) return Fail(ERROR_INVALID_PARAMETER);
  PendingControl* p = nullptr;
  {
    std::lock_guard g(PendingMu());
    auto it = Pending().find(overlapped);
    if (it != Pending().end()) p = it->second.get();
  }
  if (p != nullptr) {
    auto* event = static_cast<EventObject*>(p->event.get());
    if (!p->Completed()) {
      // The record is left in place, so the caller can ask again later.
      if (!wait) return Fail(ERROR_IO_INCOMPLETE);
      nt::KeWaitForSingleObject(&event->event);
    }
    // The results are copied out before the record is erased, as the status block lives inside the
    // record.
    overlapped->Internal = static_cast<uint32_t>(p->iosb.Status);
    overlapped->InternalHigh = static_cast<uintptr_t>(p->iosb.Information);
    std::lock_guard g(PendingMu());
    Pending().erase(overlapped);
  }
  // Internal may be wider than the status. Cutting to 32 bits and then changing to signed brings
  // back the negative value that marks a failure.
  auto status = static_cast<int32_t>(static_cast<uint32_t>(overlapped->Internal));
  // The count is given for warnings too: a status such as a buffer overflow makes the call fail
  // but still tells how many bytes arrived.
  if (bytes && !nt::NT_ERROR(status)) *bytes = static_cast<DWORD>(overlapped->InternalHigh);
  if (!nt::NT_SUCCESS(status)) return Fail(drive::StatusToError(status));
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

namespace {

// A process's environment, when it was given one.
struct ProcessEnvironment {
  std::mutex mu;
  // Separate from `entries` because an environment can be given and empty; such a process sees no
  // variables at all, not those of the host.
  bool given = false;
  std::vector<std::string> entries;  // "NAME=value"
};

}  // namespace

void SetProcessEnvironment(std::vector<std::string> environment) {
  auto& e = platform::process::Current().Local<ProcessEnvironment>();
  std::lock_guard g(e.mu);
  e.given = true;
  e.entries = std::move(environment);
}

bool EnvironmentVariable(const char* name, std::string* value) {
  if (name == nullptr || *name == 0) return false;
  platform::process::Process& p = platform::process::Current();
  // The initial process reads the host's environment directly. Other processes do so only while
  // none was given to them.
  if (&p != platform::process::Initial().get()) {
    auto& e = p.Local<ProcessEnvironment>();
    std::lock_guard g(e.mu);
    if (e.given) {
      const size_t n = std::strlen(name);
      for (const std::string& entry : e.entries) {
        // The '=' must follow the name directly, so "PAT" does not match "PATH=x". The comparison
        // is case-sensitive, the first match counts, and an empty value is found as an empty text.
        if (entry.size() > n && entry[n] == '=' && entry.compare(0, n, name) == 0) {
          *value = entry.substr(n + 1);
          return true;
        }
      }
      // An environment that was given is complete: a name missing from it is not looked up in the
      // host's.
      return false;
    }
  }
  const char* v = std::getenv(name);
  if (v) *value = v;
  return v != nullptr;
}

uint32_t CurrentMachineProcess() {
  platform::process::Process& p = platform::process::Current();
  // The initial process is number 0 here whatever its own id is. The console handlers are filed
  // under this number, so both sides must use it.
  return &p == platform::process::Initial().get() ? 0 : p.id();
}

void DropConsoleHandlers(uint32_t process);

// Closes what an ended process left open and answers how many handles that were. Its console
// handlers go first, so that no event reaches them while its objects are being closed. An unknown
// number and the initial process answer 0.
size_t EndMachineProcess(uint32_t process) {
  DropConsoleHandlers(process);
  std::shared_ptr<platform::process::Process> p = platform::process::Find(process);
  if (!p || process == 0) return 0;
  std::vector<std::shared_ptr<UserObject>> objects;
  {
    Table& t = p->Local<Table>();
    std::lock_guard g(t.mu);
    for (auto& slot : t.slots)
      if (slot) objects.push_back(std::move(slot));
  }
  const size_t count = objects.size();
  objects.clear();  // outside the table lock: a device close calls its driver
  return count;
}

std::string HostFilePath(const char* name) {
  std::string path(name);
  std::replace(path.begin(), path.end(), '\\', '/');
  // A relative path is taken from the process's current folder when that is a host folder.
  const std::string folder = platform::process::Current().current_folder();
  // With the host folder "/srv/app", "logs\a.txt" becomes "/srv/app/logs/a.txt". Absolute and
  // empty paths are left as they are, and a current folder on a drive path is ignored because it
  // is no host folder.
  if (!folder.empty() && !drive::IsDrivePath(folder) && !path.empty() && path[0] != '/')
    path = folder + "/" + path;
  return path;
}

BOOL DeviceIoControl(HANDLE device, DWORD code, const void* input, DWORD input_size,
                     void* output, DWORD output_size, DWORD* bytes_returned,
                     OVERLAPPED* overlapped) {
  if (bytes_returned) *bytes_returned = 0;
  // For a device of another kind this lookup leaves ERROR_INVALID_HANDLE behind; each path below
  // sets the last error again before it returns.
  if (LookupAs<Vwin32Device>(device, UserObject::kVwin32))
    return Vwin32Control(code, input, input_size, output, output_size, bytes_returned);
  // `o` holds the VxD object for the length of the call, so a close on another thread cannot send
  // the close control in the middle of it.
  if (std::shared_ptr<UserObject> o = Lookup(device); o && o->kind == UserObject::kVxdDevice) {
    const auto& vxd = static_cast<const VxdDevice&>(*o);
    uint32_t returned = 0;
    platform::vmm::DiocParams dioc{code, input, input_size, output, output_size, &returned};
    const auto answer = platform::vmm::VxdDeviceIoControl(vxd.name, &dioc);
    if (!answer) return Fail(ERROR_INVALID_HANDLE);  // the VxD went away
    // The VxD's non-zero answer is itself the Win32 error and is passed on untranslated.
    if (*answer != 0) return Fail(*answer);
    if (bytes_returned) *bytes_returned = returned;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
  }
  auto drive_file = DriveFileOf(device);
  constexpr DWORD kFileSystemDeviceType = 0x9;
  // The upper 16 bits of a control code are its device type: 0x00090018 >> 16 is 9, a file-system
  // control. Only those on drive files, with an OVERLAPPED, may stay pending; the rest finish
  // before the call returns.
  if (drive_file && overlapped && (code >> 16) == kFileSystemDeviceType) {
    return ControlOverlapped(drive_file, code, input, input_size, output, output_size,
                             bytes_returned, overlapped);
  }
  nt::FileObject* target = drive_file ? drive_file->file : nullptr;
  std::shared_ptr<DeviceFile> d;
  // `d` is declared outside this block so that it keeps the device file alive until the control
  // has returned; `target` is just a raw pointer into it.
  if (!target) {
    d = LookupAs<DeviceFile>(device, UserObject::kDevice);
    if (!d) return FALSE;
    target = d->file;
  }
  uint64_t information = 0;
  int32_t status = drive::Control(target, code, input, input_size, output, output_size,
                                  &information);
  // A warning status still reports its count although the call returns FALSE, so a caller with a
  // short buffer knows how much of it was filled.
  if (bytes_returned && !nt::NT_ERROR(status))
    *bytes_returned = static_cast<DWORD>(information);
  if (!nt::NT_SUCCESS(status)) return Fail(drive::StatusToError(status));
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL ReadFile(HANDLE file, void* buffer, DWORD size, DWORD* bytes_read, OVERLAPPED*) {
  if (bytes_read) *bytes_read = 0;
  if (auto d = DriveFileOf(file))
    return d->ifs ? drive::Read(d->ifs.get(), buffer, size, bytes_read) : drive::Read(d->file, buffer, size, bytes_read);
  auto f = LookupAs<HostFile>(file, UserObject::kFile);
  if (!f) return FALSE;
  if (size && !buffer) return Fail(ERROR_INVALID_PARAMETER);
  size_t done = 0;
  // read() may deliver less than was asked, so the loop goes on until the buffer is full or the
  // file ends. A signal before any data arrived just repeats the call.
  while (done < size) {
    ssize_t n = ::read(f->fd, static_cast<char*>(buffer) + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(ErrnoToError(errno));
    // The end of the file is no error: the call succeeds with a smaller count, 0 when the position
    // was already at the end.
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  if (bytes_read) *bytes_read = static_cast<DWORD>(done);
  return TRUE;
}

BOOL WriteFile(HANDLE file, const void* buffer, DWORD size, DWORD* bytes_written, OVERLAPPED*) {
  if (bytes_written) *bytes_written = 0;
  if (auto d = DriveFileOf(file))
    return d->ifs ? drive::Write(d->ifs.get(), buffer, size, bytes_written)
                  : drive::Write(d->file, buffer, size, bytes_written);
  auto f = LookupAs<HostFile>(file, UserObject::kFile);
  if (!f) return FALSE;
  if (size && !buffer) return Fail(ERROR_INVALID_PARAMETER);
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::write(f->fd, static_cast<const char*>(buffer) + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // What was written before the error is reported even though the call fails; those bytes are
      // in the file.
      if (bytes_written) *bytes_written = static_cast<DWORD>(done);
      return Fail(errno == ENOSPC ? ERROR_GEN_FAILURE : ErrnoToError(errno));
    }
    done += static_cast<size_t>(n);
  }
  if (bytes_written) *bytes_written = static_cast<DWORD>(done);
  return TRUE;
}

DWORD SetFilePointer(HANDLE file, int32_t distance, int32_t* distance_high, DWORD method) {
  if (auto d = DriveFileOf(file))
    return d->ifs ? drive::SetPointer(d->ifs.get(), distance, distance_high, method)
                  : drive::SetPointer(d->file, distance, distance_high, method);
  auto f = LookupAs<HostFile>(file, UserObject::kFile);
  if (!f) return INVALID_SET_FILE_POINTER;
  // With a high part the two halves form one signed 64-bit distance: high -1 and low -16 give -16,
  // high 1 and low 0 give 4 GiB. Without one, the 32-bit distance is sign-extended, so -16 moves
  // back as well.
  int64_t offset = distance_high
                       ? static_cast<int64_t>((static_cast<uint64_t>(static_cast<uint32_t>(*distance_high)) << 32) |
                                              static_cast<uint32_t>(distance))
                       : distance;
  int whence = method == FILE_BEGIN ? SEEK_SET : method == FILE_CURRENT ? SEEK_CUR : method == FILE_END ? SEEK_END : -1;
  if (whence < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_SET_FILE_POINTER;
  }
  off_t pos = ::lseek(f->fd, static_cast<off_t>(offset), whence);
  if (pos < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_SET_FILE_POINTER;
  }
  // The low half of a large position can equal INVALID_SET_FILE_POINTER. The last error is cleared
  // below so that a caller can tell that case from a failure.
  if (distance_high) *distance_high = static_cast<int32_t>(static_cast<uint64_t>(pos) >> 32);
  SetLastError(ERROR_SUCCESS);
  return static_cast<DWORD>(pos);
}

DWORD GetFileSize(HANDLE file, DWORD* size_high) {
  if (auto d = DriveFileOf(file))
    return d->ifs ? drive::GetSize(d->ifs.get(), size_high) : drive::GetSize(d->file, size_high);
  auto f = LookupAs<HostFile>(file, UserObject::kFile);
  if (!f) return INVALID_FILE_SIZE;
  struct stat st;
  if (::fstat(f->fd, &st) != 0) {
    SetLastError(ErrnoToError(errno));
    return INVALID_FILE_SIZE;
  }
  uint64_t size = static_cast<uint64_t>(st.st_size);
  if (size_high) *size_high = static_cast<DWORD>(size >> 32);
  // A size whose low half is 0xFFFFFFFF looks like INVALID_FILE_SIZE; the cleared last error marks
  // it as valid.
  SetLastError(ERROR_SUCCESS);
  return static_cast<DWORD>(size);
}

BOOL FlushFileBuffers(HANDLE file) {
  if (auto d = DriveFileOf(file)) return d->ifs ? drive::Flush(d->ifs.get()) : drive::Flush(d->file);
  auto f = LookupAs<HostFile>(file, UserObject::kFile);
  if (!f) return FALSE;
  if (::fsync(f->fd) != 0) return Fail(ErrnoToError(errno));
  return TRUE;
}

BOOL DeleteFileA(const char* name) {
  if (!name || !*name) return Fail(ERROR_INVALID_NAME);
  if (drive::IsDrivePath(name)) return drive::Delete(name);
  // The host would unlink a file that is in use, so the sharing rule has to be applied here,
  // before the call.
  if (FileInUse(name)) return Fail(ERROR_SHARING_VIOLATION);
  if (::unlink(HostPath(name).c_str()) != 0) return Fail(ErrnoToError(errno));
  return TRUE;
}

// ---- threads and time

HANDLE CreateThread(void*, size_t, LPTHREAD_START_ROUTINE start, void* parameter, DWORD,
                    DWORD* thread_id) {
  static std::atomic<DWORD> next_id{0x100};
  if (!start) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto object = std::make_shared<ThreadObject>();
  object->id = next_id.fetch_add(4);
  // The handle is made before the thread starts, so a full table fails without leaving a thread
  // running that nobody has a handle to.
  HANDLE h = Insert(object);
  if (!h) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  if (thread_id) *thread_id = object->id;
  // The thread keeps its own object alive until it ends; it belongs to its creator's process.
  object->thread = std::thread([self = object, start, parameter,
                                process = platform::process::CurrentShared()]() mutable {
    // Attaches the new thread to its creator's process before `start` runs; handles used in the
    // routine are then looked up in that process's table.
    platform::process::ScopedAttach attach(std::move(process));
    DWORD code = start(parameter);
    // Waiters are released first and the reference is dropped afterwards. If the handle is already
    // closed, that drop destroys the object on this very thread, the case the destructor's detach
    // is for.
    self->signal.Finish(code);
    self.reset();
  });
  return h;
}

BOOL GetExitCodeThread(HANDLE thread, DWORD* exit_code) {
  auto t = LookupAs<ThreadObject>(thread, UserObject::kThread);
  if (!t) return FALSE;
  DWORD code;
  // A running thread is no failure: the call succeeds and the code is STILL_ACTIVE.
  t->signal.finished(&code);
  if (exit_code) *exit_code = code;
  return TRUE;
}

DWORD GetCurrentThreadId() {
  return static_cast<DWORD>(std::hash<std::thread::id>()(std::this_thread::get_id()));
}

void Sleep(DWORD ms) { nt::KeDelayExecutionThread(ms == INFINITE ? kForever : ms); }

DWORD GetTickCount() { return static_cast<DWORD>(CurrentClock().Now()); }

// ---- waiting

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL wait_all, DWORD ms) {
  if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || !handles) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  // `waitables` holds raw pointers into these objects. The shared references keep them valid for
  // the whole wait, even when another thread closes a handle meanwhile.
  std::vector<std::shared_ptr<UserObject>> objects;
  std::vector<nt::DispatcherObject*> waitables;
  for (DWORD i = 0; i < count; ++i) {
    std::shared_ptr<UserObject> o = Lookup(handles[i]);
    // One handle that is bad or cannot be waited on, such as a file's, fails the whole call before
    // any waiting begins.
    if (!o || !o->waitable()) {
      SetLastError(ERROR_INVALID_HANDLE);
      return WAIT_FAILED;
    }
    waitables.push_back(o->waitable());
    objects.push_back(std::move(o));
  }
  int32_t status = nt::KeWaitForMultipleObjects(waitables, wait_all != FALSE,
                                                ms == INFINITE ? kForever : ms);
  if (status == nt::STATUS_TIMEOUT) return WAIT_TIMEOUT;
  if (!nt::NT_SUCCESS(status)) {
    SetLastError(RtlNtStatusToDosError(status));
    return WAIT_FAILED;
  }
  // A successful status is the index of the object that ended the wait, so the second handle of a
  // wait for any gives WAIT_OBJECT_0 + 1.
  return WAIT_OBJECT_0 + static_cast<DWORD>(status);
}

DWORD WaitForSingleObject(HANDLE handle, DWORD ms) {
  return WaitForMultipleObjects(1, &handle, FALSE, ms);
}

// ---- events and mutexes

HANDLE CreateEventA(void*, BOOL manual_reset, BOOL initial_state, const char* name) {
  return CreateNamed(name, UserObject::kEvent, [&] {
    return std::make_shared<EventObject>(manual_reset != FALSE, initial_state != FALSE);
  });
}

HANDLE OpenEventA(DWORD, BOOL, const char* name) { return OpenNamed(name, UserObject::kEvent); }

BOOL SetEvent(HANDLE event) {
  auto e = LookupAs<EventObject>(event, UserObject::kEvent);
  if (!e) return FALSE;
  e->event.Set();
  return TRUE;
}

BOOL ResetEvent(HANDLE event) {
  auto e = LookupAs<EventObject>(event, UserObject::kEvent);
  if (!e) return FALSE;
  e->event.Reset();
  return TRUE;
}

HANDLE CreateMutexA(void*, BOOL initial_owner, const char* name) {
  HANDLE h = CreateNamed(name, UserObject::kMutex, [] { return std::make_shared<MutexObject>(); });
  if (h && initial_owner) {
    // The last error tells the caller whether the mutex already existed, so it is kept across the
    // wait, which can set an error of its own. The timeout of 0 means that a mutex held elsewhere
    // does not block the creation.
    DWORD error = GetLastError();
    WaitForSingleObject(h, 0);
    SetLastError(error);
  }
  return h;
}

HANDLE OpenMutexA(DWORD, BOOL, const char* name) { return OpenNamed(name, UserObject::kMutex); }

BOOL ReleaseMutex(HANDLE mutex) {
  auto m = LookupAs<MutexObject>(mutex, UserObject::kMutex);
  if (!m) return FALSE;
  if (!m->mutex.Release()) return Fail(ERROR_NOT_OWNER);
  return TRUE;
}

// ---- console control

namespace {

struct ConsoleControl {
  std::mutex mu;
  std::condition_variable cv;
  // In order of registration; a handler added twice appears twice and has to be removed twice.
  std::vector<std::pair<uint32_t, PHANDLER_ROUTINE>> handlers;  // with their machine process
  std::set<uint32_t> ignoring_ctrl_c;
  bool started = false;
  int pipe_write = -1;
  // Both counters change under `mu`. A generated event is finished when `handled` has reached the
  // value `requested` had for it.
  uint64_t requested = 0;  // GenerateConsoleCtrlEvent calls
  uint64_t handled = 0;    // of those, the ones whose handlers have run
};

// Marks an event on the pipe as written by GenerateConsoleCtrlEvent (not by a signal).
constexpr uint8_t kGenerated = 0x80;

ConsoleControl& Console() {
  static ConsoleControl console;
  return console;
}

// Runs in signal context, where locks and memory allocation are not allowed. It therefore only
// writes one byte to the pipe, and the console thread calls the handlers.
void OnSignal(int signal_number) {
  uint8_t type = signal_number == SIGINT ? CTRL_C_EVENT : CTRL_CLOSE_EVENT;
  // write() may change errno, and the interrupted code might be about to read its own value.
  int saved = errno;
  [[maybe_unused]] ssize_t n = ::write(Console().pipe_write, &type, 1);
  errno = saved;
}

// Runs the process's handlers, newest first; answers whether one handled the event (an ignored
// Ctrl+C counts as handled).
bool RunProcessHandlers(uint32_t process, DWORD type) {
  ConsoleControl& c = Console();
  // The handlers are copied and then called without the lock, so that a handler can itself add or
  // remove handlers.
  std::vector<PHANDLER_ROUTINE> handlers;
  {
    std::lock_guard g(c.mu);
    if (type == CTRL_C_EVENT && c.ignoring_ctrl_c.count(process)) return true;
    for (const auto& [owner, handler] : c.handlers)
      if (owner == process) handlers.push_back(handler);
  }
  for (auto it = handlers.rbegin(); it != handlers.rend(); ++it)
    if ((*it)(type)) return true;
  return false;
}

void RunHandlers(DWORD type) {
  // Events from the pipe go to the initial process, number 0. When none of its handlers accepts
  // the event the whole program ends at once, without destructors or exit functions.
  if (!RunProcessHandlers(0, type)) std::_Exit(130);
}

// Starts the thread that turns signals into handler calls. The caller holds c.mu.
bool StartConsoleThread(ConsoleControl& c) {
  if (c.started) return true;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  // The write end is stored before the signal handlers are installed further down, because
  // OnSignal writes to it without any check.
  c.pipe_write = fds[1];
  int read_end = fds[0];
  std::thread([read_end] {
    for (;;) {
      uint8_t type;
      ssize_t n = ::read(read_end, &type, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      // The low seven bits are the event type; the top bit only says that a caller is waiting for
      // the result.
      RunHandlers(type & 0x7F);
      if (type & kGenerated) {
        ConsoleControl& c = Console();
        std::lock_guard g(c.mu);
        // Counted after the handlers have returned, which is what GenerateConsoleCtrlEvent waits
        // for. Events from signals are left out, or they would release a waiting caller too early.
        ++c.handled;
        c.cv.notify_all();
      }
    }
  }).detach();
  struct sigaction sa = {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  // System calls that a signal interrupts are resumed where the host allows it, so code elsewhere
  // sees fewer EINTR failures.
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  c.started = true;
  return true;
}

}  // namespace

BOOL SetConsoleCtrlHandler(PHANDLER_ROUTINE handler, BOOL add) {
  ConsoleControl& c = Console();
  std::lock_guard g(c.mu);
  if (!StartConsoleThread(c)) return Fail(ERROR_NOT_ENOUGH_MEMORY);
  if (!handler) {
    // A null handler switches the ignoring of Ctrl+C for this process and leaves its handlers
    // registered; other events still reach them.
    if (add) c.ignoring_ctrl_c.insert(CurrentMachineProcess());
    else c.ignoring_ctrl_c.erase(CurrentMachineProcess());
    return TRUE;
  }
  const std::pair<uint32_t, PHANDLER_ROUTINE> entry{CurrentMachineProcess(), handler};
  if (add) {
    c.handlers.push_back(entry);
    return TRUE;
  }
  // Searched from the end, so the newest of several equal registrations is removed. The process
  // number is part of the entry, so a process cannot remove another one's handler.
  auto it = std::find(c.handlers.rbegin(), c.handlers.rend(), entry);
  if (it == c.handlers.rend()) return Fail(ERROR_INVALID_PARAMETER);
  // erase() needs a forward iterator. The base of a reverse iterator points one past its element,
  // so stepping once further makes it point at the element found.
  c.handlers.erase(std::next(it).base());
  return TRUE;
}

bool RaiseConsoleCtrl(uint32_t process, DWORD ctrl_type) {
  // The handlers run as part of their process.
  std::shared_ptr<platform::process::Process> p =
      process ? platform::process::Find(process) : platform::process::Initial();
  if (!p) return false;
  // Attached for the length of the call, so that a handler which uses handles or the environment
  // gets those of its own process and not the caller's.
  platform::process::ScopedAttach attach(p);
  return RunProcessHandlers(process, ctrl_type);
}

void DropConsoleHandlers(uint32_t process) {
  ConsoleControl& c = Console();
  std::lock_guard g(c.mu);
  c.ignoring_ctrl_c.erase(process);
  // Removes every registration of the process, repeated ones included, so that no event calls into
  // a process that has ended.
  std::erase_if(c.handlers, [process](const auto& entry) { return entry.first == process; });
}

BOOL GenerateConsoleCtrlEvent(DWORD ctrl_type, DWORD) {
  ConsoleControl& c = Console();
  std::unique_lock l(c.mu);
  if (!StartConsoleThread(c)) return Fail(ERROR_NOT_ENOUGH_MEMORY);
  // The marker shares the byte with the type: event 1 is sent as 0x81, and the console thread
  // takes the 1 back out.
  uint8_t type = static_cast<uint8_t>((ctrl_type & 0x7F) | kGenerated);
  if (::write(c.pipe_write, &type, 1) != 1) return Fail(ERROR_GEN_FAILURE);
  // Numbers are given and bytes written under the same lock, and the pipe keeps their order, so
  // the third generated event is the one that brings `handled` to 3.
  uint64_t target = ++c.requested;
  // The wait releases the lock. That is essential, since the console thread takes it to collect
  // the handlers and again to count the event.
  c.cv.wait(l, [&] { return c.handled >= target; });
  return TRUE;
}

// ---- version

BOOL GetVersionExA(OSVERSIONINFOA* info) {
  // The size must match exactly, so a caller that forgot to fill it in, or that passes a longer
  // structure, is refused and nothing is written.
  if (!info || info->dwOSVersionInfoSize != sizeof(OSVERSIONINFOA))
    return Fail(ERROR_INVALID_PARAMETER);
  nt::OsVersion v = nt::RtlGetVersion();
  info->dwMajorVersion = v.major;
  info->dwMinorVersion = v.minor;
  info->dwBuildNumber = v.build;
  info->dwPlatformId = v.platform_id;
  std::memset(info->szCSDVersion, 0, sizeof info->szCSDVersion);
  // At most one byte less than the field is copied into cleared memory, so a long service pack
  // text is cut and still ends with a NUL.
  std::strncpy(info->szCSDVersion, v.service_pack.c_str(), sizeof info->szCSDVersion - 1);
  return TRUE;
}

DWORD GetVersion() {
  nt::OsVersion v = nt::RtlGetVersion();
  // The major version is in the low byte and the minor in the next: 5.1 build 2600 gives
  // 0x0A280105, and 4.10 on Windows 9x gives 0x80000A04.
  DWORD word = (v.major & 0xFF) | (v.minor & 0xFF) << 8;
  // The high word holds the build on NT; on Windows 9x its top bit is set.
  if (v.platform_id == VER_PLATFORM_WIN32_WINDOWS) return word | 0x80000000u;
  return word | (v.build & 0x7FFF) << 16;
}

// ---- memory-mapped files

namespace {

// Copies a Windows 9x drive file into an anonymous memory file that the mapping's views map.
bool ReadIfsFileForMapping(drive::IfsFile* file, uint64_t maximum, MappingObject* mapping) {
  const DWORD size = drive::GetSize(file, nullptr);
  // The failure value is also a possible size, so only the last error decides whether the size
  // could not be read.
  if (size == INVALID_FILE_SIZE && GetLastError() != ERROR_SUCCESS) return false;
  if (size == 0) return Fail(ERROR_FILE_INVALID);
  // The copy cannot be made larger than the file, so a mapping beyond its end is refused. A
  // maximum of 0 takes the whole file.
  if (maximum > size) return Fail(ERROR_NOT_ENOUGH_MEMORY);
  mapping->size = maximum != 0 ? maximum : size;
  mapping->fd = ::memfd_create("mapped drive file", MFD_CLOEXEC);
  if (mapping->fd < 0 || ::ftruncate(mapping->fd, static_cast<off_t>(mapping->size)) != 0)
    return Fail(ErrnoToError(errno));
  // The copy is read through the caller's own open file, so its position is saved, moved to the
  // start and put back below, whether or not the reading succeeded.
  const uint32_t position = file->position;
  file->position = 0;
  std::vector<char> chunk(65536);
  uint64_t at = 0;
  bool ok = true;
  while (ok && at < mapping->size) {
    DWORD n = 0;
    const DWORD want = static_cast<DWORD>(std::min<uint64_t>(chunk.size(), mapping->size - at));
    // A read of 0 bytes ends the loop as a failure: the file gave less than its size promised, and
    // the rest of the mapping would be zeros. A short write to the memory file fails as well.
    ok = drive::Read(file, chunk.data(), want, &n) && n != 0 &&
         ::pwrite(mapping->fd, chunk.data(), n, static_cast<off_t>(at)) == static_cast<ssize_t>(n);
    at += n;
  }
  file->position = position;
  // A short read can fail without any error being set; the caller must not see ERROR_SUCCESS
  // together with a failure.
  if (!ok && GetLastError() == ERROR_SUCCESS) SetLastError(ERROR_GEN_FAILURE);
  return ok;
}

}  // namespace

HANDLE CreateFileMappingA(HANDLE file, void*, DWORD protect, DWORD maximum_size_high,
                          DWORD maximum_size_low, const char* name) {
  if (name != nullptr && *name != 0) {
    Fail(ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  bool image = (protect & SEC_IMAGE) != 0;
  DWORD page = protect & 0xFF;
  if (page != PAGE_READONLY && page != PAGE_READWRITE) {
    Fail(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // An image mapping is never writable, whatever page protection was asked for. MapViewOfFile
  // checks this flag for each view.
  bool writable = !image && page == PAGE_READWRITE;
  uint64_t maximum = static_cast<uint64_t>(maximum_size_high) << 32 | maximum_size_low;
  auto mapping = std::make_shared<MappingObject>();
  mapping->writable = writable;
  if (auto d = DriveFileOf(file); d && d->ifs) {
    // A Windows 9x file is read into memory of its own: its views can be read, not written.
    if (writable || image) {
      Fail(ERROR_ACCESS_DENIED);
      return nullptr;
    }
    if (!ReadIfsFileForMapping(d->ifs.get(), maximum, mapping.get())) return nullptr;
  } else if (d) {
    int32_t status = nt::MmCreateSection(d->file, static_cast<int64_t>(maximum),
                                         writable ? nt::PAGE_READWRITE : nt::PAGE_READONLY,
                                         image ? nt::SEC_IMAGE : 0, &mapping->section);
    if (status == nt::STATUS_MAPPED_FILE_SIZE_ZERO) {
      Fail(ERROR_FILE_INVALID);
      return nullptr;
    }
    if (!nt::NT_SUCCESS(status)) {
      // A section larger than its file has an error of its own here; the other statuses go through
      // the usual translation.
      Fail(status == nt::STATUS_SECTION_TOO_BIG ? ERROR_NOT_ENOUGH_MEMORY
                                                : drive::StatusToError(status));
      return nullptr;
    }
  } else if (auto f = LookupAs<HostFile>(file, UserObject::kFile)) {
    struct stat st;
    if (::fstat(f->fd, &st) != 0) {
      Fail(ErrnoToError(errno));
      return nullptr;
    }
    // An empty file cannot be mapped: there is nothing to view, and mmap refuses a length of 0.
    if (st.st_size == 0) {
      Fail(ERROR_FILE_INVALID);
      return nullptr;
    }
    if (maximum > static_cast<uint64_t>(st.st_size)) {
      Fail(ERROR_NOT_ENOUGH_MEMORY);
      return nullptr;
    }
    mapping->size = maximum != 0 ? maximum : static_cast<uint64_t>(st.st_size);
    // A duplicate descriptor makes the mapping independent of the file handle, which the caller
    // may close right after this.
    mapping->fd = ::dup(f->fd);
    if (mapping->fd < 0) {
      Fail(ErrnoToError(errno));
      return nullptr;
    }
  } else {
    // The failed lookup in the condition above has already set ERROR_INVALID_HANDLE.
    return nullptr;
  }
  HANDLE handle = Insert(mapping);
  if (handle == nullptr) Fail(ERROR_NOT_ENOUGH_MEMORY);
  return handle;
}

void* MapViewOfFile(HANDLE mapping_handle, DWORD access, DWORD offset_high, DWORD offset_low,
                    size_t bytes) {
  auto mapping = LookupAs<MappingObject>(mapping_handle, UserObject::kMapping);
  if (!mapping) return nullptr;
  if ((access & FILE_MAP_WRITE) && !mapping->writable) {
    Fail(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  uint64_t offset = static_cast<uint64_t>(offset_high) << 32 | offset_low;
  // The offset must start a 4096-byte page, as mmap demands: 8192 is accepted, 5000 is not.
  if (offset % 4096 != 0) {
    Fail(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  void* address = nullptr;
  size_t length = 0;
  bool host = mapping->section == nullptr;
  if (!host) {
    int32_t status = nt::MmMapViewOfSection(mapping->section, static_cast<int64_t>(offset), bytes,
                                            &address, &length);
    if (!nt::NT_SUCCESS(status)) {
      Fail(status == nt::STATUS_INVALID_VIEW_SIZE ? ERROR_INVALID_PARAMETER
                                                  : drive::StatusToError(status));
      return nullptr;
    }
  } else {
    // The offset is tested first so that the subtraction cannot go below zero. In a mapping of
    // 10000 bytes, offset 8192 leaves 1808: asking for 2000 fails, and asking for 0 maps the 1808.
    if (offset >= mapping->size || bytes > mapping->size - offset) {
      Fail(ERROR_INVALID_PARAMETER);
      return nullptr;
    }
    length = bytes != 0 ? bytes : static_cast<size_t>(mapping->size - offset);
    int protection = PROT_READ | ((access & FILE_MAP_WRITE) ? PROT_WRITE : 0);
    // The view is shared, so writes reach the file and are seen through other views of it. It
    // stays valid when the mapping's handle is closed.
    address = ::mmap(nullptr, length, protection, MAP_SHARED, mapping->fd,
                     static_cast<off_t>(offset));
    if (address == MAP_FAILED) {
      Fail(ErrnoToError(errno));
      return nullptr;
    }
  }
  std::lock_guard g(ViewsMu());
  // Recorded by base address, so that FlushViewOfFile and UnmapViewOfFile know from an address
  // alone which kind of view it is and how long.
  Views()[address] = {host, length};
  SetLastError(ERROR_SUCCESS);
  return address;
}

// Flushes the whole view that holds the address; the length the caller gives is not used. For a
// host file the call returns once the data has been written out.
BOOL FlushViewOfFile(const void* address, size_t) {
  MappedView view;
  const void* base = ViewOf(address, &view);
  if (base == nullptr) return Fail(ERROR_INVALID_ADDRESS);
  if (view.host) {
    if (::msync(const_cast<void*>(base), view.length, MS_SYNC) != 0) {
      return Fail(ErrnoToError(errno));
    }
  } else {
    int32_t status = nt::MmFlushViewOfSection(const_cast<void*>(base));
    if (!nt::NT_SUCCESS(status)) return Fail(drive::StatusToError(status));
  }
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL UnmapViewOfFile(const void* address) {
  MappedView view;
  const void* base = ViewOf(address, &view);
  if (base == nullptr) return Fail(ERROR_INVALID_ADDRESS);
  {
    std::lock_guard g(ViewsMu());
    // The record goes before the memory is unmapped. The other way round, another thread could be
    // given the same address for a new view, and its fresh record would be erased here.
    Views().erase(base);
  }
  int32_t status = nt::STATUS_SUCCESS;
  if (view.host) {
    ::munmap(const_cast<void*>(base), view.length);
  } else {
    status = nt::MmUnmapViewOfSection(const_cast<void*>(base));
  }
  if (!nt::NT_SUCCESS(status)) return Fail(drive::StatusToError(status));
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

}  // namespace platform::win32
