// The resource library as the programs see it: every dialog template shown in turn on the
// desktop and pictured (PNG files in the build folder's tmp/dialogs), with the controls the
// programs address present, enabled and inside their dialog; the strings and pictures the
// programs load by id.
#include "programs/res/vynwcres.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/display/display.h"
#include "programs/uilib/controls.h"

namespace vynwcres {
namespace {

namespace u = platform::user;

// The pictures' folder: "dialogs" under QUILLON_TEST_TMP, or /tmp/dialogs when that variable is
// not set. create_directories accepts a folder that already exists, so repeated runs write into
// the same place.
std::string ArtefactFolder() {
  const char* tmp = std::getenv("QUILLON_TEST_TMP");
  std::string folder = std::string(tmp ? tmp : "/tmp") + "/dialogs";
  std::filesystem::create_directories(folder);
  return folder;
}

// Answers nonzero to WM_INITDIALOG alone, which leaves the initial focus to the dialog manager;
// zero for the rest leaves those messages to the default dialog handling.
intptr_t QuietProc(u::Hwnd, uint32_t message, u::WParam, u::LParam) { return message == u::WM_INITDIALOG; }

// Enough of a window procedure for the templates' link buttons to be created; the test looks at
// their class, place and state, not at what they do.
u::LResult LinkStandIn(u::Hwnd h, uint32_t m, u::WParam w, u::LParam l) { return u::DefWindowProc(h, m, w, l); }

// The classes the programs register before they show the templates.
void RegisterProgramClasses() {
  // The ASSERT macros return from the function they stand in, so this helper has to return void.
  ASSERT_TRUE(uilib::RegisterStatusBarClass());
  ASSERT_TRUE(uilib::RegisterControlClasses());
  u::WNDCLASSA wc;
  // The class is registered here only if the process does not know it yet, since registering a
  // name a second time fails.
  if (!u::GetClassInfoA(kLinkButtonClass, &wc)) {
    ASSERT_TRUE(u::RegisterClass(kLinkButtonClass, LinkStandIn));
  }
}

// The controls each template must hold, with their class where it matters.
struct Expected {
  std::vector<int> ids;
  // Control id to exact class name. Ids listed in the vector alone are checked for presence,
  // whatever their class.
  std::map<int, std::string> classes;
};

// What the programs rely on, by template id. The test compares both ways: a template of the
// library without an entry here fails, and so does an entry whose template was not shown. Adding
// or removing a template therefore means changing this table too.
std::map<uint32_t, Expected> Contract() {
  std::map<uint32_t, Expected> c;
  const std::vector<int> message = {2063, 2019, 2084};
  for (uint32_t id : {3001, 3002, 3005, 3015}) c[id] = {message, {}};
  c[3011] = {{2063, 6, 7}, {}};
  c[3016] = {{2063, 6, 7}, {}};
  for (uint32_t id : {3004, 3008, 3009, 3010}) c[id] = {{1, 2, 2019, 2084}, {}};
  c[3000] = {{2037, 2000}, {{2037, kStatusBarClass}}};
  c[3006] = {{2052, 2047, 2048, 2053, 2050, 2021, 2038, 8027, 2046, 1, 2},
             {{2047, "ComboBox"}, {2052, "Edit"}}};
  c[3007] = {{2037, 2044, 2045, 2054, 2055, 2057, 2058, 2047, 2052, 2049, 2038, 2042, 2043, 8012, 2041, 2056, 2},
             {{2037, kStatusBarClass}}};
  c[3012] = {{1, 2, 8029, 2022, 8028}, {{2022, kStatusBarClass}}};
  c[3013] = {{2061, 2062, 1, 2, 2015}, {{2061, kStatusBarClass}}};
  // Copies the entry as it stands now, so this line has to follow the one that fills 3013.
  c[3014] = c[3013];
  c[3035] = {{2080, 2070, 2081, 2085, 2086, 2028, 2029, 2033, 2032, 2030, 2031, 1, 2}, {{2030, "Edit"}}};
  c[3036] = {{2076, 2078, 2087, 2023, 2074, 2089, 2103, 2104, 2109, 2090, 2101, 2102, 8031, 2088, 2091, 2092, 2093, 2019},
             {{2091, kLinkButtonClass}, {2092, kLinkButtonClass}, {2093, kLinkButtonClass}}};
  c[3037] = {{2078, 2076, 2074, 2073, 2079, 2075, 2077, 2019, 2084, 1, 2}, {{2077, kPieChartClass}}};
  // Notifications: the picture, "do not show again", OK and the control the controller hides.
  const std::map<uint32_t, int> spare = {{3017, 2001}, {3018, 2002}, {3019, 2003}, {3023, 2007}, {3024, 2009},
                                         {3025, 2010}, {3026, 2011}, {3027, 2012}, {3028, 2005}, {3029, 2014},
                                         {3030, 2004}, {3031, 2016}};
  // The three shared controls plus the template's own one: 3017 expects 2019, 2066, 1 and 2001.
  for (auto [id, control] : spare) c[id] = {{2019, 2066, 1, control}, {}};
  c[3032] = {{2019, 2066, 1}, {}};
  c[3033] = {{2019, 2066, 1, 2017}, {}};
  c[3034] = {{2019, 2066, 1, 2018}, {}};
  c[3043] = {{2019, 2066, 1, 2105}, {}};
  // No control is required by id, but the template must still exist, and its children still go
  // through the position and enabled checks.
  c[3038] = {{}, {}};
  c[3041] = {{8025, 2066, 6, 7}, {}};
  return c;
}

// Shows a template: a dialog, or for the property page a sheet holding it. Returns the window
// to picture and the one holding the controls.
struct Shown {
  // For a plain dialog both handles are the same. For the property page, window is the sheet
  // around it and controls is the page, because looking up control ids on the sheet would not
  // reach the page's children.
  u::Hwnd window = 0;
  u::Hwnd controls = 0;
};
Shown Show(uint32_t id) {
  if (id != 3036) {
    u::Hwnd d = u::CreateDialogParamA(GetResourceHandle(), id, 0, QuietProc, 0);
    return {d, d};
  }
  u::PROPSHEETPAGEA page;
  page.hInstance = GetResourceHandle();
  page.pszTemplate = id;
  page.pfnDlgProc = QuietProc;
  u::PROPSHEETHEADERA header;
  // PSH_MODELESS makes PropertySheetA return the sheet's window at once instead of running until
  // it is closed; PSH_PROPSHEETPAGE says that ppsp points to page structures, not to page handles.
  header.dwFlags = u::PSH_PROPSHEETPAGE | u::PSH_MODELESS | u::PSH_NOAPPLYNOW;
  header.pszCaption = "Drive X:";
  header.nPages = 1;
  header.ppsp = &page;
  u::Hwnd sheet = static_cast<u::Hwnd>(u::PropertySheetA(&header));
  return {sheet, static_cast<u::Hwnd>(u::SendMessage(sheet, u::PSM_GETCURRENTPAGEHWND, 0, 0))};
}

TEST(ResourceLibrary, EveryTemplateShowsWithTheControlsTheProgramsUse) {
  // Creating a dialog fails when its template names an unregistered class, so this comes before
  // the first Show.
  RegisterProgramClasses();
  auto contract = Contract();
  std::set<uint32_t> shown;
  for (uint32_t id : DialogIds()) {
    SCOPED_TRACE("template " + std::to_string(id));
    Shown s = Show(id);
    ASSERT_NE(s.window, 0u);
    ASSERT_NE(s.controls, 0u);
    u::ShowWindow(s.window, u::SW_SHOWNORMAL);
    // The picture is taken from what has been drawn, so the pending paints are carried out first.
    u::PaintPending();
    EXPECT_TRUE(platform::display::WriteWindowPng(s.window, ArtefactFolder() + "/" + std::to_string(id) + ".png"));

    // GetWindowRect gives screen coordinates, so the client area is moved to the screen as well. A
    // 200 by 100 client area whose corner is at (50, 80) becomes 50, 80, 250, 180; a child ending
    // exactly at 250 still counts as inside.
    u::RECT client;
    u::GetClientRect(s.controls, &client);
    u::POINT origin{0, 0};
    u::ClientToScreen(s.controls, &origin);
    client = platform::gdi::Offset(client, origin.x, origin.y);
    for (u::Hwnd child : u::GetChildren(s.controls)) {
      u::RECT r;
      u::GetWindowRect(child, &r);
      EXPECT_TRUE(r.left >= client.left && r.top >= client.top && r.right <= client.right && r.bottom <= client.bottom)
          << "control " << u::GetDlgCtrlID(child) << " lies outside its dialog";
      EXPECT_TRUE(u::IsWindowEnabled(child)) << "control " << u::GetDlgCtrlID(child);
    }
    auto it = contract.find(id);
    // Has to be an ASSERT: the lines below read through the iterator, which must not be the end.
    ASSERT_NE(it, contract.end()) << "a template no program uses";
    for (int control : it->second.ids) EXPECT_NE(u::GetDlgItem(s.controls, control), 0u) << "control " << control;
    for (const auto& [control, cls] : it->second.classes)
      EXPECT_EQ(u::GetClassName(u::GetDlgItem(s.controls, control)), cls) << "control " << control;
    u::DestroyWindow(s.window);
    shown.insert(id);
  }
  // The other direction: an expected template that DialogIds did not list would otherwise go
  // unnoticed.
  for (const auto& [id, expected] : contract) EXPECT_TRUE(shown.count(id)) << "template " << id << " is missing";
}

TEST(ResourceLibrary, HoldsTheStringsAndPicturesTheProgramsLoad) {
  const u::HInstance h = GetResourceHandle();
  // The library registers itself in capitals, so this also checks that the lookup ignores case.
  EXPECT_EQ(u::GetModuleHandleA("vynwcres.dll"), h);
  const int strings[] = {5002, 5003, 5004, 5008, 5011, 5012, 5014, 5015, 5016, 5017, 5018, 5019, 5020, 5021,
                         5022, 5023, 5024, 5025, 5026, 5029, 5030, 5031, 5035, 5036, 5037, 5040, 5042, 5043,
                         5044, 5045, 5046, 5049, 5050, 5051, 5052, 5053, 5054, 5061, 5071, 5072, 5073, 5074,
                         5076, 5079, 5080, 5083, 5087, 5088, 5089, 5090, 5091, 5092, 5094, 5096, 5098, 5099,
                         5102, 5104, 5105, 5106, 5107, 5108, 5109, 5110, 5112, 5113, 5114, 5115, 5116, 6000,
                         6001, 8100, 8101, 8102};
  char buffer[256];
  // LoadStringA returns the number of characters copied, so an empty string fails here just like a
  // missing one.
  for (int id : strings) EXPECT_GT(u::LoadStringA(h, id, buffer, sizeof buffer), 0) << "string " << id;
  EXPECT_EQ(u::LoadStringA(h, 4999, buffer, sizeof buffer), 0);
  EXPECT_NE(u::LoadIconA(h, 2107), 0u);
  EXPECT_NE(u::LoadIconA(h, 4000), 0u);
  EXPECT_NE(u::LoadCursorA(h, 2093), 0u);
  // A bitmap from LoadBitmapA belongs to the caller and is deleted after the check; the icons and
  // the cursor are shared resources and are not.
  for (uint32_t id : {1000u, 1001u, 1002u, 1003u}) {
    platform::gdi::HBITMAP bm = u::LoadBitmapA(h, id);
    EXPECT_NE(bm, 0u) << "bitmap " << id;
    platform::gdi::DeleteObject(bm);
  }
}

}  // namespace
}  // namespace vynwcres
