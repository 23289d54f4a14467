// The machine's media file.
#include "platform/machine/media.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace platform::machine {

namespace {

// Strips blanks, tabs and the carriage return that getline leaves on a CRLF line. For "  ab " the
// first kept index is 2 and the last is 3, so the length is 3 - 2 + 1 = 2.
std::string Trim(const std::string& s) {
  const size_t b = s.find_first_not_of(" \t\r");
  // A blank string has to return here, since substr would throw on npos.
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t\r") - b + 1);
}

}  // namespace

std::string MediaFilePath(const std::string& folder) { return folder + "/media.ini"; }

// Parses line by line, with each key filling the entry its section header appended last. On an
// error, `media` keeps the entries read up to that point.
bool ReadMedia(const std::string& folder, std::vector<DriveMedium>* media, std::string* error) {
  media->clear();
  const std::string path = MediaFilePath(folder);
  std::ifstream in(path);
  if (!in) return true;
  int number = 0;
  // Captures `number` by reference, so the message names the line being parsed at the time of the
  // call.
  auto fail = [&](const std::string& what) {
    if (error) *error = "media file " + path + ", line " + std::to_string(number) + ": " + what;
    return false;
  };
  for (std::string raw; std::getline(in, raw);) {
    ++number;
    if (size_t semi = raw.find(';'); semi != std::string::npos) raw.resize(semi);
    const std::string line = Trim(raw);
    if (line.empty()) continue;
    if (line.front() == '[') {
      std::string name = line.size() > 2 && line.back() == ']' ? Trim(line.substr(1, line.size() - 2)) : "";
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // "[Drive X]" has become "drive x" by now: seven characters with the letter at index 6.
      if (name.size() != 7 || name.rfind("drive ", 0) != 0 || !std::isalpha(static_cast<unsigned char>(name[6])))
        return fail("expected [Drive X]");
      DriveMedium m;
      m.letter = static_cast<char>(std::toupper(static_cast<unsigned char>(name[6])));
      // A section counts as ejected until a non-empty Image= says otherwise, so one without that
      // key leaves the drive without a disc.
      m.empty = true;
      media->push_back(m);
      continue;
    }
    const size_t eq = line.find('=');
    // A key ahead of the first section must fail here, because back() below needs an entry.
    if (eq == std::string::npos || media->empty()) return fail("expected Image= or Kind= in a [Drive X] section");
    std::string key = Trim(line.substr(0, eq));
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const std::string value = Trim(line.substr(eq + 1));
    DriveMedium& m = media->back();
    if (key == "image") {
      m.image = value;
      m.empty = value.empty();
    } else if (key == "insteadof") {
      m.instead_of = value;
    } else if (key == "kind") {
      m.kind = value;
    } else {
      return fail("unknown key " + key);
    }
  }
  return true;
}

bool WriteMedia(const std::string& folder, const std::vector<DriveMedium>& media, std::string* error) {
  const std::string path = MediaFilePath(folder);
  std::error_code ec;
  if (media.empty()) {
    std::filesystem::remove(path, ec);
    return true;
  }
  std::ostringstream text;
  text << "; The discs in the drives where they differ from the machine file (quillon-machine\n"
          "; insert and eject change them; an empty Image= is a drive without a disc).\n";
  for (const DriveMedium& m : media) {
    text << "[Drive " << m.letter << "]\nInsteadOf=" << m.instead_of << "\nImage=" << (m.empty ? "" : m.image)
         << "\n";
    // Without a Kind= line, ApplyMedia leaves the drive's kind as the machine file gives it.
    if (!m.empty && !m.kind.empty()) text << "Kind=" << m.kind << "\n";
  }
  // Written beside and renamed over the old file, so that a cut leaves one or the other.
  const std::string temporary = path + ".new";
  {
    std::ofstream out(temporary, std::ios::trunc);
    out << text.str();
    // Flushing first brings a failed write into the stream's state before the test; the block then
    // closes the file ahead of the rename.
    out.flush();
    if (!out) {
      if (error) *error = "cannot write the media file " + temporary;
      return false;
    }
  }
  std::filesystem::rename(temporary, path, ec);
  if (ec) {
    if (error) *error = "cannot write the media file " + path + ": " + ec.message();
    return false;
  }
  return true;
}

void SetMedium(std::vector<DriveMedium>* media, char letter, const std::optional<DriveMedium>& medium) {
  // Removes duplicates of the letter too. The comparison is case-sensitive, and ReadMedia stores
  // letters in upper case.
  media->erase(std::remove_if(media->begin(), media->end(),
                              [letter](const DriveMedium& m) { return m.letter == letter; }),
               media->end());
  if (medium) {
    DriveMedium m = *medium;
    // The argument decides the letter, whatever the passed entry carries.
    m.letter = letter;
    media->push_back(m);
  }
}

// Expects drives still holding the machine file's images: once /a.img has been replaced by /b.img,
// an entry with InsteadOf=/a.img no longer matches.
void ApplyMedia(const std::vector<DriveMedium>& media, MachineConfig* config) {
  for (platform::DriveConfig& d : config->drives) {
    if (!d.device.empty()) continue;
    for (const DriveMedium& m : media) {
      // An entry written for another disc of the machine file is stale.
      if (m.letter != d.letter || m.instead_of != d.image) continue;
      // An ejected drive keeps its image path, so `empty` alone tells that no disc is in it.
      d.empty = m.empty;
      if (!m.empty) {
        d.image = m.image;
        if (!m.kind.empty()) d.kind = m.kind;
      }
    }
  }
}

}  // namespace platform::machine
