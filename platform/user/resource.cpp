// Resource modules (strings, dialog templates, bitmaps, icons, cursors), the system's icons and
// cursors, and the clipboard.
#include <algorithm>
#include <cctype>
#include <cstring>

#include "platform/user/dialog.h"
#include "platform/user/internal.h"

namespace platform::user {

namespace {

// Holds the resource tables of modules and answers lookups by id, draws the system's icons and
// keeps the clipboard's contents. A module must be registered before its handle finds anything;
// the string, picture and dialog lookups then reach its table through ResourcesOf. Pictures become
// handles through HandleFor, which remembers them by surface. The mutex in this struct guards the
// tables, the icon handles and the cursor pictures, while the system icons and the clipboard have
// locks of their own.
struct Modules {
  std::mutex mu;
  std::map<std::string, HInstance> names;
  std::map<HInstance, std::shared_ptr<ResourceTable>> tables;
  HInstance next = 0x400000;
  // Handles made for pictures, so that a second load answers the same handle.
  std::map<const gdi::Surface*, HIcon> icons;
};

// Never destroyed, so lookups still work while other static objects are torn down at exit.
Modules& M() {
  static auto* m = new Modules;
  return *m;
}

// Drops the folder, uppercases and adds .DLL when no dot is left: C:\app\res and res.dll both
// become RES.DLL. The folder goes first, so a dot in its name does not count as an extension.
std::string Key(std::string_view name) {
  size_t slash = name.find_last_of("\\/");
  std::string k(slash == std::string_view::npos ? name : name.substr(slash + 1));
  for (char& c : k) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (k.find('.') == std::string::npos) k += ".DLL";
  return k;
}

// Marks the transparent pixels. It is an odd near-black, so that black ink, which is 0, stays
// visible.
constexpr gdi::COLORREF kClear = gdi::RGB(1, 2, 3);

// Draws one of the system's 32 by 32 icons.
Picture SystemIcon(uint32_t id) {
  auto s = std::make_shared<gdi::Surface>(32, 32);
  s->Fill(kClear);
  gdi::HBITMAP bm = gdi::BitmapFromSurface(s);
  HDC dc = gdi::CreateCompatibleDC(0);
  gdi::HGDIOBJ old_bm = gdi::SelectObject(dc, bm);
  gdi::LOGFONTA log;
  log.lfHeight = -22;
  log.lfWeight = gdi::FW_BOLD;
  std::strcpy(log.lfFaceName, "Arial");
  gdi::HFONT font = gdi::CreateFontIndirectA(&log);
  gdi::HGDIOBJ old_font = gdi::SelectObject(dc, font);
  gdi::SetBkMode(dc, gdi::TRANSPARENT);
  auto disc = [&](gdi::COLORREF fill, const char* mark, gdi::COLORREF ink) {
    gdi::HBRUSH b = gdi::CreateSolidBrush(fill);
    gdi::HGDIOBJ ob = gdi::SelectObject(dc, b);
    gdi::Ellipse(dc, 1, 1, 31, 31);
    gdi::SelectObject(dc, ob);
    gdi::DeleteObject(b);
    gdi::SetTextColor(dc, ink);
    RECT r{1, 1, 31, 31};
    gdi::DrawTextA(dc, mark, -1, &r, gdi::DT_SINGLELINE | gdi::DT_CENTER | gdi::DT_VCENTER | gdi::DT_NOPREFIX);
  };
  switch (id) {
    case IDI_HAND: disc(gdi::RGB(220, 30, 30), "X", gdi::RGB(255, 255, 255)); break;
    case IDI_QUESTION: disc(gdi::RGB(40, 90, 200), "?", gdi::RGB(255, 255, 255)); break;
    case IDI_ASTERISK: disc(gdi::RGB(40, 90, 200), "i", gdi::RGB(255, 255, 255)); break;
    case IDI_EXCLAMATION: {
      gdi::HBRUSH b = gdi::CreateSolidBrush(gdi::RGB(250, 210, 40));
      gdi::HGDIOBJ ob = gdi::SelectObject(dc, b);
      POINT tri[3] = {{16, 1}, {31, 30}, {1, 30}};
      gdi::Polygon(dc, tri, 3);
      gdi::SelectObject(dc, ob);
      gdi::DeleteObject(b);
      gdi::SetTextColor(dc, 0);
      // Starts lower than the triangle's tip, so the mark is centred in the wider part.
      RECT r{1, 8, 31, 31};
      gdi::DrawTextA(dc, "!", -1, &r, gdi::DT_SINGLELINE | gdi::DT_CENTER | gdi::DT_VCENTER);
      break;
    }
    default: {
      RECT frame{2, 4, 30, 28};
      gdi::FillRect(dc, &frame, gdi::GetStockObject(gdi::WHITE_BRUSH));
      gdi::FrameRect(dc, &frame, gdi::GetStockObject(gdi::BLACK_BRUSH));
      RECT bar{3, 5, 29, 10};
      gdi::FillRect(dc, &bar, gdi::GetSysColorBrush(gdi::COLOR_ACTIVECAPTION));
      break;
    }
  }
  // The old objects are selected back before the font and bitmap are deleted, since GDI objects
  // should not be deleted while selected. The drawing stays in the surface that the Picture
  // shares.
  gdi::SelectObject(dc, old_font);
  gdi::DeleteObject(font);
  gdi::SelectObject(dc, old_bm);
  gdi::DeleteDC(dc);
  gdi::DeleteObject(bm);
  return Picture{s, kClear};
}

Picture ArrowCursor() {
  auto s = std::make_shared<gdi::Surface>(16, 16);
  s->Fill(kClear);
  for (int y = 0; y < 12; ++y)
    for (int x = 0; x <= y && x < 8; ++x) s->SetPixel(x, y, x == 0 || x == y ? 0 : gdi::RGB(255, 255, 255));
  return Picture{s, kClear};
}

// The lock is held from the search to the insertion, so two callers can't make two handles for one
// surface. A picture without a surface gives 0.
HIcon HandleFor(const Picture& p) {
  if (!p.surface) return 0;
  std::lock_guard g(M().mu);
  auto it = M().icons.find(p.surface.get());
  if (it != M().icons.end()) return it->second;
  HIcon h = gdi::CreateIconFromSurface(p.surface, p.transparent);
  M().icons[p.surface.get()] = h;
  return h;
}

// Set in the handles of module cursors to keep them apart from the system cursors, whose handles
// are their plain ids.
constexpr HCursor kModuleCursor = 0x40000000;

// Has no lock of its own: callers must hold M().mu.
std::map<HCursor, Picture>& CursorPictures() {
  static auto* m = new std::map<HCursor, Picture>;
  return *m;
}

}  // namespace

HInstance RegisterResourceModule(std::string_view module_name, ResourceTable resources) {
  std::lock_guard g(M().mu);
  std::string key = Key(module_name);
  auto it = M().names.find(key);
  // Registering a name again keeps its handle and replaces its table, so handles already given out
  // see the new resources. New handles advance first, so the first one is 0x410000.
  HInstance h = it != M().names.end() ? it->second : (M().next += 0x10000);
  M().names[key] = h;
  M().tables[h] = std::make_shared<ResourceTable>(std::move(resources));
  return h;
}

HInstance GetModuleHandleA(std::string_view module_name) {
  std::lock_guard g(M().mu);
  auto it = M().names.find(Key(module_name));
  return it == M().names.end() ? 0 : it->second;
}

// The table is not kept alive for the caller: the pointer holds until the same module is
// registered again.
const ResourceTable* ResourcesOf(HInstance instance) {
  std::lock_guard g(M().mu);
  auto it = M().tables.find(instance);
  return it == M().tables.end() ? nullptr : it->second.get();
}

int LoadStringA(HInstance instance, uint32_t id, char* buffer, int size) {
  const ResourceTable* t = ResourcesOf(instance);
  if (!t || !buffer || size <= 0) return 0;
  auto it = t->strings.find(id);
  if (it == t->strings.end()) return 0;
  // Leaves room for the final zero: Hello in a buffer of 4 becomes Hel, and the result is 3.
  int n = std::min<int>(static_cast<int>(it->second.size()), size - 1);
  std::memcpy(buffer, it->second.data(), n);
  buffer[n] = 0;
  return n;
}

HIcon LoadIconA(HInstance instance, uint32_t id) {
  if (instance == 0) {
    static std::mutex mu;
    static std::map<uint32_t, HIcon> system;
    std::lock_guard g(mu);
    // Ids outside these five become 0 and get no icon, so the default drawing in SystemIcon serves
    // IDI_APPLICATION alone.
    uint32_t key = id == IDI_APPLICATION || id == IDI_HAND || id == IDI_QUESTION ||
                           id == IDI_EXCLAMATION || id == IDI_ASTERISK
                       ? id
                       : 0;
    if (!key) return 0;
    auto it = system.find(key);
    if (it != system.end()) return it->second;
    Picture p = SystemIcon(key);
    HIcon h = gdi::CreateIconFromSurface(p.surface, p.transparent);
    system[key] = h;
    return h;
  }
  const ResourceTable* t = ResourcesOf(instance);
  if (!t) return 0;
  auto it = t->icons.find(id);
  return it == t->icons.end() ? 0 : HandleFor(it->second);
}

HCursor LoadCursorA(HInstance instance, uint32_t id) {
  if (instance == 0) {
    switch (id) {
      case IDC_ARROW:
      case IDC_IBEAM:
      case IDC_WAIT:
      case IDC_CROSS:
      case IDC_HAND:
      case IDC_APPSTARTING: return id;
      default: return 0;
    }
  }
  const ResourceTable* t = ResourcesOf(instance);
  if (!t) return 0;
  auto it = t->cursors.find(id);
  if (it == t->cursors.end()) return 0;
  // HandleFor takes M().mu itself, so the lock below must come after it; the mutex is not
  // recursive.
  HCursor h = kModuleCursor | HandleFor(it->second);
  std::lock_guard g(M().mu);
  CursorPictures()[h] = it->second;
  return h;
}

Picture CursorPicture(HCursor cursor) {
  {
    std::lock_guard g(M().mu);
    auto it = CursorPictures().find(cursor);
    if (it != CursorPictures().end()) return it->second;
  }
  // System cursors have no entry in the map, so they and unknown handles get the arrow, drawn once
  // on first use.
  static Picture arrow = ArrowCursor();
  return arrow;
}

gdi::HBITMAP LoadBitmapA(HInstance instance, uint32_t id) {
  const ResourceTable* t = ResourcesOf(instance);
  if (!t) return 0;
  auto it = t->bitmaps.find(id);
  if (it == t->bitmaps.end() || !it->second.surface) return 0;
  // The caller may draw into its bitmap: it gets a copy.
  const gdi::Surface& src = *it->second.surface;
  auto copy = std::make_shared<gdi::Surface>(src.width(), src.height(), src.monochrome());
  copy->CopyFrom(src, 0, 0, 0, 0, src.width(), src.height());
  return gdi::BitmapFromSurface(copy);
}

// Points into the module's table and so lasts as long as the result of ResourcesOf; RecordFor
// copies the template for that reason.
const DialogTemplate* FindDialogTemplate(HInstance instance, uint32_t id) {
  const ResourceTable* t = ResourcesOf(instance);
  if (!t) return nullptr;
  auto it = t->dialogs.find(id);
  return it == t->dialogs.end() ? nullptr : &it->second;
}

// ---- clipboard

namespace {
std::mutex g_clip_mu;
std::map<uint32_t, std::vector<uint8_t>>& Clip() {
  static auto* c = new std::map<uint32_t, std::vector<uint8_t>>;
  return *c;
}
}  // namespace

// Formats and window messages draw on the same registration, so one name gives the same number for
// both.
uint32_t RegisterClipboardFormatA(std::string_view name) { return RegisterWindowMessageA(name); }

// Replaces the bytes of this format and leaves other formats in place.
void SetClipboardBytes(uint32_t format, std::vector<uint8_t> bytes) {
  std::lock_guard g(g_clip_mu);
  Clip()[format] = std::move(bytes);
}

// Returns a copy, which stays valid when the clipboard changes. An entry stored with no bytes
// gives an empty vector, not nullopt.
std::optional<std::vector<uint8_t>> GetClipboardBytes(uint32_t format) {
  std::lock_guard g(g_clip_mu);
  auto it = Clip().find(format);
  if (it == Clip().end()) return std::nullopt;
  return it->second;
}

void EmptyClipboard() {
  std::lock_guard g(g_clip_mu);
  Clip().clear();
}

void SetClipboardText(std::string_view text) {
  // Clears all formats first, so that data from an earlier copy does not remain beside the new
  // text.
  EmptyClipboard();
  SetClipboardBytes(CF_TEXT, std::vector<uint8_t>(text.begin(), text.end()));
}

std::optional<std::string> GetClipboardText() {
  auto bytes = GetClipboardBytes(CF_TEXT);
  if (!bytes) return std::nullopt;
  // The length comes from the stored bytes, with no search for a final zero, so text with zeros
  // inside comes back whole.
  return std::string(bytes->begin(), bytes->end());
}

}  // namespace platform::user
