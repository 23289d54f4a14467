// The file-system run-time library: the statuses file systems use, raised statuses and the
// thread's top-level request, posting requests to worker threads, share access, and the name
// rules (wildcard matching, 8.3/OEM and long-name legality).
#pragma once

#include <cstdint>
#include <exception>
#include <map>
#include <string_view>

#include "platform/nt/io.h"
#include "platform/nt/status.h"

namespace platform::nt {

// Statuses of file systems and volumes.
constexpr NTSTATUS STATUS_REPARSE = 0x104;
constexpr NTSTATUS STATUS_NOTIFY_CLEANUP = 0x10B;
constexpr NTSTATUS STATUS_NOTIFY_ENUM_DIR = 0x10C;
constexpr NTSTATUS STATUS_DATATYPE_MISALIGNMENT = Status(0x80000002);
constexpr NTSTATUS STATUS_ACCESS_VIOLATION = Status(0xC0000005);
constexpr NTSTATUS STATUS_IN_PAGE_ERROR = Status(0xC0000006);
constexpr NTSTATUS STATUS_WRONG_VOLUME = Status(0xC0000012);
constexpr NTSTATUS STATUS_UNRECOGNIZED_MEDIA = Status(0xC0000014);
constexpr NTSTATUS STATUS_ILLEGAL_INSTRUCTION = Status(0xC000001D);
constexpr NTSTATUS STATUS_DATA_ERROR = Status(0xC000003E);
constexpr NTSTATUS STATUS_CRC_ERROR = Status(0xC000003F);
constexpr NTSTATUS STATUS_FILE_LOCK_CONFLICT = Status(0xC0000054);
constexpr NTSTATUS STATUS_LOCK_NOT_GRANTED = Status(0xC0000055);
constexpr NTSTATUS STATUS_RANGE_NOT_LOCKED = Status(0xC000007E);
constexpr NTSTATUS STATUS_DISK_FULL = Status(0xC000007F);
constexpr NTSTATUS STATUS_FILE_INVALID = Status(0xC0000098);
constexpr NTSTATUS STATUS_NO_SUCH_FILE = Status(0xC000000F);
constexpr NTSTATUS STATUS_FILE_CORRUPT_ERROR = Status(0xC0000102);
constexpr NTSTATUS STATUS_NOT_A_DIRECTORY = Status(0xC0000103);
constexpr NTSTATUS STATUS_FILE_IS_A_DIRECTORY = Status(0xC00000BA);
constexpr NTSTATUS STATUS_MEDIA_WRITE_PROTECTED = Status(0xC00000A2);
constexpr NTSTATUS STATUS_INSTRUCTION_MISALIGNMENT = Status(0xC00000AA);
constexpr NTSTATUS STATUS_IO_TIMEOUT = Status(0xC00000B5);
constexpr NTSTATUS STATUS_INVALID_USER_BUFFER = Status(0xC00000E8);
constexpr NTSTATUS STATUS_UNEXPECTED_IO_ERROR = Status(0xC00000E9);
constexpr NTSTATUS STATUS_FILE_CLOSED = Status(0xC0000128);
constexpr NTSTATUS STATUS_UNRECOGNIZED_VOLUME = Status(0xC000014F);
constexpr NTSTATUS STATUS_TOO_LATE = Status(0xC0000189);
constexpr NTSTATUS STATUS_FS_DRIVER_REQUIRED = Status(0xC000019C);
constexpr NTSTATUS STATUS_INVALID_LOCK_RANGE = Status(0xC00001A1);

// ---- raised statuses

// A status raised with ExRaiseStatus; caught at the top level of the request that raised it.
class RaisedStatus : public std::exception {
 public:
  explicit RaisedStatus(NTSTATUS status) : status_(status) {}
  NTSTATUS status() const { return status_; }
  const char* what() const noexcept override { return "raised NT status"; }

 private:
  NTSTATUS status_;
};

// Throws RaisedStatus. A raise on a thread with no FsRtlTryRequest active has nobody to catch
// it: that is recorded as a kernel fault before the throw.
[[noreturn]] void ExRaiseStatus(NTSTATUS status);
// False for the statuses that mean a fault in code (access violation, misalignment, illegal
// instruction), which a file system must not hand back as a request's answer.
bool FsRtlIsNtstatusExpected(NTSTATUS status);
// `status` when it is expected, otherwise `generic`.
NTSTATUS FsRtlNormalizeNtstatus(NTSTATUS status, NTSTATUS generic);

// Runs `body` (answering an NTSTATUS) as the top level of a request: a status raised inside it
// is handed to `on_raise`, whose answer is the request's status (it completes or posts the
// request as it sees fit). Any other exception escapes.
int& FsRtlHandlerDepth();
template <class Body, class OnRaise>
NTSTATUS FsRtlTryRequest(Body&& body, OnRaise&& on_raise) {
  struct Depth {
    Depth() { ++FsRtlHandlerDepth(); }
    ~Depth() { --FsRtlHandlerDepth(); }
  };
  NTSTATUS raised;
  {
    Depth depth;
    try {
      return body();
    } catch (const RaisedStatus& e) {
      raised = e.status();
    }
  }
  return on_raise(raised);
}
// The plain top-level answer: completes `irp` (when not null) with the raised status and
// answers it.
NTSTATUS FsRtlCompleteRaised(Irp* irp, NTSTATUS raised);

// The thread's top-level request: null, an IRP, or one of the markers below.
constexpr uintptr_t FSRTL_FSP_TOP_LEVEL_IRP = 1;
constexpr uintptr_t FSRTL_CACHE_TOP_LEVEL_IRP = 2;
constexpr uintptr_t FSRTL_MOD_WRITE_TOP_LEVEL_IRP = 3;
constexpr uintptr_t FSRTL_FAST_IO_TOP_LEVEL_IRP = 4;
Irp* IoGetTopLevelIrp();
void IoSetTopLevelIrp(Irp* irp);
inline Irp* TopLevelMarker(uintptr_t marker) { return reinterpret_cast<Irp*>(marker); }

// ---- posting

// Marks `irp` pending and runs `routine(context)` on a system worker thread (the critical work
// queue). Answers STATUS_PENDING, which the dispatch routine returns.
NTSTATUS FsRtlPostRequest(Irp* irp, void (*routine)(void* context), void* context);

// The buffer of a request: the MDL's address, else the user buffer, else the system buffer.
void* IrpBuffer(Irp* irp);

// ---- share access

constexpr uint32_t FILE_APPEND_DATA = 0x0004;
constexpr uint32_t FILE_EXECUTE = 0x0020;
constexpr uint32_t FILE_READ_ATTRIBUTES = 0x0080;
constexpr uint32_t DELETE = 0x00010000;
constexpr uint32_t FILE_SHARE_READ = 1;
constexpr uint32_t FILE_SHARE_WRITE = 2;
constexpr uint32_t FILE_SHARE_DELETE = 4;

// The opens of one file and what they share. Each file object counted here is remembered with
// the access it was granted, so that its removal takes back exactly what it added.
struct ShareAccess {
  uint32_t OpenCount = 0;
  uint32_t Readers = 0;
  uint32_t Writers = 0;
  uint32_t Deleters = 0;
  uint32_t SharedRead = 0;
  uint32_t SharedWrite = 0;
  uint32_t SharedDelete = 0;

  struct Open {
    bool read, write, del, shared_read, shared_write, shared_delete;
    bool counted;
  };
  std::map<const FileObject*, Open> opens;
};

// Checks `desired_access` and `share_access` of a new open against the opens of the file;
// STATUS_SHARING_VIOLATION on a conflict. With `update` the open is counted at once, else it
// is remembered and counted by IoUpdateShareAccess. An open asking for neither read, write nor
// delete access never conflicts and is not counted.
NTSTATUS IoCheckShareAccess(uint32_t desired_access, uint32_t share_access, FileObject* file,
                            ShareAccess* share, bool update);
// Counts an open checked earlier without update (a new handle of a file already open).
void IoUpdateShareAccess(FileObject* file, ShareAccess* share);
// Counts the first open of a file without checks.
void IoSetShareAccess(uint32_t desired_access, uint32_t share_access, FileObject* file,
                      ShareAccess* share);
// Takes back what `file` added (at its cleanup).
void IoRemoveShareAccess(FileObject* file, ShareAccess* share);

// ---- names

// Wildcards of the DOS rules: DOS_STAR matches up to the name's last period, DOS_QM matches one
// character or nothing at a period or at the end, DOS_DOT matches a period or the end.
constexpr char16_t DOS_STAR = u'<';
constexpr char16_t DOS_QM = u'>';
constexpr char16_t DOS_DOT = u'"';

char16_t RtlUpcaseUnicodeChar(char16_t c);
bool FsRtlDoesNameContainWildCards(std::u16string_view name);
// Matches `name` against `expression` ('*', '?', DOS_STAR, DOS_QM, DOS_DOT). With
// `ignore_case` both are compared upper-cased.
bool FsRtlIsNameInExpression(std::u16string_view expression, std::u16string_view name,
                             bool ignore_case);
// An OEM name (or path, with `path_permissible`) legal in the 8.3 form: each component of one
// to eight characters, an optional period and up to three more; none of the characters FAT
// refuses ("*?<>\"" only with `wildcards_permissible`), "." and ".." allowed as components.
bool FsRtlIsFatDbcsLegal(std::string_view name, bool wildcards_permissible,
                         bool path_permissible, bool leading_backslash_permissible);
// The same for long names: components of 1 to 255 characters, no trailing period.
bool FsRtlIsHpfsDbcsLegal(std::string_view name, bool wildcards_permissible,
                          bool path_permissible, bool leading_backslash_permissible);
// A Unicode name that upper-cased and converted to the OEM code page is a legal 8.3 name;
// characters outside printable ASCII have no OEM form here and make it illegal. Sets
// `*has_spaces` (when given) when the name holds spaces.
bool RtlIsNameLegalDOS8Dot3(std::u16string_view name, bool* has_spaces);

}  // namespace platform::nt
