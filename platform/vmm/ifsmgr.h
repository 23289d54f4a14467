// The installable file system manager (IFSMgr) stand-in: file-system drivers register a mount
// routine; a drive letter is mounted by offering the volume to them (newest first), then to the
// system's own CD file system; every file operation on a mounted volume travels as an `ioreq` to
// the volume function table or the handle function tables the driver handed back.
//
//   Requests      ioreq: the request record, with the fields IFSMgr fills and the driver
//                 answers. Paths travel as parsed paths (ParsedPath, below).
//   Tables        VolumeFunctions (15 entries), HandleFunctions (read, write, the 8 entries of
//                 HandleMisc).
//   Mounting      RegisterMount; a letter is mounted on its first use and again after
//                 MediaChanged or when its DCB's volume request parameters show a media change;
//                 a volume nobody took is offered again on its next use.
//   Hooks         InstallFileSystemApiHook: every mount offer (IFSFN_CONNECT) and every call of a
//                 volume or handle function passes through the installed hooks, newest first,
//                 before it reaches the driver's function.
//   Calls         Ifs* below: what a Win32 program's file calls (and ring-0 file I/O) turn into.
//                 Each answers the DOS error the driver put in ir_error (0 for success).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace platform::vmm::ifs {

// ---- Parsed paths ---------------------------------------------------------------------------
//
// {16-bit total length, 16-bit offset of the last element, elements}; each element is a 16-bit
// length (2 x characters + 2) followed by its characters. The total length counts the header.
using ParsedPath = std::vector<uint8_t>;
ParsedPath MakeParsedPath(const std::vector<std::u16string>& components);
// The components of a parsed path held in `bytes` (bounded by its total length and `limit`).
std::vector<std::u16string> ReadParsedPath(const uint8_t* bytes, size_t limit);

// ---- Requests and tables ----------------------------------------------------------------------

struct ioreq;
using IfsFunction = int32_t (*)(ioreq*);

inline constexpr int kVolumeFunctionCount = 15;
enum VolumeFunction {
  VFN_DELETE, VFN_DIR, VFN_FILEATTRIB, VFN_FLUSH, VFN_GETDISKINFO, VFN_OPEN, VFN_RENAME,
  VFN_SEARCH, VFN_QUERY, VFN_DISCONNECT, VFN_UNCPIPEREQ, VFN_IOCTL16DRIVE, VFN_GETDISKPARMS,
  VFN_FINDOPEN, VFN_DASDIO,
};
struct VolumeFunctions {
  uint16_t version;
  uint8_t revision;
  uint8_t count;
  IfsFunction entries[kVolumeFunctionCount];
};

inline constexpr int kHandleMiscCount = 8;
enum HandleMiscFunction {
  HM_SEEK, HM_CLOSE, HM_COMMIT, HM_FILELOCKS, HM_FILETIMES, HM_PIPEREQUEST, HM_HANDLEINFO,
  HM_ENUMHANDLE,
};
struct HandleMisc {
  uint16_t version;
  uint8_t revision;
  uint8_t count;
  IfsFunction entries[kHandleMiscCount];
};
struct HandleFunctions {
  IfsFunction read = nullptr;
  IfsFunction write = nullptr;
  const HandleMisc* misc = nullptr;
};

// Open actions (ir_options of VFN_OPEN).
inline constexpr uint16_t ACTION_OPENEXISTING = 0x01;
inline constexpr uint16_t ACTION_REPLACEEXISTING = 0x02;
inline constexpr uint16_t ACTION_CREATENEW = 0x10;
// What VFN_OPEN did (its answer in ir_options).
inline constexpr uint16_t ACTION_OPENED = 1;
inline constexpr uint16_t ACTION_CREATED = 2;
inline constexpr uint16_t ACTION_REPLACED = 3;
// Access (low bits of ir_flags of VFN_OPEN).
inline constexpr uint8_t ACCESS_READONLY = 0;
inline constexpr uint8_t ACCESS_WRITEONLY = 1;
inline constexpr uint8_t ACCESS_READWRITE = 2;
// Mount request kinds (ir_flags of the mount routine).
inline constexpr uint8_t IR_FSD_MOUNT = 0;
inline constexpr uint8_t IR_FSD_UNLOAD = 2;
// HM_CLOSE: the last close of the handle.
inline constexpr uint8_t CLOSE_FINAL = 0x02;
// Long-name matching in the search attributes.
inline constexpr uint32_t FILE_FLAG_LONG_NAMES = 0x14000000;

// The request. Pointer-sized fields hold what the driver hands back (its records, its tables).
struct ioreq {
  uint32_t ir_length = 0;
  uint8_t ir_flags = 0;
  uint8_t ir_user = 0;
  uint16_t ir_sfn = 0;  // the 16-bit field at offset 6 of the real record
  uint32_t ir_pid = 0;
  const uint8_t* ir_ppath = nullptr;  // parsed path
  uintptr_t ir_aux1 = 0;
  void* ir_data = nullptr;
  uint16_t ir_options = 0;
  int16_t ir_error = 0;
  uintptr_t ir_rh = 0;   // the driver's volume (resource) handle
  uintptr_t ir_fh = 0;   // the driver's file handle
  uint32_t ir_pos = 0;
  uintptr_t ir_aux2 = 0;
  uintptr_t ir_aux3 = 0;
  uint32_t ir_attr = 0;
  uint32_t ir_dostime = 0;
  uint32_t ir_drive = 0;  // drive number, 0 for A:
  uintptr_t ir_volh = 0;  // IFSMgr's volume handle
  const char16_t* ir_uFName = nullptr;  // case-preserved final name, or null
  HandleFunctions* ir_hfunc = nullptr;   // filled by open and find-open
  bool ir_system_vm = true;  // the caller runs in the system VM (a Win32 program)
};

// The Win32 find data that VFN_FINDOPEN and find-next fill.
struct FindData {
  uint32_t attributes = 0;
  uint64_t creation_time = 0;  // NT time
  uint64_t access_time = 0;
  uint64_t write_time = 0;
  uint32_t size_high = 0;
  uint32_t size_low = 0;
  char16_t name[260] = {};
  char16_t short_name[14] = {};
};

// ---- The manager ------------------------------------------------------------------------------

inline constexpr uint32_t kIfsVersion = 0x22;

// Whether IFSMgr is there (its version service answers); true unless a test removes it.
bool Present();
void SetPresent(bool present);
uint32_t Version();  // kIfsVersion, 0 when absent

using MountRoutine = int32_t (*)(ioreq*);
// Registers a file system's mount routine; its provider id, or -1 when refused.
int32_t RegisterMount(MountRoutine routine, uint32_t version);
// While set, RegisterMount refuses.
void SetMountRefused(bool refused);

// The system's CD file system: its mount routine is offered every volume the registered drivers
// declined (null: none).
void SetCdFileSystem(MountRoutine mount);

// The volume of drive letter `letter` is offered again on its next use.
void MediaChanged(char letter);
// The letter's mounted volume: its function table and handle (null when none mounts).
const VolumeFunctions* MountedVolume(char letter, uintptr_t* rh);
// Forgets every volume, registration, hook and the CD file system (system end).
void Reset();

// ---- File-system API hooks -------------------------------------------------------------------

// The function numbers a hook sees.
inline constexpr int32_t IFSFN_READ = 0;
inline constexpr int32_t IFSFN_WRITE = 1;
inline constexpr int32_t IFSFN_FINDNEXT = 2;
inline constexpr int32_t IFSFN_SEEK = 10;  // HM_SEEK; the other handle functions follow in order
inline constexpr int32_t IFSFN_FINDCLOSE = 18;
inline constexpr int32_t IFSFN_CONNECT = 30;  // a mount offer (ir_flags IR_FSD_MOUNT)
inline constexpr int32_t IFSFN_DELETE = 31;   // VFN_DELETE; the other volume functions follow in order
// What a hook is given besides the request: the resource is a local drive, names in ANSI.
inline constexpr int32_t IFSFH_RES_LOCAL = 0x10;
inline constexpr int32_t BCS_WANSI = 0;

// A hook: the driver's function, the function number, the drive (1 for A:), the resource flags,
// the code page and the request. It answers the request's error, either its own or that of the
// previous hook, which it calls to pass the request on.
using FileSystemApiHook = int32_t (*)(IfsFunction fsd, int32_t function, int32_t drive,
                                      int32_t resource_flags, int32_t code_page, ioreq* request);
// Puts the hook on top of the chain. The answer is the place that holds the previous hook (the
// lowest one calls the driver's function); it stays valid until Reset. Null for a null hook.
FileSystemApiHook* InstallFileSystemApiHook(FileSystemApiHook hook);
// Takes the hook out of the chain; false when it is not installed.
bool RemoveFileSystemApiHook(FileSystemApiHook hook);

// ---- File calls -------------------------------------------------------------------------------
//
// Paths are "X:\dir\name". Each call answers the DOS error (0 for success); 3 when the letter
// has no mounted volume.

struct OpenFile {
  char letter = 0;
  uintptr_t rh = 0, fh = 0;
  HandleFunctions functions;
  uint32_t position = 0;
  uint32_t size = 0;
  uint32_t attributes = 0;
  uint16_t action = 0;
};
int32_t IfsOpen(const std::u16string& path, uint8_t access, uint16_t action, uint32_t attributes,
                OpenFile* file);
int32_t IfsRead(OpenFile* file, void* buffer, uint32_t count, uint32_t* done);
int32_t IfsWrite(OpenFile* file, const void* buffer, uint32_t count, uint32_t* done);
// mode 0 from the start, 2 from the end.
int32_t IfsSeek(OpenFile* file, int32_t offset, uint8_t mode, uint32_t* position);
int32_t IfsCommit(OpenFile* file);
int32_t IfsClose(OpenFile* file);
int32_t IfsFileTimes(OpenFile* file, uint8_t kind, uint32_t* dostime);

int32_t IfsDelete(const std::u16string& path, uint32_t attributes);
int32_t IfsRename(const std::u16string& from, const std::u16string& to, uint32_t attributes);
// ir_flags of VFN_DIR: 0 create, 1 delete, 2 check, 3 short form, 4 long form. The short and long
// forms fill *parsed.
int32_t IfsDir(const std::u16string& path, uint8_t kind, ParsedPath* parsed = nullptr);
// kind 0 get, 1 set.
int32_t IfsAttributes(const std::u16string& path, uint8_t kind, uint32_t* attributes);

struct DiskInfo {
  uint32_t bytes_per_sector = 0, sectors_per_cluster = 0, total_clusters = 0, free_clusters = 0;
};
int32_t IfsDiskInfo(char letter, uint16_t form, DiskInfo* info, bool system_vm = true);
struct VolumeInfo {
  std::string file_system;
  uint32_t limits = 0;  // maximum component (low) and path lengths
  uint16_t flags = 0;
};
int32_t IfsQueryVolume(char letter, VolumeInfo* info);

struct Find {
  char letter = 0;
  uintptr_t rh = 0, fh = 0;
  HandleFunctions functions;
  uint32_t position = 0;
};
// Search attributes as in ir_attr (low byte, must-match in bits 8 to 15, long-name flag).
int32_t IfsFindFirst(const std::u16string& pattern, uint32_t attributes, Find* find, FindData* data);
int32_t IfsFindNext(Find* find, FindData* data);
int32_t IfsFindClose(Find* find);

// Sends any volume function on a letter's volume (tests, device controls): the request's
// ir_rh and ir_drive are filled in.
int32_t IfsVolumeCall(char letter, VolumeFunction function, ioreq* request);

}  // namespace platform::vmm::ifs
