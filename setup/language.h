// The setup program's language state, the table of three-letter language codes and the built-in
// message catalog of 18 languages. It decides which language variant of the installer package
// to use (by the variants present on the installation source) and which catalog language the
// texts are shown in, fills in the "{lang}" token of package paths and hands out message texts
// by number, each in its language's ANSI code page.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace setup {

// Message numbers of the catalog.
enum CatalogMessage : uint32_t {
  kMsgSetup = 0,
  kMsgPleaseWait = 1,
  kMsgInternalError = 2,
  kMsgErrorCode = 3,
  kMsgError = 4,
  kMsgUnsupportedOs = 5,
  kMsgWarning = 6,
  kMsgAppRunning = 8,
  kMsgIncompatibleUninstall = 9,
  kMsgPreviousVersion = 10,
  kMsgIncompatibleExit = 11,
  kMsgNoNtServer = 12,
  kMsgMsiTooOld = 13,
  kMsgRestart = 14,
  kMsgOk = 18,
  kMsgCancel = 19,
  kMsgYes = 20,
  kMsgNo = 21,
  kMsgAbort = 22,
  kMsgRetry = 23,
  kMsgIgnore = 24,
  kMsgAlreadyInstalled = 25,
  kMsgFilesMissing = 26,
  kMsgMsiUpdate = 27,
  kMsgPleaseWaitLong = 28,
};

// Fills the user language and code page from the machine's locale the first time, then selects
// the catalog language unless one is selected.
void InitLanguage();
// Ignored unless `code` has exactly 3 characters and is in the code table; else the user
// language and code page become the code's and the catalog language is selected afresh.
void SetLanguageFromCode(const std::string& code);
// Chooses the package language from the variants of `package_path` (which holds "{lang}")
// present on disk, with `items` ("ESP,CAT": the offered code, then the codes mapped to it).
void SelectLanguageFromList(const std::string& package_path, const std::vector<std::string>& items);
// The items of the [Languages] list in the form SelectLanguageFromList takes: "code = further
// codes" lines become "code,further,...".
std::vector<std::string> PrepareLanguageItems(const std::vector<std::string>& languages);

uint16_t GetUserLanguage();
uint16_t GetPackageLanguage();
uint16_t GetCatalogLanguage();
uint32_t GetLanguageCodePage();
// The code of the first row with `lang_id`.
bool GetCodeForLangId(uint16_t lang_id, std::string* code);
// Looks a code up without regard to case (the first matching row).
bool GetLangIdForCode(const std::string& code, uint16_t* lang_id, uint32_t* code_page);
// Replaces every "{lang}" by `code`.
std::string ReplaceLangToken(const std::string& text, const std::string& code);
// The text of `number` in the catalog language, in its code page; false (and "") when that
// row lacks the number.
bool GetMessageText(uint32_t number, std::string* text);

// The catalog: its languages in order (the first is the fallback) and each text as UTF-8.
struct CatalogText {
  uint32_t number;
  const char* text;  // UTF-8
};
struct CatalogLanguage {
  uint16_t lang_id;
  uint32_t code_page;
  const CatalogText* texts;  // closed by a null text
};
const CatalogLanguage* CatalogLanguages();  // closed by a row with lang_id 0

// Forgets the language state (tests).
void ResetLanguageState();

}  // namespace setup
