// The drive commands of oum: each a thin layer over the user-mode API.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "api/vynwapi.h"
#include "console/causes.h"
#include "console/command_table.h"
#include "console/drive_commands.h"
#include "console/progress.h"
#include "console/status.h"
#include "host/status_bits.h"
#include "host/control/protocol.h"

namespace console {

namespace c = host::control;
using namespace host::control::opf;

namespace {

// Runs the drive commands: a handler typically parses its words, settles which drive is meant,
// starts an operation through the API and follows it to its end. ParseCommandArgs and ChooseDrive
// report their own errors, so a handler that gets false from them just returns. RunOp waits on an
// operation handle, prints the result and sets ERRORLEVEL; RunDriveOp adds drive snapshots, from
// which the cause of a failure is worked out. Handlers return 0 even after a failure, which is
// told by text and ERRORLEVEL instead. The table near the end binds names and help texts to
// handlers.
constexpr uint64_t kEnabled = 0x1;
// The operation's state is asked again after 1 ms, then after twice as long each time up to
// 50 ms: a short operation is seen done at once, a long one costs the processor nothing.
constexpr auto kFirstPoll = std::chrono::milliseconds(1);
// Upper limit of the doubling in RunOp.
constexpr auto kPollInterval = std::chrono::milliseconds(50);

struct ResultText {
  int64_t value;
  const char* text;
};
// Searched by value, not indexed, so gaps and reordering do no harm; PrintResultText has a
// fallback for a value that is not listed.
constexpr ResultText kResultTexts[] = {
    {0, "operation successful"},          {1, "ERROR: general failure"},
    {2, "ERROR: insufficient resources"}, {3, "ERROR: media removed"},
    {4, "ERROR: media full"},             {5, "ERROR: read failure"},
    {6, "ERROR: write failure"},          {7, "ERROR: write protected"},
    {8, "ERROR: aborted"},                {9, "ERROR: disabled"},
    {10, "ERROR: media damaged"},         {11, "ERROR: media state changed"},
    {12, "ERROR: name too long"},
};

std::string UpperName(std::string name) {
  // The cast to unsigned char is needed because toupper is undefined for negative values, which a
  // plain char above 127 can have.
  for (char& ch : name) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return name;
}

// The letters of the drives of the system ("E:, X:").
std::string SystemDrives() {
  std::string list;
  for (char letter = 'A'; letter <= 'Z'; ++letter) {
    // The null pointers ask for no details: the return value alone tells whether the letter is a
    // drive of the system.
    if (!api::VynGetDriveStatus2(letter, nullptr, nullptr, nullptr, nullptr)) continue;
    if (!list.empty()) list += ", ";
    list += std::string(1, letter) + ":";
  }
  return list;
}

// Checks a letter the user gave, or fills in one when *drive is 0. On false the message and
// ERRORLEVEL are already set, so the caller must not start anything.
bool ChooseDrive(char* drive) {
  if (*drive) {
    if (api::VynGetDriveStatus2(*drive, nullptr, nullptr, nullptr, nullptr)) return true;
    PrintError("ERROR: specified drive letter is not a supported drive\n");
    const std::string drives = SystemDrives();
    PrintCause(drives.empty() ? "the machine has no drive" : "the machine's drives are " + drives);
    SetErrorLevel(-1);
    return false;
  }
  int drives = 0;
  char only = 0;
  char enabled = 0;
  int enabled_count = 0;
  // Two enabled drives already make the choice ambiguous, so the search stops there. The drive
  // count may then be too low, but it is compared with 1 only when no drive is enabled.
  for (char letter = 'A'; letter <= 'Z' && enabled_count < 2; ++letter) {
    uint64_t status1 = 0;
    if (!api::VynGetDriveStatus2(letter, &status1, nullptr, nullptr, nullptr)) continue;
    if (++drives == 1) only = letter;
    if (status1 & kEnabled) {
      if (++enabled_count == 1) enabled = letter;
    }
  }
  // A single enabled drive wins: with D: disabled and E: enabled, E: is taken. With none enabled,
  // a lone drive is still taken, so ENABLE works without a letter on a machine with one disabled
  // drive. Two disabled drives need a letter.
  if (enabled_count == 1)
    *drive = enabled;
  else if (enabled_count == 0 && drives == 1)
    *drive = only;
  if (*drive) return true;
  if (drives) {
    PrintError("ERROR: must specify drive letter\n");
    PrintCause("the machine's drives are " + SystemDrives());
  } else {
    PrintError("ERROR: no supported drive found\n");
  }
  SetErrorLevel(-1);
  return false;
}

// A command with no switches and no positional words.
bool DriveOnly(int count, char** words, char* drive) {
  return ParseCommandArgs(count, words, 0, nullptr, nullptr, 0, drive);
}

// Makes one handler per operation and flag set at compile time, so the table can hold plain
// function pointers for commands that need nothing but a drive.
template <uint16_t kType, uint16_t kFlags>
int SimpleOp(int count, char** words) {
  char drive = 0;
  if (DriveOnly(count, words, &drive)) RunDriveOp(drive, kType, kFlags);
  return 0;
}

int CloseSession(int count, char** words) {
  char drive = 0;
  uint64_t sw = 0;
  if (!ParseCommandArgs(count, words, SwitchBit('F'), &sw, nullptr, 0, &drive)) return 0;
  // Closing a session is an unmount with an extra flag, not an operation of its own; /F adds
  // finalizing to the same request.
  uint16_t flags = OPF_CLOSESESSION;
  if (sw & SwitchBit('F')) flags |= OPF_FINALIZE;
  RunDriveOp(drive, c::OP_UNMOUNT, flags);
  return 0;
}

int Command(int count, char** words) {
  std::string text;
  // Starts at 1 to skip the command's own name. Each word gets a blank in front, so the words A
  // and B are sent as " A B", with a leading blank.
  for (int i = 1; i < count; ++i) {
    text += ' ';
    text += words[i];
  }
  // Text beyond kMaxLine is cut off silently; the call still goes ahead with the rest.
  if (text.size() > kMaxLine) text.resize(kMaxLine);
  if (!api::VynCommand(text.c_str())) {
    PrintError("ERROR: cannot load OUM command processor\n");
    SetErrorLevel(-1);
  }
  return 0;
}

// The automatic switches: a failed call reaches ERRORLEVEL.
template <int (*kCall)(int)>
int AutoSwitch(int count, char** words) {
  char drive = 0;
  if (!DriveOnly(count, words, &drive)) return 0;
  // These calls finish at once and give no operation handle, so ERRORLEVEL is set here rather than
  // by RunOp, on success too.
  if (kCall(drive)) {
    SetErrorLevel(0);
  } else {
    PrintError("ERROR: drivers not responding\n");
    SetErrorLevel(-1);
  }
  return 0;
}

int Erase(int count, char** words) {
  char drive = 0;
  if (!DriveOnly(count, words, &drive)) return 0;
  // Taken before the start, because the erase changes what the drive tells about its medium.
  const DriveSnapshot before = Snapshot(drive);
  uint32_t h = api::VynStartEraseOp(drive, 0);
  // Handled here and not left to RunOp, whose message for a zero handle would blame the drivers
  // instead of the medium.
  if (h == 0) {
    PrintError("ERROR: unable to erase media\n");
    std::string cause = ReadOnlyCause(before);
    if (cause.empty() && !(before.status2 & host::status2::RECOGNIZED))
      cause = "the disc holds no volume this system knows: FORMAT lays one";
    PrintCause(cause);
    SetErrorLevel(-1);
    return 0;
  }
  PrintCause(FormatFailureCause(before, OPF_FORMAT, RunOp(h)));
  return 0;
}

int FixTape(int count, char** words) {
  char drive = 0;
  uint64_t sw = 0;
  if (!ParseCommandArgs(count, words, SwitchBit('U'), &sw, nullptr, 0, &drive)) return 0;
  // Keeps the volume from being mounted again between the unmount and the tape operation, which
  // needs the drive free. Automatic mounting is switched on at the end whatever the two operations
  // returned.
  api::VynDisableAutoMount(drive);
  RunDriveOp(drive, c::OP_UNMOUNT, 0);
  RunDriveOp(drive, c::OP_FIXTAPE, (sw & SwitchBit('U')) ? OPF_TWOPARTITIONS : 0);
  api::VynEnableAutoMount(drive);
  return 0;
}

// ", the formats: UDF, directio" as the formatters name them, or "" when none answers.
std::string FormatNames() {
  std::vector<std::string> seen;
  std::string names;
  char name[64];
  // Formatters are asked by index until one fails to answer, at most 32 times. Names that differ
  // only in case count once, in the spelling met first: UDF, udf and directio give "; the formats
  // are UDF, directio".
  for (int16_t i = 0; i < 32 && api::VynGetFormatName(i, name, sizeof name); ++i) {
    if (!name[0] || std::find(seen.begin(), seen.end(), UpperName(name)) != seen.end()) continue;
    seen.push_back(UpperName(name));
    names += names.empty() ? "; the formats are " : ", ";
    names += name;
  }
  return names;
}

// A format name that looks like a switch (/Z) is a switch the command does not have: it is
// refused before anything runs (a format or mount would first unmount the drive's volume).
bool FormatNameIsNoSwitch(const char* name, const char* command) {
  const std::string word = name ? name : "";
  // True means the name may be used. Only two-character words starting with / or - are caught; a
  // missing name counts as empty and passes, and so does a longer word such as /ZZ.
  if (word.size() != 2 || (word[0] != '/' && word[0] != '-')) return true;
  PrintError("ERROR: invalid arguments specified\n");
  PrintCause(WhyRefused(command, word, 2));
  PrintCause(std::string("OUM HELP ") + command + " shows its syntax");
  SetErrorLevel(-1);
  return false;
}

// The cause of a failed format or mount with a format name that no formatter knows, or "".
std::string UnknownFormatCause(char drive, const char* name) {
  uint32_t caps = 0;
  // Asks twice to tell two failures apart: if the named query fails but the one without a name
  // works, the drive answers and the name is at fault. In other cases the result is empty and the
  // caller looks for another cause.
  if (!name || api::VynGetFormatCaps(drive, name, &caps) || !api::VynGetFormatCaps(drive, nullptr, &caps))
    return {};
  return "no formatter offers the format \"" + std::string(name) + "\"" + FormatNames();
}

int Format(int count, char** words) {
  struct FlagOf {
    char letter;
    uint16_t flags;
  };
  // Each switch adds its flags to the request. /B brings OPF_FULL along, so a background format is
  // a full one without /F, and /C sets all three compression flags at once.
  static constexpr FlagOf kFlags[] = {
      {'B', OPF_BACKGROUND | OPF_FULL}, {'C', OPF_FILTERCOMP | OPF_HARDCOMP | OPF_SOFTCOMP},
      {'D', OPF_HARDCOMP},               {'F', OPF_FULL},
      {'H', OPF_HIGHDENSITY},            {'L', OPF_LOWDENSITY},
      {'P', OPF_NODIRPARTITION},         {'S', OPF_SOFTCOMP},
      {'X', OPF_CHECKSUMS},
  };
  // The accepted switches are collected from the table, so a new row is parsed without further
  // change; its help text in kCommands is separate. /A has no row and is handled by itself.
  uint64_t allowed = SwitchBit('A');
  for (const FlagOf& f : kFlags) allowed |= SwitchBit(f.letter);
  char drive = 0;
  uint64_t sw = 0;
  char* pos[2];
  if (!ParseCommandArgs(count, words, allowed, &sw, pos, 2, &drive)) return 0;
  uint16_t flags = (sw & SwitchBit('A')) ? (OPF_FORMAT | OPF_FILTERCOMP) : OPF_FORMAT;
  for (const FlagOf& f : kFlags)
    if (sw & SwitchBit(f.letter)) flags |= f.flags;
  if (!FormatNameIsNoSwitch(pos[0], "FORMAT")) return 0;
  DriveSnapshot before = Snapshot(drive);
  // A format is a mount with OPF_FORMAT set. If it cannot be started, the zero handle goes to
  // RunOp, which reports it and returns -1, so the search for a cause below covers that case too.
  const int result = RunOp(api::VynStartAsyncOp(drive, 0, c::OP_MOUNT, flags, pos[0], pos[1]));
  if (result == c::OPR_SUCCESS) return 0;
  // Tested first, since a mistyped format name explains the failure whatever the medium is like.
  if (std::string unknown = UnknownFormatCause(drive, pos[0]); !unknown.empty()) {
    PrintCause(unknown);
    return 0;
  }
  // The drive may not have told everything before the format looked at the medium (its size
  // when blank, a session close earlier in this run): what it tells now counts as well.
  const DriveSnapshot after = Snapshot(drive);
  if (before.blocks == 0) before.blocks = after.blocks;
  std::string cause = FormatFailureCause(before, flags, result);
  // The state from before the format is preferred, because the attempt itself may have changed the
  // drive; the later one is used only when the first yields no cause.
  PrintCause(cause.empty() ? FormatFailureCause(after, flags, result) : cause);
  return 0;
}

int GetFormatCaps(int count, char** words) {
  char drive = 0;
  char* pos[1];
  if (!ParseCommandArgs(count, words, 0, nullptr, pos, 1, &drive)) return 0;
  uint32_t caps = 0;
  if (!api::VynGetFormatCaps(drive, pos[0], &caps)) {
    PrintError("ERROR: drivers not responding\n");
    uint32_t any = 0;
    // The second query, without a name, shows whether the drivers answer at all; only then is the
    // format name blamed.
    if (pos[0] && api::VynGetFormatCaps(drive, nullptr, &any))
      PrintCause("no formatter offers the format \"" + std::string(pos[0]) + "\"" + FormatNames());
    SetErrorLevel(-1);
    return 0;
  }
  Print("  ---- FormatCaps = 0x%x\n", caps);
  // The line end is printed only if at least one flag name was, which avoids an empty line for
  // capabilities without names.
  if (PrintFlagNames(FlagTable::kFormatCaps, static_cast<int32_t>(caps))) Print("\n");
  return 0;
}

int Label(int count, char** words) {
  char drive = 0;
  char* pos[1];
  if (!ParseCommandArgs(count, words, 0, nullptr, pos, 1, &drive)) return 0;
  // The label is required; a lone drive letter is not taken for one, because the parser puts it in
  // drive.
  if (!pos[0]) {
    PrintError("ERROR: invalid arguments specified\n");
    PrintCause("LABEL needs the new label (in double quotes when it has blanks)");
    SetErrorLevel(-1);
    return 0;
  }
  // Read before the call so that the cause describes the medium as it was when the label was
  // refused.
  const DriveSnapshot before = Snapshot(drive);
  if (!api::VynSetMediaInfo(drive, pos[0])) {
    PrintError("ERROR: drivers not responding\n");
    std::string cause = ReadOnlyCause(before);
    if (cause.empty() && !(before.status2 & host::status2::RECOGNIZED))
      cause = "no volume is mounted in the drive";
    PrintCause(cause);
    SetErrorLevel(-1);
  }
  return 0;
}

int Mount(int count, char** words) {
  char drive = 0;
  uint64_t sw = 0;
  char* pos[1];
  if (!ParseCommandArgs(count, words, SwitchBit('R'), &sw, pos, 1, &drive)) return 0;
  if (!FormatNameIsNoSwitch(pos[0], "MOUNT")) return 0;
  const DriveSnapshot before = Snapshot(drive);
  // /R turns into OPF_NOFILTERS. Without a format name a null pointer is passed, and
  // UnknownFormatCause then has nothing to say, so the cause comes from the snapshot.
  const int result = RunOp(api::VynStartAsyncOp(drive, 0, c::OP_MOUNT,
                                                (sw & SwitchBit('R')) ? OPF_NOFILTERS : 0, pos[0], nullptr));
  if (result == c::OPR_SUCCESS) return 0;
  const std::string unknown = UnknownFormatCause(drive, pos[0]);
  PrintCause(unknown.empty() ? OperationFailureCause(before, result) : unknown);
  return 0;
}

int Reset(int count, char** words) {
  char drive = 0;
  if (!DriveOnly(count, words, &drive)) return 0;
  RunDriveOp(drive, c::OP_SHUTDOWN, 0);
  // Runs even when the shutdown failed, so the drive is not left down without an attempt to bring
  // it back.
  RunDriveOp(drive, c::OP_REENABLE, 0);
  return 0;
}

// A row holds the upper-case name, the help text, the handler and the flags. AllCommands keeps
// pointers to these rows, so the array has to live as long as the program.
const ConsoleCommand kCommands[] = {
    {"CLOSESESSION",
     "    Closes open session on media to enhance interchange.\n      /F  finalize media\n",
     CloseSession, 0},
    {"COMMAND", "    Sends command string to OUM command processor.\n", Command, 0},
    {"DISABLE", "    Disables drive letter so device can be used by other programs.\n",
     SimpleOp<c::OP_DISABLE, 0>, 0},
    {"DISABLEAUTOFLUSH", "    Disables automatic flushing of media.\n",
     AutoSwitch<api::VynDisableAutoFlush>, 0},
    {"DISABLEAUTOMOUNT", "    Disables automatic mounting of media.\n",
     AutoSwitch<api::VynDisableAutoMount>, 0},
    {"DISABLEAUTOREWIND", "    Disables automatic rewinding of media.\n",
     AutoSwitch<api::VynDisableAutoRewind>, 0},
    {"EJECT", "    Ejects media from drive.\n", SimpleOp<c::OP_UNMOUNT, OPF_EJECT>, 0},
    {"ENABLE", "    Reenables access to device through drive letter.\n",
     SimpleOp<c::OP_ENABLE, 0>, 0},
    {"ENABLEAUTOFLUSH", "    Enables automatic flushing of media.\n",
     AutoSwitch<api::VynEnableAutoFlush>, 0},
    {"ENABLEAUTOMOUNT", "    Enables automatic mounting of media.\n",
     AutoSwitch<api::VynEnableAutoMount>, 0},
    {"ENABLEAUTOREWIND", "    Enables automatic rewinding of media.\n",
     AutoSwitch<api::VynEnableAutoRewind>, 0},
    {"ENABLEWRITES", "    Enables write access to device.\n", SimpleOp<c::OP_ENABLEWRITES, 0>,
     0},
    {"ERASE", "    Quick formats already formatted media using existing settings.\n", Erase, 0},
    {"FIXTAPE",
     "    Transform dual partitioned MFM tape into single partition tape.\n      /U  reverse "
     "procedure so tape again has two partitions\n",
     FixTape, CMDFLAG_HIDDEN},
    {"FLUSH", "    Flushes any cached data and directory information to drive.\n",
     SimpleOp<c::OP_FLUSH, 0>, 0},
    {"FORMAT",
     "    Initiates format of media in drive.\n    syntax:  FORMAT [switches] [drive] [format "
     "name] [label]\n    switches:\n      /A  use filter software compression\n      /B  full "
     "format in background\n      /C  use compression\n      /D  use hardware compression\n   "
     "   /F  full format\n      /H  format high density(variable packet)\n      /L  format low "
     "density(fixed packet)\n      /P  don't use directory partition on media\n      /S  use "
     "software compression\n      /X  generate extra checksums\n    example:  FORMAT /F D: "
     "UDF\n",
     Format, 0},
    {"GETFORMATCAPS",
     "    Determines available format options.\n    syntax:  GETFORMATCAPS [drive] [format "
     "name]\n    example:  GETFORMATCAPS D: UDF\n",
     GetFormatCaps, 0},
    {"LABEL", "    Redefines the volume label of the media in the drive.\n    syntax: LABEL [X:] "
     "label\n",
     Label, 0},
    {"MOUNT",
     "    Mount media in drive in preparation of file system access.\n    syntax:  MOUNT [/R] "
     "[drive] [format name]\n      /R  don't load file system filters\n    example:  MOUNT D: "
     "UDF\n",
     Mount, 0},
    {"PREPAREFORWRITES", "    Positions media in anticipation of subsequent writes.\n",
     SimpleOp<c::OP_PREPAREFORWRITES, 0>, 0},
    {"RESET", "    Shutdown drivers and device and reenable.\n", Reset, 0},
    {"RETENSION", "    Retensions media to improve reliability.\n", SimpleOp<c::OP_RETENSION, 0>,
     0},
    {"REWIND", "    Rewinds media in preparation for media removal.\n", SimpleOp<c::OP_REWIND, 0>,
     0},
    {"UNMOUNT", "    Unmount currently mounted media.\n", SimpleOp<c::OP_UNMOUNT, 0>, 0},
};

void TermApi() { api::VynTermInstance(); }

}  // namespace

// Set at compile time, so the span is already filled if AllCommands is called while other static
// objects are still being initialised.
constinit const std::span<const ConsoleCommand> kDriveCommands{kCommands};

void StartApi() {
  if (api::VynInitInstance())
    RegisterExitFunction(TermApi);
  else
    SetDriversLoaded(false);
}

bool ParseCommandArgs(int count, char** words, uint64_t allowed, uint64_t* switches,
                      char** positional, int positional_max, char* drive) {
  // Receives the word that ParseArgs rejected; it may stay null, and the cause is then worked out
  // from an empty word.
  const char* refused = nullptr;
  if (!ParseArgs(count, words, allowed, switches, positional, positional_max, drive, &refused)) {
    PrintError("ERROR: invalid arguments specified\n");
    PrintCause(WhyRefused(words[0], refused ? refused : "", positional_max));
    PrintCause("OUM HELP " + UpperName(words[0]) + " shows its syntax");
    SetErrorLevel(-1);
    return false;
  }
  return ChooseDrive(drive);
}

std::string WhyRefused(const std::string& command, const std::string& word, int positional_max) {
  const std::string name = UpperName(command);
  std::string why;
  // The order of the tests matters: "XY:" is explained as a bad drive and "/Z" as an unknown
  // switch before the word count is considered. The check for an empty word must come first, since
  // back() on an empty string is undefined.
  if (!word.empty() && word.back() == ':')
    why = "\"" + word + "\" is not a drive: a drive is one letter and a colon, such as X:";
  else if (word.size() == 2 && (word[0] == '/' || word[0] == '-'))
    why = word + " is not a switch of " + name;
  else if (positional_max == 0)
    why = name + " takes no words but its switches and the drive: \"" + word + "\" is one too many";
  else
    why = "\"" + word + "\" is one word too many for " + name + " (a text with blanks goes in double quotes)";
  return why;
}

void PrintResultText(int64_t value) {
  const char* text = "ENUM_????";
  for (const ResultText& r : kResultTexts) {
    if (r.value == value) {
      text = r.text;
      break;
    }
  }
  // Only 0 goes to normal output; other values, unknown ones included, go out as errors.
  if (value == 0)
    Print("%s\n", text);
  else
    PrintError("%s\n", text);
}

// Takes over the handle and frees it after the last status query, so callers must not use it
// again. A zero handle stands for a failed start and needs no freeing.
int RunOp(uint32_t op_handle) {
  if (op_handle == 0) {
    SetErrorLevel(-1);
    PrintError("ERROR: drivers not responding\n");
    return -1;
  }
  bool abort_sent = false;
  c::OpStatus status;
  {
    // Lives in a block of its own so that the progress display is finished before the result text
    // is printed.
    Progress progress;
    auto pause = kFirstPoll;
    for (bool first = true;; first = false) {
      // The host reports progress a few times a second: polling faster only costs the processor.
      if (!first) {
        std::this_thread::sleep_for(pause);
        // The first query comes without a wait; the pauses after it are 1, 2, 4, 8, 16, 32 and
        // then 50 ms. The cast gives std::min two values of the same type.
        pause = std::min(pause * 2, std::chrono::duration_cast<decltype(pause)>(kPollInterval));
      }
      // A status that cannot be read counts as a finished, failed operation; otherwise the loop
      // could go on for ever.
      if (!api::VynGetOpStatusEx(op_handle, &status)) {
        status.state = c::OPSTATE_DONE;
        status.result = c::OPR_FAILURE;
      }
      // The abort is sent once, and the loop then keeps waiting until the operation is done, so
      // the result printed is the one the operation really ended with.
      if (AbortRequested() && !abort_sent) {
        api::VynAbortOp(op_handle);
        abort_sent = true;
        progress.Clear();
        Print("Aborting\n");
      }
      if (status.state == c::OPSTATE_DONE) break;
      // The value -1 stands for not known until OperationProgress supplies a figure.
      int percent = -1;
      int64_t left = -1;
      OperationProgress(status.elapsed_seconds, status.ProgressAt(c::OpStatus::kRemainingSeconds),
                        status.ProgressAt(c::OpStatus::kUnitsDone),
                        status.ProgressAt(c::OpStatus::kUnitsTotal), &percent, &left);
      progress.Show(percent, left);
    }
  }
  api::VynFreeOpHandle(op_handle);
  PrintResultText(status.result);
  SetErrorLevel(status.result);
  return status.result;
}

void RunDriveOp(char drive, uint16_t op_type, uint16_t op_flags) {
  // The state before the operation is kept because an eject or unmount, for example, changes what
  // the drive tells. If it explains nothing, a fresh snapshot taken after the failure is tried.
  const DriveSnapshot before = Snapshot(drive);
  const int result = RunOp(api::VynStartAsyncOp(drive, 0, op_type, op_flags, nullptr, nullptr));
  if (result == c::OPR_SUCCESS) return;
  std::string cause = OperationFailureCause(before, result);
  PrintCause(cause.empty() ? OperationFailureCause(Snapshot(drive), result) : cause);
}

}  // namespace console
