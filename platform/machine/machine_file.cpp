// The machine file parser.
#include "platform/machine/machine_file.h"

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

namespace platform::machine {

namespace {

namespace fs = std::filesystem;

// Turns the text of a machine file into a MachineConfig, or supplies a default one when
// QUILLON_MACHINE is unset or empty. LoadMachineConfig picks the source, reads the file and passes
// its text to ParseMachineFile, which goes through it once, line by line, remembering the current
// section and the keys and sections already seen. Drive keys apply to the drive added last, and
// fault keys go on to ParseFaultKey. Checks that need a whole drive, and the default image names,
// wait until the last line has been read. The caller's configuration is assigned only after the
// text has passed.
std::string Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r')) --e;
  return std::string(s.substr(b, e - b));
}

// Changes A to Z only, so the result does not depend on the locale and other bytes pass through
// unchanged.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Works on the text of the path alone, so the target need not exist. With base /m, "a/../b.img"
// becomes /m/b.img, while an absolute path ignores the base.
std::string Resolve(const std::string& base_dir, const std::string& path) {
  fs::path p(path);
  if (p.is_absolute()) return p.lexically_normal().string();
  return (fs::path(base_dir) / p).lexically_normal().string();
}

// A decimal number of at most `max`.
bool ParseNumber(std::string_view text, uint64_t max, uint64_t* out) {
  // The limit of 12 digits keeps std::stoull from overflowing, and the digit test rejects signs,
  // which it would otherwise accept.
  std::string t = Trim(text);
  if (t.empty() || t.size() > 12 || t.find_first_not_of("0123456789") != std::string::npos)
    return false;
  *out = std::stoull(t);
  // The number is stored even when it is above max, so a caller must go by the result and not by
  // the value.
  return *out <= max;
}

// The words of a value separated by blanks.
std::vector<std::string> Words(std::string_view text) {
  // A word is kept only when it is not empty, so leading, trailing and repeated blanks produce
  // nothing: "  120   always " gives two words.
  std::vector<std::string> words;
  std::string word;
  for (char c : text) {
    if (c == ' ' || c == '\t') {
      if (!word.empty()) words.push_back(word);
      word.clear();
    } else {
      word += c;
    }
  }
  if (!word.empty()) words.push_back(word);
  return words;
}

// "120, 4000-4099 always": blocks or runs of blocks, each failing once (the default) or always.
bool ParseBlockFaults(std::string_view value, std::vector<platform::DriveFaultPlan::Blocks>* out,
                      std::string* why) {
  size_t pos = 0;
  // The comparison includes the end, so an empty value still gets one pass and is refused for
  // having no words. A trailing comma, as in "120,", is refused in the same way.
  while (pos <= value.size()) {
    size_t comma = value.find(',', pos);
    if (comma == std::string_view::npos) comma = value.size();
    std::vector<std::string> words = Words(value.substr(pos, comma - pos));
    pos = comma + 1;
    platform::DriveFaultPlan::Blocks b;
    if (words.empty() || words.size() > 2) {
      *why = "expected a block or a run FIRST-LAST, then once or always";
      return false;
    }
    if (words.size() == 2) {
      std::string how = Lower(words[1]);
      if (how != "once" && how != "always") {
        *why = "expected once or always, not \"" + words[1] + "\"";
        return false;
      }
      b.always = how == "always";
    }
    const std::string& range = words[0];
    size_t dash = range.find('-');
    uint64_t first = 0, last = 0;
    // Without a dash the position is npos, and substr then takes the whole word. The last block
    // starts out equal to the first, so "120" is a run of one block.
    bool ok = ParseNumber(std::string_view(range).substr(0, dash), 0xFFFFFFFFull, &first);
    last = first;
    if (ok && dash != std::string::npos)
      ok = ParseNumber(std::string_view(range).substr(dash + 1), 0xFFFFFFFFull, &last);
    if (!ok || last < first) {
      *why = "bad block or run \"" + range + "\"";
      return false;
    }
    // Both ends belong to the run: "4000-4099 always" gives first 4000, count 100 and always set.
    b.first = static_cast<uint32_t>(first);
    b.count = static_cast<uint32_t>(last - first + 1);
    out->push_back(b);
  }
  return true;
}

// The fault keys of a [Drive X] section; false when `key` is none of them.
bool ParseFaultKey(const std::string& key, const std::string& value, platform::DriveFaultPlan* plan,
                   std::string* why) {
  // Two answers come back: the result says whether the key is a fault key, and why says whether
  // its value was bad. A bad value therefore returns true with a reason. Plan fields may already
  // be set by then, so the caller must drop the plan when why is not empty.
  uint64_t n = 0;
  *why = "";
  if (key == "writeerror" || key == "readerror") {
    // The result can be ignored because ParseBlockFaults leaves a reason in why whenever it fails.
    ParseBlockFaults(value, key == "writeerror" ? &plan->write_errors : &plan->read_errors, why);
  } else if (key == "removeatwrite") {
    if (!ParseNumber(value, 0xFFFFFFFFull, &n)) *why = "a block number";
    plan->remove_at_write = true;
    plan->remove_block = static_cast<uint32_t>(n);
  } else if (key == "busy" || key == "notready") {
    if (!ParseNumber(value, 0xFFFFFFFFull, &n)) *why = "milliseconds";
    (key == "busy" ? plan->busy_ms : plan->not_ready_ms) = static_cast<uint32_t>(n);
  } else if (key == "slow") {
    // "250,3" sets 250 ms per command and 3 ms per block. With "250" alone the second test is
    // skipped and the time per block stays 0.
    size_t comma = value.find(',');
    uint64_t per_block = 0;
    if (!ParseNumber(std::string_view(value).substr(0, comma), 0xFFFFFFFFull, &n) ||
        (comma != std::string::npos &&
         !ParseNumber(std::string_view(value).substr(comma + 1), 0xFFFFFFFFull, &per_block)))
      *why = "milliseconds per command, then optionally per block";
    plan->slow_command_ms = static_cast<uint32_t>(n);
    plan->slow_block_ms = static_cast<uint32_t>(per_block);
  } else if (key == "cutafterwrites") {
    std::vector<std::string> words = Words(value);
    if (words.empty() || words.size() > 2 || !ParseNumber(words[0], 0xFFFFFFFFull, &n) ||
        (words.size() == 2 && Lower(words[1]) != "torn"))
      *why = "a count of writes, then optionally torn";
    // A separate flag is needed because 0 is a valid count and so cannot stand for "no cut".
    plan->cut = true;
    plan->cut_after = n;
    plan->cut_torn = words.size() == 2;
  } else {
    return false;
  }
  // The branches give only what was expected; the key and the value are added here. "busy=soon"
  // ends up as: busy: milliseconds ("soon").
  if (!why->empty()) *why = key + ": " + *why + " (\"" + value + "\")";
  return true;
}

const char* const kKinds[] = {"cdrom", "cdr", "cdrw", "dvdr", "dvdrw", "dvdplusr",
                              "dvdplusrw", "dvdram", "cdmrw", "dvdplusmrw", "tape"};

}  // namespace

// The comparison is exact and the table is in lower case, so callers must convert user input
// first.
bool KnownDriveKind(std::string_view kind) {
  for (const char* k : kKinds)
    if (kind == k) return true;
  return false;
}

std::string DriveKinds() {
  std::string list;
  for (const char* k : kKinds) list += (list.empty() ? "" : ", ") + std::string(k);
  return list;
}

// Apart from "?", the names are ones that the Personality key accepts. The last return covers a
// value outside the enumeration.
const char* PersonalityName(Personality p) {
  switch (p) {
    case Personality::kNt5: return "NT5";
    case Personality::kNt4: return "NT4";
    case Personality::kWin9x: return "WIN9X";
  }
  return "?";
}

bool ParseMachineFile(std::string_view text, const std::string& base_dir, MachineConfig* config,
                      std::string* error) {
  MachineConfig result;
  std::string folder = "machine";
  // Starts as kNone, so that a key before the first section header is refused. This also means
  // that a drive exists whenever the section is kDrive.
  enum { kNone, kMachine, kDrive } section = kNone;
  std::set<std::string> seen_keys;     // keys of the current section
  std::set<std::string> seen_sections;
  // Kept in step with result.drives, one entry for each drive. It records which keys were given,
  // since the drive itself does not tell a default from a choice.
  struct DriveState {
    bool image = false;
    bool device = false;
    int header_line = 0;  // the line of the [Drive N] header, named in errors about the whole drive
  };
  std::vector<DriveState> drive_state;
  int number = 0;
  size_t pos = 0;
  // Names the line being read, counted from 1. Checks after the loop cannot use it, because by
  // then the count stands at the end of the text.
  auto fail = [&](const std::string& what) {
    if (error) *error = "line " + std::to_string(number) + ": " + what;
    return false;
  };
  // The end is included so that a last line without a newline is read too. A text that ends in a
  // newline only adds one empty line, which is skipped.
  while (pos <= text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view raw = text.substr(pos, end - pos);
    pos = end + 1;
    ++number;
    // A semicolon starts a comment anywhere in a line, and quotes do not protect it, so no value
    // can contain one.
    if (size_t semi = raw.find(';'); semi != std::string_view::npos) raw = raw.substr(0, semi);
    std::string line = Trim(raw);
    if (line.empty()) continue;
    if (line.find('\0') != std::string::npos) return fail("NUL byte in the line");
    if (line[0] == '[') {
      if (line.back() != ']') return fail("section header without ']'");
      std::string name = Trim(std::string_view(line).substr(1, line.size() - 2));
      std::string lower = Lower(name);
      // Keys need to be unique only within a section: Kind may stand under several drives.
      seen_keys.clear();
      if (lower == "machine") {
        section = kMachine;
      } else if (lower.rfind("drive", 0) == 0 && lower.size() > 5 &&
                 (lower[5] == ' ' || lower[5] == '\t')) {
        std::string letter = Trim(std::string_view(name).substr(5));
        if (letter.size() != 1 || !std::isalpha(static_cast<unsigned char>(letter[0])))
          return fail("drive section needs one letter A to Z: [" + name + "]");
        platform::DriveConfig drive;
        drive.letter = static_cast<char>(std::toupper(static_cast<unsigned char>(letter[0])));
        drive.kind = "cdrw";
        // The name is rebuilt from the letter, so that [Drive x] and [drive   X] count as the same
        // section and the second is refused. The drive has already been added by then, which does
        // no harm because a failure discards the whole result.
        lower = "drive " + std::string(1, drive.letter);
        result.drives.push_back(drive);
        drive_state.emplace_back();
        drive_state.back().header_line = number;
        section = kDrive;
      } else {
        return fail("unknown section [" + name + "]");
      }
      if (!seen_sections.insert(lower).second) return fail("section [" + name + "] given twice");
      continue;
    }
    // The first equals sign separates key and value, so a value such as a path may contain more of
    // them.
    size_t eq = line.find('=');
    if (eq == std::string::npos) return fail("expected key=value");
    std::string key = Lower(Trim(std::string_view(line).substr(0, eq)));
    std::string value = Trim(std::string_view(line).substr(eq + 1));
    if (section == kNone) return fail("key outside a section");
    if (key.empty()) return fail("empty key");
    if (!seen_keys.insert(key).second) return fail("key " + key + " given twice");
    if (section == kMachine) {
      if (key == "personality") {
        std::string v = Lower(value);
        if (v == "nt5") result.personality = Personality::kNt5;
        else if (v == "nt4") result.personality = Personality::kNt4;
        else if (v == "win9x") result.personality = Personality::kWin9x;
        else return fail("unknown personality \"" + value + "\" (NT5, NT4 or WIN9X)");
      } else if (key == "system") {
        std::string v = Lower(value);
        if (v == "installed") result.system_installed = true;
        else if (v == "none") result.system_installed = false;
        else return fail("unknown system \"" + value + "\" (Installed or None)");
      } else if (key == "folder") {
        if (value.empty()) return fail("empty folder");
        folder = value;
      } else {
        return fail("unknown key " + key + " in [Machine]");
      }
      continue;
    }
    // The section headers have put the current drive last in both lists. The references are taken
    // anew for each line, because adding a drive can move the elements.
    platform::DriveConfig& drive = result.drives.back();
    DriveState& state = drive_state.back();
    if (key == "kind") {
      std::string v = Lower(value);
      if (!KnownDriveKind(v)) return fail("unknown drive kind \"" + value + "\" (" + DriveKinds() + ")");
      drive.kind = v;
    } else if (key == "image") {
      if (value.empty()) return fail("empty image path");
      drive.image = value;
      state.image = true;
    } else if (key == "blocks") {
      // Digits and length are checked before the conversion, which would throw on other text; the
      // range test follows it. Zero is refused because it is the value for "not given".
      if (value.empty() || value.size() > 12 ||
          value.find_first_not_of("0123456789") != std::string::npos)
        return fail("blocks must be a positive number: \"" + value + "\"");
      drive.blocks = std::stoull(value);
      if (drive.blocks == 0 || drive.blocks > 0xFFFFFFFFull)
        return fail("blocks out of range: " + value);
    } else if (key == "vendor" || key == "product" || key == "revision" || key == "serial") {
      size_t width = key == "vendor" ? 8 : key == "product" ? 16 : key == "revision" ? 4 : 20;
      if (value.size() > width)
        return fail(key + " longer than " + std::to_string(width) + " characters");
      for (char c : value)
        if (c < 0x20 || c > 0x7E) return fail(key + " must be printable ASCII");
      (key == "vendor"    ? drive.vendor
       : key == "product" ? drive.product
       : key == "revision" ? drive.revision
                           : drive.serial) = value;
    } else if (key == "device") {
      if (value.empty()) return fail("empty device path");
      drive.device = value;
      state.device = true;
    } else if (std::string why; ParseFaultKey(key, value, &drive.faults, &why)) {
      // The key was recognized, so the reason concerns its value. An unknown key makes
      // ParseFaultKey return false and goes to the last branch.
      if (!why.empty()) return fail(why);
    } else {
      return fail("unknown key " + key + " in [Drive " + std::string(1, drive.letter) + "]");
    }
    // Tested after each key, so the order of Image and Device does not matter and the error names
    // the line of the second one.
    if (state.image && state.device) return fail("a drive has either Image or Device, not both");
  }
  result.folder = Resolve(base_dir, folder);
  for (size_t i = 0; i < result.drives.size(); ++i) {
    platform::DriveConfig& d = result.drives[i];
    // Kind and Device may follow the fault keys in the section, so this can be judged only when
    // the whole drive is known. The error then names the line of the section header.
    if (d.faults.Any() && (drive_state[i].device || d.kind == "tape")) {
      if (error)
        *error = "line " + std::to_string(drive_state[i].header_line) + ": drive " + d.letter +
                 ": faults can be armed on emulated optical drives only";
      return false;
    }
    // Drives with a device keep an empty image. For the others, a missing Image on drive X becomes
    // disc-x.img beside the machine file, not inside the machine's folder.
    if (!drive_state[i].device) {
      if (d.image.empty()) d.image = std::string("disc-") + static_cast<char>(std::tolower(d.letter)) + ".img";
      d.image = Resolve(base_dir, d.image);
    }
  }
  *config = std::move(result);
  return true;
}

// The source stays empty, which is how the status report knows to print "default". Here the image
// lies inside the machine's folder.
MachineConfig DefaultMachine(const std::string& base_dir) {
  MachineConfig config;
  config.folder = Resolve(base_dir, "quillon-machine");
  platform::DriveConfig x;
  x.letter = 'X';
  x.kind = "cdrw";
  x.image = Resolve(base_dir, "quillon-machine/disc-x.img");
  config.drives.push_back(x);
  return config;
}

bool LoadMachineConfig(MachineConfig* config, std::string* error) {
  const char* env = std::getenv("QUILLON_MACHINE");
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec) {
    if (error) *error = "cannot read the current directory: " + ec.message();
    return false;
  }
  if (!env || !*env) {
    *config = DefaultMachine(cwd.string());
    return true;
  }
  // A relative name is taken from the current directory, but the paths inside the file are
  // resolved from the file's own directory, so a machine can be used from anywhere.
  fs::path file = fs::path(env).is_absolute() ? fs::path(env) : cwd / env;
  file = file.lexically_normal();
  // Read as raw bytes; the carriage return of a Windows line ending is removed later, when the
  // line is trimmed.
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    if (error) *error = "cannot open the machine file " + file.string() + " (QUILLON_MACHINE)";
    return false;
  }
  std::ostringstream text;
  text << in.rdbuf();
  std::string why;
  if (!ParseMachineFile(text.str(), file.parent_path().string(), config, &why)) {
    if (error) *error = "machine file " + file.string() + ", " + why;
    return false;
  }
  // Set after parsing, because a successful parse replaces the whole configuration.
  config->source = file.string();
  return true;
}

}  // namespace platform::machine
