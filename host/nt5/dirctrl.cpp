// IRP_MJ_DIRECTORY_CONTROL: directory listings, one formatter entry at a time with the cursor the
// handle keeps, matched here against the search expression, with "." and ".." for directories
// other than the root; and change notification through the volume's notify list.
#include <algorithm>
#include <cstring>

#include "host/nt5/bridge.h"
#include "host/nt5/fs_procs.h"
#include "platform/core/bytes.h"

namespace host::nt5 {
namespace {

using platform::Put16;
using platform::Put32;
using platform::Put64;
using platform::Put8;

// The value is both the size of the fixed fields and the offset at which the name starts; 0 marks
// a class that is not supported. For example, a three-character name in
// FileBothDirectoryInformation takes 0x5E + 6 = 100 bytes.
uint32_t FixedPart(uint32_t cls) {
  switch (cls) {
    case FileDirectoryInformation: return 0x40;
    case FileFullDirectoryInformation: return 0x44;
    case FileBothDirectoryInformation: return 0x5E;
    case FileNamesInformation: return 0x0C;
    case FileIdBothDirectoryInformation: return 0x68;
    case FileIdFullDirectoryInformation: return 0x50;
    default: return 0;
  }
}

// The names-only class has just two 32-bit fields before the length, while the others put times,
// sizes and attributes first.
uint32_t NameLengthOffset(uint32_t cls) { return cls == FileNamesInformation ? 8 : 60; }

// The flags are settled by the handle's first query, and the order of the tests matters: match-all
// needs no expression, and wildcards go to the matcher before the plain comparisons are tried.
bool NameMatches(const Ccb* ccb, const std::u16string& expression, const std::u16string& name) {
  if (ccb->flags & CCB_MATCH_ALL) return true;
  if (ccb->flags & CCB_NAME_WILD) return FsRtlIsNameInExpression(expression, name, true);
  if (ccb->flags & CCB_IGNORE_CASE) {
    if (expression.size() != name.size()) return false;
    for (size_t i = 0; i < name.size(); ++i) {
      if (RtlUpcaseUnicodeChar(expression[i]) != RtlUpcaseUnicodeChar(name[i])) return false;
    }
    return true;
  }
  return expression == name;
}

// Sets the handle's enumeration up on its first query.
void InitEnumeration(RequestContext* ctx, IoStackLocation* sl, Fcb* fcb, Ccb* ccb,
                     uint32_t* cursor, bool* first_query) {
  Vcb* vcb = fcb->vcb;
  // This test runs without the mutex and is repeated under it below. Two first queries may both
  // parse their expression, but only one stores it.
  if (!(ccb->flags & CCB_ENUM_INITIALIZED)) {
    const std::u16string* given = sl->Parameters.QueryDirectory.FileName;
    uint32_t flags = 0;
    std::u16string name_part, version_part;
    // A missing, empty or "*" expression leaves both parts empty, and CCB_MATCH_ALL then stands in
    // for the comparison.
    if (given == nullptr || given->empty() || *given == u"*") {
      flags |= CCB_MATCH_ALL;
    } else {
      // The first semicolon splits name from version: "A*.TXT;1" gives "A*.TXT" and "1", and
      // "README" gives no version. ";1" has an empty name and is raised as an invalid parameter.
      size_t semi = given->find(u';');
      name_part = given->substr(0, semi);
      if (semi != std::u16string::npos) version_part = given->substr(semi + 1);
      if (name_part.empty()) RaiseStatus(ctx, STATUS_INVALID_PARAMETER);
      if (FsRtlDoesNameContainWildCards(name_part)) flags |= CCB_NAME_WILD;
      if (!version_part.empty() && FsRtlDoesNameContainWildCards(version_part)) {
        flags |= CCB_VERSION_WILD;
      }
      if (version_part == u"*") flags |= CCB_VERSION_MATCH_ALL | CCB_VERSION_WILD;
      // Folding the expression once here spares repeating it for each query on the handle.
      if (ccb->flags & CCB_IGNORE_CASE) {
        for (char16_t& c : name_part) c = RtlUpcaseUnicodeChar(c);
        for (char16_t& c : version_part) c = RtlUpcaseUnicodeChar(c);
      }
    }
    if (fcb == vcb->root_fcb) flags |= CCB_ROOT_DIRECTORY;
    AcquireFcbMutex(fcb);
    if (!(ccb->flags & CCB_ENUM_INITIALIZED)) {
      ccb->search_expression = name_part;
      ccb->version_expression = version_part;
      ccb->has_expression_copy = !(flags & CCB_MATCH_ALL);
      ccb->cursor = 0;
      // The state counts through the dot entries: 1 means "." is next, 2 means ".." is next, and 3
      // means both are done.
      ccb->dot_state = 1;
      uint32_t dir_id = 0, start = 0;
      // The directory's own path names the listing; its identifier and a cursor of 0 are kept
      // whatever the formatter answers.
      BridgeInitFind(vcb, true, fcb->full_name, &dir_id, &start);
      // The root's FCB is keyed 0:0; its listing uses the formatter's identifier.
      if (fcb->directory_id == 0) fcb->directory_id = dir_id;
      ccb->enumeration_directory = fcb->directory_id;
      ccb->cursor = 0;
      // The initialized bit is set after the fields it vouches for, still under the mutex.
      ccb->flags |= flags | CCB_ENUM_INITIALIZED;
    }
    ReleaseFcbMutex(fcb);
  }
  // An explicit index resumes at the caller's cursor and leaves the dot state alone. A restart
  // rewinds both but keeps the expression of the first query. Otherwise the saved cursor is used,
  // and the query counts as the first only while that is 0 and CCB_ENUM_RETURNED is clear.
  if (sl->Flags & SL_INDEX_SPECIFIED) {
    *cursor = sl->Parameters.QueryDirectory.FileIndex;
    *first_query = false;
  } else if (sl->Flags & SL_RESTART_SCAN) {
    *cursor = 0;
    // Without this reset a restarted scan would leave out "." and "..".
    ccb->dot_state = 1;
    *first_query = true;
  } else {
    *cursor = ccb->cursor;
    *first_query = ccb->cursor == 0 && !(ccb->flags & CCB_ENUM_RETURNED);
  }
  if (fcb->stream_file == nullptr) EnsureStreamFile(ctx, vcb, fcb);
}

// Packs as many matching entries as fit into the buffer, each aligned to 8 bytes and linked to the
// one before. The directory's resource is held shared throughout, and the handle's cursor is saved
// only after the loop, so a query that ends in an error does not move it.
NTSTATUS QueryDirectory(RequestContext* ctx, Irp* irp, IoStackLocation* sl, Fcb* fcb, Ccb* ccb) {
  uint32_t cls = sl->Parameters.QueryDirectory.FileInformationClass;
  uint32_t fixed = FixedPart(cls);
  if (fixed == 0) {
    CompleteRequest(ctx, irp, STATUS_INVALID_INFO_CLASS);
    return STATUS_INVALID_INFO_CLASS;
  }
  uint32_t length = sl->Parameters.QueryDirectory.Length;
  auto* out = static_cast<uint8_t*>(IrpBuffer(irp));
  if (out == nullptr && length != 0) RaiseStatus(ctx, STATUS_INSUFFICIENT_RESOURCES);
  Vcb* vcb = fcb->vcb;
  Eresource* resource = &fcb->nonpaged->resource;
  resource->AcquireShared(true);
  uint32_t cursor = 0;
  uint32_t last_end = 0;
  bool stopped_at_unfit = false;
  NTSTATUS status = FsRtlTryRequest(
      [&]() -> NTSTATUS {
        VerifyFcbOperation(ctx, fcb);
        bool first_query;
        InitEnumeration(ctx, sl, fcb, ccb, &cursor, &first_query);
        const std::u16string* given = sl->Parameters.QueryDirectory.FileName;
        std::u16string expression = u"*";
        // The expression kept from the first query wins over the one passed now, so a later call
        // cannot change the filter.
        if (!ccb->search_expression.empty()) {
          expression = ccb->search_expression;
        } else if (given != nullptr && !given->empty() && !(ccb->flags & CCB_MATCH_ALL)) {
          expression = *given;
        }
        bool single = (sl->Flags & SL_RETURN_SINGLE_ENTRY) != 0;
        bool version = !ccb->version_expression.empty() || (ccb->flags & CCB_VERSION_MATCH_ALL);
        uint32_t start_index = cursor;
        uint32_t used = 0;       // bytes up to the end of the last entry
        uint32_t previous = 0;   // offset of the previous entry
        bool returned = false;
        NTSTATUS result = STATUS_SUCCESS;
        for (;;) {
          // The test sits at the top of the loop, so entries that fail the match do not use up the
          // single entry asked for.
          if (returned && single) break;
          BridgeAttributes entry;
          bool dot = false;
          // Cursor and dot state are remembered so that an entry that does not fit can be put back
          // and returned by the next query.
          uint32_t cursor_before = cursor;
          uint32_t dot_state_before = ccb->dot_state;
          if (!(ccb->flags & CCB_ROOT_DIRECTORY) && (ccb->dot_state == 1 || ccb->dot_state == 2)) {
            dot = true;
            // "." takes its times from the directory itself and ".." from its parent, or from the
            // directory again when it has none.
            const Fcb* source = ccb->dot_state == 1 ? fcb : (fcb->parent ? fcb->parent : fcb);
            entry.long_name = ccb->dot_state == 1 ? u"." : u"..";
            entry.short_name = entry.long_name;
            entry.creation = source->unix_creation;
            entry.modification = source->unix_modification;
            entry.attributes = FILE_ATTRIBUTE_DIRECTORY;
            entry.size = 0;
            ++ccb->dot_state;
          } else {
            // A root handle also starts in state 1 and jumps to 3 here, since it lists no dot
            // entries.
            if (ccb->dot_state < 3) ccb->dot_state = 3;
            uint32_t next = cursor;
            if (!BridgeFindNext(vcb, ccb->enumeration_directory, &next, &entry)) {
              // A directory whose entries cannot be read is reported, never listed as empty;
              // what was listed before the damage is returned first.
              if (!returned) {
                // Damage is reported ahead of the end of the listing. A first query that finds
                // nothing gets STATUS_NO_SUCH_FILE, a later one STATUS_NO_MORE_FILES. Once an
                // entry is in the buffer the call succeeds, and the next query reports the end.
                result = BridgeFoundDamage()
                             ? STATUS_FILE_CORRUPT_ERROR
                             : first_query ? STATUS_NO_SUCH_FILE : STATUS_NO_MORE_FILES;
              }
              break;
            }
            cursor = next;
          }
          // Dot entries are filtered like the others, and a rejected entry stays consumed.
          if (!NameMatches(ccb, expression, entry.long_name)) continue;
          std::u16string name = entry.long_name;
          if (version) name.push_back(u';');
          // Rounds up to the next multiple of 8: after an entry ending at 100 the next one starts
          // at 104.
          uint32_t offset = (used + 7) & ~7u;
          if (!returned) offset = 0;
          uint32_t name_bytes = static_cast<uint32_t>(name.size() * 2);
          uint32_t size = fixed + name_bytes;
          // Alignment alone can pass the end of the buffer: with length 102 and used 100 the
          // offset is 104, and the unsigned subtraction below would wrap.
          if (offset > length) {
            stopped_at_unfit = true;
            if (dot) ccb->dot_state = dot_state_before;
            cursor = cursor_before;
            break;
          }
          // The room is rounded down to an even number because names are written in 2-byte units.
          uint32_t room = (length - offset) & ~1u;
          if (room < size) {
            if (returned) {
              stopped_at_unfit = true;
              if (dot) ccb->dot_state = dot_state_before;
              cursor = cursor_before;
              break;
            }
            // Not even the fixed fields fit, so nothing is written and the entry is put back for a
            // retry with a larger buffer.
            if (room < fixed) {
              result = STATUS_BUFFER_OVERFLOW;
              stopped_at_unfit = true;
              if (dot) ccb->dot_state = dot_state_before;
              cursor = cursor_before;
              break;
            }
            // Only the first entry of a reply may be cut short. With 20 bytes for
            // FileNamesInformation, a ten-character name keeps (20 - 12) / 2 = 4 characters. The
            // cursor stays past this entry, so the next query goes on with the following one.
            name.resize((room - fixed) / 2);
            name_bytes = static_cast<uint32_t>(name.size() * 2);
            size = fixed + name_bytes;
            result = STATUS_BUFFER_OVERFLOW;
          }
          uint8_t* e = out + offset;
          // Clearing supplies the fields not written below, among them the link to the next entry,
          // where 0 marks the last one, and the sizes of directories.
          std::memset(e, 0, fixed);
          Put32(e, 4, start_index);
          Put32(e, NameLengthOffset(cls), name_bytes);
          if (cls != FileNamesInformation) {
            Put64(e, 8, static_cast<uint64_t>(NtTimeOfLocalUnix(entry.creation)));
            Put64(e, 16, 0);
            Put64(e, 24, static_cast<uint64_t>(NtTimeOfLocalUnix(entry.modification)));
            Put64(e, 32, static_cast<uint64_t>(NtTimeOfLocalUnix(entry.modification)));
            uint32_t attributes = entry.attributes & 0x27;
            if (entry.attributes & FILE_ATTRIBUTE_DIRECTORY) {
              // The directory bit lies outside the mask 0x27 and has to be put back separately.
              attributes |= FILE_ATTRIBUTE_DIRECTORY;
            } else {
              Put64(e, 40, entry.size);
              // The allocation size is rounded up to whole 2048-byte blocks: 1 gives 2048, 2049
              // gives 4096 and 0 stays 0.
              Put64(e, 48, (entry.size + 2047) / 2048 * 2048);
            }
            // FILE_ATTRIBUTE_NORMAL is used only when no other attribute is left.
            Put32(e, 56, attributes == 0 ? FILE_ATTRIBUTE_NORMAL : attributes);
          }
          if ((cls == FileBothDirectoryInformation || cls == FileIdBothDirectoryInformation) &&
              result == STATUS_SUCCESS) {
            std::u16string short_name = entry.short_name;
            // A long name that is already a legal 8.3 name serves as its own short name, less a
            // trailing dot: "README." becomes "README".
            if (short_name.empty() && IsLegal8dot3Name(entry.long_name)) {
              short_name = entry.long_name;
              if (!short_name.empty() && short_name.back() == u'.') short_name.pop_back();
            }
            // The field at offset 70 holds 12 characters, 24 bytes, and ends at 94, where the long
            // name of FileBothDirectoryInformation begins. A longer short name would run into it,
            // so it is dropped.
            if (short_name.size() > 12) short_name.clear();
            Put8(e, 68, static_cast<uint8_t>(short_name.size() * 2));
            for (size_t i = 0; i < short_name.size(); ++i) {
              Put16(e, 70 + i * 2, short_name[i]);
            }
          }
          for (size_t i = 0; i < name.size(); ++i) Put16(e, fixed + i * 2, name[i]);
          // The previous entry is linked only now that its successor is known to fit, so the last
          // entry keeps a link of 0.
          if (returned) Put32(out, previous, offset - previous);
          previous = offset;
          used = offset + size;
          returned = true;
          if (result == STATUS_BUFFER_OVERFLOW) break;
        }
        last_end = used;
        return result;
      },
      [&](NTSTATUS raised) -> NTSTATUS {
        // The normal path below does not run after a raise, so the resource is released here
        // before the status is thrown on.
        resource->Release();
        throw RaisedStatus(raised);
      });
  if (status == STATUS_NO_SUCH_FILE) {
    // The enumeration ended: a repeated query answers STATUS_NO_MORE_FILES.
    AcquireFcbMutex(fcb);
    ccb->flags |= CCB_ENUM_RETURNED;
    ReleaseFcbMutex(fcb);
  }
  // STATUS_BUFFER_OVERFLOW and STATUS_NO_MORE_FILES are warnings, not errors, so they save the
  // cursor too.
  if (!NT_ERROR(status)) {
    AcquireFcbMutex(fcb);
    ccb->cursor = cursor;
    ccb->flags &= ~CCB_ENUM_RETURNED;
    // When an entry was put back the flag stays clear, so a first query whose buffer was too small
    // for anything still counts as the first when it is repeated.
    if (!stopped_at_unfit) ccb->flags |= CCB_ENUM_RETURNED;
    ReleaseFcbMutex(fcb);
  }
  resource->Release();
  irp->IoStatus.Information = NT_ERROR(status) ? 0 : last_end;
  CompleteRequest(ctx, irp, status);
  return status;
}

// The IRP is handed to the notify list and is not completed here, so only the context is freed and
// STATUS_PENDING is returned. The volume is verified under its shared resource, and a raise
// releases that before it travels on.
NTSTATUS NotifyChangeDirectory(RequestContext* ctx, Irp* irp, IoStackLocation* sl, Fcb* fcb,
                               Ccb* ccb) {
  Vcb* vcb = fcb->vcb;
  ctx->flags |= CTX_WAIT;
  vcb->resource.AcquireShared(true);
  FsRtlTryRequest(
      [&] {
        VerifyVcb(ctx, vcb);
        return STATUS_SUCCESS;
      },
      [&](NTSTATUS raised) -> NTSTATUS {
        vcb->resource.Release();
        throw RaisedStatus(raised);
      });
  FsRtlNotifyFullChangeDirectory(&vcb->notify, ccb, fcb->full_name,
                                 (sl->Flags & SL_WATCH_TREE) != 0,
                                 sl->Parameters.NotifyDirectory.CompletionFilter, irp);
  vcb->resource.Release();
  CleanupRequestContext(ctx);
  return STATUS_PENDING;
}

}  // namespace

// "README.TXT" passes, "LONGFILENAME" fails with twelve characters before any dot, and "A.B.C"
// fails on its second dot. The limit to printable ASCII makes the narrowing to char lossless.
bool IsLegal8dot3Name(std::u16string_view name) {
  if (name.empty() || name.size() > 12) return false;
  std::string oem;
  for (char16_t c : name) {
    if (c == u' ' || c < 0x21 || c > 0x7E) return false;
    oem.push_back(static_cast<char>(RtlUpcaseUnicodeChar(c)));
  }
  // One trailing dot is dropped before dots are counted, so "README." passes, while "." becomes
  // empty and is refused.
  if (oem.back() == '.') oem.pop_back();
  if (oem.empty()) return false;
  size_t dot = oem.find('.');
  if (dot != std::string::npos && oem.find('.', dot + 1) != std::string::npos) return false;
  if ((dot == std::string::npos ? oem.size() : dot) > 8) return false;
  return FsRtlIsFatDbcsLegal(oem, false, false, false);
}

// Only handles opened on a directory are accepted. Each path either completes the IRP or, for a
// notification, leaves it pending, so the caller must not complete it again.
NTSTATUS CommonDirectoryControl(RequestContext* ctx, Irp* irp) {
  IoStackLocation* sl = IoGetCurrentIrpStackLocation(irp);
  Fcb* fcb;
  Ccb* ccb;
  if (DecodeFileObject(sl->FileObject, &fcb, &ccb) != UserDirectoryOpen) {
    CompleteRequest(ctx, irp, STATUS_INVALID_PARAMETER);
    return STATUS_INVALID_PARAMETER;
  }
  switch (ctx->minor) {
    case IRP_MN_QUERY_DIRECTORY:
      return QueryDirectory(ctx, irp, sl, fcb, ccb);
    case IRP_MN_NOTIFY_CHANGE_DIRECTORY:
      return NotifyChangeDirectory(ctx, irp, sl, fcb, ccb);
    default:
      CompleteRequest(ctx, irp, STATUS_INVALID_DEVICE_REQUEST);
      return STATUS_INVALID_DEVICE_REQUEST;
  }
}

}  // namespace host::nt5
