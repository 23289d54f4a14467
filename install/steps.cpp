/*
 * Turns the setup flags and the engine's Windows kind into a fixed sequence of engine calls, with
 * one mode word, computed once, deciding whether a step adds or takes away. The walk goes from the
 * product folder through common files, the file systems of the Windows kind, shell entries and
 * optional groups to the device drivers, and later steps rely on what earlier ones left. After the
 * folder exists a failed step does not stop the walk: the engine counts it, and the count becomes
 * the result. Code that reads or edits the registry directly, past the engine, runs only when the
 * engine's state has ENGINE_REGISTRY.
 */
#include "install/steps.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "api/profile.h"
#include "install/registry_tree.h"
#include "platform/win32/system.h"

namespace install {

namespace w = platform::win32;

namespace {

// The same id is spelled out again inside kClassKey, kInProcKey and kBhoKey, so a change has to be
// made in all four strings.
constexpr char kClsid[] = "{5CA3D70E-1895-11CF-8E15-001234567890}";
constexpr char kClassKey[] = "SOFTWARE\\Classes\\CLSID\\{5CA3D70E-1895-11CF-8E15-001234567890}";
constexpr char kInProcKey[] =
    "SOFTWARE\\Classes\\CLSID\\{5CA3D70E-1895-11CF-8E15-001234567890}\\InProcServer32";
constexpr char kRunKey[] = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr char kBhoKey[] =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Browser Helper Objects\\"
    "{5CA3D70E-1895-11CF-8E15-001234567890}";
constexpr char kCdBurningKey[] = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\CD Burning";
// Lies below the per-user SOFTWARE\Vantorix\Pellory tree that uninstall deletes, so the copy kept
// here has to be put back before that deletion.
constexpr char kCdBurningSaved[] = "SOFTWARE\\Vantorix\\Pellory\\CurrentVersion\\ALL\\CD Burning";

// One row of arguments for ApplyService; tables and single calls both use it, so a field added
// here changes every brace list below.
struct Service {
  int root;
  const char* name;
  uint32_t start, type;
  const char* group;
  uint32_t tag;
  // Step bits for this service alone. They are added to the mode with +, not or-ed, so a bit that
  // the mode already holds would carry into the next one.
  uint32_t extra;
};

// The product's own NT 5 and NT 4 file-system services.
constexpr Service kNt5Services[] = {
    {ROOT_PRODUCT, "vynnifs.sys", 2, 2, "Base", 8, 0},         {ROOT_PRODUCT, "vynnpool.sys", 2, 2, "Base", 8, 0},
    {ROOT_PRODUCT, "vynnopio.sys", 2, 2, "Base", 8, 0},        {ROOT_PRODUCT, "vynnboio.sys", 2, 2, "File system", 0, 0},
    {ROOT_PRODUCT, "vynncofs.sys", 2, 2, "File system", 0, 0}, {ROOT_PRODUCT, "vynndrct.sys", 2, 2, "File system", 0, 0},
    {ROOT_PRODUCT, "vynnudf.sys", 2, 2, "File system", 0, 0},  {ROOT_PRODUCT, "vynnudfa.sys", 2, 2, "File system", 0, 0},
};
constexpr Service kNt4Services[] = {
    {ROOT_PRODUCT, "vyn4ifs.sys", 2, 2, "Base", 8, 0},         {ROOT_PRODUCT, "vyn4pool.sys", 2, 2, "Base", 8, 0},
    {ROOT_PRODUCT, "vyn4opio.sys", 2, 2, "Base", 8, 0},        {ROOT_PRODUCT, "vyn4boio.sys", 2, 2, "File system", 0, 0},
    {ROOT_PRODUCT, "vyn4cofs.sys", 2, 2, "File system", 0, 0}, {ROOT_PRODUCT, "vyn4drct.sys", 2, 2, "File system", 0, 0},
    {ROOT_PRODUCT, "vyn4udf.sys", 2, 2, "File system", 0, 0},  {ROOT_PRODUCT, "vyn4udfa.sys", 2, 2, "File system", 0, 0},
};

// Lives for one run. The fields are set in the constructor and stay unchanged afterwards, so steps
// pass information to each other only through the machine and the engine.
class Steps {
 public:
  // A null client folder and an empty one both become an empty string, which lets Run test for a
  // client with a single check.
  Steps(DriverInstaller* e, uint32_t flags, const char* client)
      : e_(e), flags_(flags), client_(client && *client ? client : "") {
    install_ = (flags & SETUP_INSTALL) != 0;
    // SETUP_INSTALL alone picks the direction, and SETUP_FORCEUPGRADE counts only beside it: flags
    // 0x21 give STEP_INSTALL | STEP_RESET_COUNT, while 0x20 or 0x02 give STEP_REMOVE.
    mode_ = install_ ? ((flags & SETUP_FORCEUPGRADE) ? STEP_INSTALL | STEP_RESET_COUNT : STEP_INSTALL) : STEP_REMOVE;
    kind_ = e->GetWindowsKind();
    // The profile library works on host paths.
    ini_ = w::HostFilePath(e->BuildPath(ROOT_SYSTEM, kOumIni).c_str());
  }

  // Answers 1 at once when the product folder cannot be made; otherwise the whole list runs and
  // the answer is 1 if the engine counted at least one error.
  uint32_t Run() {
    if (!e_->CreateRootFolder(ROOT_PRODUCT)) return 1;
    if (!install_) {
      KillRunningPrograms();
      ClearOumIni();
    } else if (!client_.empty()) {
      api::ProfileWriteString(ini_, "ClientFolders", client_.c_str(), "");
    }
    CommonFiles();
    if (kind_ == KIND_WIN9X) Windows9x();
    else WindowsNt();
    ControllerAndShell();
    // Uninstall takes both optional groups whatever the flags say, so it need not know what was
    // chosen at install. Flags 0x01 skip both, 0x11 adds diagnostics, 0x05 adds tape, and 0x02
    // removes both.
    if ((flags_ & SETUP_DIAGNOSTICS) || !install_) Diagnostics();
    if ((flags_ & SETUP_TAPE) || !install_) Tape();
    // Windows 9x leaves here because the loop below edits service keys, which belong to Windows
    // NT. The result is computed the same way on both exits.
    if (!DeviceDrivers()) return e_->GetErrorCount() != 0 ? 1 : 0;
    // Windows NT marks a service that waits for deletion with a DeleteFlag value in its key. The
    // marks are cleared last, after the steps that add or remove these services.
    for (const char* service : {"hydnddm", "hydmcdb", "hydncdb"})
      e_->DeleteRegValue(std::string(kServicesKey) + service, "DeleteFlag", 0);
    return e_->GetErrorCount() != 0 ? 1 : 0;
  }

 private:
  void File(int root, const char* name, uint32_t extra = 0) { e_->ApplyFile(root, name, mode_ + extra); }
  void StaticVxd(int root, const char* name, uint32_t extra = 0) { e_->ApplyStaticVxd(root, name, mode_ + extra); }
  // The caller passes kept only when a later step depends on whether the driver stayed;
  // DeviceDrivers does so for hydmcdb.
  bool Apply(const Service& s, bool* kept = nullptr) {
    return e_->ApplyService(s.root, s.name, s.start, s.type, s.group, s.tag, mode_ + s.extra, kept);
  }
  // Uses STEP_REMOVE and not mode_, since it serves to clear services that belong to the other NT
  // kind. What the engine reports in kept is not needed here.
  void Remove(const Service& s) {
    bool kept = false;
    e_->RemoveService(s.root, s.name, STEP_REMOVE + s.extra, &kept);
  }

  // Keeps the VxdList line and the file in step: the name is both the profile key and the path
  // below the system folder.
  void VxdListEntry(const char* name, uint32_t extra = 0) {
    if (install_) api::ProfileWriteString(ini_, "VxdList", name, "");
    else api::ProfileDeleteKey(ini_, "VxdList", name);
    File(ROOT_SYSTEM, name, extra);
  }

  // Ends the system's own programs before their files go: the interface library from the
  // system folder is asked to end them by their own records, never through a command text.
  // Without the library (or its export) nothing is running that needs ending.
  void KillRunningPrograms() {
    // Loading by a built path and not by a bare name keeps the loader from searching its usual
    // folders for another library of that name.
    const std::string api_path = e_->BuildPath(ROOT_SYSTEM, "vynwapi.dll");
    w::HMODULE module = w::LoadLibraryA(api_path.c_str());
    if (!module) return;
    using EndOwnPrograms = int (*)();
    if (auto end = reinterpret_cast<EndOwnPrograms>(w::GetProcAddress(module, "VynEndOwnPrograms"))) end();
    // The library is let go before CommonFiles gets to vynwapi.dll, because Windows does not
    // delete a library that is still loaded.
    w::FreeLibrary(module);
  }

  // The uninstall clears OUM.INI; the client folders of other products that still share the
  // installation stay listed.
  void ClearOumIni() {
    // A file that cannot be loaded simply yields no clients; the deletion below is still
    // attempted.
    auto text = api::ProfileLoadFile(ini_, nullptr);
    std::vector<std::string> clients;
    if (text) {
      bool inside = false;
      size_t pos = 0;
      // Takes one line per turn. A last line without a newline ends at the text's size, which puts
      // pos one past it and ends the loop.
      while (pos < text->size()) {
        size_t end = text->find('\n', pos);
        if (end == std::string::npos) end = text->size();
        std::string line = text->substr(pos, end - pos);
        pos = end + 1;
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.pop_back();
        size_t lead = line.find_first_not_of(" \t");
        line = lead == std::string::npos ? "" : line.substr(lead);
        // Blank lines and comments are dropped even inside the client section, so the rewritten
        // file holds only entries.
        if (line.empty() || line[0] == ';') continue;
        if (line[0] == '[') {
          // Each header decides anew, so any other section switches collecting off, and a second
          // [ClientFolders] further down would add to the same list.
          inside = strcasecmp(line.c_str(), "[ClientFolders]") == 0;
          continue;
        }
        if (inside) clients.push_back(line);
      }
    }
    // The old file goes first and is written again only if clients remain. With [VxdList] a.vxd=
    // and [ClientFolders] C:\App= in it, the new file holds just the [ClientFolders] header and
    // the line C:\App=.
    w::DeleteFileA(ini_.c_str());
    if (clients.empty()) return;
    std::string kept = "[ClientFolders]\r\n";
    for (const std::string& line : clients) kept += line + "\r\n";
    FILE* f = std::fopen(w::HostFilePath(ini_.c_str()).c_str(), "wb");
    // The lost list is reported through the error count, so Run answers 1, but the rest of the
    // uninstall still goes on.
    if (!f) {
      e_->CountError("error copying " + ini_ + "\n");
      return;
    }
    std::fwrite(kept.data(), 1, kept.size(), f);
    std::fclose(f);
  }

  void CommonFiles() {
    for (const char* name : {"ouminst.dll", "vynwcmd.exe", "vynwcres.dll", "vynwctrl.exe", "vynwshx.dll", "vynmrmsg.iso"})
      File(ROOT_PRODUCT, name);
    File(ROOT_WINDOWS, "oum.exe", 0x41);
    File(ROOT_SYSTEM, "vynwapi.dll", 0x41);
  }

  void Windows9x() {
    for (const char* vxd : {"oum\\vynwboio.vxd", "oum\\vynwcofs.vxd", "oum\\vynwdrct.vxd", "oum\\vynwopio.vxd",
                            "oum\\vynwudf.vxd", "oum\\vynwudfa.vxd"})
      VxdListEntry(vxd);
    StaticVxd(ROOT_SYSTEM, "kwprop.vxd", 1);
    StaticVxd(ROOT_SYSTEM, "kwrtlw.vxd", 1);
    File(ROOT_SYSTEM, "iosubsys\\vynwifs.vxd", 0x41);
    StaticVxd(ROOT_PRODUCT, "vynwdres.vxd");
    StaticVxd(ROOT_PRODUCT, "vynwpool.vxd");
    // Install renames udfreadr.vxd so that it no longer carries a driver's extension, and
    // uninstall renames it back. The result of the rename is not looked at, so a machine without
    // that file carries on.
    const std::string active = e_->BuildPath(ROOT_SYSTEM, "iosubsys\\udfreadr.vxd");
    const std::string parked = e_->BuildPath(ROOT_SYSTEM, "iosubsys\\udfreadr.~db");
    if (install_) w::MoveFileA(active.c_str(), parked.c_str());
    else w::MoveFileA(parked.c_str(), active.c_str());
    if (!install_) e_->DeleteRegValue(kAutoRunPolicyKey, "NoSaveSettings", 0);
  }

  void WindowsNt() {
    Apply({ROOT_SYSTEM, "drivers\\kwrtln.sys", 1, 2, "Base", 4, 1});
    Apply({ROOT_PRODUCT, "vynndres.sys", 2, 2, "Base", 7, 0});
    const char* udfreadr = "SYSTEM\\CurrentControlSet\\Services\\UDFReadr";
    const char* parked = "SOFTWARE\\Vantorix\\Pellory\\Adaptec-UDFReadr";
    // The destination comes first in these calls: install moves the UDFReadr service key to the
    // parked place, uninstall moves it back. A missing source changes nothing, so a repeated
    // install leaves the earlier parked copy as it was.
    if (e_->state() & ENGINE_REGISTRY) {
      if (install_) RegistryMoveTree(w::HKEY_LOCAL_MACHINE, parked, w::HKEY_LOCAL_MACHINE, udfreadr);
      else RegistryMoveTree(w::HKEY_LOCAL_MACHINE, udfreadr, w::HKEY_LOCAL_MACHINE, parked);
    }
    if (kind_ == KIND_NT5) {
      const Service hook{ROOT_SYSTEM, "drivers\\kwcdbhk5.sys", 1, 2, "Filter", 1, 1};
      // Has to run before the filter list is touched, because the presence test below looks at the
      // file and service this call leaves behind. The list therefore follows the outcome, not the
      // direction: a driver that stays at uninstall stays listed.
      Apply(hook);
      // The CD-ROM class lists the hook while its driver is there with its service, and only
      // then: a filter without a service leaves the class without its drives.
      const bool present = e_->FilePresent(e_->BuildPath(ROOT_SYSTEM, hook.name)) && ServiceRegistered("kwcdbhk5");
      e_->SetRegListItem(kCdromClassKey, "LowerFilters", "kwcdbhk5", present, mode_);
      for (const Service& s : kNt5Services) Apply(s);
    } else {
      // Uninstall on this kind clears the NT 5 set as well as its own. The NT 5 branch has no
      // matching step for the NT 4 set.
      if (!install_)
        for (const Service& s : kNt5Services) Remove(s);
      for (const Service& s : kNt4Services) Apply(s);
      Apply({ROOT_SYSTEM, "drivers\\kwcdbhk4.sys", 0, 2, "SCSI CDROM Class", 1, 0});
    }
  }

  // Asks for the ImagePath text and not just for the key, so a key left without its driver path
  // does not count. Without registry access it answers true, and callers then rely on their other
  // conditions.
  bool ServiceRegistered(const char* service) const {
    if (!(e_->state() & ENGINE_REGISTRY)) return true;
    return ReadRegString(w::HKEY_LOCAL_MACHINE, std::string(kServicesKey) + service, "ImagePath").has_value();
  }

  // A null value name stands for the key's default value. At uninstall the ApplyRegString calls
  // run first in removing mode, and the keys themselves are deleted after them.
  void ControllerAndShell() {
    e_->ApplyRegString(kRunKey, "oum", e_->BuildPath(ROOT_PRODUCT, "vynwctrl.exe"), mode_);
    e_->ApplyRegString(kClassKey, nullptr, "Quillon", mode_);
    e_->ApplyRegString(kInProcKey, nullptr, e_->BuildPath(ROOT_PRODUCT, "vynwshx.dll"), mode_);
    e_->ApplyRegString(kInProcKey, "ThreadingModel", "Apartment", mode_);
    e_->ApplyRegString("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Shell Extensions\\Approved", kClsid,
                       "Quillon", mode_);
    e_->ApplyRegString("SOFTWARE\\Classes\\Drive\\shellex\\ContextMenuHandlers\\Quillon", nullptr, kClsid, mode_);
    e_->ApplyRegString("SOFTWARE\\Classes\\Drive\\shellex\\PropertySheetHandlers\\Quillon", nullptr, kClsid, mode_);
    e_->ApplyRegString(kBhoKey, nullptr, "", mode_);
    if (install_) return;
    // InProcServer32 goes before kClassKey, its parent: Windows NT refuses to delete a key that
    // still has subkeys.
    e_->DeleteRegKey(kInProcKey, 0);
    // ShellEx here and shellex above are the same key, as registry names ignore case.
    e_->DeleteRegKey("SOFTWARE\\Classes\\Drive\\ShellEx\\ContextMenuHandlers\\Quillon", 0);
    e_->DeleteRegKey("SOFTWARE\\Classes\\Drive\\ShellEx\\PropertySheetHandlers\\Quillon", 0);
    e_->DeleteRegKey(kClassKey, 0);
    e_->DeleteRegKey(kBhoKey, 0);
  }

  // A program's Run entry follows its file.
  void RunEntryFor(int root, const char* file, const char* value) {
    const std::string path = e_->BuildPath(root, file);
    // Tests the file itself, so it has to be called after the File step. If the engine left the
    // file in place at uninstall, its Run entry is written again and not dropped.
    if (e_->FilePresent(path)) e_->SetRegString(kRunKey, value, path, 0);
    else e_->DeleteRegValue(kRunKey, value, 0);
  }

  void Diagnostics() {
    File(ROOT_WINDOWS, "kwdiag.exe", 3);
    RunEntryFor(ROOT_WINDOWS, "kwdiag.exe", "kwdiag");
    if (kind_ == KIND_WIN9X) {
      StaticVxd(ROOT_SYSTEM, "kwdiagv.vxd", 3);
      StaticVxd(ROOT_SYSTEM, "zepimon.vxd", 3);
    } else {
      Apply({ROOT_SYSTEM, "drivers\\kwdiagn.sys", 1, 2, "Base", 6, 3});
      Apply({ROOT_SYSTEM, "drivers\\nzepimon.sys", 1, 2, "Base", 7, 3});
    }
    // Both directions write this value: uninstall sets the text 0 and does not delete it.
    e_->SetRegString("Software\\Microsoft\\Windows\\CurrentVersion\\explorer\\AlwaysUnloadDll", nullptr,
                     install_ ? "1" : "0", 0);
    if (install_) api::ProfileWriteString(ini_, "Preferences", "DvynCdFormat", "1");
    else api::ProfileDeleteKey(ini_, "Preferences", "DvynCdFormat");
    File(ROOT_PRODUCT, "vynwmon.exe", 2);
    RunEntryFor(ROOT_PRODUCT, "vynwmon.exe", "vynmon");
    // Named because two branches need it: NT 5 applies it, while NT 4 only removes it, at
    // uninstall, next to its own vyn4diag.sys.
    const Service nt5_diag{ROOT_PRODUCT, "vynndiag.sys", 2, 2, "File system", 0, 2};
    if (kind_ == KIND_WIN9X) {
      VxdListEntry("oum\\vynwdiag.vxd", 2);
    } else if (kind_ == KIND_NT5) {
      Apply(nt5_diag);
    } else {
      if (!install_) Remove(nt5_diag);
      Apply({ROOT_PRODUCT, "vyn4diag.sys", 2, 2, "File system", 0, 2});
    }
  }

  void Tape() {
    File(ROOT_PRODUCT, "vyndrive.ico");
    if (kind_ == KIND_WIN9X) {
      for (const char* vxd : {"oum\\vynwdofs.vxd", "oum\\vynwbtio.vxd", "oum\\vynwq113.vxd", "oum\\vynwtpio.vxd",
                              "oum\\vynwwtdc.vxd"})
        VxdListEntry(vxd);
      File(ROOT_SYSTEM, "iosubsys\\tapeltr.vxd", 0x41);
    } else {
      // These services differ only in name; unlike the tables above they have no load group, hence
      // the null group and tag 0.
      for (const char* name : {"vynndofs.sys", "vynnbtio.sys", "vynnq113.sys", "vynntpio.sys", "vynnwtdc.sys"})
        Apply({ROOT_PRODUCT, name, 2, 2, nullptr, 0, 0});
    }
    AutoRunPolicy();
  }

  // The autorun policy: install lets CD-ROM drives run their discs (clears that drive type's
  // bit) and keeps it off for the floppy drives A: and B:; every other bit stays as the user set
  // it. The words found are kept and given back at uninstall.
  void AutoRunPolicy() {
    // Without registry access there is no current word to merge or save, so the fixed 0x91 is
    // handed to the engine.
    if (!(e_->state() & ENGINE_REGISTRY)) {
      e_->SetRegDword(kAutoRunPolicyKey, "NoDriveTypeAutoRun", 0x91, STEP_USER_HIVE);
      return;
    }
    w::HKEY hkcu = w::HKEY_CURRENT_USER;
    struct Word {
      const char* name;
      // fresh is written when the user has no such word; clear and set are the bits taken from and
      // added to a word that exists.
      uint32_t fresh, clear, set;
    };
    // Windows gives each drive type the bit 1 << type in this policy; CD-ROM is type 5, hence
    // 0x20.
    constexpr uint32_t kCdromType = 0x20;
    for (const Word& word : {Word{"NoDriveTypeAutoRun", 0x91, kCdromType, 0}, Word{"NoDriveAutoRun", 3, 0, 3}}) {
      const std::string saved_name = std::string(word.name);
      if (install_) {
        auto current = ReadRegDword(hkcu, kAutoRunPolicyKey, word.name);
        // Saved only once: a second install would otherwise record the installer's own word as the
        // user's. ReadRegValue is used because the mark for an absent word is text, which must
        // count as saved too.
        if (!ReadRegValue(hkcu, kSavedPolicyKey, word.name)) {
          // Absent before: remembered as absent (an empty text).
          if (current) WriteRegDword(hkcu, kSavedPolicyKey, word.name, *current);
          else WriteRegString(hkcu, kSavedPolicyKey, word.name, "");
        }
        // A NoDriveTypeAutoRun of 0xB5 becomes 0x95, losing only bit 0x20. A NoDriveAutoRun of 4
        // (drive C:) becomes 7, adding A: and B:. Absent words become 0x91 and 3.
        const uint32_t value = current ? ((*current & ~word.clear) | word.set) : word.fresh;
        e_->SetRegDword(kAutoRunPolicyKey, word.name, value, STEP_USER_HIVE);
      } else {
        auto saved = ReadRegValue(hkcu, kSavedPolicyKey, word.name);
        // Nothing saved means install did not record this word, so the current policy is left
        // alone.
        if (!saved) continue;
        if (auto before = ReadRegDword(hkcu, kSavedPolicyKey, word.name))
          e_->SetRegDword(kAutoRunPolicyKey, word.name, *before, STEP_USER_HIVE);
        else
          e_->DeleteRegValue(kAutoRunPolicyKey, word.name, STEP_USER_HIVE);
        // Dropping the record lets a later install save the user's word of that time.
        DeleteRegValueAt(hkcu, kSavedPolicyKey, word.name);
      }
    }
    if (!install_) {
      w::HKEY key;
      // The key is removed only once no value is left in it; asking for value number 0 shows that
      // without reading its data. The handle is closed before the tree is deleted.
      if (w::RegOpenKeyExA(hkcu, kSavedPolicyKey, 0, w::KEY_READ, &key) == w::ERROR_SUCCESS) {
        char name[256];
        w::DWORD size = sizeof name, type = 0, data = 0;
        const bool empty = w::RegEnumValueA(key, 0, name, &size, nullptr, &type, nullptr, &data) != w::ERROR_SUCCESS;
        w::RegCloseKey(key);
        if (empty) RegistryDeleteTree(hkcu, kSavedPolicyKey);
      }
    }
  }

  // False when the list ends here (Windows 9x).
  bool DeviceDrivers() {
    if (kind_ == KIND_WIN9X) {
      File(ROOT_SYSTEM, "iosubsys\\hydwcdb.vxd", 1);
      StaticVxd(ROOT_SYSTEM, "hydwddm.vxd", 1);
      return false;
    }
    // This branch adds no LowerFilters entries; the drivers are placed by start, group and tag
    // alone.
    if (kind_ == KIND_NT4) {
      Apply({ROOT_SYSTEM, "drivers\\hydncdb.sys", 0, 2, "SCSI CDROM Class", 2, 1});
      Apply({ROOT_SYSTEM, "drivers\\hydnddm.sys", 2, 2, "Filter", 1, 1});
      return true;
    }
    bool kept = false;
    Apply({ROOT_SYSTEM, "drivers\\hydmcdb.sys", 0, 1, "Filter", 1, 1}, &kept);
    Apply({ROOT_SYSTEM, "drivers\\hydnddm.sys", 2, 2, "Filter", 1, 1});
    // The device driver joins the class filters only together with its service (once), and
    // leaves them only when it really went.
    const bool filter = install_ ? ServiceRegistered("hydmcdb") : !kept;
    // One decision serves the CD-ROM, disk and tape classes. A class that names a filter whose
    // driver is gone cannot start its devices, so a driver kept at uninstall keeps its entries.
    if (filter) {
      for (const char* key : {kCdromClassKey, kDiskClassKey, kTapeClassKey})
        e_->ApplyRegListItem(key, "LowerFilters", "hydmcdb", mode_);
    }
    // The order matters: the saved recorder settings lie inside the tree deleted next. The saved
    // autorun words lie there too, and Tape has already given them back by now.
    if (!install_) {
      RestoreImapi();
      if (e_->state() & ENGINE_REGISTRY) RegistryDeleteTree(w::HKEY_CURRENT_USER, "SOFTWARE\\Vantorix\\Pellory");
      return true;
    }
    if (e_->state() & ENGINE_REGISTRY) {
      RegistryDeleteTree(w::HKEY_CURRENT_USER, "SOFTWARE\\Hollind\\Pellory");
      w::HKEY hklm = w::HKEY_LOCAL_MACHINE;
      // Later moves win, so QvHelp20 ends ahead of hydmcdb, and names not in the list are passed
      // over. For example Cdr4_xp, redbook, hydmcdb, kwcdbhk5 becomes hydmcdb, redbook, kwcdbhk5,
      // Cdr4_xp.
      MultiStringMoveFirst(hklm, kCdromClassKey, "LowerFilters", "hydmcdb");
      MultiStringMoveFirst(hklm, kCdromClassKey, "LowerFilters", "QvHelp20");
      for (const char* item : {"kwcdbhk5", "Cdr4_xp", "Cdr4_2K"})
        MultiStringMoveLast(hklm, kCdromClassKey, "LowerFilters", item);
      MultiStringRemove(hklm, kCdromClassKey, "LowerFilters", "_");
      HandOverImapi();
    }
    return true;
  }

  // False means the file gives no answer and on is untouched, so the caller may look elsewhere. A
  // text of 0 is an answer: it returns true with on false, which ends the search.
  static bool OemSwitch(const std::string& file, bool* on) {
    char value[256] = {};
    if (!api::ProfileReadString(w::HostFilePath(file.c_str()), "All", "DisableIMAPI", value, sizeof value) ||
        !value[0])
      return false;
    *on = std::atoi(value) != 0;
    return true;
  }

  // Takes the built-in CD recording's recorder away when the OEM options ask for it; the
  // settings it had are kept to be given back at uninstall.
  void HandOverImapi() {
    bool on = false;
    // The file one folder above the current one decides if it has the switch. Otherwise AppPath
    // names the folder, and the file name is appended directly, so AppPath has to end with a
    // separator.
    if (!OemSwitch("..\\pconfig.dcf", &on)) {
      auto app = ReadRegString(w::HKEY_LOCAL_MACHINE, "SOFTWARE\\Vantorix\\Pellory\\CurrentVersion\\ALL", "AppPath");
      if (!app) app = ReadRegString(w::HKEY_LOCAL_MACHINE, "SOFTWARE\\Hollind\\Pellory\\CurrentVersion\\ALL", "AppPath");
      if (!app) return;
      if (!OemSwitch(app->substr(0, 260) + "pconfig.dcf", &on)) return;
    }
    w::HKEY hkcu = w::HKEY_CURRENT_USER;
    if (!on || !KeyExists(hkcu, kCdBurningKey)) return;
    // The copy comes before any change: if it fails, the error is counted and the user's recorder
    // settings stay as they are.
    if (!RegistryCopyTree(hkcu, kCdBurningSaved, hkcu, kCdBurningKey)) {
      e_->CountError("error modifying registry " + std::string(kCdBurningSaved) + "\n");
      return;
    }
    e_->DeleteRegValue(kCdBurningKey, "Auto Eject", STEP_USER_HIVE);
    e_->DeleteRegValue(kCdBurningKey, "DriveIndex", STEP_USER_HIVE);
    e_->SetRegString(kCdBurningKey, "CD Recorder Drive", "", STEP_USER_HIVE);
  }

  // The saved tree replaces the live key as a whole, so values added there since install do not
  // survive. No saved copy means no recorder was taken away, and nothing is changed.
  void RestoreImapi() {
    w::HKEY hkcu = w::HKEY_CURRENT_USER;
    if (!(e_->state() & ENGINE_REGISTRY) || !KeyExists(hkcu, kCdBurningSaved)) return;
    if (!RegistryCopyTree(hkcu, kCdBurningKey, hkcu, kCdBurningSaved))
      e_->CountError("error modifying registry " + std::string(kCdBurningKey) + "\n");
  }

  // Borrowed from the caller, not owned; it has to outlive the run.
  DriverInstaller* e_;
  uint32_t flags_;
  std::string client_;
  bool install_ = false;
  uint32_t mode_ = 0;
  int kind_ = 0;
  std::string ini_;
};

}  // namespace

// The engine is used at once in the constructor, so it must not be null. The client folder matters
// only for an install.
uint32_t RunInstallSteps(DriverInstaller* engine, uint32_t flags, const char* client_folder) {
  return Steps(engine, flags, client_folder).Run();
}

}  // namespace install
