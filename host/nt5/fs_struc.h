// The in-memory records of vynnifs, the NT 5 file-system driver that serves the volumes of the
// drives the formatter host manages: driver-wide data, volumes (Vcb), files and directories
// (Fcb with its non-paged part), handles (Ccb), request contexts and delayed closes.
//
// Synchronization. Lock order, outermost first:
//   the global resource (mount, verify, dismount, volume invalidation, PnP, volume teardown);
//   a Vcb's resource (shared by creates and queries, exclusive for volume opens, renames,
//     deletion marks, label changes and locking);
//   a parent FCB's resource, then the FCB's resource (exclusive for changes and close);
//   the Vcb's file resource (every file FCB's main resource: reads shared, writes and size
//     changes exclusive, the lazy writer shared);
//   the Vcb mutex (counts and states; held across the formatter calls of cleanup, teardown and
//     rename's replace step) and the global mutex (the FCB tables, the close queues) last.
// The FCB mutex is recursive per thread and guards a handle's enumeration fields and the lazy
// creation of a file's stream and lock records. Bridge calls into the host take the runtime
// lock inside; no driver lock is taken while the runtime lock is held.
#pragma once

#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "platform/nt/nt.h"
#include "platform/ntfs/ntfs.h"

namespace host {
struct DriveRecord;
}

namespace host::nt5 {

using namespace platform::nt;

// Node types at the head of every record.
inline constexpr uint16_t NODE_GLOBAL_DATA = 0x0701;
inline constexpr uint16_t NODE_VCB = 0x0702;
inline constexpr uint16_t NODE_INDEX_FCB = 0x0703;
inline constexpr uint16_t NODE_DIRECTORY_FCB = 0x0704;
inline constexpr uint16_t NODE_FILE_FCB = 0x0705;
inline constexpr uint16_t NODE_FCB_NONPAGED = 0x0706;
inline constexpr uint16_t NODE_CCB = 0x0707;
inline constexpr uint16_t NODE_REQUEST_CONTEXT = 0x0708;
inline constexpr uint16_t NODE_DELAYED_CLOSE = 0x0709;

// Pool tags.
inline constexpr uint32_t TAG_REQUEST_CONTEXT = PoolTag("Fsic");
inline constexpr uint32_t TAG_PAGING_RESOURCE = PoolTag("Frdc");
inline constexpr uint32_t TAG_CREATE_NAME = PoolTag("FsFn");
inline constexpr uint32_t TAG_FULL_NAME = PoolTag("Fsbn");
inline constexpr uint32_t TAG_CCB = PoolTag("Fscc");
inline constexpr uint32_t TAG_SEARCH_EXPRESSION = PoolTag("Fsee");
inline constexpr uint32_t TAG_FILE_FCB = PoolTag("Fsfd");
inline constexpr uint32_t TAG_DIRECTORY_FCB = PoolTag("Fsfi");
inline constexpr uint32_t TAG_FCB_NONPAGED = PoolTag("Fsfn");
inline constexpr uint32_t TAG_FCB_TABLE = PoolTag("Fsft");
inline constexpr uint32_t TAG_DELAYED_CLOSE = PoolTag("Fsil");
inline constexpr uint32_t TAG_SPARE_VPB = PoolTag("Fsvp");
inline constexpr uint32_t TAG_FILE_LOCK = PoolTag("Flck");

struct Vcb;
struct Fcb;
struct Ccb;
struct RequestContext;

// Volume states.
enum VcbState : uint32_t {
  VCB_NOT_MOUNTED = 0,
  VCB_MOUNT_IN_PROGRESS = 1,
  VCB_MOUNTED = 2,
  VCB_DISMOUNT_PENDING = 3,
  VCB_DISMOUNTED = 4,
  VCB_HOST_UNMOUNTED = 5,
};

// Vcb flags.
inline constexpr uint32_t VCB_LOCKED = 0x10;
inline constexpr uint32_t VCB_REMOVABLE_MEDIA = 0x20;
inline constexpr uint32_t VCB_WRITE_PROTECTED = 0x200;

// Fcb states.
inline constexpr uint32_t FCB_SIZES_ESTABLISHED = 0x1;
inline constexpr uint32_t FCB_IN_TABLE = 0x2;
inline constexpr uint32_t FCB_DELETED = 0x20;
inline constexpr uint32_t FCB_DELETE_PENDING = 0x80;

// Ccb flags.
inline constexpr uint32_t CCB_IGNORE_CASE = 0x4;
inline constexpr uint32_t CCB_DISMOUNT_ON_CLOSE = 0x10;
inline constexpr uint32_t CCB_NAME_WILD = 0x10000;
inline constexpr uint32_t CCB_VERSION_WILD = 0x20000;
inline constexpr uint32_t CCB_MATCH_ALL = 0x40000;
inline constexpr uint32_t CCB_VERSION_MATCH_ALL = 0x80000;
inline constexpr uint32_t CCB_ENUM_RETURNED = 0x100000;
inline constexpr uint32_t CCB_ENUM_INITIALIZED = 0x200000;
inline constexpr uint32_t CCB_ROOT_DIRECTORY = 0x400000;

// RequestContext flags.
inline constexpr uint32_t CTX_ON_STACK = 0x1;
inline constexpr uint32_t CTX_DONT_DELETE = 0x2;
inline constexpr uint32_t CTX_WAIT = 0x4;
inline constexpr uint32_t CTX_FORCE_POST = 0x8;
inline constexpr uint32_t CTX_TOP_LEVEL = 0x10;
inline constexpr uint32_t CTX_TOP_LEVEL_INSTALLED = 0x20;
inline constexpr uint32_t CTX_IN_WORKER = 0x40;
inline constexpr uint32_t CTX_IN_TEARDOWN = 0x80;
inline constexpr uint32_t CTX_NO_POPUP = 0x200;
inline constexpr uint32_t CTX_NAMES_REBUILT = 0x10000000;
inline constexpr uint32_t CTX_TRAILING_BACKSLASH = 0x20000000;

// Open types carried in the low bits of a file object's second context.
enum OpenType : uint32_t {
  UnopenedFileObject = 0,
  StreamFileOpen = 1,
  UserVolumeOpen = 2,
  UserDirectoryOpen = 3,
  UserFileOpen = 4,
};

// Keys of the two FCBs every volume has.
inline constexpr uint32_t kRootKeyLow = 0;
inline constexpr int32_t kRootKeyHigh = 0;
inline constexpr uint32_t kVolumeKeyLow = 0xFFFFFFFF;
inline constexpr int32_t kVolumeKeyHigh = static_cast<int32_t>(0x8FFFFFFF);
inline constexpr int32_t kDirectoryKeyHigh = static_cast<int32_t>(0x80000000);

// The FCB table's order: the high word as signed, then the low word as unsigned.
using FcbKey = std::pair<int32_t, uint32_t>;

struct FcbNonpaged {
  uint16_t node_type = NODE_FCB_NONPAGED;
  uint16_t node_size = sizeof(FcbNonpaged);
  SectionObjectPointers section;
  Eresource resource;
  FastMutex fcb_mutex;
  FastMutex header_mutex;
};

// An FCB begins with the common header the run-time library's fast paths read (its node type,
// IsFastIoPossible, main and paging resources and sizes).
struct Fcb : FsRtlCommonFcbHeader {
  Vcb* vcb = nullptr;
  Fcb* parent = nullptr;
  uint32_t key_low = 0;
  int32_t key_high = 0;
  uint32_t cleanup_count = 0;
  uint32_t reference_count = 0;
  uint32_t state = 0;
  uint32_t attributes = 0;
  std::thread::id mutex_owner;
  uint32_t mutex_recursion = 0;
  FcbNonpaged* nonpaged = nullptr;
  ShareAccess share_access;
  std::u16string full_name;
  uint16_t final_component_length = 0;  // bytes
  uint32_t user_reference_count = 0;
  uint32_t formatter_open_count = 0;
  uint32_t directory_id = 0;
  int64_t creation_time = 0, last_access_time = 0, last_write_time = 0;
  uint32_t unix_creation = 0, unix_modification = 0, unix_modification_copy = 0;

  // Files.
  FileLock* file_lock = nullptr;
  Oplock* oplock = nullptr;
  // Directories.
  FileObject* stream_file = nullptr;
  uint32_t child_count = 0;

  bool IsDirectory() const { return node_type != NODE_FILE_FCB; }
  FcbKey Key() const { return {key_high, key_low}; }
};

struct Ccb {
  uint16_t node_type = NODE_CCB;
  uint16_t node_size = 40;
  uint32_t flags = 0;
  Fcb* fcb = nullptr;
  uint32_t cursor = 0;
  uint32_t enumeration_directory = 0;
  uint32_t dot_state = 0;
  std::u16string search_expression;   // the name part
  std::u16string version_expression;  // the part after ';'
  bool has_expression_copy = false;
};

// The driver-wide data.
struct FsGlobalData {
  uint16_t node_type = NODE_GLOBAL_DATA;
  uint16_t node_size = 200;
  DriverObject* driver = nullptr;
  std::list<Vcb*> volumes;  // newest first
  uint32_t free_list_depth = 4;
  DeviceObject* file_system_device = nullptr;
  std::deque<RequestContext*> async_close_queue;
  bool close_worker_queued = false;
  bool reduce_delayed_closes = false;
  std::deque<struct DelayedCloseEntry*> delayed_close_queue;
  uint32_t max_delayed_closes = 8;
  uint32_t min_delayed_closes = 2;
  std::recursive_mutex global_mutex;
  Eresource global_resource;
  CacheManagerCallbacks cache_callbacks;
  FastIoDispatch fast_io;
  IoWorkItem* close_work_item = nullptr;
  bool started = false;
};

FsGlobalData& Globals();

// Delayed closes.
struct DelayedCloseEntry {
  uint16_t node_type = NODE_DELAYED_CLOSE;
  uint16_t node_size = sizeof(DelayedCloseEntry);
  Fcb* fcb = nullptr;
  uint32_t user_references = 0;
  DeviceObject* real_device = nullptr;
};

// The posting counters of a volume: requests of the volume running on worker threads and
// those waiting for one. Shared by the volume and its posted requests, so that a worker that
// finishes after the volume went still finds them.
struct PostQueue {
  std::mutex lock;
  int32_t posted_requests = 0;
  uint32_t overflow_count = 0;
  std::deque<RequestContext*> overflow_queue;
};

// A request's context; see context.cpp.
struct TopLevelRecord {
  uint32_t signature = 0x53464443;  // "CDFS"
  Irp* previous = nullptr;
  RequestContext* context = nullptr;
};

struct RequestContext {
  uint16_t node_type = NODE_REQUEST_CONTEXT;
  uint16_t node_size = sizeof(RequestContext);
  Irp* irp = nullptr;
  Vcb* vcb = nullptr;
  NTSTATUS exception_status = STATUS_SUCCESS;
  uint32_t raise_location = 0;
  uint32_t flags = 0;
  DeviceObject* real_device = nullptr;
  Fcb* fcb_being_opened = nullptr;
  RequestContext* top_level = nullptr;
  uint8_t major = 0, minor = 0;
  TopLevelRecord* top_level_record = nullptr;
  TopLevelRecord top_level_storage;
  WorkQueueItem work_item{};
  // The volume's posting counters while the request is posted.
  std::shared_ptr<PostQueue> post_queue;
  // While queued for an asynchronous close.
  Fcb* close_fcb = nullptr;
  uint32_t close_user_references = 0;
};

// References an idle mounted volume holds: five base references, the mount's holds on the root
// and volume FCBs and the root's stream file.
inline constexpr uint32_t kVcbResidualReferences = 8;

// The volume device's extension: the posting counters, then the Vcb.
struct Vcb {
  uint16_t node_type = NODE_VCB;
  uint16_t node_size = sizeof(Vcb);
  DeviceObject* volume_device = nullptr;
  DeviceObject* target_device = nullptr;
  Vpb* vpb = nullptr;
  Vpb* spare_vpb = nullptr;
  uint32_t state = VCB_NOT_MOUNTED;
  uint32_t flags = 0;
  uint32_t cleanup_count = 0;
  uint32_t reference_count = 0;
  uint32_t user_reference_count = 0;
  Eresource resource;
  Eresource file_resource;
  std::recursive_mutex mutex;
  NotifyList notify;
  std::map<FcbKey, Fcb*> fcb_table;
  Fcb* root_fcb = nullptr;
  Fcb* volume_fcb = nullptr;
  FileObject* lock_file_object = nullptr;
  host::DriveRecord* drive = nullptr;
  std::shared_ptr<PostQueue> posting = std::make_shared<PostQueue>();
};

struct VolumeDeviceExtension {
  Vcb vcb;
};

inline Vcb* VcbOfDevice(DeviceObject* device) {
  return &static_cast<VolumeDeviceExtension*>(device->DeviceExtension)->vcb;
}
inline VolumeDeviceExtension* ExtensionOf(Vcb* vcb) {
  return static_cast<VolumeDeviceExtension*>(vcb->volume_device->DeviceExtension);
}

}  // namespace host::nt5
