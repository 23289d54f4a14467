// The IFSMgr stand-in: mount registrations, mounted volumes by letter, and the file calls that
// become requests to a volume's driver.
#include "platform/vmm/ifsmgr.h"

#include <array>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>

#include "platform/core/bytes.h"
#include "platform/vmm/ios.h"

namespace platform::vmm::ifs {

namespace {

// What is known of one drive letter. A default-constructed value means not mounted, so assigning
// one makes VolumeOf run the mount offers again.
struct Volume {
  bool offered = false;  // a driver took the volume since the last media change
  const VolumeFunctions* functions = nullptr;
  uintptr_t rh = 0;
};

// The lowest hook: the driver's own function.
int32_t CallDriver(IfsFunction fsd, int32_t, int32_t, int32_t, int32_t, ioreq* r) {
  // A missing function is answered as error 1 both in the record and as the return value, since
  // Mount looks at both and Call reads the record.
  if (fsd == nullptr) {
    r->ir_error = 1;
    return 1;
  }
  return fsd(r);
}

// An installed hook and the place holding the one below it.
struct HookNode {
  // The address of the previous field is what InstallFileSystemApiHook hands out, so a node must
  // not move or be freed while its hook may still run.
  FileSystemApiHook hook = nullptr;  // null once removed
  FileSystemApiHook previous = nullptr;
};

struct State {
  std::mutex mu;
  bool present = true;
  bool refused = false;
  std::vector<MountRoutine> routines;
  MountRoutine cd = nullptr;
  std::array<Volume, 26> volumes{};
  FileSystemApiHook top = &CallDriver;
  std::list<std::unique_ptr<HookNode>> hooks;  // never shrinks before Reset: hooks keep their slot
};

State& S() {
  static State s;
  return s;
}

// Maps a letter of either case to 0 to 25, so 'c' and 'C' both give 2; anything else gives -1.
// Callers must reject -1 before indexing the volumes.
int Index(char letter) {
  if (letter >= 'a' && letter <= 'z') letter = static_cast<char>(letter - 'a' + 'A');
  return letter >= 'A' && letter <= 'Z' ? letter - 'A' : -1;
}

// A request on its way to the driver's function `fsd` through the hooks; the chain's answer. The
// lock is not held while a hook or driver runs.
int32_t Dispatch(IfsFunction fsd, int32_t function, int index, ioreq* r) {
  FileSystemApiHook top;
  {
    std::lock_guard g(S().mu);
    top = S().top;
  }
  // Cleared so that an answer left from an earlier use of the record is not taken for this one.
  r->ir_error = 0;
  // Hooks count drives from 1 while the index and ir_drive count from 0, so drive C: is index 2
  // here and 3 to a hook.
  return top(fsd, function, index + 1, IFSFH_RES_LOCAL, BCS_WANSI, r);
}

// Offers the letter's volume to the drivers, newest registration first, then to the CD file
// system; every offer passes through the hooks.
void Mount(int index) {
  std::vector<MountRoutine> routines;
  {
    std::lock_guard g(S().mu);
    routines = S().routines;
    // The list is walked backwards, so the CD file system goes in front to be asked last:
    // registrations A, B become CD, A, B and are offered as B, A, CD.
    if (S().cd != nullptr) routines.insert(routines.begin(), S().cd);
  }
  const VolumeFunctions* functions = nullptr;
  uintptr_t rh = 0;
  for (auto it = routines.rbegin(); it != routines.rend() && functions == nullptr; ++it) {
    // A fresh record for every offer, so that nothing a declining driver wrote reaches the next
    // one.
    ioreq r;
    r.ir_flags = IR_FSD_MOUNT;
    r.ir_drive = static_cast<uint32_t>(index);
    r.ir_volh = static_cast<uintptr_t>(index + 1);
    r.ir_sfn = 0xFFFF;
    const int32_t error = Dispatch(*it, IFSFN_CONNECT, index, &r);
    // A driver takes the volume by answering success and leaving its function table in ir_aux1.
    // Success without a table counts as declined, and the next routine is asked.
    if (error == 0 && r.ir_error == 0 && r.ir_aux1 != 0) {
      functions = reinterpret_cast<const VolumeFunctions*>(r.ir_aux1);
      rh = r.ir_rh;
    }
  }
  // A volume nobody took is offered again on its next use.
  std::lock_guard g(S().mu);
  Volume& v = S().volumes[index];
  v.offered = functions != nullptr;
  v.functions = functions;
  v.rh = rh;
}

// Finds the volume of a letter and mounts it first when needed, so even a plain lookup can run
// hooks and drivers; the caller must not hold the lock. An invalid letter returns null and leaves
// *rh unset.
const VolumeFunctions* VolumeOf(char letter, uintptr_t* rh) {
  const int index = Index(letter);
  if (index < 0) return nullptr;
  // A media change the drive's volume request parameters show makes the volume offered again.
  const bool changed = ios::IosTakeMediaChanged(static_cast<uint8_t>(index));
  bool offered;
  {
    std::lock_guard g(S().mu);
    if (changed) S().volumes[index] = Volume{};
    offered = S().volumes[index].offered;
  }
  // Called without the lock, because Mount takes it itself and runs driver code.
  if (!offered) Mount(index);
  std::lock_guard g(S().mu);
  *rh = S().volumes[index].rh;
  return S().volumes[index].functions;
}

// Splits "X:\a\b" into the letter and its components; false without a drive letter.
bool SplitPath(const std::u16string& path, char* letter, std::vector<std::u16string>* parts) {
  if (path.size() < 2 || path[1] != u':' || Index(static_cast<char>(path[0])) < 0) return false;
  *letter = static_cast<char>(path[0]);
  parts->clear();
  std::u16string part;
  // The loop runs one step past the end so that the last component is stored too. Empty components
  // are dropped: "C:\a\\b\" gives a and b, and "C:" gives none.
  for (size_t i = 2; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == u'\\' || path[i] == u'/') {
      if (!part.empty()) parts->push_back(part);
      part.clear();
    } else {
      part.push_back(path[i]);
    }
  }
  return true;
}

// A volume function of the volume of drive `index`.
int32_t Call(const VolumeFunctions* v, VolumeFunction f, ioreq* r) {
  // The count is the driver's own, so a table shorter than the enum answers error 1 for the
  // functions it lacks.
  if (v == nullptr || f >= v->count || v->entries[f] == nullptr) return 1;
  // The function number follows the enum: VFN_OPEN is 5, so hooks see 31 + 5 = 36. The drive comes
  // from ir_drive, which must be set before. The chain's return value is dropped, and the answer
  // is read from ir_error.
  Dispatch(v->entries[f], IFSFN_DELETE + f, static_cast<int>(r->ir_drive), r);
  return r->ir_error;
}

// A handle function (read, write, find-next or one of the miscellaneous table) of a handle on
// the drive of `letter`.
int32_t CallHandle(IfsFunction fsd, int32_t function, char letter, ioreq* r) {
  if (fsd == nullptr) return 1;
  Dispatch(fsd, function, Index(letter), r);
  return r->ir_error;
}

int32_t CallMisc(const HandleFunctions& h, HandleMiscFunction f, char letter, ioreq* r,
                 int32_t function = -1) {
  if (h.misc == nullptr || f >= h.misc->count || h.misc->entries[f] == nullptr) return 1;
  // By default the number is counted from IFSFN_SEEK, so HM_CLOSE is seen as 11. A caller whose
  // operation has a number of its own passes it in.
  return CallHandle(h.misc->entries[f], function >= 0 ? function : IFSFN_SEEK + f, letter, r);
}

// A request on the volume of `path`; answers 3 (path not found) without a volume.
struct PathRequest {
  // The request points into the parsed and last members beside it, so this object must stay in
  // place, and both members unchanged, until the driver has answered.
  ioreq r;
  ParsedPath parsed;
  std::u16string last;
  const VolumeFunctions* volume = nullptr;
  char letter = 0;

  bool Build(const std::u16string& path) {
    std::vector<std::u16string> parts;
    if (!SplitPath(path, &letter, &parts)) return false;
    // Also fills in the volume handle, and may mount the volume on the way.
    volume = VolumeOf(letter, &r.ir_rh);
    if (volume == nullptr) return false;
    parsed = MakeParsedPath(parts);
    r.ir_ppath = parsed.data();
    r.ir_drive = static_cast<uint32_t>(Index(letter));
    // For a root path such as "C:\" the final name stays null.
    if (!parts.empty()) {
      last = parts.back();
      r.ir_uFName = last.c_str();
    }
    return true;
  }
};

}  // namespace

// For the components A and BC the first element sits at offset 4 with length 4, the second at 8
// with length 6; the total is 14 and the last-element offset 8. With no components both header
// fields are 4. Sizes are stored in 16 bits, so the whole path must stay below 64 KB.
ParsedPath MakeParsedPath(const std::vector<std::u16string>& components) {
  ParsedPath p(4, 0);
  uint16_t last = 4;
  for (const std::u16string& c : components) {
    last = static_cast<uint16_t>(p.size());
    const size_t at = p.size();
    p.resize(at + 2 + 2 * c.size());
    Put16(p.data(), at, static_cast<uint16_t>(2 * c.size() + 2));
    for (size_t i = 0; i < c.size(); ++i) Put16(p.data(), at + 2 + 2 * i, c[i]);
  }
  Put16(p.data(), 0, static_cast<uint16_t>(p.size()));
  Put16(p.data(), 2, last);
  return p;
}

std::vector<std::u16string> ReadParsedPath(const uint8_t* bytes, size_t limit) {
  std::vector<std::u16string> parts;
  if (bytes == nullptr || limit < 4) return parts;
  size_t total = Get16(bytes, 0);
  // The stored total is cut to the limit, so a length field larger than the buffer does not lead
  // the walk past its end.
  if (total > limit) total = limit;
  size_t at = 4;
  while (at + 2 <= total) {
    const size_t length = Get16(bytes, at);
    // A length below 2 does not cover its own field, and 0 would keep the loop in place forever.
    // An element reaching past the total ends the walk, and the components read so far are
    // returned.
    if (length < 2 || at + length > total) break;
    std::u16string c;
    for (size_t i = 0; i + 1 < length - 1; i += 2) c.push_back(Get16(bytes, at + 2 + i));
    parts.push_back(c);
    at += length;
  }
  return parts;
}

bool Present() { return S().present; }
void SetPresent(bool present) { S().present = present; }
uint32_t Version() { return Present() ? kIfsVersion : 0; }

int32_t RegisterMount(MountRoutine routine, uint32_t version) {
  std::lock_guard g(S().mu);
  if (!S().present || S().refused || routine == nullptr || version > kIfsVersion) return -1;
  S().routines.push_back(routine);
  // The provider id is the position in the list counted from 1, so the first registration gets 1.
  return static_cast<int32_t>(S().routines.size());
}

void SetMountRefused(bool refused) { S().refused = refused; }

void SetCdFileSystem(MountRoutine mount) {
  std::lock_guard g(S().mu);
  S().cd = mount;
}

FileSystemApiHook* InstallFileSystemApiHook(FileSystemApiHook hook) {
  if (hook == nullptr) return nullptr;
  std::lock_guard g(S().mu);
  auto node = std::make_unique<HookNode>();
  node->hook = hook;
  // The old top is saved before the new hook replaces it. The caller reads this slot at call time,
  // so a later removal below can redirect it.
  node->previous = S().top;
  S().top = hook;
  S().hooks.push_back(std::move(node));
  return &S().hooks.back()->previous;
}

bool RemoveFileSystemApiHook(FileSystemApiHook hook) {
  if (hook == nullptr) return false;
  std::lock_guard g(S().mu);
  // The newest installation of the hook leaves; the one above it now passes on to its previous.
  for (auto it = S().hooks.rbegin(); it != S().hooks.rend(); ++it) {
    HookNode& node = **it;
    if (node.hook != hook) continue;
    if (S().top == hook) {
      S().top = node.previous;
    } else {
      for (auto& above : S().hooks)
        if (above->hook != nullptr && above->previous == hook) above->previous = node.previous;
    }
    // The node stays in the list with a null hook: the slot given to the caller remains valid, and
    // a call still inside the removed hook can pass its request on.
    node.hook = nullptr;
    return true;
  }
  return false;
}

void MediaChanged(char letter) {
  const int index = Index(letter);
  if (index < 0) return;
  std::lock_guard g(S().mu);
  // The volume is just forgotten here; the mount offers run when VolumeOf is next asked for the
  // letter.
  S().volumes[index] = Volume{};
}

const VolumeFunctions* MountedVolume(char letter, uintptr_t* rh) { return VolumeOf(letter, rh); }

void Reset() {
  std::lock_guard g(S().mu);
  S().routines.clear();
  S().cd = nullptr;
  S().top = &CallDriver;
  // This frees the nodes, and with them every slot InstallFileSystemApiHook returned, so no hook
  // may still be running.
  S().hooks.clear();
  S().volumes = {};
  S().refused = false;
  S().present = true;
}

int32_t IfsOpen(const std::u16string& path, uint8_t access, uint16_t action, uint32_t attributes,
                OpenFile* file) {
  PathRequest p;
  if (!p.Build(path)) return 3;
  p.r.ir_flags = access;
  p.r.ir_options = action;
  p.r.ir_attr = attributes;
  // The driver fills this local table through ir_hfunc. It is copied to the file after success, so
  // a failed open leaves *file untouched.
  HandleFunctions functions;
  p.r.ir_hfunc = &functions;
  const int32_t error = Call(p.volume, VFN_OPEN, &p.r);
  if (error != 0) return error;
  *file = OpenFile{};
  file->letter = p.letter;
  file->rh = p.r.ir_rh;
  file->fh = p.r.ir_fh;
  file->functions = functions;
  // Several fields change meaning between request and answer: ir_pos returns the file size, and
  // ir_options, which carried the requested action, returns the one performed. The file position
  // starts at 0.
  file->size = p.r.ir_pos;
  file->attributes = p.r.ir_attr;
  file->action = p.r.ir_options;
  return 0;
}

int32_t IfsRead(OpenFile* file, void* buffer, uint32_t count, uint32_t* done) {
  ioreq r;
  r.ir_rh = file->rh;
  r.ir_fh = file->fh;
  r.ir_data = buffer;
  r.ir_length = count;
  r.ir_pos = file->position;
  if (CallHandle(file->functions.read, IFSFN_READ, file->letter, &r) == 0) {
    // The driver advances ir_pos, and its value becomes the new position. On an error the position
    // and *done keep their old values.
    file->position = r.ir_pos;
    if (done != nullptr) *done = r.ir_length;
  }
  return r.ir_error;
}

int32_t IfsWrite(OpenFile* file, const void* buffer, uint32_t count, uint32_t* done) {
  ioreq r;
  r.ir_rh = file->rh;
  r.ir_fh = file->fh;
  r.ir_data = const_cast<void*>(buffer);
  r.ir_length = count;
  r.ir_pos = file->position;
  if (CallHandle(file->functions.write, IFSFN_WRITE, file->letter, &r) == 0) {
    file->position = r.ir_pos;
    if (done != nullptr) *done = r.ir_length;
  }
  return r.ir_error;
}

int32_t IfsSeek(OpenFile* file, int32_t offset, uint8_t mode, uint32_t* position) {
  ioreq r;
  r.ir_rh = file->rh;
  r.ir_fh = file->fh;
  r.ir_flags = mode;
  // A negative offset travels as its 32-bit pattern, -10 as 0xFFFFFFF6, for the driver to
  // interpret according to the mode.
  r.ir_pos = static_cast<uint32_t>(offset);
  const int32_t error = CallMisc(file->functions, HM_SEEK, file->letter, &r);
  if (error == 0) file->position = r.ir_pos;
  // Stored on an error as well, whereas the file's own position moves on success alone.
  if (position != nullptr) *position = r.ir_pos;
  return error;
}

int32_t IfsCommit(OpenFile* file) {
  ioreq r;
  r.ir_rh = file->rh;
  r.ir_fh = file->fh;
  return CallMisc(file->functions, HM_COMMIT, file->letter, &r);
}

int32_t IfsClose(OpenFile* file) {
  ioreq r;
  r.ir_rh = file->rh;
  r.ir_fh = file->fh;
  r.ir_flags = CLOSE_FINAL;
  return CallMisc(file->functions, HM_CLOSE, file->letter, &r);
}

int32_t IfsFileTimes(OpenFile* file, uint8_t kind, uint32_t* dostime) {
  ioreq r;
  r.ir_rh = file->rh;
  r.ir_fh = file->fh;
  r.ir_flags = kind;
  // The value goes in as well as out, so *dostime must be initialised even when the times are
  // being read.
  r.ir_dostime = *dostime;
  const int32_t error = CallMisc(file->functions, HM_FILETIMES, file->letter, &r);
  *dostime = r.ir_dostime;
  return error;
}

int32_t IfsDelete(const std::u16string& path, uint32_t attributes) {
  PathRequest p;
  if (!p.Build(path)) return 3;
  p.r.ir_attr = attributes;
  // Build set the final name; it is withdrawn here, so the driver gets the parsed path alone.
  p.r.ir_uFName = nullptr;
  return Call(p.volume, VFN_DELETE, &p.r);
}

int32_t IfsRename(const std::u16string& from, const std::u16string& to, uint32_t attributes) {
  PathRequest p;
  if (!p.Build(from)) return 3;
  char letter = 0;
  std::vector<std::u16string> parts;
  // Error 17 is DOS "not same device": a rename stays within one volume. A destination without a
  // drive letter gets the same answer.
  if (!SplitPath(to, &letter, &parts) || Index(letter) != Index(p.letter)) return 17;
  const ParsedPath destination = MakeParsedPath(parts);
  const std::u16string last = parts.empty() ? u"" : parts.back();
  // The source stays in ir_ppath and the destination travels in ir_aux1. Both it and the final
  // name point at locals, which must live until Call returns.
  p.r.ir_aux1 = reinterpret_cast<uintptr_t>(destination.data());
  p.r.ir_uFName = parts.empty() ? nullptr : last.c_str();
  p.r.ir_attr = attributes;
  return Call(p.volume, VFN_RENAME, &p.r);
}

int32_t IfsDir(const std::u16string& path, uint8_t kind, ParsedPath* parsed) {
  PathRequest p;
  if (!p.Build(path)) return 3;
  p.r.ir_flags = kind;
  // The case-preserved name is kept for kind 0, create, where a new name is stored.
  if (kind != 0) p.r.ir_uFName = nullptr;
  std::vector<uint8_t> out(514, 0);
  p.r.ir_data = out.data();
  p.r.ir_length = static_cast<uint32_t>(out.size());
  const int32_t error = Call(p.volume, VFN_DIR, &p.r);
  if (error == 0 && parsed != nullptr) {
    // Trims the buffer to the total length at the start of the parsed path. If the driver wrote
    // nothing, that length is 0 and *parsed ends up empty.
    out.resize(std::min<size_t>(out.size(), Get16(out.data(), 0)));
    *parsed = out;
  }
  return error;
}

int32_t IfsAttributes(const std::u16string& path, uint8_t kind, uint32_t* attributes) {
  PathRequest p;
  if (!p.Build(path)) return 3;
  p.r.ir_flags = kind;
  p.r.ir_attr = *attributes;
  p.r.ir_uFName = nullptr;
  const int32_t error = Call(p.volume, VFN_FILEATTRIB, &p.r);
  if (error == 0) *attributes = p.r.ir_attr;
  return error;
}

int32_t IfsDiskInfo(char letter, uint16_t form, DiskInfo* info, bool system_vm) {
  ioreq r;
  r.ir_options = form;
  r.ir_system_vm = system_vm;
  const int32_t error = IfsVolumeCall(letter, VFN_GETDISKINFO, &r);
  if (error != 0) return error;
  info->bytes_per_sector = r.ir_length;
  // ir_options carried the requested form in and brings the sectors per cluster back. *info is
  // written after success alone.
  info->sectors_per_cluster = r.ir_options;
  info->total_clusters = r.ir_pos;
  info->free_clusters = static_cast<uint32_t>(r.ir_aux2);
  return 0;
}

int32_t IfsQueryVolume(char letter, VolumeInfo* info) {
  ioreq r;
  r.ir_options = 2;
  char name[64] = {};
  r.ir_data = name;
  // One byte less than the buffer is offered, so the final zero still ends a name that fills all
  // 63 bytes.
  r.ir_length = sizeof name - 1;
  const int32_t error = IfsVolumeCall(letter, VFN_QUERY, &r);
  if (error != 0) return error;
  info->file_system = name;
  info->limits = r.ir_length;
  info->flags = r.ir_options;
  return 0;
}

int32_t IfsFindFirst(const std::u16string& pattern, uint32_t attributes, Find* find, FindData* data) {
  PathRequest p;
  if (!p.Build(pattern)) return 3;
  p.r.ir_attr = attributes;
  p.r.ir_data = data;
  p.r.ir_uFName = nullptr;
  HandleFunctions functions;
  p.r.ir_hfunc = &functions;
  const int32_t error = Call(p.volume, VFN_FINDOPEN, &p.r);
  if (error != 0) return error;
  *find = Find{};
  find->letter = p.letter;
  find->rh = p.r.ir_rh;
  find->fh = p.r.ir_fh;
  find->functions = functions;
  // The driver's search position is kept and sent back with the next request, so that the search
  // goes on from there.
  find->position = p.r.ir_pos;
  return 0;
}

int32_t IfsFindNext(Find* find, FindData* data) {
  ioreq r;
  r.ir_rh = find->rh;
  r.ir_fh = find->fh;
  r.ir_data = data;
  r.ir_pos = find->position;
  // A search handle has its find-next function in the read entry of the table; the function number
  // tells hooks that it is not a file read.
  const int32_t error = CallHandle(find->functions.read, IFSFN_FINDNEXT, find->letter, &r);
  find->position = r.ir_pos;
  return error;
}

int32_t IfsFindClose(Find* find) {
  ioreq r;
  r.ir_rh = find->rh;
  r.ir_fh = find->fh;
  // Shares the table entry of a file close but is reported as IFSFN_FINDCLOSE, 18, instead of the
  // default 11.
  return CallMisc(find->functions, HM_CLOSE, find->letter, &r, IFSFN_FINDCLOSE);
}

int32_t IfsVolumeCall(char letter, VolumeFunction function, ioreq* request) {
  const VolumeFunctions* v = VolumeOf(letter, &request->ir_rh);
  if (v == nullptr) return 3;
  // Call takes the drive number for the hooks from this field, so it has to be set first.
  request->ir_drive = static_cast<uint32_t>(Index(letter));
  return Call(v, function, request);
}

}  // namespace platform::vmm::ifs
