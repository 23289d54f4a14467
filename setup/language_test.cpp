// Tests of language selection, the message catalog and the setup message box.
#include "setup/language.h"

#include <gtest/gtest.h>

#include "platform/win32/nls.h"
#include "platform/win32/system.h"
#include "setup/message_box.h"
#include "setup/setup_utils.h"
#include "setup/test_support.h"

namespace setup {
namespace {

namespace fs = std::filesystem;
namespace w32 = platform::win32;

// Drives the language selection with made-up machine locales and package folders on disk, then
// checks the catalog texts, the message box and its layout. The language state and the machine
// locale are process-wide, so the fixture saves the locale and restores it, while SetUser resets
// the language state. Message boxes go to a scripted presenter that records each dialog and
// returns a preset answer.
class LanguageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = w32::GetMachineLocale();
    root_ = testing::TestFolder("setup-language");
    folders_.emplace(root_);
  }
  void TearDown() override {
    folders_.reset();
    w32::SetMachineLocale(saved_);
  }
  // The reset must accompany the new locale, because the locale is read only while the user fields
  // are unfilled.
  void SetUser(uint16_t lang_id, uint32_t code_page) {
    w32::MachineLocale m = saved_;
    m.user_lcid = lang_id;
    m.system_ansi_cp = code_page;
    w32::SetMachineLocale(m);
    ResetLanguageState();
  }
  // Makes <root>/pkg/<code>/Quillon.msi for each code; the package path with "{lang}".
  std::string Variants(std::initializer_list<const char*> codes) {
    for (const char* code : codes) {
      fs::create_directories(root_ / "pkg" / code);
      testing::WriteHostFile(root_ / "pkg" / code / "Quillon.msi", "msi");
    }
    // The tail uses backslashes whatever separator the host path has; the selection treats both
    // kinds as equal.
    return (root_ / "pkg").string() + "\\{lang}\\Quillon.msi";
  }

  w32::MachineLocale saved_;
  fs::path root_;
  // Optional because it can be built only after SetUp knows the root folder, and TearDown ends it
  // explicitly.
  std::optional<testing::ScopedMachineFolders> folders_;
};

// Covers an exact row, a near match (0x040A to 0x0C0A) and the fallback to English. The last case
// differs from the fifth only in its code page, which is enough to lose the French row.
TEST_F(LanguageTest, CatalogLanguageFollowsTheUser) {
  struct Case {
    uint16_t user;
    uint32_t code_page;
    uint16_t catalog;
  } cases[] = {{0x0409, 1252, 0x0409}, {0x040A, 1252, 0x0C0A}, {0x0419, 1251, 0x0409},
               {0x0411, 932, 0x0411},  {0x0C0C, 1252, 0x040C}, {0x0807, 1252, 0x0407},
               {0x0C0C, 1250, 0x0409}};
  for (const Case& c : cases) {
    SetUser(c.user, c.code_page);
    InitLanguage();
    EXPECT_EQ(GetUserLanguage(), c.user);
    EXPECT_EQ(GetCatalogLanguage(), c.catalog) << std::hex << c.user;
  }
}

TEST_F(LanguageTest, CommandLineCodesAndTheLangToken) {
  SetUser(0x0409, 1252);
  InitLanguage();
  std::string code;
  // No package language is chosen yet, so the id is 0 and the lookup finds the GEN row.
  ASSERT_TRUE(GetCodeForLangId(GetPackageLanguage(), &code));
  EXPECT_EQ(ReplaceLangToken("x\\{lang}\\{lang}.msi", code), "x\\GEN\\GEN.msi");
  // Two codes have the wrong length, one is unknown and one is empty; each must leave the user
  // language as it was.
  for (const char* ignored : {"EN", "ENUS", "XYZ", ""}) {
    SetLanguageFromCode(ignored);
    EXPECT_EQ(GetUserLanguage(), 0x0409) << ignored;
  }
  SetLanguageFromCode("fra");
  EXPECT_EQ(GetUserLanguage(), 0x040C);
  EXPECT_EQ(GetCatalogLanguage(), 0x040C);
  SetLanguageFromCode("JPN");
  EXPECT_EQ(GetLanguageCodePage(), 932u);
  EXPECT_EQ(GetCatalogLanguage(), 0x0411);
  uint16_t id = 0;
  uint32_t cp = 0;
  ASSERT_TRUE(GetLangIdForCode("aze", &id, &cp));  // the first of the two AZE rows
  EXPECT_EQ(id, 0x042C);
  EXPECT_EQ(cp, 1250u);
  // The second AZE row is still found by its id, so going from id to code and back does not always
  // return the same id.
  ASSERT_TRUE(GetCodeForLangId(0x082C, &code));
  EXPECT_EQ(code, "AZE");
}

TEST_F(LanguageTest, PackageLanguageFromTheVariantsPresent) {
  std::string path = Variants({"ENU", "FRA"});
  SetUser(0x040C, 1252);
  SelectLanguageFromList(path, {});
  EXPECT_EQ(GetPackageLanguage(), 0x040C);
  std::string code;
  GetCodeForLangId(GetPackageLanguage(), &code);
  EXPECT_EQ(ReplaceLangToken(path, code), (root_ / "pkg").string() + "\\FRA\\Quillon.msi");

  SetUser(0x0407, 1252);
  // Neither variant is German, so the first table row with a variant wins, and the catalog follows
  // the package to English.
  SelectLanguageFromList(path, {});
  EXPECT_EQ(GetPackageLanguage(), 0x0409);  // the first available row
  EXPECT_EQ(GetCatalogLanguage(), 0x0409);

  // No variant at all: nothing is chosen.
  SetUser(0x0407, 1252);
  SelectLanguageFromList((root_ / "none").string() + "\\{lang}\\x.msi", {});
  EXPECT_EQ(GetPackageLanguage(), 0);
  // The package language is 0 here, so the catalog falls back to the user's German.
  EXPECT_EQ(GetCatalogLanguage(), 0x0407);
}

TEST_F(LanguageTest, MappedLanguagesFollowTheirAlias) {
  std::string path = Variants({"ESP", "CAT"});
  SetUser(0x0403, 1252);
  // The Catalan variant exists and matches the user exactly, yet the alias map still leads to
  // Spanish.
  SelectLanguageFromList(path, {"ESP,CAT"});
  EXPECT_EQ(GetPackageLanguage(), 0x040A);
  // A Catalan user without a Catalan variant gets the language Catalan maps to.
  fs::remove_all(root_ / "pkg" / "CAT");
  SetUser(0x0403, 1252);
  SelectLanguageFromList(path, {"ESP,CAT"});
  EXPECT_EQ(GetPackageLanguage(), 0x040A);
  EXPECT_EQ(GetCatalogLanguage(), 0x0C0A);  // Spanish texts (same primary language and code page)
  // Quotes and blanks around codes disappear. The comment, the line without "=" and the two lines
  // with an empty side give no item.
  EXPECT_EQ(PrepareLanguageItems({" ESP = CAT, \"EUQ\" ", "; comment=x", "plain", "=FRA", "DEU=", "ITA = ITS"}),
            (std::vector<std::string>{"ESP,CAT,EUQ", "ITA,ITS"}));
}

TEST_F(LanguageTest, EveryLanguageHasEveryMessageInItsCodePage) {
  const CatalogLanguage* rows = CatalogLanguages();
  std::vector<uint32_t> english;
  // The first catalog row serves as the reference for the numbers that the other languages must
  // have.
  for (const CatalogText* t = rows[0].texts; t->text; ++t) english.push_back(t->number);
  ASSERT_EQ(english.size(), 25u);
  const char* placeholders[] = {"_PRODUCT_NAME_", "_OLD_PRODUCT_NAME_", "_PRODUCT_VERSION_", "_SHORT_PROD_NAME_",
                                "%04X.%08X", "%s"};
  int count = 0;
  for (const CatalogLanguage* r = rows; r->lang_id; ++r, ++count) {
    std::string code;
    ASSERT_TRUE(GetCodeForLangId(r->lang_id, &code));
    SetLanguageFromCode(code);
    ASSERT_EQ(GetCatalogLanguage(), r->lang_id) << code;
    for (uint32_t number : english) {
      std::string text, english_text;
      ASSERT_TRUE(GetMessageText(number, &text)) << code << " " << number;
      EXPECT_FALSE(text.empty());
      for (const CatalogText* t = rows[0].texts; t->text; ++t)
        if (t->number == number) english_text = t->text;
      // A placeholder must occur in a translation exactly when it occurs in the English text,
      // otherwise a value would be lost or left unreplaced.
      for (const char* p : placeholders)
        EXPECT_EQ(text.find(p) != std::string::npos, english_text.find(p) != std::string::npos)
            << code << " " << number << " " << p;
    }
    std::string none;
    // The catalog has no number 7, so the call must fail and leave an empty text.
    EXPECT_FALSE(GetMessageText(7, &none));
    EXPECT_EQ(none, "");
  }
  EXPECT_EQ(count, 18);
  SetLanguageFromCode("ENU");
  std::string text;
  ASSERT_TRUE(GetCatalogText(kMsgErrorCode, &text));
  EXPECT_EQ(text, "Error Code: %04X.%08X");
  SetLanguageFromCode("DEU");
  ASSERT_TRUE(GetCatalogText(kMsgNo, &text));
  EXPECT_EQ(text, "&Nein");
  SetLanguageFromCode("FRA");
  ASSERT_TRUE(GetCatalogText(kMsgUnsupportedOs, &text));
  // The accented letter is the single byte E8 in this code page; UTF-8 would need two bytes, so
  // this shows that the text was converted.
  EXPECT_NE(text.find("syst\xE8me"), std::string::npos);  // code page 1252
}

// ---- the message box

class ScriptedBox : public MessageBoxPresenter {
 public:
  int Show(const MessageDialog& dialog) override {
    // Stores a copy, so the dialog can be inspected after the box has returned.
    shown.push_back(dialog);
    return answer;
  }
  DialogMetrics Metrics() override { return metrics; }
  std::vector<MessageDialog> shown;
  int answer = kIdOk;
  DialogMetrics metrics;
};

std::vector<int> Ids(const MessageDialog& d) {
  std::vector<int> ids;
  for (const auto& b : d.buttons) ids.push_back(b.id);
  return ids;
}

TEST_F(LanguageTest, MessageBoxButtonsIconsAndAnswers) {
  SetUser(0x0407, 1252);
  ScriptedBox box;
  SetMessageBoxPresenter(&box);
  box.answer = kIdYes;
  // The style combines MB_YESNO (4), MB_ICONEXCLAMATION (0x30) and MB_SETFOREGROUND (0x10000).
  EXPECT_EQ(SetupMessageBox(nullptr, "Continue?", "Setup", 0x10034), kIdYes);
  ASSERT_EQ(box.shown.size(), 1u);
  // This refers into the vector and becomes invalid when another box is recorded, so it must not
  // be used after the SystemMessageBox call below.
  const MessageDialog& yes_no = box.shown[0];
  EXPECT_EQ(Ids(yes_no), (std::vector<int>{kIdYes, kIdNo}));
  EXPECT_EQ(yes_no.buttons[0].caption, "&Ja");
  EXPECT_EQ(yes_no.buttons[1].caption, "&Nein");
  EXPECT_EQ(yes_no.icon, kIconExclamation);
  EXPECT_EQ(yes_no.beep, 0x30u);
  EXPECT_TRUE(yes_no.foreground);
  EXPECT_TRUE(yes_no.answer_query_cancel_autoplay);
  EXPECT_EQ(yes_no.cancel_answer, kIdCancel);

  struct Case {
    uint32_t style;
    std::vector<int> ids;
    MessageIcon icon;
    uint32_t beep;
  } cases[] = {{0, {kIdOk}, kIconAsterisk, 0},
               {0x01, {kIdOk, kIdCancel}, kIconAsterisk, 0},
               {0x12, {kIdAbort, kIdRetry, kIdIgnore}, kIconHand, 0x10},
               {0x23, {kIdYes, kIdNo, kIdCancel}, kIconQuestion, 0x20},
               {0x45, {kIdRetry, kIdCancel}, kIconAsterisk, 0x40},
               {0x07, {kIdOk}, kIconAsterisk, 0},
               {0x40000, {kIdOk}, kIconAsterisk, 0}};
  for (const Case& c : cases) {
    // The low digit picks the buttons and the next one the icon and beep. The unknown button set 7
    // gives a lone OK, and without an icon flag the box shows the asterisk but does not beep.
    MessageDialog d = BuildMessageDialog("text", "caption", c.style, {});
    EXPECT_EQ(Ids(d), c.ids) << c.style;
    EXPECT_EQ(d.icon, c.icon) << c.style;
    EXPECT_EQ(d.beep, c.beep) << c.style;
    EXPECT_FALSE(d.foreground);
  }
  EXPECT_EQ(BuildMessageDialog("t", "c", 0x104, {}).default_button, kIdNo);  // MB_DEFBUTTON2

  // The system box keeps its own captions; without a desktop a box answers its default button.
  SystemMessageBox(nullptr, "t", "c", 4);
  EXPECT_EQ(box.shown.back().buttons[0].caption, "&Yes");
  // The presenter is a local object, so it has to be unregistered before the test ends; the calls
  // below then run without one.
  SetMessageBoxPresenter(nullptr);
  EXPECT_EQ(SetupMessageBox(nullptr, "t", "c", 0x104), kIdNo);
  EXPECT_EQ(SetupMessageBox(nullptr, "t", "c", 2), kIdAbort);
}

TEST(MessageBoxLayout, TheDialogFitsItsText) {
  DialogMetrics m;  // 1024 by 740, 6 by 13
  MessageDialog one = BuildMessageDialog("Short line", "c", 0, m);
  const int w = 139 * 6 / 4, h = 16 * 13 / 8;  // the template's text control: 208 by 26
  EXPECT_EQ(one.text_rect.height, h);            // one line keeps the template height
  // The width counts one character more than the text has: 10 + 1 = 11, which gives 208 * 11 / 35
  // = 65 pixels.
  EXPECT_EQ(one.text_rect.width, w * 11 / 35);
  // The dialog shrinks with the text, the button row centred in it.
  const int bw = 50 * 6 / 4;
  // The dialog changes by the same amount as its text: 279 + (65 - 208) = 136 pixels.
  EXPECT_EQ(one.dialog.width, 186 * 6 / 4 + (w * 11 / 35 - w));
  EXPECT_EQ(one.buttons[0].rect.left, (one.dialog.width - bw) / 2);
  // ... but never below the buttons' row and 32 pixels.
  MessageDialog tiny = BuildMessageDialog("x", "c", 3, m);
  // Three buttons of 75 and two gaps of 16 make a row of 257; 32 pixels of margin give 289, so the
  // row starts at 16.
  EXPECT_EQ(tiny.dialog.width, 3 * bw + 32 + 32);
  EXPECT_EQ(tiny.buttons[0].rect.left, 16);
  EXPECT_EQ(one.dialog.left, (1024 - one.dialog.width) / 2);

  MessageDialog three = BuildMessageDialog("one\ntwo\nthree", "c", 3, m);
  // The height is (lines + 1) / 2 times the template's: one line keeps 26 pixels and three lines
  // give 52.
  EXPECT_EQ(three.text_rect.height, h * 4 / 2);  // twice the template height
  int row = 3 * bw + 32;
  EXPECT_EQ(three.buttons[0].rect.left, (three.dialog.width - row) / 2);
  EXPECT_EQ(three.buttons[1].rect.left - three.buttons[0].rect.left, bw + 16);
  // The buttons move down and the dialog grows by the same 26 pixels that the text gained.
  EXPECT_EQ(three.buttons[0].rect.top, 44 * 13 / 8 + (h * 4 / 2 - h));
  EXPECT_EQ(three.dialog.height, 65 * 13 / 8 + h);

  // A long word without blanks is not broken: the dialog widens to hold it.
  const size_t limit = (1024 / 2) * 35 / w;  // characters on a line
  std::string word(limit + 40, 'w');
  MessageDialog wide = BuildMessageDialog(word, "c", 0, m);
  EXPECT_EQ(wide.text_rect.width, w * static_cast<int>(word.size() + 1) / 35);
  EXPECT_EQ(wide.text_rect.height, h * 3 / 2);  // the line counts twice
  // A long sentence is broken at blanks and stays within the limit.
  std::string sentence;
  while (sentence.size() < 3 * limit) sentence += "word ";
  MessageDialog broken = BuildMessageDialog(sentence, "c", 0, m);
  EXPECT_LE(broken.text_rect.width, w * static_cast<int>(limit + 1) / 35);
  // At least 258 characters at about 86 per line need three lines or more, hence the factor 4 / 2
  // as a lower bound.
  EXPECT_GE(broken.text_rect.height, h * 4 / 2);
}

}  // namespace
}  // namespace setup
