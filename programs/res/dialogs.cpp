// The library's dialog templates. Positions are dialog units of the 8-point dialog font.
// Captions with a '?' get the drive letter there (the programs put it in). Controls 2019 and
// 2084 are the drive pictures (a disc, a tape) that the programs show or hide by drive kind.
#include <string>
#include <utility>

#include "programs/res/internal.h"
#include "programs/res/vynwcres.h"

namespace vynwcres::detail {

namespace {

namespace u = platform::user;
using u::DialogItem;
using u::DialogTemplate;

constexpr uint32_t kVisible = u::WS_VISIBLE;
// Used for controls the Tab key should reach. Labels, group boxes and pictures take kVisible alone
// so that Tab passes over them.
constexpr uint32_t kStop = u::WS_VISIBLE | u::WS_TABSTOP;
constexpr int kStaticId = 0xFFFF;  // a label nobody addresses

// Icons and bitmaps of the library (pictures.cpp draws them).
constexpr const char* kDiscIcon = "#2107";
// The "#number" form names a resource by its integer id, so this string and kDiscIcon must match
// the keys 2108 and 2107 under which AddPictures stores the icons.
constexpr const char* kTapeIcon = "#2108";

// Starts a captioned template with no controls. The size has to be final before buttons are added,
// because the button rows are computed from cx and cy. Callers may still add to or replace the
// style afterwards.
DialogTemplate Popup(const char* caption, int cx, int cy) {
  DialogTemplate t;
  t.style = u::WS_POPUP | u::WS_CAPTION | u::WS_SYSMENU | u::DS_MODALFRAME | u::DS_SETFONT;
  t.cx = cx;
  t.cy = cy;
  t.caption = caption;
  return t;
}

// The extra style is ORed in. SS_LEFT is zero, so passing SS_RIGHT gives a right-aligned field
// rather than a conflict. An '&' in a label moves the focus to the next control that can take it,
// so a label must be pushed just before its field.
DialogItem Text(const char* text, int id, int x, int y, int cx, int cy, uint32_t style = 0) {
  return {"Static", text, id, kVisible | u::SS_LEFT | style, 0, x, y, cx, cy};
}
// The default size of 50 by 14 is the one the button rows are calculated for. A template should
// have one default button at most, since that is the one Enter presses.
DialogItem Push(const char* text, int id, int x, int y, int cx = 50, int cy = 14, bool is_default = false) {
  return {"Button", text, id, kStop | (is_default ? u::BS_DEFPUSHBUTTON : u::BS_PUSHBUTTON), 0, x, y, cx, cy};
}
DialogItem Check(const char* text, int id, int x, int y, int cx, int cy = 10) {
  return {"Button", text, id, kStop | u::BS_AUTOCHECKBOX, 0, x, y, cx, cy};
}
// The first radio button opens the group and is its tab stop; the arrow keys then move among the
// rest. The buttons of one set must be pushed one after another with `first` true for the opening
// one only, or choosing one would not clear the others.
DialogItem Radio(const char* text, int id, int x, int y, int cx, bool first) {
  return {"Button", text, id, kVisible | u::BS_AUTORADIOBUTTON | (first ? u::WS_GROUP | u::WS_TABSTOP : 0u), 0, x, y, cx, 10};
}
DialogItem Group(const char* text, int id, int x, int y, int cx, int cy) {
  return {"Button", text, id, kVisible | u::BS_GROUPBOX, 0, x, y, cx, cy};
}
// ES_AUTOHSCROLL lets the text grow longer than the box is wide. Without it, typing would stop at
// the right edge.
DialogItem EditBox(int id, int x, int y, int cx, uint32_t style = 0) {
  return {"Edit", "", id, kStop | u::ES_AUTOHSCROLL | style, u::WS_EX_CLIENTEDGE, x, y, cx, 12};
}
// For a custom window class the low style bits have a meaning private to that class, which is why
// `style` is passed through as a plain number. The class must be registered before a dialog with
// such a control is created.
DialogItem Custom(const char* cls, int id, int x, int y, int cx, int cy, uint32_t style = 0) {
  return {cls, "", id, kVisible | style, 0, x, y, cx, cy};
}
// A static control with SS_ICON takes its text as the name of the icon, so `picture` is a resource
// name and not a caption.
DialogItem Icon(const char* picture, int id, int x, int y) {
  return {"Static", picture, id, kVisible | u::SS_ICON, 0, x, y, 21, 20};
}
// The two drive pictures at the same place; the programs show one of them.
void DrivePictures(DialogTemplate* t, int x, int y) {
  t->items.push_back(Icon(kDiscIcon, 2019, x, y));
  // Written out in full because Icon() would add kVisible, and then both pictures would show on
  // top of each other.
  t->items.push_back({"Static", kTapeIcon, 2084, u::SS_ICON, 0, x, y, 21, 20});  // hidden at first
}
// OK and Cancel (or other answers) at the bottom right.
void Answers(DialogTemplate* t, std::pair<const char*, int> first, std::pair<const char*, int> second) {
  // The row keeps 7 units free on all sides: 21 is the button height of 14 plus 7, 57 is the width
  // of 50 plus 7, and 114 is twice that. In a 230 by 86 dialog the buttons stand at y 65, x 116
  // and x 173, and the second ends at 223.
  int y = t->cy - 21;
  // The first answer is the default button and also comes first in the tab order, which follows
  // the order of pushing.
  t->items.push_back(Push(first.first, first.second, t->cx - 114, y, 50, 14, true));
  t->items.push_back(Push(second.first, second.second, t->cx - 57, y));
}

// A modal message dialog: a picture, the text in 2063 and its answers.
DialogTemplate MessageDialog(const char* caption, const char* text, bool yes_no) {
  DialogTemplate t = Popup(caption, 230, 86);
  DrivePictures(&t, 8, 8);
  t.items.push_back(Text(text, 2063, 40, 10, 182, 44));
  // A lone OK takes the place the second answer would have, so the right edge looks the same in
  // both forms. The caller must expect IDYES or IDNO from the one form and IDOK from the other.
  if (yes_no)
    Answers(&t, {"&Yes", u::IDYES}, {"&No", u::IDNO});
  else
    t.items.push_back(Push("OK", u::IDOK, t.cx - 57, t.cy - 21, 50, 14, true));
  return t;
}

// A format step: a picture, the instruction and OK / Cancel.
DialogTemplate Step(const char* caption, const char* text) {
  // Unlike MessageDialog, the instruction has the shared label id, so it cannot be singled out by
  // id later. Each wording therefore needs a template of its own, as AddDialogs does for 3004 and
  // 3008 to 3010.
  DialogTemplate t = Popup(caption, 230, 80);
  t.style |= u::WS_MINIMIZEBOX;
  DrivePictures(&t, 8, 8);
  t.items.push_back(Text(text, kStaticId, 40, 10, 182, 40));
  Answers(&t, {"OK", u::IDOK}, {"Cancel", u::IDCANCEL});
  return t;
}

// The access letters L, O, Q, F, E, C, H and S are all different here. A new control needs another
// letter, or Alt with that letter would no longer pick a single control.
DialogTemplate FormatOptions() {
  DialogTemplate t = Popup("Format ?:", 230, 160);
  t.style |= u::WS_MINIMIZEBOX;
  DrivePictures(&t, 8, 8);
  t.items.push_back(Text("&Label:", kStaticId, 40, 11, 40, 8));
  t.items.push_back(EditBox(2052, 84, 9, 138));
  t.items.push_back(Text("F&ormat:", 2048, 40, 28, 40, 8));
  // For a drop-down list the height covers the opened list as well, so 80 is not the size of the
  // closed box, and the controls placed below from y 46 on do not collide with it.
  t.items.push_back({"ComboBox", "", 2047, kStop | u::CBS_DROPDOWNLIST | u::WS_VSCROLL, 0, 84, 26, 138, 80});
  t.items.push_back(Group("Options", 8027, 7, 46, 216, 86));
  t.items.push_back(Radio("&Quick format: prepares the disc in moments", 2053, 15, 60, 200, true));
  t.items.push_back(Radio("&Full format: prepares and checks the whole disc", 2050, 15, 74, 200, false));
  t.items.push_back(Check("Use &EasyWrite (Mount Rainier) where the drive offers it", 2021, 15, 94, 200));
  t.items.push_back(Check("&Compress the files written", 2038, 15, 112, 200));
  // Pushed before the answers so that Tab reaches the buttons from left to right.
  t.items.push_back(Push("&Help", 2046, 7, t.cy - 21));
  Answers(&t, {"&Start", u::IDOK}, {"Cancel", u::IDCANCEL});
  return t;
}

// Fields with empty text are places for values, to be filled by id while the format runs. The ids
// 2052, 2047 and 2038 occur in FormatOptions too, but there they are an edit box, a list and a
// check box, while here they are plain text, so code for one dialog cannot be used unchanged on
// the other.
DialogTemplate FormatProgress() {
  DialogTemplate t = Popup("Formatting ?:", 240, 176);
  t.style |= u::WS_MINIMIZEBOX;
  DrivePictures(&t, 8, 8);
  t.items.push_back(Text("Format:", kStaticId, 40, 10, 60, 8));
  t.items.push_back(Text("", 2049, 104, 10, 128, 8));
  t.items.push_back(Text("Label:", kStaticId, 40, 22, 60, 8));
  t.items.push_back(Text("", 2052, 104, 22, 128, 8));
  t.items.push_back(Text("File system:", kStaticId, 40, 34, 60, 8));
  t.items.push_back(Text("", 2047, 104, 34, 128, 8));
  t.items.push_back(Group("", 2056, 7, 46, 226, 102));
  t.items.push_back(Text("", 2041, 15, 56, 210, 8));
  t.items.push_back(Text("", 2038, 15, 68, 210, 8));
  t.items.push_back(Text("Status:", 2058, 15, 80, 60, 8));
  t.items.push_back(Text("", 2057, 80, 80, 145, 8));
  t.items.push_back(Text("Progress:", 2045, 15, 93, 60, 8));
  t.items.push_back(Custom(kStatusBarClass, 2037, 80, 92, 145, 10));
  t.items.push_back(Text("Elapsed:", 2055, 15, 107, 60, 8));
  t.items.push_back(Text("0:00:00", 2044, 80, 107, 60, 8));
  t.items.push_back(Text("Remaining:", 2043, 15, 119, 60, 8));
  t.items.push_back(Text("0:00:00", 2054, 80, 119, 60, 8));
  t.items.push_back(Text("Defects found:", kStaticId, 15, 131, 60, 8));
  t.items.push_back(Text("0", 2042, 80, 131, 60, 8));
  // Shares the bottom strip with Cancel: it ends at x 157 and the button begins at 183. A wider
  // text would run under the button from 176 units on.
  t.items.push_back(Text("", 8012, 7, 150, 150, 18));
  t.items.push_back(Push("Cancel", u::IDCANCEL, t.cx - 57, t.cy - 21));
  return t;
}

DialogTemplate BackgroundFormat() {
  DialogTemplate t = Popup("Background format ?:", 230, 80);
  t.style |= u::WS_MINIMIZEBOX;
  DrivePictures(&t, 8, 8);
  t.items.push_back(Text("The disc is being formatted in the background. You can write to it meanwhile.",
                         kStaticId, 40, 10, 182, 20));
  t.items.push_back(Custom(kStatusBarClass, 2037, 40, 36, 182, 10));
  t.items.push_back(Push("&Help", 2000, 7, t.cy - 21));
  // Hide carries IDOK and is the default, so Enter hides the window. The close box sends IDCANCEL
  // instead, although no button here has that id, so the two ways out arrive as different
  // commands.
  t.items.push_back(Push("Hide", u::IDOK, t.cx - 57, t.cy - 21, 50, 14, true));
  return t;
}

DialogTemplate MakeCompatible() {
  DialogTemplate t = Popup("Make compatible", 230, 110);
  DrivePictures(&t, 8, 8);
  t.items.push_back(Text("Closes the disc's session so that other drives can read it. The disc is "
                         "ejected when done.",
                         kStaticId, 40, 10, 182, 26));
  // This sentence has an id of its own, apart from the label above, so it can be changed or hidden
  // without touching the rest.
  t.items.push_back(Text("The disc can also be finalised: nothing more can be written to it then.",
                         8028, 40, 40, 182, 18));
  t.items.push_back(Custom(kStatusBarClass, 2022, 40, 64, 182, 10));
  t.items.push_back(Push("&Help", 8029, 7, t.cy - 21));
  Answers(&t, {"OK", u::IDOK}, {"Cancel", u::IDCANCEL});
  return t;
}

// `recovery` changes only the caption and the text. Ids and positions are the same for 3013 and
// 3014, so both can be handled by the same code.
DialogTemplate MountProgress(bool recovery) {
  DialogTemplate t = Popup(recovery ? "Repairing ?:" : "Preparing ?:", 230, 84);
  t.style |= u::WS_MINIMIZEBOX;
  DrivePictures(&t, 8, 8);
  t.items.push_back(Text(recovery ? "The disc was not closed properly and is being repaired. This can take a few minutes."
                                  : "The disc is being prepared for use. This can take a few minutes.",
                         2062, 40, 10, 182, 26));
  t.items.push_back(Custom(kStatusBarClass, 2061, 40, 40, 182, 10));
  t.items.push_back(Push("&Help", 2015, 7, t.cy - 21));
  Answers(&t, {"OK", u::IDOK}, {"Cancel", u::IDCANCEL});
  return t;
}

DialogTemplate Preferences() {
  DialogTemplate t = Popup("Preferences", 240, 178);
  t.items.push_back(Check("Show every &notification again", 2080, 10, 10, 220));
  t.items.push_back(Check("&Pause while a backup program runs", 2070, 10, 26, 220));
  t.items.push_back(Check("Show the &icon on the taskbar", 2081, 10, 42, 220));
  t.items.push_back(Text("The icon gives quick access to the drives and shows what they do.", 2085, 22, 54, 208, 16));
  t.items.push_back(Text("Without it, the drives are reached through My Computer.", 2086, 22, 70, 208, 8));
  t.items.push_back(Group("Disk cache", 2029, 7, 84, 226, 66));
  t.items.push_back(Check("&Keep recently used data in memory", 2028, 15, 96, 210));
  t.items.push_back(Text("A larger cache makes repeated reads faster and takes more memory.", 2033, 15, 110, 210, 16));
  t.items.push_back(Text("Cache &size:", 2032, 15, 132, 50, 8));
  // ES_NUMBER keeps letters from being typed but sets no limits: an empty box or a very large
  // number is still possible, and whoever reads the value has to deal with it.
  t.items.push_back(EditBox(2030, 68, 130, 50, u::ES_NUMBER));
  t.items.push_back(Text("KB", 2031, 122, 132, 30, 8));
  Answers(&t, {"OK", u::IDOK}, {"Cancel", u::IDCANCEL});
  return t;
}

DialogTemplate Properties() {
  DialogTemplate t = Popup("Properties of ?:", 220, 190);
  DrivePictures(&t, 8, 8);
  t.items.push_back(Text("", 2078, 40, 10, 172, 8));
  t.items.push_back(Text("", 2076, 40, 22, 172, 8));
  t.items.push_back(Custom(kCrackClass, kStaticId, 7, 38, 206, 2));
  t.items.push_back(Text("Compression:", kStaticId, 10, 46, 70, 8));
  t.items.push_back(Text("", 2074, 84, 46, 128, 8));
  t.items.push_back(Custom(kDibitClass, kStaticId, 10, 62, 10, 8));
  t.items.push_back(Text("Used space:", kStaticId, 24, 62, 56, 8));
  // Used, free and capacity are right-aligned in boxes of equal place and width, all ending at x
  // 184, so that their digits line up.
  t.items.push_back(Text("", 2079, 84, 62, 100, 8, u::SS_RIGHT));
  // The last argument is the style bit that alone sets this control apart from the one beside
  // "Used space:". Both have the shared label id, so they cannot be told apart by id.
  t.items.push_back(Custom(kDibitClass, kStaticId, 10, 76, 10, 8, 1));
  t.items.push_back(Text("Free space:", kStaticId, 24, 76, 56, 8));
  t.items.push_back(Text("", 2075, 84, 76, 100, 8, u::SS_RIGHT));
  t.items.push_back(Custom(kCrackClass, kStaticId, 7, 90, 206, 2));
  t.items.push_back(Text("Capacity:", kStaticId, 24, 96, 56, 8));
  t.items.push_back(Text("", 2073, 84, 96, 100, 8, u::SS_RIGHT));
  t.items.push_back(Custom(kPieChartClass, 2077, 60, 112, 100, 48));
  Answers(&t, {"OK", u::IDOK}, {"Cancel", u::IDCANCEL});
  return t;
}

// Built without Popup() because a property page is a child window inside the sheet: it must not
// have a frame of its own, and DS_CONTROL lets Tab move between the page and the sheet. The sheet
// supplies OK and Cancel, so none are added here.
DialogTemplate PropertyPage() {
  DialogTemplate t;
  t.style = u::WS_CHILD | u::DS_CONTROL | u::DS_SETFONT;
  t.cx = 227;
  t.cy = 215;
  t.caption = "Drive";
  t.items.push_back(Icon(kDiscIcon, 2019, 7, 7));
  t.items.push_back(Text("", 2078, 40, 12, 180, 8));
  t.items.push_back(Text("Label:", 2087, 7, 34, 60, 8));
  t.items.push_back(Text("", 2076, 70, 34, 150, 8));
  t.items.push_back(Text("Kind:", 2023, 7, 46, 60, 8));
  t.items.push_back(Text("", 2074, 70, 46, 150, 8));
  t.items.push_back(Check("&Use this drive", 2089, 7, 64, 213));
  t.items.push_back(Text("Clear the box to leave the drive to other recording programs.", 2103, 19, 76, 200, 16));
  t.items.push_back(Text("The change applies once the disc is ejected.", 2104, 19, 93, 200, 8));
  t.items.push_back(Check("Ask before restarting for a &new drive", 2090, 7, 107, 213));
  // The template holds the bare pattern, and creating a dialog does not expand %1. This text and
  // the next have ids so that the finished wording can be set before the page is seen.
  t.items.push_back(Text("New drives are found after a restart of %1.", 2101, 19, 119, 200, 8));
  t.items.push_back(Text("%1 asks before it restarts Windows.", 2102, 19, 129, 200, 8));
  t.items.push_back(Check("Use &defect management (DRT-DM) on DVD", 2109, 7, 143, 213));
  t.items.push_back(Push("Show &warnings again", 8031, 7, 160, 90));
  // Names the normal logo that AddPictures stores as bitmap 1002; 1003 is the same size, so it can
  // take its place without moving anything. SS_NOTIFY is needed for the picture to report clicks,
  // which a static control otherwise does not do.
  t.items.push_back({"Static", "#1002", 2088, kVisible | u::SS_BITMAP | u::SS_NOTIFY, 0, 150, 158, 70, 24});
  t.items.push_back({kLinkButtonClass, "Help", 2091, kStop, 0, 7, 196, 50, 10});
  t.items.push_back({kLinkButtonClass, "About", 2092, kStop, 0, 70, 196, 50, 10});
  t.items.push_back({kLinkButtonClass, "Update", 2093, kStop, 0, 133, 196, 50, 10});
  return t;
}

// Notification dialogs: a picture, the text, "do not show again" and the answers. `spare` is
// the control the controller hides for that template (0: none).
struct Notification {
  // The key under which AddDialogs stores the finished template, so it must differ from the other
  // rows and from the ids assigned there directly.
  uint32_t id;
  const char* text;
  // Any value but 0 also makes NotificationDialog add the line "Choose OK to go on." under this
  // id.
  int spare;
  // The value serves as the id of the extra button too, so it is what the dialog reports when that
  // button is pressed.
  int extra;  // 2065 add drive, 2067 format, 2017 / 2018 help, 0 none
};

const Notification kNotifications[] = {
    {3017, "Back up the files on this disc: the disc shows signs of wear.", 2001, 0},
    {3018, "A program tried to write where the disc does not allow it. The data was not written.", 2002, 0},
    {3019, "The drive's connection is too slow for writing. Check the drive's settings.", 2003, 2065},
    {3023, "The disc holds data that cannot be read as a file system.", 2007, 2067},
    {3024, "The system is low on memory. Close programs before writing more files.", 2009, 0},
    {3025, "The disc is damaged. Copy its files to another disc.", 2010, 0},
    {3026, "A folder of the disc could not be found. Some files may be missing.", 2011, 0},
    {3027, "The disc was written in a newer format; it can be read but not written.", 2012, 0},
    {3028, "The disc was written in a newer format that cannot be read.", 2005, 0},
    {3029, "Formatting the disc is recommended before writing to it.", 2014, 2067},
    {3030, "The end of the disc was reached unexpectedly. The last files may be incomplete.", 2004, 0},
    {3031, "The disc's format is not supported. Format it to use it for writing files.", 2016, 2067},
    {3032, "Wait until the disc is ready.", 0, 0},
    {3033, "Files waiting to be written could not be written to the disc.", 0, 2017},
    {3034, "Writing to the disc failed.", 0, 2018},
    {3043, "", 0, 0},
};

DialogTemplate NotificationDialog(const Notification& n) {
  DialogTemplate t = Popup("Drive ?:", 240, 96);
  t.items.push_back(Icon(kDiscIcon, 2019, 8, 8));
  // 3043 has no fixed wording, so its text gets the id 2105 to be filled in later and is 10 units
  // taller. It would cover the spare line at y 42, which is why that row must keep spare at 0.
  if (n.id == 3043)
    t.items.push_back(Text("", 2105, 40, 10, 192, 40));
  else
    t.items.push_back(Text(n.text, kStaticId, 40, 10, 192, 30));
  if (n.spare) t.items.push_back(Text("Choose OK to go on.", n.spare, 40, 42, 192, 8));
  t.items.push_back(Check("&Do not show this message again", 2066, 40, 56, 192));
  int x = 7;
  // `extra` holds one value, so one of these three tests succeeds at most and the buttons can
  // share the same x.
  if (n.extra == 2065) t.items.push_back(Push("&Add drive...", 2065, x, t.cy - 21, 60));
  if (n.extra == 2067) t.items.push_back(Push("&Format...", 2067, x, t.cy - 21, 60));
  if (n.extra == 2017 || n.extra == 2018) t.items.push_back(Push("&Help", n.extra, x, t.cy - 21));
  t.items.push_back(Push("OK", u::IDOK, t.cx - 57, t.cy - 21, 50, 14, true));
  return t;
}

DialogTemplate PleaseWait() {
  DialogTemplate t = Popup("", 180, 44);
  // Replaces the style instead of adding to it, to drop WS_SYSMENU: the window has no close box
  // and no buttons, so the program that shows it has to take it down.
  t.style = u::WS_POPUP | u::WS_CAPTION | u::DS_MODALFRAME | u::DS_SETFONT;
  t.items.push_back(Icon(kDiscIcon, 2019, 8, 10));
  t.items.push_back(Text("Please wait while the drive finishes its work...", kStaticId, 40, 12, 132, 20));
  return t;
}

// The caption is empty and the question is a pattern with %1 and %2, so both need filling in
// before the dialog is shown.
DialogTemplate RebootPrompt() {
  DialogTemplate t = Popup("", 240, 90);
  t.items.push_back(Text("A new drive was connected. %1 can use it once Windows has restarted.\n\n"
                         "Restart %2 and Windows now?",
                         8025, 10, 10, 220, 40));
  t.items.push_back(Check("&Do not ask again", 2066, 10, 54, 200));
  Answers(&t, {"&Yes", u::IDYES}, {"&No", u::IDNO});
  return t;
}

}  // namespace

void AddDialogs(u::ResourceTable* table) {
  // The reference matters: a plain `auto` would fill a copy and leave the table without dialogs.
  auto& d = table->dialogs;
  d[3000] = BackgroundFormat();
  d[3001] = MessageDialog("Format ?:", "Formatting erases every file on the disc.\n\nFormat the disc now?", true);
  d[3002] = MessageDialog("Format ?:",
                          "A full format erases every file and checks the whole disc, which can take a long "
                          "time.\n\nFormat the disc now?",
                          true);
  d[3004] = Step("Format ?:", "No file system offers to format the disc in this drive. Insert another disc.");
  d[3005] = MessageDialog("Format ?:", "The format failed.", false);
  d[3006] = FormatOptions();
  d[3007] = FormatProgress();
  d[3008] = Step("Format ?:", "The drive has been enabled. Choose OK to go on.");
  d[3009] = Step("Format ?:", "Insert the disc to format into the drive.");
  d[3010] = Step("Format ?:", "The disc is being read. Wait a moment or choose OK to go on.");
  d[3011] = MessageDialog("Format ?:", "Stop formatting?", true);
  d[3012] = MakeCompatible();
  d[3013] = MountProgress(false);
  d[3014] = MountProgress(true);
  d[3015] = MessageDialog("Preferences", "The new settings take effect after a restart.", false);
  d[3016] = MessageDialog("Preparing ?:", "Stop preparing the disc?", true);
  // The rows cover 3017 to 3034 with gaps, and 3043. An id used both here and in an assignment
  // would keep only the template stored last.
  for (const Notification& n : kNotifications) d[n.id] = NotificationDialog(n);
  d[3035] = Preferences();
  d[3036] = PropertyPage();
  d[3037] = Properties();
  d[3038] = PleaseWait();
  d[3041] = RebootPrompt();
}

}  // namespace vynwcres::detail
