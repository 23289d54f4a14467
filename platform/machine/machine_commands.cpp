// quillon-machine's commands.
#include "platform/machine/machine_commands.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/vynwapi.h"
#include "console/status.h"
#include "console/system.h"
#include "host/status_bits.h"
#include "install/product.h"
#include "platform/machine/discs.h"
#include "platform/machine/machine.h"
#include "platform/machine/media.h"
#include "platform/machine/programs.h"
#include "platform/machine/running.h"
#include "platform/machine/server.h"
#include "platform/ntscsi/drive_hooks.h"
#include "platform/shell/autoplay.h"
#include "platform/storage/medium.h"
#include "platform/storage/optical_drive.h"
#include "platform/win32/deliverables.h"

namespace platform::machine {

namespace {

namespace fs = std::filesystem;

// Carries out the words of a quillon-machine command line and returns an exit code.
// RunMachineCommand serves a new process: commands that need no machine run first, then the
// configuration is loaded, and status, insert and eject are offered to a running machine before
// being done here. RunLiveCommand serves the machine that is already running and hands a
// LiveMachine to the same Insert and Eject. With one, the disc changes in the drive first and in
// the media file second; without one, only the media file changes, under the machine's lock.
constexpr const char* kUsage =
    "usage: quillon-machine COMMAND\n"
    "  status                   the machine, its drives with the disc in each, and its drivers\n"
    "  insert X: IMAGE [KIND]   puts the disc image IMAGE into drive X: (KIND: the kind of a new\n"
    "                           disc; a disc made here knows its own; the drive's by default)\n"
    "  eject X:                 takes the disc out of drive X:; it stays out until one is inserted\n"
    "  new FILE X:KIND[:BLOCKS] ...\n"
    "                           writes the machine file FILE with these drives (blank discs of\n"
    "                           BLOCKS blocks, the kind's own size by default)\n"
    "  start [--foreground]     boots the machine and keeps it running in the background (its log\n"
    "                           machine.log in its folder); the programs then run on it\n"
    "  stop                     shuts the running machine down\n"
    "  logon                    the user logs on: the programs of the Startup folder run (a setup\n"
    "                           that a restart interrupted resumes)\n"
    "  product FOLDER           writes the product folder the installer installs from\n"
    "                           (oumunin -D:FOLDER -I)\n"
    "  help                     this text\n"
    "The machine is the one the machine file QUILLON_MACHINE names, or ./quillon-machine/ with\n"
    "one CD-RW recorder X: when it is unset; docs/machine-file.md describes the file.\n"
    "exit code: 0 done, 1 failed, 2 a wrong command line\n";

// Returns the exit code, so that a caller can report and leave in one statement. The reason comes
// before the usage text, and the code is 2, which tells a mistyped command from one that was
// understood but failed.
int Usage(std::FILE* err, const std::string& why) {
  std::fprintf(err, "quillon-machine: %s\n%s", why.c_str(), kUsage);
  return kMachineUsage;
}

// The counterpart of Usage for a well-formed command that could not be done: the reason alone,
// without the usage text, and exit code 1.
int Fail(std::FILE* err, const std::string& why) {
  std::fprintf(err, "quillon-machine: %s\n", why.c_str());
  return kMachineFailed;
}

// The cast to unsigned char is needed because std::tolower is undefined for negative values, which
// a plain char can hold for bytes above 0x7F.
std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// "X:" or "x:" to 'X'; 0 for anything else.
char DriveWord(const std::string& word) {
  // The length test comes first, so word[1] and word[0] are read only when they exist. "XY:" and
  // "X" both give 0, and callers use that 0 as "not a drive".
  if (word.size() != 2 || word[1] != ':' || !std::isalpha(static_cast<unsigned char>(word[0]))) return 0;
  return static_cast<char>(std::toupper(static_cast<unsigned char>(word[0])));
}

// The kind a disc image records in its state file, or "" when it has none.
std::string RecordedKind(const std::string& image) {
  // A missing state file needs no test of its own: the stream fails to open, the loop ends at once
  // and the result is "". The first line that starts with "kind " wins, so "kind cdr" gives "cdr".
  std::ifstream in(image + ".state");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("kind ", 0) == 0) return line.substr(5);
  return {};
}

// ---- status ------------------------------------------------------------------------------

// One line on the disc in a drive, read through the user-mode API as a program sees it.
std::string DescribeDisc(char letter) {
  namespace s1 = host::status1;
  namespace s2 = host::status2;
  uint64_t status1 = 0;
  uint32_t status2 = 0;
  // Both status words start at zero and are used only after this call succeeds, so a drive that
  // fails to answer is reported as such and not as an empty one.
  if (!api::VynGetDriveStatus2(letter, &status1, &status2, nullptr, nullptr))
    return "the drive does not answer";
  if (!(status1 & s1::MEDIAPRESENT))
    return std::string("no disc (quillon-machine insert ") + letter + ": IMAGE puts one in)";
  std::vector<std::string> parts;
  if (status2 & s2::RECOGNIZED) {
    // The buffers are zero-filled because the result of VynGetMediaInfo is not checked: if no
    // format is filled in, the text becomes "a volume". With format "UDF" and a valid label "DATA"
    // it reads: UDF volume "DATA".
    char label[64] = {}, format[64] = {};
    api::VynGetMediaInfo(letter, label, sizeof label, format, sizeof format, nullptr);
    std::string volume = std::string(format[0] ? format : "a") + " volume";
    if (status2 & s2::LABELVALID) volume += " \"" + std::string(label) + "\"";
    parts.push_back(volume);
  } else {
    parts.push_back("no volume (blank, or not formatted as this system knows)");
  }
  // Only write-once discs get a session state. Losing PHYSWRITABLE is tested first and means
  // finalized, so the session flag is looked at only while the disc can still be written.
  if (status1 & s1::OPTICAL_WRITEONCE) {
    if (!(status1 & s1::PHYSWRITABLE))
      parts.push_back("finalized");
    else
      parts.push_back((status1 & s1::SESSIONOPEN) ? "session open" : "session closed");
  }
  if ((status2 & s2::RECOGNIZED) && (status2 & s2::READONLY)) parts.push_back("read-only");
  host::control::MediaStats stats;
  if ((status2 & s2::RECOGNIZED) && api::VynGetMediaStats(letter, &stats))
    parts.push_back(console::FormatSize(stats.remaining) + " free of " + console::FormatSize(stats.capacity));
  // The parts are joined with ", ", which is left out before the first one. A part is added only
  // when it applies, so the line has no empty fields. At least the volume part is there by now.
  std::string line;
  for (const std::string& p : parts) line += (line.empty() ? "" : ", ") + p;
  return line;
}

// What the machine has: its drives with their discs (each mounted in turn when `mount_each`,
// as a machine booted for the command can), its drivers and, when it runs, its programs.
void PrintStatus(Machine* machine, const ntscsi::AttachedDrives& attached_drives, bool mount_each,
                 const std::string& state, const std::vector<std::string>& programs, std::FILE* out) {
  const ntscsi::AttachedDrives* attached = &attached_drives;
  // The machine's own configuration is used, not the one loaded from the machine file, so that the
  // image and the empty state printed below match the drives as they are now.
  const MachineConfig& now = machine->config();  // with the discs inserted and ejected
  auto v = machine->kernel().version();
  std::fprintf(out, "Machine: %s\n", now.source.empty() ? "default" : now.source.c_str());
  std::fprintf(out, "Personality: %s (version %u.%u, build %u)\n", PersonalityName(now.personality),
               v.major, v.minor, v.build);
  std::fprintf(out, "Folder: %s\n", now.folder.c_str());
  if (mount_each) console::StartSession();
  // If the API does not start, the report goes on without the disc lines, and the matching
  // VynTermInstance below is skipped as well.
  const bool api = api::VynInitInstance() != 0;
  // The index ties two lists together: drive i of the configuration is entry i of the attached
  // drives. If fewer drives were attached than configured, the remaining ones are printed as not
  // attached.
  for (size_t i = 0; i < now.drives.size(); ++i) {
    const platform::DriveConfig& d = now.drives[i];
    std::fprintf(out, "Drive %c: %s", d.letter, d.kind.c_str());
    // A device path takes precedence over the empty flag and the image. A block count of 0 means
    // that none was given, so it is not printed.
    if (!d.device.empty()) {
      std::fprintf(out, ", device %s", d.device.c_str());
    } else if (d.empty) {
      std::fprintf(out, ", no disc");
    } else {
      std::fprintf(out, ", image %s", d.image.c_str());
      if (d.blocks) std::fprintf(out, ", %llu blocks when blank", static_cast<unsigned long long>(d.blocks));
    }
    if (!d.vendor.empty() || !d.product.empty() || !d.revision.empty())
      std::fprintf(out, ", \"%s\" \"%s\" \"%s\"", d.vendor.c_str(), d.product.c_str(), d.revision.c_str());
    if (i < attached->size())
      std::fprintf(out, "; attached as %s\n", (*attached)[i]->Describe().c_str());
    else
      std::fprintf(out, " (not attached)\n");
    // Tape drives are left out because DescribeDisc asks questions about an optical disc and its
    // volume.
    if (api && d.kind != "tape") {
      // One drive at a time carries a mounted volume: each is mounted in turn to be looked at.
      if (mount_each) console::UseDrives(std::string(1, d.letter));
      std::fprintf(out, "  disc: %s\n", DescribeDisc(d.letter).c_str());
    }
  }
  if (api) api::VynTermInstance();
  if (machine->drivers().empty()) std::fprintf(out, "Drivers: none\n");
  for (const auto& d : machine->drivers()) {
    // A driver that failed to load is listed with its status and is not an error of the command:
    // the exit code of status does not depend on it.
    if (platform::nt::NT_SUCCESS(d.status))
      std::fprintf(out, "Driver %s: loaded\n", d.service.c_str());
    else
      std::fprintf(out, "Driver %s: failed to load (status 0x%08X)\n", d.service.c_str(),
                   static_cast<unsigned>(d.status));
  }
  std::fprintf(out, "State: %s\n", state.c_str());
  for (const std::string& p : programs) std::fprintf(out, "Program %s\n", p.c_str());
  std::fflush(out);
}

int Status(const MachineConfig& config, std::FILE* out, std::FILE* err) {
  // The list is shared with the drive hooks given to the boot, and is read through this pointer
  // once the machine is up. The options must be complete before Machine::Boot, so
  // UseInstalledSystem adjusts them first.
  auto attached = std::make_shared<ntscsi::AttachedDrives>();
  BootOptions options;
  options.drives = ntscsi::StorageDriveHooks({}, attached);
  std::string error;
  UseInstalledSystem(config, &options, attached);
  auto machine = Machine::Boot(config, console::SystemCatalog(config.personality), options, &error);
  if (!machine) return Fail(err, error);
  // The report must come before the shutdown, since it reads from the live machine and its drives.
  // If the shutdown then fails, the report is already out but the exit code is 1.
  PrintStatus(machine.get(), *attached, true, "not running (quillon-machine start keeps it running)", {}, out);
  if (!machine->Shutdown(&error)) return Fail(err, error);
  return kMachineOk;
}

// ---- insert and eject --------------------------------------------------------------------

// The drive of the machine file that `word` names, refused for real drives and tape drives.
const platform::DriveConfig* OpticalDrive(const MachineConfig& config, const std::string& word,
                                          std::string* why) {
  const char letter = DriveWord(word);
  if (!letter) {
    *why = "\"" + word + "\" is not a drive: a drive is one letter and a colon, such as X:";
    return nullptr;
  }
  // The result points into config.drives, so the caller must keep the configuration alive and its
  // drive list unchanged while using it. The first drive with the letter decides: it is either
  // returned or refused with a reason.
  for (const platform::DriveConfig& d : config.drives) {
    if (d.letter != letter) continue;
    if (!d.device.empty()) *why = std::string("drive ") + letter + ": is a real drive: its discs go in by hand";
    else if (d.kind == "tape") *why = std::string("drive ") + letter + ": is a tape drive";
    else return &d;
    return nullptr;
  }
  // The refusal names the drives that do exist. With drives X and Y, asking for Z: gives "the
  // machine has no drive Z: (its drives are X:, Y:)".
  std::string letters;
  for (const platform::DriveConfig& d : config.drives) letters += (letters.empty() ? "" : ", ") + std::string(1, d.letter) + ":";
  *why = std::string("the machine has no drive ") + letter + ":" +
         (letters.empty() ? "" : " (its drives are " + letters + ")");
  return nullptr;
}

// Changes the media file under the machine's lock, so that no program runs the machine
// meanwhile (the running machine holds the lock itself: `live`).
template <typename Change>
int ChangeMedia(const MachineConfig& config, std::FILE* err, const LiveMachine* live, Change change) {
  // The folder may not exist yet when a disc is inserted before the first boot. The error code is
  // not looked at here; it only keeps create_directories from throwing.
  std::error_code ec;
  fs::create_directories(config.folder, ec);
  std::string why;
  // The lock is held across reading, changing and writing, so that two commands cannot both start
  // from the same old list and lose one of the changes. On the live path the value stays -1, and
  // nothing is taken or closed.
  const int lock = live ? -1 : TakeMachineLock(config.folder, 3000, &why);
  if (!live && lock < 0) return Fail(err, why);
  std::vector<DriveMedium> media;
  int code = kMachineOk;
  // The order of the three calls matters: each runs only if the one before it succeeded. A change
  // that returns false therefore leaves the media file as it was, and must put its reason in why
  // for Fail to print.
  if (!ReadMedia(config.folder, &media, &why) || !change(&media, &why) ||
      !WriteMedia(config.folder, media, &why))
    code = Fail(err, why);
  // Reached after failure as well as success, so the lock's descriptor does not leak when the
  // change is refused.
  if (lock >= 0) ::close(lock);
  return code;
}

// The emulated recorder of drive `letter` in the running machine, or null.
storage::OpticalDrive* LiveRecorder(const LiveMachine& live, char letter) {
  // The drive is found by position: the attached drives stand in the same order as the
  // configuration. The cast gives null when the drive found is not an emulated optical one, and
  // callers take null as "cannot change its disc".
  const MachineConfig& config = live.machine->config();
  for (size_t i = 0; i < config.drives.size() && i < live.drives->size(); ++i)
    if (config.drives[i].letter == letter) return dynamic_cast<storage::OpticalDrive*>((*live.drives)[i]);
  return nullptr;
}

int Insert(const MachineConfig& config, const std::vector<std::string>& args, std::FILE* out,
           std::FILE* err, LiveMachine* live) {
  if (args.size() < 2 || args.size() > 3) return Usage(err, "insert takes a drive, an image and maybe a kind");
  std::string why;
  const platform::DriveConfig* drive = OpticalDrive(config, args[0], &why);
  if (!drive) return Fail(err, why);
  // The path is made absolute and normalized because it is stored and later compared as text with
  // the images of the configuration, which are kept in the same form. From /home/a, "./b/../c.img"
  // becomes /home/a/c.img.
  const std::string image = fs::absolute(args[1]).lexically_normal().string();
  const std::string recorded = RecordedKind(image);
  // The kind comes from the third word, else from the disc's state file, else from the drive. A
  // third word may repeat the recorded kind but not contradict it: "CDRW" for a disc recorded as
  // "cdr" is refused, since "cdrw" differs from "cdr".
  std::string kind = args.size() == 3 ? Lower(args[2]) : recorded;
  if (args.size() == 3 && (!KnownDriveKind(kind) || kind == "tape"))
    return Usage(err, "\"" + args[2] + "\" is not a disc kind (" + DriveKinds() + ")");
  if (!recorded.empty() && kind != recorded)
    return Fail(err, image + " is a " + recorded + " disc, not a " + kind + " disc");
  if (kind.empty()) kind = drive->kind;
  if (fs::is_directory(image)) return Fail(err, image + " is a folder, not a disc image");
  // Asked before the swap and before the media file changes, so that the closing message describes
  // the image as the command found it.
  const bool fresh = !fs::exists(image);
  if (live) {
    storage::OpticalDrive* recorder = LiveRecorder(*live, drive->letter);
    const storage::Profile* profile = storage::FindProfile(kind);
    if (!recorder || !profile) return Fail(err, std::string("drive ") + drive->letter + ": cannot change its disc");
    bool blank = false;
    // The swap runs inside exclusive, which keeps programs off the drive and its volume unmounted
    // meanwhile. The lambda's own why hides the outer one; exclusive passes the reason back
    // through its last argument. A failure returns before the media file is touched.
    const bool changed = live->exclusive(drive->letter, [&](std::string* why) {
      return SwapDisc(recorder, image, *profile, drive->blocks, &blank, why);
    }, &why);
    if (!changed) return Fail(err, why);
    // The drive has its new disc: the session's shell hears of it.
    shell::MediumArrived(drive->letter, blank);
  }
  // The media file is what makes the change last beyond this command. On the live path it is
  // written only once the drive has accepted the disc.
  const int code = ChangeMedia(config, err, live, [&](std::vector<DriveMedium>* media, std::string* why) {
    // The media entries are applied to a copy, so that the check below sees the discs now in the
    // drives. The original stays untouched, because the comparison further down needs the machine
    // file's own image.
    MachineConfig now = config;
    ApplyMedia(*media, &now);
    for (const platform::DriveConfig& d : now.drives) {
      // The drive being changed is skipped, so inserting the disc it already holds is allowed.
      // Empty drives and real devices are skipped because their image field does not name a disc
      // in use.
      if (d.letter != drive->letter && !d.empty && d.device.empty() && d.image == image) {
        *why = image + " is in drive " + std::string(1, d.letter) + ": already (eject it there first)";
        return false;
      }
    }
    // Only a difference from the machine file is stored. If it gives X: disc-x.img as cdrw,
    // inserting b.img adds an entry for X:, and inserting disc-x.img as cdrw again removes it. The
    // same image with another kind still needs an entry.
    if (image == drive->image && kind == drive->kind) {
      SetMedium(media, drive->letter, std::nullopt);  // the machine file's own disc again
    } else {
      DriveMedium m;
      m.image = image;
      m.kind = kind;
      m.instead_of = drive->image;
      SetMedium(media, drive->letter, m);
    }
    return true;
  });
  if (code != kMachineOk) return code;
  std::fprintf(out, "drive %c: holds %s (%s%s)\n", drive->letter, image.c_str(),
               fresh ? "a new blank " : "", (kind + " disc").c_str());
  return kMachineOk;
}

int Eject(const MachineConfig& config, const std::vector<std::string>& args, std::FILE* out,
          std::FILE* err, LiveMachine* live) {
  if (args.size() != 1) return Usage(err, "eject takes one drive, such as X:");
  std::string why;
  const platform::DriveConfig* drive = OpticalDrive(config, args[0], &why);
  if (!drive) return Fail(err, why);
  if (live) {
    storage::OpticalDrive* recorder = LiveRecorder(*live, drive->letter);
    if (!recorder) return Fail(err, std::string("drive ") + drive->letter + ": cannot change its disc");
    if (!live->exclusive(drive->letter, [&](std::string* why) { return TakeDiscOut(recorder, why); }, &why))
      return Fail(err, why);
  }
  // An entry marked empty is stored, not a removed one: without an entry, the drive falls back to
  // the disc of the machine file, and the ejected disc would be back at the next start.
  const int code = ChangeMedia(config, err, live, [&](std::vector<DriveMedium>* media, std::string*) {
    DriveMedium none;
    none.empty = true;
    none.instead_of = drive->image;
    SetMedium(media, drive->letter, none);
    return true;
  });
  if (code != kMachineOk) return code;
  std::fprintf(out, "drive %c: holds no disc\n", drive->letter);
  return kMachineOk;
}

// ---- new ---------------------------------------------------------------------------------

int New(const std::vector<std::string>& args, std::FILE* out, std::FILE* err) {
  if (args.size() < 2) return Usage(err, "new takes a file name and at least one drive, such as X:cdrw");
  const fs::path file = fs::absolute(args[0]).lexically_normal();
  if (fs::exists(file)) return Fail(err, file.string() + " exists already: new writes only a new machine file");
  // The stem names both the folder and the directory of the images, so machines made from
  // different file names in one directory stay apart. "lab.ini" gives Folder=lab and, for drive X,
  // Image=lab/disc-x.img.
  const std::string stem = file.stem().string();
  std::string text = "; A machine that quillon-machine new made (docs/machine-file.md describes every key).\n"
                     "[Machine]\nPersonality=NT5\nFolder=" + stem + "\n";
  std::string letters, summary;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& drive_word = args[i];
    const size_t colon = drive_word.find(':');
    // The colon must be the second character, so "XY:cdrw" and "cdrw" are refused alike.
    // "x:cdr:1000" gives letter 'X', and what follows is split at the next colon into kind "cdr"
    // and blocks "1000".
    const char letter = colon == 1 ? DriveWord(drive_word.substr(0, 2)) : 0;
    if (!letter) return Usage(err, "\"" + drive_word + "\" is not a drive: X:KIND or X:KIND:BLOCKS, such as X:cdrw");
    if (letters.find(letter) != std::string::npos)
      return Usage(err, std::string("drive ") + letter + ": is named twice");
    letters += letter;
    std::string kind = Lower(drive_word.substr(2));
    std::string blocks;
    if (size_t second = kind.find(':'); second != std::string::npos) {
      blocks = kind.substr(second + 1);
      kind.resize(second);
    }
    // "X:" alone is enough for a recorder, and "X::5000" is a cdrw of 5000 blocks.
    if (kind.empty()) kind = "cdrw";
    if (!KnownDriveKind(kind)) return Usage(err, "\"" + kind + "\" is not a drive kind (" + DriveKinds() + ")");
    // The order of the tests protects std::stoull, which throws on text that is not a number or is
    // too large. It is reached only with 1 to 10 digits, at most 9999999999; the last test then
    // cuts the range to 4294967295.
    if (!blocks.empty() && (blocks.size() > 10 || blocks.find_first_not_of("0123456789") != std::string::npos ||
                            std::stoull(blocks) == 0 || std::stoull(blocks) > 0xFFFFFFFFull))
      return Usage(err, "\"" + blocks + "\" is not a number of blocks");
    const char lower = static_cast<char>(std::tolower(static_cast<unsigned char>(letter)));
    text += std::string("[Drive ") + letter + "]\nKind=" + kind + "\nImage=" + stem + "/" +
            (kind == "tape" ? "tape-" : "disc-") + lower + ".img\n";
    if (!blocks.empty()) text += "Blocks=" + blocks + "\n";
    summary += (summary.empty() ? "" : ", ") + std::string(1, letter) + ": " + kind;
  }
  // The text is checked as the programs will read it.
  MachineConfig parsed;
  std::string why;
  // Nothing has been written yet, so a text that the parser refuses leaves no file behind. The
  // parsed result is thrown away; only the verdict counts.
  if (!ParseMachineFile(text, file.parent_path().string(), &parsed, &why)) return Fail(err, why);
  std::ofstream f(file);
  f << text;
  // Closing flushes the buffer, so the stream is tested afterwards: a full disk may show up only
  // at this point.
  f.close();
  if (!f) return Fail(err, "cannot write " + file.string());
  std::fprintf(out, "wrote %s: %s; the programs use it with QUILLON_MACHINE=%s\n", file.string().c_str(),
               summary.c_str(), args[0].c_str());
  return kMachineOk;
}

}  // namespace

int RunMachineCommand(int argc, char** argv, std::FILE* out, std::FILE* err) {
  if (argc < 2) return Usage(err, "a command is needed");
  const std::string command = Lower(argv[1]);
  const std::vector<std::string> args(argv + 2, argv + argc);
  if (command == "help" || command == "--help" || command == "-h" || command == "/?") {
    std::fputs(kUsage, out);
    return kMachineOk;
  }
  // Handled before the configuration is loaded, so that new and product still work when
  // QUILLON_MACHINE names a file that is missing or wrong.
  if (command == "new") return New(args, out, err);
  if (command == "product") {
    if (args.size() != 1) return Usage(err, "product takes one folder");
    std::string error;
    if (!install::WriteProductFolder(args[0], platform::win32::kReleaseVersion, &error)) return Fail(err, error);
    std::fprintf(out, "wrote the product folder %s\n", args[0].c_str());
    return kMachineOk;
  }
  if (command != "status" && command != "insert" && command != "eject" && command != "start" && command != "stop")
    return Usage(err, "\"" + std::string(argv[1]) + "\" is not a command");
  if (command == "status" && !args.empty()) return Usage(err, "status takes no words");
  if (command == "stop" && !args.empty()) return Usage(err, "stop takes no words");
  if (command == "start" && !(args.empty() || (args.size() == 1 && args[0] == "--foreground")))
    return Usage(err, "start takes only --foreground");
  MachineConfig config;
  std::string error;
  if (!LoadMachineConfig(&config, &error)) return Fail(err, error);
  // The word check above lets through either nothing or --foreground, so having any word at all
  // means foreground.
  if (command == "start") return StartMachine(config, !args.empty(), out, err);
  if (command == "stop") {
    // The program name is dropped, so the words of the request begin with the command itself.
    MachineRequest request = RequestFromProcess("stop", "quillon-machine", argc - 1, argv + 1);
    const int fds[3] = {STDIN_FILENO, fileno(out), fileno(err)};
    uint32_t code = 0;
    // Each outcome returns, so stop never reaches the code below. Unlike the other commands, it
    // has nothing to do when no machine runs, and reports that as a failure.
    switch (RunOnMachine(config.folder, request, fds, &code, &error)) {
      case AttachResult::kRan:
        std::fprintf(out, "the machine in %s has stopped\n", config.folder.c_str());
        return static_cast<int>(code);
      case AttachResult::kFailed: return Fail(err, error);
      case AttachResult::kNotRunning: return Fail(err, "no machine runs in " + config.folder);
    }
  }
  // A running machine does these itself.
  if (!AttachDisabled()) {
    MachineRequest request = RequestFromProcess("command", "quillon-machine", argc - 1, argv + 1);
    const int fds[3] = {STDIN_FILENO, fileno(out), fileno(err)};
    uint32_t code = 0;
    // The running machine is given the bare descriptors. Text still waiting in this process's
    // buffer would otherwise come out after what is written to them directly.
    std::fflush(out);
    switch (RunOnMachine(config.folder, request, fds, &code, &error)) {
      case AttachResult::kRan: return static_cast<int>(code);
      case AttachResult::kFailed: return Fail(err, error);
      // Only this outcome goes on to work on the files. A failed request ends above, because a
      // machine that may be running must not have its files changed behind it.
      case AttachResult::kNotRunning: break;
    }
  }
  // The null pointer tells Insert and Eject that no machine runs: they leave the drives alone and
  // take the lock. Only eject is left for the last line, since the other commands have returned by
  // then.
  if (command == "status") return Status(config, out, err);
  if (command == "insert") return Insert(config, args, out, err, nullptr);
  return Eject(config, args, out, err, nullptr);
}

int RunLiveCommand(const std::vector<std::string>& args, std::FILE* out, std::FILE* err, LiveMachine& live) {
  if (args.empty()) return Usage(err, "a command is needed");
  const std::string command = Lower(args[0]);
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  // The machine file as the machine read it at its boot, with the discs of the media file.
  MachineConfig config;
  std::string error;
  // The machine file is read again for this request. Insert and Eject need its own image for the
  // drive, to decide whether an entry in the media file is needed and what it replaces.
  if (!LoadMachineConfig(&config, &error)) return Fail(err, error);
  if (command == "status") {
    if (!rest.empty()) return Usage(err, "status takes no words");
    // The process id is that of the calling process, so this function has to run inside the
    // machine's own process for the line to be true.
    const std::string state = "running (pid " + std::to_string(::getpid()) + ", log " +
                              MachineLogPath(live.machine->config().folder) + ")";
    // Mounting in turn is switched off here: it would take the volume away from programs that are
    // using it.
    PrintStatus(live.machine, *live.drives, false, state, live.programs(), out);
    return kMachineOk;
  }
  if (command == "insert") return Insert(config, rest, out, err, &live);
  if (command == "eject") return Eject(config, rest, out, err, &live);
  return Usage(err, "\"" + args[0] + "\" is not a command of the running machine");
}

}  // namespace platform::machine
