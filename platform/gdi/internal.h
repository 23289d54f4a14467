// The GDI stand-in's records, shared by its files. Everything here is used under Lock().
#pragma once

#include <cairo/cairo.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/gdi/gdi.h"

namespace platform::gdi::internal {

std::recursive_mutex& Lock();

inline constexpr int OBJ_ICON = 100;

struct Object {
  explicit Object(int k) : kind(k) {}
  virtual ~Object() = default;
  int kind;
  bool stock = false;
};

struct Pen : Object {
  Pen() : Object(OBJ_PEN) {}
  int style = PS_SOLID;
  int width = 1;
  COLORREF color = 0;
};

struct Brush : Object {
  Brush() : Object(OBJ_BRUSH) {}
  bool null = false;
  COLORREF color = 0;
};

struct Font : Object {
  Font() : Object(OBJ_FONT) {}
  LOGFONTA log;
  std::string family;  // the Cairo family
  double size = 11;    // em size in pixels
};

struct Bitmap : Object {
  Bitmap() : Object(OBJ_BITMAP) {}
  std::shared_ptr<Surface> surface;
};

struct Icon : Object {
  Icon() : Object(OBJ_ICON) {}
  std::shared_ptr<Surface> surface;
  COLORREF transparent = 0;
};

struct DcState {
  std::shared_ptr<Pen> pen;
  std::shared_ptr<Brush> brush;
  std::shared_ptr<Font> font;
  std::shared_ptr<Bitmap> bitmap;  // memory DCs: the selected bitmap
  COLORREF text = 0;
  COLORREF bk = 0xFFFFFF;
  int bk_mode = OPAQUE;
  POINT position;
  POINT viewport;
  RECT clip;  // device coordinates (of the target surface)
};

struct Dc : Object {
  Dc() : Object(OBJ_DC) {}
  bool memory = false;
  std::shared_ptr<Surface> surface;  // window DCs: the surface drawn on
  POINT origin;                      // device position of logical (0, 0) before the viewport
  DcState state;
  std::vector<DcState> saved;
  // The target picture: the selected bitmap's, or the surface.
  Surface* target() const {
    return memory ? (state.bitmap ? state.bitmap->surface.get() : nullptr) : surface.get();
  }
  // Device position of a logical point.
  int dx() const { return origin.x + state.viewport.x; }
  int dy() const { return origin.y + state.viewport.y; }
};

// The object behind a handle of the given kind (0 = any), or null.
std::shared_ptr<Object> Find(uint32_t handle, int kind = 0);
template <typename T>
std::shared_ptr<T> FindAs(uint32_t handle, int kind) {
  return std::static_pointer_cast<T>(Find(handle, kind));
}
uint32_t Insert(std::shared_ptr<Object> object);
// The handle of an object already in the table (selected objects given back), 0 when absent.
uint32_t HandleOf(const Object* object);

// A Cairo context on the DC's target with its clip and origin set, or null when the DC draws
// nowhere. The caller destroys it.
cairo_t* Context(Dc& dc);
void SetSource(cairo_t* cr, COLORREF color);
uint32_t ToPixel(COLORREF c);
COLORREF FromPixel(uint32_t p);

// The font's Cairo face set on `cr`.
void SelectFont(cairo_t* cr, const Font& font);
std::shared_ptr<Font> DefaultFont();
// 8-bit ANSI text as UTF-8.
std::string ToUtf8(std::string_view text);

}  // namespace platform::gdi::internal
