// Raised statuses, the top-level request, posting, share access and the name rules.
#include "platform/ntfs/fsrtl.h"

#include <string>
#include <vector>

#include "platform/nt/ps.h"

namespace platform::nt {

// ---- raised statuses

int& FsRtlHandlerDepth() {
  // Each thread has its own depth, handed out by reference so that callers can raise and lower it.
  thread_local int depth = 0;
  return depth;
}

void ExRaiseStatus(NTSTATUS status) {
  // The throw needs a handler further up the same thread's stack; a depth of zero means there is
  // none to catch it.
  if (FsRtlHandlerDepth() == 0)
    ReportKernelFault("status raised outside any request's top level");
  throw RaisedStatus(status);
}

bool FsRtlIsNtstatusExpected(NTSTATUS status) {
  return status != STATUS_DATATYPE_MISALIGNMENT && status != STATUS_ACCESS_VIOLATION &&
         status != STATUS_ILLEGAL_INSTRUCTION && status != STATUS_INSTRUCTION_MISALIGNMENT;
}

NTSTATUS FsRtlNormalizeNtstatus(NTSTATUS status, NTSTATUS generic) {
  // An expected status passes unchanged, while STATUS_ACCESS_VIOLATION, for example, is replaced
  // by `generic`.
  return FsRtlIsNtstatusExpected(status) ? status : generic;
}

NTSTATUS FsRtlCompleteRaised(Irp* irp, NTSTATUS raised) {
  // The status is kept in a local because the request cannot be read once completed. Without a
  // request the caller still gets the normalized status.
  NTSTATUS status = FsRtlNormalizeNtstatus(raised, STATUS_UNEXPECTED_IO_ERROR);
  if (irp) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp);
  }
  return status;
}

namespace {
thread_local Irp* top_level_irp = nullptr;
}

Irp* IoGetTopLevelIrp() { return top_level_irp; }
// The previous value is simply overwritten, so code that nests must fetch it first and put it back
// itself.
void IoSetTopLevelIrp(Irp* irp) { top_level_irp = irp; }

// ---- posting

namespace {
// Lives on the heap because the queued item must outlast the call that posts it; RunPosted frees
// it.
struct PostedRequest {
  WorkQueueItem item;
  void (*routine)(void*);
  void* context;
};

void RunPosted(void* parameter) {
  auto* posted = static_cast<PostedRequest*>(parameter);
  auto routine = posted->routine;
  void* context = posted->context;
  // The routine and context are copied out first, so the record can go before the routine runs,
  // however long that takes.
  delete posted;
  routine(context);
}
}  // namespace

NTSTATUS FsRtlPostRequest(Irp* irp, void (*routine)(void* context), void* context) {
  // This must precede queuing, since the worker may complete the request before this function
  // returns. A null request just posts the routine.
  if (irp) IoMarkIrpPending(irp);
  auto* posted = new PostedRequest{{}, routine, context};
  ExInitializeWorkItem(&posted->item, RunPosted, posted);
  ExQueueWorkItem(&posted->item, CriticalWorkQueue);
  return STATUS_PENDING;
}

void* IrpBuffer(Irp* irp) {
  // An MDL takes precedence over both plain pointers. The result can be null, for instance when
  // the request carries no buffer at all.
  if (irp->MdlAddress) return MmGetSystemAddressForMdlSafe(irp->MdlAddress);
  if (irp->UserBuffer) return irp->UserBuffer;
  return irp->SystemBuffer;
}

// ---- share access

namespace {
ShareAccess::Open MakeOpen(uint32_t access, uint32_t share) {
  ShareAccess::Open o{};
  // Execute counts as reading, and append below counts as writing. Rights outside these groups,
  // such as SYNCHRONIZE, set none of the three access flags.
  o.read = (access & (FILE_READ_DATA | FILE_EXECUTE | GENERIC_READ)) != 0;
  o.write = (access & (FILE_WRITE_DATA | FILE_APPEND_DATA | GENERIC_WRITE)) != 0;
  o.del = (access & DELETE) != 0;
  o.shared_read = (share & FILE_SHARE_READ) != 0;
  o.shared_write = (share & FILE_SHARE_WRITE) != 0;
  o.shared_delete = (share & FILE_SHARE_DELETE) != 0;
  return o;
}

// `by` is 1 or -1. The same flags select the counters both ways, so a removal takes back exactly
// what was added. `o` must be the entry stored in the map, because its counted flag guards against
// counting it twice.
void Count(ShareAccess* s, ShareAccess::Open& o, int by) {
  auto add = [by](uint32_t& field, bool yes) {
    if (yes) field = static_cast<uint32_t>(static_cast<int>(field) + by);
  };
  add(s->OpenCount, true);
  add(s->Readers, o.read);
  add(s->Writers, o.write);
  add(s->Deleters, o.del);
  add(s->SharedRead, o.shared_read);
  add(s->SharedWrite, o.shared_write);
  add(s->SharedDelete, o.shared_delete);
  o.counted = by > 0;
}

bool Counts(const ShareAccess::Open& o) { return o.read || o.write || o.del; }
}  // namespace

NTSTATUS IoCheckShareAccess(uint32_t desired_access, uint32_t share_access, FileObject* file,
                            ShareAccess* share, bool update) {
  ShareAccess::Open o = MakeOpen(desired_access, share_access);
  if (!Counts(o)) return STATUS_SUCCESS;
  uint32_t n = share->OpenCount;
  // The test runs both ways: each access wanted must be shared by all counted opens, and each
  // access already in use must be shared by the new one. After one open that reads and shares only
  // reading, OpenCount is 1 and SharedWrite 0, so a writer fails on 0 < 1. A violation leaves the
  // counts unchanged.
  if ((o.read && share->SharedRead < n) || (o.write && share->SharedWrite < n) ||
      (o.del && share->SharedDelete < n) || (share->Readers && !o.shared_read) ||
      (share->Writers && !o.shared_write) || (share->Deleters && !o.shared_delete))
    return STATUS_SHARING_VIOLATION;
  if (file) {
    auto old = share->opens.find(file);
    // An earlier open of the same file object is withdrawn before its entry is overwritten, or its
    // counts could no longer be taken back.
    if (old != share->opens.end() && old->second.counted) Count(share, old->second, -1);
    auto& entry = share->opens[file] = o;
    // Without `update` the entry is stored but not counted, until IoUpdateShareAccess counts it.
    if (update) Count(share, entry, 1);
  }
  return STATUS_SUCCESS;
}

void IoUpdateShareAccess(FileObject* file, ShareAccess* share) {
  auto it = share->opens.find(file);
  // Does nothing for an open that was never recorded or is already counted, so a repeated call is
  // harmless.
  if (it != share->opens.end() && !it->second.counted) Count(share, it->second, 1);
}

// Records the open without testing it against the others.
void IoSetShareAccess(uint32_t desired_access, uint32_t share_access, FileObject* file,
                      ShareAccess* share) {
  ShareAccess::Open o = MakeOpen(desired_access, share_access);
  if (!Counts(o) || !file) return;
  auto old = share->opens.find(file);
  if (old != share->opens.end() && old->second.counted) Count(share, old->second, -1);
  // The assignment yields the map's own entry, so the counted flag is set there and not on the
  // local copy.
  Count(share, share->opens[file] = o, 1);
}

void IoRemoveShareAccess(FileObject* file, ShareAccess* share) {
  auto it = share->opens.find(file);
  if (it == share->opens.end()) return;
  // An entry that was checked but never counted is erased without touching the counters.
  if (it->second.counted) Count(share, it->second, -1);
  share->opens.erase(it);
}

// ---- names

char16_t RtlUpcaseUnicodeChar(char16_t c) {
  if (c >= u'a' && c <= u'z') return static_cast<char16_t>(c - 0x20);
  // Latin-1 small letters lie 0x20 above their capitals, so 0xE9 becomes 0xC9. 0xF7 is the
  // division sign and has no capital, and the capital of 0xFF lies outside Latin-1.
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return static_cast<char16_t>(c - 0x20);
  if (c == 0xFF) return 0x178;
  return c;
}

bool FsRtlDoesNameContainWildCards(std::u16string_view name) {
  for (char16_t c : name)
    if (c == u'*' || c == u'?' || c == DOS_STAR || c == DOS_QM || c == DOS_DOT) return true;
  return false;
}

bool FsRtlIsNameInExpression(std::u16string_view expression, std::u16string_view name,
                             bool ignore_case) {
  std::u16string e(expression), n(name);
  if (ignore_case) {
    for (auto& c : e) c = RtlUpcaseUnicodeChar(c);
    for (auto& c : n) c = RtlUpcaseUnicodeChar(c);
  }
  const size_t en = e.size(), nn = n.size();
  // last_dot[j]: whether a period stands in the name after position j.
  std::vector<bool> dot_after(nn + 1, false);
  // In "a.b.c" this is true for positions 0 to 2 and false from the last period, at 3, onwards.
  for (size_t j = nn; j-- > 0;) dot_after[j] = j + 1 < nn && (n[j + 1] == u'.' || dot_after[j + 1]);
  // match[i][j]: expression from i matches name from j. Filled from the ends backwards.
  std::vector<std::vector<char>> m(en + 1, std::vector<char>(nn + 1, 0));
  // An exhausted expression matches only an exhausted name; the rest of this row stays 0.
  m[en][nn] = 1;
  for (size_t i = en; i-- > 0;) {
    // Starts at the end of the name, where wildcards that can match nothing still succeed. Going
    // down in both indexes means m[i + 1][...] and m[i][j + 1] are already filled.
    for (size_t j = nn + 1; j-- > 0;) {
      char16_t c = e[i];
      bool more = j < nn;
      bool r;
      switch (c) {
        case u'*':
          // Either the star matches nothing more, or it takes one character and stays in force.
          r = m[i + 1][j] || (more && m[i][j + 1]);
          break;
        case u'?':
          r = more && m[i + 1][j + 1];
          break;
        case DOS_STAR:
          // Like the star, but it cannot take the last period: on "a.b.c" it takes at most "a.b".
          // With no period left it can run to the end.
          r = m[i + 1][j] || (more && (n[j] != u'.' || dot_after[j]) && m[i][j + 1]);
          break;
        case DOS_QM:
          // Takes one character, but matches nothing at a period or at the end of the name.
          r = (more && n[j] != u'.') ? m[i + 1][j + 1] : m[i + 1][j];
          break;
        case DOS_DOT:
          // Matches a period, or nothing once the name has ended.
          r = more ? (n[j] == u'.' && m[i + 1][j + 1]) : m[i + 1][j];
          break;
        default:
          r = more && n[j] == c && m[i + 1][j + 1];
      }
      m[i][j] = r;
    }
  }
  return m[0][0];
}

namespace {
bool IsWild(char c) { return c == '*' || c == '?' || c == '<' || c == '>' || c == '"'; }

bool IllegalChar(char c, bool fat, bool wildcards) {
  // Where char is signed, bytes from 0x80 up would be negative and fail the control character test
  // below.
  auto u = static_cast<unsigned char>(c);
  if (u < 0x20 || c == '/' || c == ':' || c == '|' || c == '\\') return true;
  if (IsWild(c)) return !wildcards;
  if (fat) {
    for (char bad : std::string_view("+,;=[]"))
      if (c == bad) return true;
  }
  return false;
}

bool ComponentLegal(std::string_view part, bool fat, bool wildcards) {
  if (part == "." || part == "..") return true;
  if (part.empty()) return false;
  for (char c : part)
    if (IllegalChar(c, fat, wildcards)) return false;
  if (!fat) return part.size() <= 255 && part.back() != '.';
  // With a trailing period refused here, the extension measured below is never empty. "README.TXT"
  // has its period at 6 and 10 - 6 - 1 = 3 characters after it, so it passes.
  if (part.back() == '.' || part.front() == '.' || part.front() == ' ') return false;
  size_t dot = part.find('.');
  if (dot == std::string_view::npos) return part.size() <= 8;
  if (part.find('.', dot + 1) != std::string_view::npos) return false;
  return dot <= 8 && part.size() - dot - 1 <= 3;
}

bool NameLegal(std::string_view name, bool fat, bool wildcards, bool path, bool leading) {
  if (name.empty()) return false;
  if (name.front() == '\\') {
    if (!leading) return false;
    name.remove_prefix(1);
    if (name.empty()) return path;  // the root itself
  }
  for (;;) {
    size_t slash = name.find('\\');
    if (slash != std::string_view::npos && !path) return false;
    // An empty component is refused, which rules out doubled and trailing backslashes. Without a
    // backslash, substr takes the whole rest.
    if (!ComponentLegal(name.substr(0, slash), fat, wildcards)) return false;
    if (slash == std::string_view::npos) return true;
    name.remove_prefix(slash + 1);
  }
}
}  // namespace

bool FsRtlIsFatDbcsLegal(std::string_view name, bool wildcards_permissible,
                         bool path_permissible, bool leading_backslash_permissible) {
  return NameLegal(name, true, wildcards_permissible, path_permissible,
                   leading_backslash_permissible);
}

bool FsRtlIsHpfsDbcsLegal(std::string_view name, bool wildcards_permissible,
                          bool path_permissible, bool leading_backslash_permissible) {
  return NameLegal(name, false, wildcards_permissible, path_permissible,
                   leading_backslash_permissible);
}

bool RtlIsNameLegalDOS8Dot3(std::u16string_view name, bool* has_spaces) {
  std::string oem;
  bool spaces = false;
  for (char16_t c : name) {
    // This refusal leaves `has_spaces` unwritten, whereas a name that fails the 8.3 rules below
    // has already set it.
    if (c < 0x20 || c > 0x7E) return false;
    spaces |= c == u' ';
    oem.push_back(static_cast<char>(RtlUpcaseUnicodeChar(c)));
  }
  if (has_spaces) *has_spaces = spaces;
  if (oem == "." || oem == "..") return true;
  return FsRtlIsFatDbcsLegal(oem, false, false, false);
}

}  // namespace platform::nt
