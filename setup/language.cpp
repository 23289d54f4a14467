// Language selection and the message catalog.
#include "setup/language.h"

#include <algorithm>
#include <cctype>
#include <mutex>

#include "platform/win32/nls.h"
#include "setup/ansi_wide_shim.h"
#include "setup/setup_utils.h"

namespace setup {

namespace {

namespace w32 = platform::win32;

// Decides which language the package and the message texts use, and keeps the answer in one
// process-wide state behind a recursive mutex. The user language and code page come from the
// machine locale or from a given code. The package language comes from the variants found on disk,
// adjusted by an alias map, and the catalog language is derived from both, so it has to be
// selected last. Message texts are stored as UTF-8 and converted to the code page of the selected
// catalog language when they are fetched.
struct LanguageRow {
  char code[4];
  uint32_t lang_id;
  uint32_t code_page;
};

// The rows in order; AZE and UZB appear twice (a lookup by code finds the first). GEN is the
// row of LANGID 0, the code "{lang}" expands to while no package language is chosen.
constexpr LanguageRow kLanguageCodes[] = {
    {"ENU", 0x0409, 1252}, {"FRA", 0x040C, 1252}, {"DEU", 0x0407, 1252}, {"ITA", 0x0410, 1252},
    {"ESP", 0x040A, 1252}, {"NLD", 0x0413, 1252}, {"PTB", 0x0416, 1252}, {"PTG", 0x0816, 1252},
    {"SVE", 0x041D, 1252}, {"DAN", 0x0406, 1252}, {"FIN", 0x040B, 1252}, {"NOR", 0x0414, 1252},
    {"ARA", 0x0401, 1256}, {"BGR", 0x0402, 1251}, {"CAT", 0x0403, 1252}, {"CHT", 0x0404, 950},
    {"CSY", 0x0405, 1250}, {"ELL", 0x0408, 1253}, {"HEB", 0x040D, 1255}, {"HUN", 0x040E, 1250},
    {"ISL", 0x040F, 1252}, {"JPN", 0x0411, 932}, {"KOR", 0x0412, 949}, {"PLK", 0x0415, 1250},
    {"ROM", 0x0418, 1250}, {"RUS", 0x0419, 1251}, {"HRV", 0x041A, 1250}, {"SKY", 0x041B, 1250},
    {"SQI", 0x041C, 1250}, {"THA", 0x041E, 874}, {"TRK", 0x041F, 1254}, {"URP", 0x0420, 1256},
    {"IND", 0x0421, 1252}, {"UKR", 0x0422, 1251}, {"BEL", 0x0423, 1251}, {"SLV", 0x0424, 1250},
    {"ETI", 0x0425, 1257}, {"LVI", 0x0426, 1257}, {"LTH", 0x0427, 1257}, {"FAR", 0x0429, 1256},
    {"VIT", 0x042A, 1258}, {"HYE", 0x042B, 1251}, {"AZE", 0x042C, 1250}, {"EUQ", 0x042D, 1252},
    {"MKI", 0x042F, 1251}, {"AFK", 0x0436, 1252}, {"FOS", 0x0438, 1252}, {"MSL", 0x043E, 1252},
    {"KAZ", 0x043F, 1251}, {"KYR", 0x0440, 1251}, {"SWK", 0x0441, 1252}, {"UZB", 0x0443, 1250},
    {"TAT", 0x0444, 1251}, {"MON", 0x0450, 1251}, {"ARI", 0x0801, 1256}, {"CHS", 0x0804, 936},
    {"DES", 0x0807, 1252}, {"ENG", 0x0809, 1252}, {"ESM", 0x080A, 1252}, {"FRB", 0x080C, 1252},
    {"ITS", 0x0810, 1252}, {"NLB", 0x0813, 1252}, {"NON", 0x0814, 1252}, {"SRL", 0x081A, 1250},
    {"SVF", 0x081D, 1252}, {"URI", 0x0820, 1256}, {"LTC", 0x0827, 1257}, {"AZE", 0x082C, 1251},
    {"MSB", 0x083E, 1252}, {"UZB", 0x0843, 1251}, {"ARE", 0x0C01, 1256}, {"ZHH", 0x0C04, 950},
    {"DEA", 0x0C07, 1252}, {"ENA", 0x0C09, 1252}, {"ESN", 0x0C0A, 1252}, {"FRC", 0x0C0C, 1252},
    {"SRB", 0x0C1A, 1251}, {"ARL", 0x1001, 1256}, {"ZHI", 0x1004, 936}, {"DEL", 0x1007, 1252},
    {"ENC", 0x1009, 1252}, {"ESG", 0x100A, 1252}, {"FRS", 0x100C, 1252}, {"ARG", 0x1401, 1256},
    {"ZHM", 0x1404, 950}, {"DEC", 0x1407, 1252}, {"ENZ", 0x1409, 1252}, {"ESC", 0x140A, 1252},
    {"FRL", 0x140C, 1252}, {"ARM", 0x1801, 1256}, {"ENI", 0x1809, 1252}, {"ESA", 0x180A, 1252},
    {"FRM", 0x180C, 1252}, {"ART", 0x1C01, 1256}, {"ENS", 0x1C09, 1252}, {"ESD", 0x1C0A, 1252},
    {"ARO", 0x2001, 1256}, {"ENJ", 0x2009, 1252}, {"ESV", 0x200A, 1252}, {"ARY", 0x2401, 1256},
    {"ENB", 0x2409, 1252}, {"ESO", 0x240A, 1252}, {"ARS", 0x2801, 1256}, {"ENL", 0x2809, 1252},
    {"ESR", 0x280A, 1252}, {"ARJ", 0x2C01, 1256}, {"ENT", 0x2C09, 1252}, {"ESS", 0x2C0A, 1252},
    {"ARB", 0x3001, 1256}, {"ENW", 0x3009, 1252}, {"ESF", 0x300A, 1252}, {"ARK", 0x3401, 1256},
    {"ENP", 0x3409, 1252}, {"ESL", 0x340A, 1252}, {"ARU", 0x3801, 1256}, {"ESY", 0x380A, 1252},
    {"ARH", 0x3C01, 1256}, {"ESZ", 0x3C0A, 1252}, {"ARQ", 0x4001, 1256}, {"ESB", 0x400A, 1252},
    {"ESE", 0x440A, 1252}, {"ESH", 0x480A, 1252}, {"ESI", 0x4C0A, 1252}, {"ESU", 0x500A, 1252},
    {"GEN", 0x0000, 1252},};
constexpr size_t kLanguageCount = std::size(kLanguageCodes);
// State::alias has one slot per row under the same index, and row lookups return positions in this
// table, so the order of the rows decides both the first match and the fallback.
static_assert(kLanguageCount == 125);

// Zero means "not chosen yet" for the package and catalog languages. Helpers that take a State& do
// not lock; their callers hold mu.
struct State {
  std::recursive_mutex mu;
  // Set once the user fields hold a value, either from the locale or from an explicit code, so
  // that the locale cannot overwrite them later.
  bool user_filled = false;
  uint16_t user_language = 0;
  uint32_t code_page = 0;
  uint16_t package_language = 0;
  uint16_t catalog_language = 0;
  // Indexed by table row. 0 means unmapped, the row's own id marks an offered language, and
  // another id names the language that replaces it.
  uint32_t alias[kLanguageCount] = {};  // set while choosing the package language
};

// The function-local static is built on first use, so callers do not depend on the initialization
// order of other globals.
State& S() {
  static State s;
  return s;
}

// The low 10 bits of a LANGID are the primary language, the rest the regional variant: 0x040A and
// 0x0C0A both give 0x0A.
uint16_t Primary(uint32_t lang_id) { return static_cast<uint16_t>(lang_id & 0x3FF); }

// Only the length of b is checked; a must have at least three characters. The casts to unsigned
// char are needed because toupper is undefined for negative char values.
bool SameCode(const char* a, const std::string& b) {
  if (b.size() != 3) return false;
  for (size_t i = 0; i < 3; ++i)
    if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// Returns -1 for an unknown code. For "AZE" the result is the row of 0x042C with code page 1250,
// never that of 0x082C.
int RowOfCode(const std::string& code) {
  for (size_t i = 0; i < kLanguageCount; ++i)
    if (SameCode(kLanguageCodes[i].code, code)) return static_cast<int>(i);
  return -1;
}

int RowOfLangId(uint32_t lang_id) {
  for (size_t i = 0; i < kLanguageCount; ++i)
    if (kLanguageCodes[i].lang_id == lang_id) return static_cast<int>(i);
  return -1;
}

void FillUser(State& s) {
  if (s.user_filled) return;
  // The low word of an LCID is the LANGID; the upper bits carry the sort order and would break
  // comparisons with the table.
  s.user_language = static_cast<uint16_t>(w32::GetUserDefaultLCID() & 0xFFFF);
  s.code_page = w32::GetACP();
  s.user_filled = true;
}

// Prefers an exact match for the package language, or for the user language while no package
// language is chosen. Next comes the first row with the same primary language and code page, then
// the first catalog row. User 0x040A with code page 1252 gets 0x0C0A in this way.
void SelectCatalog(State& s) {
  uint16_t target = s.package_language ? s.package_language : s.user_language;
  const CatalogLanguage* rows = CatalogLanguages();
  const CatalogLanguage* remembered = nullptr;
  for (const CatalogLanguage* r = rows; r->lang_id; ++r) {
    if (r->lang_id == target) {
      s.catalog_language = r->lang_id;
      return;
    }
    // The search goes on after a near match because an exact one may still follow. The code page
    // compared is the user's, so 0x0C0C with code page 1250 does not get the French row 0x040C.
    if (!remembered && r->code_page == s.code_page && Primary(r->lang_id) == Primary(target)) remembered = r;
  }
  s.catalog_language = remembered ? remembered->lang_id : rows[0].lang_id;
}

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

// The folders that `pattern` (components holding "*" matched against the subfolders present)
// names; each ends with a separator.
std::vector<std::string> ExpandFolders(const std::string& pattern) {
  // One empty base gives the first component something to extend; each round then replaces the
  // list with the next deeper level.
  std::vector<std::string> found = {""};
  size_t pos = 0;
  // A leading root ("/", "\", "C:\") is kept as it is.
  while (pos < pattern.size() && IsSeparator(pattern[pos])) ++pos;
  if (pattern.size() >= 2 && pattern[1] == ':') {
    pos = 2;
    while (pos < pattern.size() && IsSeparator(pattern[pos])) ++pos;
  }
  found[0] = pattern.substr(0, pos);
  while (pos < pattern.size()) {
    size_t end = pos;
    while (end < pattern.size() && !IsSeparator(pattern[end])) ++end;
    std::string component = pattern.substr(pos, end - pos);
    // A last component without a separator gets a backslash, which keeps the promise that each
    // result can be joined directly with a file name.
    char separator = end < pattern.size() ? pattern[end] : '\\';
    std::vector<std::string> next;
    for (const std::string& base : found) {
      if (component.find('*') == std::string::npos) {
        // A plain component is appended without looking at the disk. If the folder does not exist,
        // a later search below it finds nothing.
        next.push_back(base + component + separator);
        continue;
      }
      w32::WIN32_FIND_DATAA data;
      w32::HANDLE h = ShimFindFirstFile((base + component).c_str(), &data);
      if (h == w32::INVALID_HANDLE_VALUE) continue;
      do {
        std::string name = data.cFileName;
        // Without the test for "." and ".." the wildcard would also yield the folder itself and
        // its parent as language folders.
        if ((data.dwFileAttributes & w32::FILE_ATTRIBUTE_DIRECTORY) && name != "." && name != "..")
          next.push_back(base + name + separator);
      } while (ShimFindNextFile(h, &data));
      w32::FindClose(h);
    }
    found.swap(next);
    pos = end;
    while (pos < pattern.size() && IsSeparator(pattern[pos])) ++pos;
  }
  return found;
}

// The package variants present: folder and file name of each match of the path with "{lang}"
// read as "*".
std::vector<std::string> FindVariants(const std::string& package_path) {
  size_t slash = package_path.find_last_of("\\/");
  // The folder part keeps its trailing separator. For "C:\pkg\{lang}\a.msi" the folder pattern is
  // "C:\pkg\*\" and the file pattern stays "a.msi".
  std::string folder = slash == std::string::npos ? "" : package_path.substr(0, slash + 1);
  std::string file = slash == std::string::npos ? package_path : package_path.substr(slash + 1);
  std::vector<std::string> variants;
  for (const std::string& dir : folder.empty() ? std::vector<std::string>{""} : ExpandFolders(ReplaceLangToken(folder, "*"))) {
    w32::WIN32_FIND_DATAA data;
    w32::HANDLE h = ShimFindFirstFile((dir + ReplaceLangToken(file, "*")).c_str(), &data);
    if (h == w32::INVALID_HANDLE_VALUE) continue;
    do {
      // Stored in upper case because the paths they are compared with are put in upper case too,
      // which makes the match independent of case.
      if (!(data.dwFileAttributes & w32::FILE_ATTRIBUTE_DIRECTORY)) variants.push_back(Upper(dir + data.cFileName));
    } while (ShimFindNextFile(h, &data));
    w32::FindClose(h);
  }
  return variants;
}

// Tries the user language first and then the table rows in order. A candidate with the user's
// primary language and code page ends the search; otherwise the first available one is kept. The
// result is finally passed through the alias map.
void ChooseByVariants(State& s, const std::string& package_path) {
  std::vector<std::string> variants = FindVariants(package_path);
  // With no variant on disk the package language stays 0, and the catalog then follows the user
  // language.
  if (variants.empty()) return;
  // Builds the path that the language would have and looks for it among the variants found, so no
  // further disk access is needed per candidate.
  auto available = [&](uint32_t lang_id) {
    std::string code;
    if (!GetCodeForLangId(static_cast<uint16_t>(lang_id), &code)) return false;
    std::string path = Upper(ReplaceLangToken(package_path, code));
    // Separators compare as one.
    for (const std::string& v : variants) {
      if (v.size() != path.size()) continue;
      bool same = true;
      for (size_t i = 0; i < v.size() && same; ++i)
        same = v[i] == path[i] || (IsSeparator(v[i]) && IsSeparator(path[i]));
      if (same) return true;
    }
    return false;
  };
  struct Candidate {
    uint32_t lang_id;
    uint32_t code_page;
  };
  std::vector<Candidate> candidates = {{s.user_language, s.code_page}};
  for (const LanguageRow& r : kLanguageCodes) candidates.push_back({r.lang_id, r.code_page});
  bool chosen = false;
  for (Candidate c : candidates) {
    // An unavailable language stands in for the offered language it is mapped to.
    for (size_t steps = 0; steps <= kLanguageCount; ++steps) {
      if (available(c.lang_id)) {
        if (c.code_page == s.code_page && Primary(c.lang_id) == Primary(s.user_language)) {
          s.package_language = static_cast<uint16_t>(c.lang_id);
          chosen = true;
          // Leaves both loops at once, since no later candidate can be a better match.
          goto follow_alias;
        }
        // Only the first available candidate is remembered; later ones can replace it only through
        // the closer match above.
        if (!chosen) {
          s.package_language = static_cast<uint16_t>(c.lang_id);
          chosen = true;
        }
        break;
      }
      int row = RowOfLangId(c.lang_id);
      // The walk ends at a language that is unmapped or mapped to itself. The step limit ends it
      // whatever the map holds.
      if (row < 0 || s.alias[row] == 0 || s.alias[row] == c.lang_id) break;
      int target = RowOfLangId(s.alias[row]);
      if (target < 0) break;
      // The code page has to change together with the id, because the closeness test above uses
      // both. c is a copy, so the candidate list is unaffected.
      c = {kLanguageCodes[target].lang_id, kLanguageCodes[target].code_page};
    }
  }
  // Reached when files matched the wildcard but none of them carries a usable code from the table.
  if (!chosen) s.package_language = static_cast<uint16_t>(kLanguageCodes[0].lang_id);
follow_alias:
  // Even an available language gives way to the one it is mapped to: with "ESP,CAT" and both
  // variants present, a Catalan user ends up with 0x040A.
  for (size_t steps = 0; steps < kLanguageCount; ++steps) {
    int row = RowOfLangId(s.package_language);
    if (row < 0 || s.alias[row] == 0 || s.alias[row] == s.package_language) break;
    s.package_language = static_cast<uint16_t>(s.alias[row]);
  }
}

}  // namespace

void InitLanguage() {
  State& s = S();
  std::lock_guard g(s.mu);
  FillUser(s);
  if (!s.catalog_language) SelectCatalog(s);
}

void SetLanguageFromCode(const std::string& code) {
  int row = code.size() == 3 ? RowOfCode(code) : -1;
  if (row < 0) return;
  State& s = S();
  std::lock_guard g(s.mu);
  // Marks the fields as filled so that a later FillUser does not put the machine locale back.
  s.user_filled = true;
  s.user_language = static_cast<uint16_t>(kLanguageCodes[row].lang_id);
  s.code_page = kLanguageCodes[row].code_page;
  // A package language that is already chosen still takes precedence here, so the catalog may not
  // follow the new code.
  SelectCatalog(s);
}

void SelectLanguageFromList(const std::string& package_path, const std::vector<std::string>& items) {
  InitLanguage();
  State& s = S();
  std::lock_guard g(s.mu);
  // Clears the mappings of an earlier call, so that only the items passed now count.
  std::fill(std::begin(s.alias), std::end(s.alias), 0u);
  for (const std::string& item : items) {
    std::vector<std::string> codes;
    size_t start = 0;
    // The comparison includes the end of the string, so a trailing comma gives one empty piece,
    // which the length test then drops.
    while (start <= item.size()) {
      size_t comma = item.find(',', start);
      std::string code = TrimBlanks(item.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
      if (code.size() == 3) codes.push_back(code);
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    if (codes.empty()) continue;
    int offered = RowOfCode(codes[0]);
    // An unknown offered code discards the whole item, since its other codes would have nothing to
    // map to.
    if (offered < 0) continue;
    for (const std::string& code : codes) {
      if (SameCode(kLanguageCodes[offered].code, code)) {
        s.alias[offered] = kLanguageCodes[offered].lang_id;
      } else if (int row = RowOfCode(code); row >= 0) {
        // "ESP,CAT" stores 0x040A in both rows. When a code appears in several items, the last
        // item wins.
        s.alias[row] = kLanguageCodes[offered].lang_id;
      }
    }
  }
  // A package language chosen by an earlier call is kept. The catalog must be selected after this
  // step because it depends on the result.
  if (!s.package_language) ChooseByVariants(s, package_path);
  SelectCatalog(s);
}

// Skips blank lines, lines starting with ";", lines without "=" and lines with an empty side. The
// codes themselves are not checked here; SelectLanguageFromList does that.
std::vector<std::string> PrepareLanguageItems(const std::vector<std::string>& languages) {
  std::vector<std::string> items;
  for (const std::string& raw : languages) {
    std::string item = TrimBlanks(raw);
    if (item.empty() || item[0] == ';') continue;
    size_t eq = item.find('=');
    if (eq == std::string::npos) continue;
    std::string offered = TrimBlanks(item.substr(0, eq));
    std::string rest = TrimBlanks(item.substr(eq + 1));
    if (offered.empty() || rest.empty()) continue;
    std::string prepared = offered;
    std::string token;
    while (!rest.empty() && NextToken(&rest, &token, ",", true)) {
      if (!token.empty()) prepared += "," + token;
    }
    items.push_back(prepared);
  }
  return items;
}

uint16_t GetUserLanguage() {
  State& s = S();
  std::lock_guard g(s.mu);
  FillUser(s);
  return s.user_language;
}

uint16_t GetPackageLanguage() {
  std::lock_guard g(S().mu);
  return S().package_language;
}

// Returns 0 until a selection has run; unlike GetUserLanguage, it does not trigger one.
uint16_t GetCatalogLanguage() {
  std::lock_guard g(S().mu);
  return S().catalog_language;
}

uint32_t GetLanguageCodePage() {
  State& s = S();
  std::lock_guard g(s.mu);
  FillUser(s);
  return s.code_page;
}

bool GetCodeForLangId(uint16_t lang_id, std::string* code) {
  int row = RowOfLangId(lang_id);
  if (row < 0) return false;
  *code = kLanguageCodes[row].code;
  return true;
}

// Either output pointer may be null, and on failure neither output is written.
bool GetLangIdForCode(const std::string& code, uint16_t* lang_id, uint32_t* code_page) {
  int row = RowOfCode(code);
  if (row < 0) return false;
  if (lang_id) *lang_id = static_cast<uint16_t>(kLanguageCodes[row].lang_id);
  if (code_page) *code_page = kLanguageCodes[row].code_page;
  return true;
}

std::string ReplaceLangToken(const std::string& text, const std::string& code) {
  std::string out;
  size_t pos = 0;
  while (true) {
    size_t hit = text.find("{lang}", pos);
    if (hit == std::string::npos) break;
    out += text.substr(pos, hit - pos) + code;
    // Continues behind the 6 characters of the token in the source text, so a "{lang}" inside the
    // inserted code is not expanded again.
    pos = hit + 6;
  }
  return out + text.substr(pos);
}

bool GetMessageText(uint32_t number, std::string* text) {
  text->clear();
  // The lock is held only while the id is read. Before any selection the id is 0, which matches no
  // row, and the call fails.
  uint16_t catalog = GetCatalogLanguage();
  for (const CatalogLanguage* r = CatalogLanguages(); r->lang_id; ++r) {
    if (r->lang_id != catalog) continue;
    for (const CatalogText* t = r->texts; t->text; ++t) {
      if (t->number != number) continue;
      std::u16string wide;
      // The conversion goes through UTF-16; if either half fails, the caller gets an empty text
      // and not a partial one.
      if (!w32::ToUtf16(w32::CP_UTF8, t->text, &wide) || !w32::FromUtf16(r->code_page, wide, text)) {
        text->clear();
        return false;
      }
      return true;
    }
    // A missing number does not fall back to another language.
    return false;
  }
  return false;
}

void ResetLanguageState() {
  State& s = S();
  std::lock_guard g(s.mu);
  s.user_filled = false;
  s.user_language = 0;
  s.code_page = 0;
  s.package_language = 0;
  s.catalog_language = 0;
  std::fill(std::begin(s.alias), std::end(s.alias), 0u);
}

}  // namespace setup
