// The GDI object table, pictures, stock objects, system colours and device contexts.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <utility>

#include "platform/gdi/internal.h"

namespace platform::gdi {

using namespace internal;

namespace internal {

// Hands out numeric handles for pens, brushes, fonts, bitmaps, icons and device contexts, and
// keeps the objects behind them in one table. An entry point takes the recursive lock, looks the
// handle up and works on the object; the lock is re-entered when, say, a new memory DC builds a
// Surface, whose constructor fills it under the same lock. Table and DC states hold shared
// references, so a deleted pen lives on while selected. Context turns a DC's target, clip and
// offsets into a Cairo context. Stock objects are made on first use, and new DCs start from them.
std::recursive_mutex& Lock() {
  static std::recursive_mutex mu;
  return mu;
}

namespace {

// The two maps mirror each other: Insert writes both, and DeleteObject and DeleteDC erase from
// both. `handles` is keyed by address, so an entry left behind could give a later object at the
// same address the wrong handle.
struct Table {
  std::map<uint32_t, std::shared_ptr<Object>> objects;
  std::map<const Object*, uint32_t> handles;
  // Starting at 0x1000 keeps 0 free as the failure result.
  uint32_t next = 0x1000;
};

Table& T() {
  static Table* t = new Table;  // stock objects live to the end of the program
  return *t;
}

}  // namespace

// The kind check is what makes the static cast in FindAs valid. Asking for OBJ_DC also accepts a
// memory DC, since both are Dc records; asking for OBJ_MEMDC accepts memory DCs alone.
std::shared_ptr<Object> Find(uint32_t handle, int kind) {
  auto it = T().objects.find(handle);
  if (it == T().objects.end()) return nullptr;
  if (kind && it->second->kind != kind && !(kind == OBJ_DC && it->second->kind == OBJ_MEMDC))
    return nullptr;
  return it->second;
}

// Takes the next free number in steps of 4: 0x1000, 0x1004 and so on. When the 32-bit counter
// wraps to 0 it restarts at 0x1000, and the loop passes over handles still in use. The caller
// holds the lock.
uint32_t Insert(std::shared_ptr<Object> object) {
  uint32_t h;
  do {
    h = T().next;
    T().next += 4;
    if (T().next < 0x1000) T().next = 0x1000;
  } while (T().objects.count(h));
  // The reverse entry comes first because the next line moves `object` away, after which get()
  // would give null.
  T().handles[object.get()] = h;
  T().objects.emplace(h, std::move(object));
  return h;
}

uint32_t HandleOf(const Object* object) {
  auto it = T().handles.find(object);
  return it == T().handles.end() ? 0 : it->second;
}

// COLORREF keeps red in the low byte, Cairo's RGB24 keeps it in bits 16 to 23, so red and blue
// trade places: pure red 0x0000FF becomes 0xFFFF0000.
uint32_t ToPixel(COLORREF c) {
  return 0xFF000000u | (static_cast<uint32_t>(GetRValue(c)) << 16) |
         (static_cast<uint32_t>(GetGValue(c)) << 8) | static_cast<uint32_t>(GetBValue(c));
}

// The inverse of ToPixel. The top byte is dropped, so the result cannot be mistaken for
// CLR_INVALID.
COLORREF FromPixel(uint32_t p) { return RGB((p >> 16) & 0xFF, (p >> 8) & 0xFF, p & 0xFF); }

void SetSource(cairo_t* cr, COLORREF color) {
  cairo_set_source_rgb(cr, GetRValue(color) / 255.0, GetGValue(color) / 255.0,
                       GetBValue(color) / 255.0);
}

cairo_t* Context(Dc& dc) {
  Surface* target = dc.target();
  if (!target) return nullptr;
  cairo_t* cr = cairo_create(target->cairo());
  // Shapes cover a pixel fully or not at all. Text keeps its grey smoothing, because SelectFont
  // sets that through the font options instead.
  cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
  // A memory DC's clip starts out practically unbounded and its bitmap can be swapped at will, so
  // the clip is cut to the current bitmap on each call. CreateSurfaceDC has already cut a window
  // DC's clip to its surface.
  RECT clip = dc.memory ? Intersect(dc.state.clip, RECT{0, 0, target->width(), target->height()})
                        : dc.state.clip;
  // The clip is in device coordinates, so it must be applied before the translation below;
  // afterwards it would be shifted a second time. An empty clip gives a zero-sized rectangle,
  // which lets nothing be drawn.
  cairo_rectangle(cr, clip.left, clip.top, std::max(0, clip.width()), std::max(0, clip.height()));
  cairo_clip(cr);
  cairo_translate(cr, dc.dx(), dc.dy());
  return cr;
}

}  // namespace internal

// ---- rectangles

RECT Intersect(const RECT& a, const RECT& b) {
  RECT r{std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right),
         std::min(a.bottom, b.bottom)};
  // Rectangles that don't meet come out inverted: spans 0 to 10 and 20 to 30 give left 20 and
  // right 10. Returning a default RECT spares callers the negative width.
  if (r.empty()) return RECT{};
  return r;
}

// Gives the bounding box of both. An empty rectangle adds nothing, so its position does not
// stretch the result: an empty one at 0, 0 joined with {50, 50, 60, 60} gives just the latter.
RECT Union(const RECT& a, const RECT& b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  return RECT{std::min(a.left, b.left), std::min(a.top, b.top), std::max(a.right, b.right),
              std::max(a.bottom, b.bottom)};
}

RECT Offset(RECT r, int dx, int dy) {
  r.left += dx;
  r.right += dx;
  r.top += dy;
  r.bottom += dy;
  return r;
}

// ---- pictures

Surface::Surface(int width, int height, bool monochrome)
    : width_(std::max(width, 1)), height_(std::max(height, 1)), monochrome_(monochrome),
      surface_(cairo_image_surface_create(CAIRO_FORMAT_RGB24, width_, height_)) {
  // Cairo clears a new image to zero, which is black in RGB24; pictures here start white.
  Fill(RGB(255, 255, 255));
}

Surface::~Surface() { cairo_surface_destroy(surface_); }

COLORREF Surface::Pixel(int x, int y) const {
  if (x < 0 || y < 0 || x >= width_ || y >= height_) return CLR_INVALID;
  std::lock_guard g(Lock());
  // Cairo may still hold drawing back; the flush brings the pixel memory up to date before it is
  // read directly.
  cairo_surface_flush(surface_);
  // Rows are reached by Cairo's stride rather than by width * 4, because Cairo chooses the row
  // length. Within a row each pixel takes four bytes.
  const uint8_t* row = cairo_image_surface_get_data(surface_) +
                       static_cast<size_t>(y) * cairo_image_surface_get_stride(surface_);
  uint32_t p;
  std::memcpy(&p, row + 4 * x, 4);
  return FromPixel(p);
}

void Surface::SetPixel(int x, int y, COLORREF c) {
  if (x < 0 || y < 0 || x >= width_ || y >= height_) return;
  std::lock_guard g(Lock());
  cairo_surface_flush(surface_);
  uint8_t* row = cairo_image_surface_get_data(surface_) +
                 static_cast<size_t>(y) * cairo_image_surface_get_stride(surface_);
  // Monochrome pictures are stored in the same 32-bit pixels as the others, so the two-colour rule
  // is applied here: exact black stays black and everything else turns white, even RGB(64, 64,
  // 64).
  if (monochrome_) c = c == RGB(0, 0, 0) ? c : RGB(255, 255, 255);
  uint32_t p = ToPixel(c);
  std::memcpy(row + 4 * x, &p, 4);
  // Tells Cairo that the memory changed behind its back, so that it drops anything it has cached
  // from the old pixels.
  cairo_surface_mark_dirty(surface_);
}

void Surface::Fill(COLORREF c) {
  std::lock_guard g(Lock());
  cairo_t* cr = cairo_create(surface_);
  SetSource(cr, c);
  cairo_paint(cr);
  cairo_destroy(cr);
}

// Copies a w by h block from (sx, sy) in `src` to (dx, dy) here. The clip limits the paint to the
// block; where the block reaches past the source, Cairo has nothing to paint and the old pixels
// stay.
void Surface::CopyFrom(const Surface& src, int sx, int sy, int dx, int dy, int w, int h) {
  std::lock_guard g(Lock());
  cairo_t* cr = cairo_create(surface_);
  cairo_rectangle(cr, dx, dy, w, h);
  cairo_clip(cr);
  // The offset is where the source's own corner lands: with sx = 10 and dx = 30 it sits at 20,
  // which puts source column 10 on column 30.
  cairo_set_source_surface(cr, src.cairo(), dx - sx, dy - sy);
  cairo_paint(cr);
  cairo_destroy(cr);
}

bool Surface::WritePng(const std::string& path) const {
  std::lock_guard g(Lock());
  return cairo_surface_write_to_png(surface_, path.c_str()) == CAIRO_STATUS_SUCCESS;
}

// ---- objects

namespace {

std::shared_ptr<Pen> MakePen(int style, int width, COLORREF color) {
  auto p = std::make_shared<Pen>();
  p->style = style;
  // Width 0 asks GDI for a one-pixel pen, so anything below 1 is raised to 1.
  p->width = std::max(width, 1);
  p->color = color;
  return p;
}

std::shared_ptr<Brush> MakeBrush(COLORREF color, bool null = false) {
  auto b = std::make_shared<Brush>();
  b->color = color;
  b->null = null;
  return b;
}

// The stock flag makes DeleteObject refuse the object and LiveObjectCount leave it out.
uint32_t InsertStock(std::shared_ptr<Object> o) {
  o->stock = true;
  return Insert(std::move(o));
}

// Picks one of three DejaVu families by looking for words in the lower-cased face name. A null or
// unrecognised name gets the sans family.
std::string Family(const char* face) {
  std::string f(face ? face : "");
  // std::tolower is undefined for negative values other than EOF, hence the cast for characters
  // above 0x7F.
  for (char& c : f) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (f.find("courier") != std::string::npos || f.find("mono") != std::string::npos ||
      f.find("fixed") != std::string::npos || f.find("terminal") != std::string::npos)
    return "DejaVu Sans Mono";
  // "serif" counts only at the start of the name. "MS Sans Serif", the stock dialog face, holds it
  // further on and so correctly falls through to DejaVu Sans.
  if (f.find("times") != std::string::npos || f.find("serif") == 0) return "DejaVu Serif";
  return "DejaVu Sans";
}

// Turns the requested height into an em size: -11 is taken as an 11-pixel em, 16 is a cell height
// and gives about 13.8, and 0 gives the default 11. The request itself is stored unchanged, so
// GetObjectA reports the face asked for, not the family used.
std::shared_ptr<Font> MakeFont(const LOGFONTA& log) {
  auto f = std::make_shared<Font>();
  f->log = log;
  f->family = Family(log.lfFaceName);
  // A cell height counts the internal leading: DejaVu's cell is about 1.16 em.
  if (log.lfHeight < 0) f->size = -log.lfHeight;
  else if (log.lfHeight > 0) f->size = log.lfHeight / 1.16;
  else f->size = 11;
  return f;
}

// Handles by index. Slots that S() does not fill stay 0, and GetStockObject returns that 0 for
// them.
struct Stock {
  uint32_t objects[18] = {};
  uint32_t dialog_font = 0;
  uint32_t sys_brushes[27] = {};
};

// The position in the array is the index passed to GetSysColor and GetSysColorBrush, so entries
// must not be reordered or removed.
const COLORREF kSysColors[27] = {
    RGB(200, 200, 200),  // scroll bar
    RGB(58, 110, 165),   // desktop
    RGB(10, 36, 106),    // active caption
    RGB(128, 128, 128),  // inactive caption
    RGB(212, 208, 200),  // menu
    RGB(255, 255, 255),  // window
    RGB(0, 0, 0),        // window frame
    RGB(0, 0, 0),        // menu text
    RGB(0, 0, 0),        // window text
    RGB(255, 255, 255),  // caption text
    RGB(212, 208, 200),  // active border
    RGB(212, 208, 200),  // inactive border
    RGB(128, 128, 128),  // app workspace
    RGB(10, 36, 106),    // highlight
    RGB(255, 255, 255),  // highlight text
    RGB(212, 208, 200),  // button face
    RGB(128, 128, 128),  // button shadow
    RGB(128, 128, 128),  // grey text
    RGB(0, 0, 0),        // button text
    RGB(212, 208, 200),  // inactive caption text
    RGB(255, 255, 255),  // button highlight
    RGB(64, 64, 64),     // 3D dark shadow
    RGB(212, 208, 200),  // 3D light
    RGB(0, 0, 0),        // info text
    RGB(255, 255, 225),  // info background
    RGB(181, 181, 181),  // (unused)
    RGB(0, 0, 128),      // hot light
};

// Builds the stock objects once, on the first call. They are entered in the ordinary handle table,
// so stock handles work in SelectObject and Find like any others.
Stock& S() {
  static Stock* s = [] {
    auto* st = new Stock;
    std::lock_guard g(Lock());
    st->objects[WHITE_BRUSH] = InsertStock(MakeBrush(RGB(255, 255, 255)));
    st->objects[LTGRAY_BRUSH] = InsertStock(MakeBrush(RGB(192, 192, 192)));
    st->objects[GRAY_BRUSH] = InsertStock(MakeBrush(RGB(128, 128, 128)));
    st->objects[DKGRAY_BRUSH] = InsertStock(MakeBrush(RGB(64, 64, 64)));
    st->objects[BLACK_BRUSH] = InsertStock(MakeBrush(RGB(0, 0, 0)));
    st->objects[NULL_BRUSH] = InsertStock(MakeBrush(0, true));
    st->objects[WHITE_PEN] = InsertStock(MakePen(PS_SOLID, 1, RGB(255, 255, 255)));
    st->objects[BLACK_PEN] = InsertStock(MakePen(PS_SOLID, 1, RGB(0, 0, 0)));
    st->objects[NULL_PEN] = InsertStock(MakePen(PS_NULL, 1, 0));
    LOGFONTA log;
    log.lfHeight = -11;
    std::strcpy(log.lfFaceName, "MS Sans Serif");
    st->dialog_font = InsertStock(MakeFont(log));
    // Three stock indexes share one font object and therefore one handle.
    st->objects[SYSTEM_FONT] = st->dialog_font;
    st->objects[DEFAULT_GUI_FONT] = st->dialog_font;
    st->objects[ANSI_VAR_FONT] = st->dialog_font;
    for (int i = 0; i < 27; ++i) st->sys_brushes[i] = InsertStock(MakeBrush(kSysColors[i]));
    return st;
  }();
  return *s;
}

}  // namespace

namespace internal {
// The result is not null: the font is stock, so DeleteObject cannot take it out of the table.
std::shared_ptr<Font> DefaultFont() {
  return FindAs<Font>(S().dialog_font, OBJ_FONT);
}
}  // namespace internal

HPEN CreatePen(int style, int width, COLORREF color) {
  std::lock_guard g(Lock());
  return Insert(MakePen(style, width, color));
}

HBRUSH CreateSolidBrush(COLORREF color) {
  std::lock_guard g(Lock());
  return Insert(MakeBrush(color));
}

HGDIOBJ GetStockObject(int which) {
  if (which < 0 || which >= 18) return 0;
  return S().objects[which];
}

HFONT CreateFontIndirectA(const LOGFONTA* font) {
  if (!font) return 0;
  std::lock_guard g(Lock());
  return Insert(MakeFont(*font));
}

HFONT CreateFontA(int height, int width, int escapement, int orientation, int weight, bool italic,
                  bool underline, bool strikeout, int charset, int out_precision,
                  int clip_precision, int quality, int pitch_family, const char* face) {
  LOGFONTA log;
  log.lfHeight = height;
  log.lfWidth = width;
  log.lfEscapement = escapement;
  log.lfOrientation = orientation;
  // Weight 0 means "don't care" in GDI and is stored as normal weight.
  log.lfWeight = weight ? weight : FW_NORMAL;
  log.lfItalic = italic;
  log.lfUnderline = underline;
  log.lfStrikeOut = strikeout;
  log.lfCharSet = static_cast<uint8_t>(charset);
  log.lfOutPrecision = static_cast<uint8_t>(out_precision);
  log.lfClipPrecision = static_cast<uint8_t>(clip_precision);
  log.lfQuality = static_cast<uint8_t>(quality);
  log.lfPitchAndFamily = static_cast<uint8_t>(pitch_family);
  // A longer name is cut so that the last byte stays free for the terminator.
  if (face) std::strncpy(log.lfFaceName, face, sizeof log.lfFaceName - 1);
  return CreateFontIndirectA(&log);
}

HFONT DialogFont() { return S().dialog_font; }

HBITMAP CreateBitmap(int width, int height, int /*planes*/, int bits_per_pixel, const void* bits) {
  if (width <= 0 || height <= 0) return 0;
  auto surface = std::make_shared<Surface>(width, height, bits_per_pixel == 1);
  if (bits && bits_per_pixel == 1) {
    // Rows of bits padded to 16-bit words; a set bit is white.
    const uint8_t* b = static_cast<const uint8_t*>(bits);
    // Bytes per row: a width of 16 needs one word, 2 bytes; a width of 17 gives (17 + 15) / 16 = 2
    // words, 4 bytes.
    int stride = ((width + 15) / 16) * 2;
    // The leftmost pixel is the highest bit of its byte: x = 10 reads byte 1 with mask 0x80 >> 2 =
    // 0x20.
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x)
        surface->SetPixel(x, y, (b[y * stride + x / 8] & (0x80 >> (x % 8))) ? RGB(255, 255, 255) : 0);
  }
  return BitmapFromSurface(std::move(surface));
}

HBITMAP CreateCompatibleBitmap(HDC dc, int width, int height) {
  bool mono = false;
  {
    std::lock_guard g(Lock());
    auto d = FindAs<Dc>(dc, OBJ_DC);
    if (!d) return 0;
    // The new bitmap follows the one selected in a memory DC. A fresh memory DC holds a monochrome
    // 1x1 bitmap, so a bitmap made from it before a colour one is selected is monochrome too.
    if (d->memory) mono = d->target() && d->target()->monochrome();
  }
  if (width <= 0 || height <= 0) return 0;
  return BitmapFromSurface(std::make_shared<Surface>(width, height, mono));
}

// The bitmap shares the surface and copies no pixels, so drawing through a DC that has the bitmap
// selected shows up for every other holder of the surface.
HBITMAP BitmapFromSurface(std::shared_ptr<Surface> surface) {
  if (!surface) return 0;
  auto b = std::make_shared<Bitmap>();
  b->surface = std::move(surface);
  std::lock_guard g(Lock());
  return Insert(std::move(b));
}

// The returned reference keeps the picture alive even after the bitmap is deleted.
std::shared_ptr<Surface> SurfaceOf(HBITMAP bitmap) {
  std::lock_guard g(Lock());
  auto b = FindAs<Bitmap>(bitmap, OBJ_BITMAP);
  return b ? b->surface : nullptr;
}

HICON CreateIconFromSurface(std::shared_ptr<Surface> surface, COLORREF transparent) {
  if (!surface) return 0;
  auto icon = std::make_shared<Icon>();
  icon->surface = std::move(surface);
  icon->transparent = transparent;
  std::lock_guard g(Lock());
  return Insert(std::move(icon));
}

SIZE IconSize(HICON icon) {
  std::lock_guard g(Lock());
  auto i = FindAs<Icon>(icon, OBJ_ICON);
  return i ? SIZE{i->surface->width(), i->surface->height()} : SIZE{};
}

// Returns the number of bytes written, or 0 when the handle is unknown, `out` is null, the buffer
// is smaller than the record, or the object is neither bitmap nor font.
int GetObjectA(HGDIOBJ object, int size, void* out) {
  std::lock_guard g(Lock());
  auto o = Find(object);
  if (!o || !out) return 0;
  if (o->kind == OBJ_BITMAP && size >= static_cast<int>(sizeof(BITMAP))) {
    auto& s = *static_cast<Bitmap&>(*o).surface;
    BITMAP bm;
    bm.bmWidth = s.width();
    bm.bmHeight = s.height();
    bm.bmBitsPixel = s.monochrome() ? 1 : 24;
    // Row sizes follow GDI's packed formats, not Cairo's four bytes per pixel: 17 monochrome
    // pixels take 4 bytes, and 5 colour pixels take 15, padded to 16.
    bm.bmWidthBytes = s.monochrome() ? ((s.width() + 15) / 16) * 2 : ((s.width() * 3 + 3) / 4) * 4;
    std::memcpy(out, &bm, sizeof bm);
    return sizeof bm;
  }
  if (o->kind == OBJ_FONT && size >= static_cast<int>(sizeof(LOGFONTA))) {
    std::memcpy(out, &static_cast<Font&>(*o).log, sizeof(LOGFONTA));
    return sizeof(LOGFONTA);
  }
  return 0;
}

bool DeleteObject(HGDIOBJ object) {
  // Declared outside the locked block, so if this was the last reference the object is destroyed
  // after the lock is released.
  std::shared_ptr<Object> o;
  {
    std::lock_guard g(Lock());
    auto it = T().objects.find(object);
    // Stock objects stay for good, and device contexts must go through DeleteDC.
    if (it == T().objects.end() || it->second->stock || it->second->kind == OBJ_DC ||
        it->second->kind == OBJ_MEMDC)
      return false;
    // Moving the pointer out first keeps the object alive past the erase, so its address still
    // serves as the key for the second map.
    o = std::move(it->second);
    T().objects.erase(it);
    T().handles.erase(o.get());
  }
  return true;
}

int GetObjectType(HGDIOBJ object) {
  std::lock_guard g(Lock());
  auto o = Find(object);
  // Icons share the table under a private kind number, which is not shown to callers.
  if (!o || o->kind == OBJ_ICON) return 0;
  return o->kind;
}

// Counts the table's entries, device contexts included. An object that was deleted but is still
// selected somewhere is no longer in the table and is not counted.
size_t LiveObjectCount() {
  S();
  std::lock_guard g(Lock());
  size_t n = 0;
  for (auto& [h, o] : T().objects)
    if (!o->stock) ++n;
  return n;
}

COLORREF GetSysColor(int index) {
  if (index < 0 || index >= 27) return 0;
  return kSysColors[index];
}

// The brush is a shared stock object: repeated calls give the same handle, and DeleteObject
// refuses it.
HBRUSH GetSysColorBrush(int index) {
  if (index < 0 || index >= 27) return 0;
  return S().sys_brushes[index];
}

// ---- device contexts

namespace {

// Sets only the drawing objects; colours and background mode come from DcState's defaults, and the
// caller must still set the clip and, for a memory DC, the bitmap.
DcState InitialState() {
  DcState s;
  s.pen = FindAs<Pen>(S().objects[BLACK_PEN], OBJ_PEN);
  s.brush = FindAs<Brush>(S().objects[WHITE_BRUSH], OBJ_BRUSH);
  s.font = DefaultFont();
  return s;
}

std::shared_ptr<Dc> DcOf(HDC dc) { return FindAs<Dc>(dc, OBJ_DC); }

}  // namespace

HDC CreateCompatibleDC(HDC /*dc*/) {
  std::lock_guard g(Lock());
  auto d = std::make_shared<Dc>();
  d->kind = OBJ_MEMDC;
  d->memory = true;
  d->state = InitialState();
  // This placeholder bitmap is not in the handle table. It gets a handle when the first
  // SelectObject of another bitmap hands it back.
  auto one = std::make_shared<Bitmap>();
  one->surface = std::make_shared<Surface>(1, 1, true);
  d->state.bitmap = one;
  // Practically unlimited, yet 2^28 is far enough below the int limit to leave room for adding
  // ordinary offsets. Context and GetClipBox cut it to the selected bitmap.
  d->state.clip = RECT{-(1 << 28), -(1 << 28), 1 << 28, 1 << 28};
  return Insert(std::move(d));
}

HDC CreateSurfaceDC(std::shared_ptr<Surface> surface, POINT origin, RECT clip) {
  if (!surface) return 0;
  std::lock_guard g(Lock());
  auto d = std::make_shared<Dc>();
  d->surface = std::move(surface);
  d->origin = origin;
  d->state = InitialState();
  // Reads the size through d->surface because `surface` was moved from above. The clip is in
  // surface coordinates, not relative to `origin`.
  d->state.clip = Intersect(clip, RECT{0, 0, d->surface->width(), d->surface->height()});
  return Insert(std::move(d));
}

bool DeleteDC(HDC dc) {
  // Declared before the guard, so it is destroyed after it: the DC, and whatever it alone still
  // holds, goes away once the lock is free.
  std::shared_ptr<Object> o;
  std::lock_guard g(Lock());
  auto it = T().objects.find(dc);
  if (it == T().objects.end() || (it->second->kind != OBJ_DC && it->second->kind != OBJ_MEMDC))
    return false;
  o = std::move(it->second);
  T().objects.erase(it);
  T().handles.erase(o.get());
  return true;
}

// Swaps the object into the DC's state and returns the handle of the one it replaces, for the
// caller to select back later. Returns 0 for an unknown handle, or for a kind that cannot be
// selected.
HGDIOBJ SelectObject(HDC dc, HGDIOBJ object) {
  std::lock_guard g(Lock());
  auto d = DcOf(dc);
  auto o = Find(object);
  if (!d || !o) return 0;
  std::shared_ptr<Object> previous;
  switch (o->kind) {
    case OBJ_PEN:
      previous = d->state.pen;
      d->state.pen = std::static_pointer_cast<Pen>(o);
      break;
    case OBJ_BRUSH:
      previous = d->state.brush;
      d->state.brush = std::static_pointer_cast<Brush>(o);
      break;
    case OBJ_FONT:
      previous = d->state.font;
      d->state.font = std::static_pointer_cast<Font>(o);
      break;
    case OBJ_BITMAP:
      // A window DC draws on its fixed surface, so it takes no bitmap.
      if (!d->memory) return 0;
      previous = d->state.bitmap;
      d->state.bitmap = std::static_pointer_cast<Bitmap>(o);
      break;
    default:
      return 0;
  }
  if (!previous) return 0;
  uint32_t h = HandleOf(previous.get());
  // A deleted object that is handed back gets a handle again, so the caller can select it back.
  return h ? h : Insert(previous);
}

HGDIOBJ GetCurrentObject(HDC dc, int type) {
  std::lock_guard g(Lock());
  auto d = DcOf(dc);
  if (!d) return 0;
  const Object* o = nullptr;
  if (type == OBJ_PEN) o = d->state.pen.get();
  if (type == OBJ_BRUSH) o = d->state.brush.get();
  if (type == OBJ_FONT) o = d->state.font.get();
  if (type == OBJ_BITMAP) o = d->state.bitmap.get();
  // Unlike SelectObject, this makes no new handle: an object deleted while selected gives 0, as
  // does a memory DC's initial bitmap.
  return o ? HandleOf(o) : 0;
}

int SaveDC(HDC dc) {
  std::lock_guard g(Lock());
  auto d = DcOf(dc);
  if (!d) return 0;
  // Copies the whole state, including references to the selected objects, so these survive
  // deletion until the level is dropped. Levels count from 1, which leaves 0 to mean failure.
  d->saved.push_back(d->state);
  return static_cast<int>(d->saved.size());
}

bool RestoreDC(HDC dc, int saved) {
  std::lock_guard g(Lock());
  auto d = DcOf(dc);
  if (!d || d->saved.empty()) return false;
  // A negative value counts back from the newest level: with three saved, -1 gives 3 and -3 gives
  // 1. Going too far back gives 0, or wraps to a huge number, and the next line rejects both.
  size_t level = saved < 0 ? d->saved.size() + 1 + saved : static_cast<size_t>(saved);
  if (level < 1 || level > d->saved.size()) return false;
  d->state = d->saved[level - 1];
  // Drops the restored level along with any newer ones, so each level can be restored once.
  d->saved.resize(level - 1);
  return true;
}

COLORREF SetTextColor(HDC dc, COLORREF color) {
  std::lock_guard g(Lock());
  auto d = DcOf(dc);
  if (!d) return CLR_INVALID;
  return std::exchange(d->state.text, color);
}

COLORREF SetBkColor(HDC dc, COLORREF color) {
  std::lock_guard g(Lock());
  auto d = DcOf(dc);
  if (!d) return CLR_INVALID;
  return std::exchange(d->state.bk, color);
}

COLORREF GetTextColor(HDC dc) {
  std::lock_guard g(Lock());
  auto d = DcOf(dc);
  return d ? d->state.text : CLR_INVALID;
}

COLORREF GetBkColor(HDC dc) {
  std::lock_guard g(Lock());
  auto d = DcOf(dc);
  return d ? d->state.bk : CLR_INVALID;
}

int SetBkMode(HDC dc, int mode) {
  std::lock_guard g(Lock());
  auto d = DcOf(dc);
  if (!d) return 0;
  int old = d->state.bk_mode;
  d->state.bk_mode = mode;
  return old;
}

bool SetViewportOrgEx(HDC dc, int x, int y, POINT* previous) {
  std::lock_guard g(Lock());
  auto d = DcOf(dc);
  if (!d) return false;
  if (previous) *previous = d->state.viewport;
  // Moves later drawing only; the clip is kept in device coordinates and stays where it is.
  d->state.viewport = POINT{x, y};
  return true;
}

bool OffsetViewportOrgEx(HDC dc, int dx, int dy, POINT* previous) {
  std::lock_guard g(Lock());
  auto d = DcOf(dc);
  if (!d) return false;
  if (previous) *previous = d->state.viewport;
  d->state.viewport.x += dx;
  d->state.viewport.y += dy;
  return true;
}

bool IntersectClipRect(HDC dc, int left, int top, int right, int bottom) {
  std::lock_guard g(Lock());
  auto d = DcOf(dc);
  if (!d) return false;
  // The rectangle is logical and is moved to device coordinates with the viewport of this moment:
  // with origin 100 and viewport 5, left 10 becomes 115. This call can only narrow the clip;
  // RestoreDC brings a wider one back.
  d->state.clip = Intersect(d->state.clip, Offset(RECT{left, top, right, bottom}, d->dx(), d->dy()));
  return true;
}

bool GetClipBox(HDC dc, RECT* rect) {
  std::lock_guard g(Lock());
  auto d = DcOf(dc);
  if (!d || !rect) return false;
  RECT clip = d->state.clip;
  // Cuts a memory DC's huge initial clip to its bitmap, so the caller gets usable bounds. The
  // result is then shifted back to logical coordinates.
  if (Surface* t = d->target()) clip = Intersect(clip, RECT{0, 0, t->width(), t->height()});
  *rect = Offset(clip, -d->dx(), -d->dy());
  return true;
}

int GetDeviceCaps(HDC dc, int index) {
  std::lock_guard g(Lock());
  auto d = DcOf(dc);
  // An invalid DC is not refused: it still reports 96 dots per inch and 24 bits, with sizes of 0.
  // The sizes are those of the picture drawn on, not of a screen.
  Surface* t = d ? d->target() : nullptr;
  switch (index) {
    case LOGPIXELSX:
    case LOGPIXELSY: return 96;
    case HORZRES: return t ? t->width() : 0;
    case VERTRES: return t ? t->height() : 0;
    case BITSPIXEL: return t && t->monochrome() ? 1 : 24;
    default: return 0;
  }
}

}  // namespace platform::gdi

// The font library keeps its configuration caches until the process ends; the leak checker of
// the sanitizer builds is told so.
extern "C" const char* __lsan_default_suppressions() {
  // LeakSanitizer calls this by its fixed name; each line makes it ignore leaks whose call stack
  // passes through that library.
  return "leak:libfontconfig.so\nleak:libcairo.so\nleak:libpixman-1.so\nleak:libfreetype.so\n";
}
