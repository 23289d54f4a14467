// Shapes, pixels, raster operations, icons and the 3D decorations.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/gdi/internal.h"

namespace platform::gdi {

using namespace internal;

namespace {

// Paints lines, shapes, pixel copies, icons and control borders onto the surface behind a device
// context. Work goes one of two ways: fills, curves and wide lines go through a Cairo context,
// while thin lines, raster operations, icons and focus rectangles touch surface memory through
// Pixels. Pixels flushes Cairo first and marks the surface dirty afterwards, so both ways can
// alternate on one surface. Functions that lock hold the lock from handle lookup to the last
// pixel; those built on other drawing calls leave locking to the inner call.
std::shared_ptr<Dc> DcOf(HDC dc) { return FindAs<Dc>(dc, OBJ_DC); }

// Pixel access on a DC's target in device coordinates, honouring its clip.
class Pixels {
 public:
  explicit Pixels(Dc& dc) : dc_(dc), target_(dc.target()) {
    if (!target_) return;
    // Cairo may still hold pending drawing, so it must be flushed before the bytes are read or
    // changed directly.
    cairo_surface_flush(target_->cairo());
    data_ = cairo_image_surface_get_data(target_->cairo());
    stride_ = cairo_image_surface_get_stride(target_->cairo());
    // The clip is cut down to the surface's bounds, so a point that passes Inside is also a valid
    // memory position. Without a target, clip_ stays empty and Inside rejects all points.
    clip_ = Intersect(dc.state.clip, RECT{0, 0, target_->width(), target_->height()});
  }
  ~Pixels() {
    // Cairo has to be told about bytes changed behind its back, or later drawing could use stale
    // content. A read-only use skips this.
    if (target_ && dirty_) cairo_surface_mark_dirty(target_->cairo());
  }
  bool ok() const { return target_ != nullptr; }
  // Dereferences the target, so ok() must have been checked first.
  bool mono() const { return target_->monochrome(); }
  bool Inside(int x, int y) const { return clip_.contains(POINT{x, y}); }
  // Takes device coordinates and checks no bounds: the caller must test Inside or the surface size
  // first. The top byte is dropped, so results compare directly with Rgb() values.
  uint32_t Get(int x, int y) const {
    uint32_t p;
    std::memcpy(&p, data_ + static_cast<size_t>(y) * stride_ + 4 * x, 4);
    return p & 0xFFFFFF;
  }
  void Put(int x, int y, uint32_t rgb) {
    if (!Inside(x, y)) return;
    // A monochrome surface stores just black and white, and here anything that is not pure black
    // turns white. Callers wanting another rule must convert the colour beforehand, as Blit does.
    if (mono()) rgb = rgb == 0 ? 0 : 0xFFFFFF;
    uint32_t p = 0xFF000000u | rgb;
    std::memcpy(data_ + static_cast<size_t>(y) * stride_ + 4 * x, &p, 4);
    dirty_ = true;
  }
  // Logical to device.
  int X(int x) const { return x + dc_.dx(); }
  int Y(int y) const { return y + dc_.dy(); }

 private:
  Dc& dc_;
  Surface* target_;
  uint8_t* data_ = nullptr;
  int stride_ = 0;
  RECT clip_;
  bool dirty_ = false;
};

uint32_t Rgb(COLORREF c) { return ToPixel(c) & 0xFFFFFF; }

// A one-pixel line from (x0, y0) up to but not including (x1, y1), dotted for PS_DOT/PS_DASH.
void ThinLine(Pixels& px, int x0, int y0, int x1, int y1, const Pen& pen) {
  int dx = std::abs(x1 - x0), sx = x0 < x1 ? 1 : -1;
  int dy = -std::abs(y1 - y0), sy = y0 < y1 ? 1 : -1;
  int err = dx + dy;
  int step = 0;
  uint32_t color = Rgb(pen.color);
  while (x0 != x1 || y0 != y1) {
    // The pattern counts steps, not painted pixels, and starts afresh with each line. Dots paint
    // every other step; the remaining styles paint five steps and skip three. PS_NULL must be
    // filtered out by the caller, since it would be dashed here.
    bool on = pen.style == PS_SOLID || (pen.style == PS_DOT ? step % 2 == 0 : step % 8 < 5);
    if (on) px.Put(px.X(x0), px.Y(y0), color);
    ++step;
    // Both tests use the same doubled error, taken before either update, so one step can move in x
    // and y together and make a diagonal.
    int e2 = 2 * err;
    if (e2 >= dy) {
      err += dy;
      x0 += sx;
    }
    if (e2 <= dx) {
      err += dx;
      y0 += sy;
    }
  }
}

// Pens of width 1 or less take the ThinLine route, which leaves out the end point exactly.
bool StrokeWithCairo(const Pen& pen) { return pen.style != PS_NULL && pen.width > 1; }

// Consumes the path already built in the context. The fill comes first so that the outline lies on
// top of it; callers pass fill as false for open figures.
void FillAndStroke(Dc& d, cairo_t* cr, bool fill) {
  const Brush& brush = *d.state.brush;
  const Pen& pen = *d.state.pen;
  if (fill && !brush.null) {
    SetSource(cr, brush.color);
    // The preserving form keeps the path alive for the stroke below.
    cairo_fill_preserve(cr);
  }
  if (pen.style != PS_NULL) {
    SetSource(cr, pen.color);
    cairo_set_line_width(cr, pen.width);
    if (pen.style == PS_DOT) {
      double dash[] = {1, 1};
      cairo_set_dash(cr, dash, 2, 0);
    }
    cairo_stroke(cr);
  }
  // With a null pen no stroke has consumed the path, so it is dropped here.
  cairo_new_path(cr);
}

// The angle of a point seen from the ellipse centre, in Cairo's orientation (y down).
double AngleOf(double cx, double cy, double rx, double ry, int x, int y) {
  return std::atan2((y - cy) / std::max(ry, 0.5), (x - cx) / std::max(rx, 0.5));
}

enum class ArcKind { kArc, kPie };

// Shared by Ellipse, Pie and Arc. The path is built as a unit circle under a scaled matrix, then
// painted under the original one. An unknown DC fails, while a DC that yields no context succeeds
// without drawing.
bool DrawArc(HDC dc, int l, int t, int r, int b, int x1, int y1, int x2, int y2, ArcKind kind) {
  std::lock_guard g(Lock());
  auto d = DcOf(dc);
  if (!d) return false;
  cairo_t* cr = Context(*d);
  if (!cr) return true;
  double cx = (l + r) / 2.0, cy = (t + b) / 2.0;
  double rx = (r - l) / 2.0, ry = (b - t) / 2.0;
  double a1 = AngleOf(cx, cy, rx, ry, x1, y1);
  double a2 = AngleOf(cx, cy, rx, ry, x2, y2);
  // Radials at the same angle mean the whole ellipse; arc_negative with equal angles would sweep
  // nothing.
  bool full = std::fabs(a1 - a2) < 1e-9;
  // GDI goes counter-clockwise on the screen, which is decreasing angle with y pointing down.
  double inset = d->state.pen->style == PS_NULL ? 0 : 0.5;
  cairo_save(cr);
  cairo_translate(cr, cx, cy);
  // A zero scale would make the matrix non-invertible and put the context in an error state, hence
  // the small minimum.
  cairo_scale(cr, std::max(rx - inset, 0.01), std::max(ry - inset, 0.01));
  // Starting at the centre makes Cairo add the first radial, and closing the path adds the second.
  // A full ellipse skips this, or a radius would show in its outline.
  if (kind == ArcKind::kPie && !full) cairo_move_to(cr, 0, 0);
  if (full)
    cairo_arc(cr, 0, 0, 1, 0, 2 * M_PI);
  else
    cairo_arc_negative(cr, 0, 0, 1, a1, a2);
  if (kind == ArcKind::kPie) cairo_close_path(cr);
  // The path survives the restore but the scale does not, so the pen keeps its width instead of
  // being stretched with the ellipse.
  cairo_restore(cr);
  FillAndStroke(*d, cr, kind == ArcKind::kPie);
  cairo_destroy(cr);
  return true;
}

// The ternary raster operation's truth table applied bit by bit to 24-bit colours.
uint32_t Rop3(uint8_t table, uint32_t p, uint32_t s, uint32_t dst) {
  uint32_t out = 0;
  for (int i = 0; i < 8; ++i) {
    if (!(table & (1 << i))) continue;
    uint32_t term = ((i & 4) ? p : ~p) & ((i & 2) ? s : ~s) & ((i & 1) ? dst : ~dst);
    out |= term;
  }
  // The complements also set the top byte, which is no part of the colour.
  return out & 0xFFFFFF;
}

// Compares the table entries for source bit 1 with those for source bit 0; if they agree, the
// source has no influence. PATCOPY (0xF0) gives 0x30 on both sides, while SRCCOPY (0xCC) gives
// 0x33 against 0.
bool UsesSource(uint8_t t) { return ((t >> 2) & 0x33) != (t & 0x33); }

// Common core of BitBlt, StretchBlt and PatBlt. The source handle is looked up just when the
// operation depends on it, so it may be 0 otherwise. Handle errors are reported before the size is
// considered; an empty destination then succeeds without drawing.
bool Blit(HDC dst, int x, int y, int w, int h, HDC src, int sx, int sy, int sw, int sh,
          uint32_t rop) {
  std::lock_guard g(Lock());
  auto d = DcOf(dst);
  if (!d) return false;
  uint8_t table = static_cast<uint8_t>(rop >> 16);
  std::shared_ptr<Dc> s;
  if (UsesSource(table)) {
    s = DcOf(src);
    if (!s || !s->target()) return false;
  }
  if (w <= 0 || h <= 0) return true;
  Pixels out(*d);
  if (!out.ok()) return true;
  uint32_t pattern = d->state.brush->null ? 0 : Rgb(d->state.brush->color);
  // Reduces the brush to black or white before the operation, with white for pure white alone.
  // Left to Put, a grey brush would become white.
  if (out.mono()) pattern = pattern == 0xFFFFFF ? pattern : 0;
  std::unique_ptr<Pixels> in;
  bool src_mono = false;
  uint32_t src_bk = 0;
  if (s) {
    in = std::make_unique<Pixels>(*s);
    src_mono = in->mono();
    src_bk = Rgb(s->state.bk);
  }
  uint32_t text = Rgb(d->state.text), bk = Rgb(d->state.bk);
  // A copy of the source pixels first: source and destination may be the same picture.
  std::vector<uint32_t> source;
  if (s) {
    source.resize(static_cast<size_t>(w) * h);
    Surface* st = s->target();
    for (int j = 0; j < h; ++j)
      for (int i = 0; i < w; ++i) {
        // Nearest-pixel scaling, with a 64-bit product to prevent overflow. Stretching 4 columns
        // to 8, destination column 3 reads source column 3 * 4 / 8 = 1.
        int ux = s->dx() + sx + (sw == w ? i : static_cast<int>(static_cast<int64_t>(i) * sw / w));
        int uy = s->dy() + sy + (sh == h ? j : static_cast<int>(static_cast<int64_t>(j) * sh / h));
        uint32_t v = 0xFFFFFF;
        // Tests the source surface's bounds, not the source DC's clip. Positions outside read as
        // white and still go through the conversion below.
        if (ux >= 0 && uy >= 0 && ux < st->width() && uy < st->height()) v = in->Get(ux, uy);
        // Monochrome to colour: black takes the text colour, white the background colour;
        // colour to monochrome: the source's background colour becomes white, all else black.
        if (src_mono && !out.mono()) v = v ? bk : text;
        else if (!src_mono && out.mono()) v = v == src_bk ? 0xFFFFFF : 0;
        source[static_cast<size_t>(j) * w + i] = v;
      }
  }
  for (int j = 0; j < h; ++j)
    for (int i = 0; i < w; ++i) {
      int dx = out.X(x + i), dy = out.Y(y + j);
      // This must come before Get, which does not check bounds itself.
      if (!out.Inside(dx, dy)) continue;
      uint32_t sv = s ? source[static_cast<size_t>(j) * w + i] : 0;
      out.Put(dx, dy, Rop3(table, pattern, sv, out.Get(dx, dy)));
    }
  return true;
}

}  // namespace

bool MoveToEx(HDC dc, int x, int y, POINT* previous) {
  std::lock_guard g(Lock());
  auto d = DcOf(dc);
  if (!d) return false;
  if (previous) *previous = d->state.position;
  d->state.position = POINT{x, y};
  return true;
}

bool LineTo(HDC dc, int x, int y) {
  std::lock_guard g(Lock());
  auto d = DcOf(dc);
  if (!d) return false;
  POINT from = d->state.position;
  // The position moves even if nothing gets painted, so the next LineTo continues from here in all
  // cases.
  d->state.position = POINT{x, y};
  const Pen& pen = *d->state.pen;
  if (pen.style == PS_NULL) return true;
  if (!StrokeWithCairo(pen)) {
    Pixels px(*d);
    if (px.ok()) ThinLine(px, from.x, from.y, x, y, pen);
    return true;
  }
  cairo_t* cr = Context(*d);
  if (!cr) return true;
  // Half a pixel moves the path from pixel corners to pixel centres.
  cairo_move_to(cr, from.x + 0.5, from.y + 0.5);
  cairo_line_to(cr, x + 0.5, y + 0.5);
  FillAndStroke(*d, cr, false);
  cairo_destroy(cr);
  return true;
}

// Leaves the current position at the last point. As each segment is a separate LineTo, dot and
// dash patterns restart at every corner.
bool Polyline(HDC dc, const POINT* points, int count) {
  if (!points || count < 2) return false;
  MoveToEx(dc, points[0].x, points[0].y, nullptr);
  for (int i = 1; i < count; ++i) LineTo(dc, points[i].x, points[i].y);
  return true;
}

// Closes the figure itself, so the first point need not be repeated, and leaves the current
// position alone.
bool Polygon(HDC dc, const POINT* points, int count) {
  if (!points || count < 2) return false;
  std::lock_guard g(Lock());
  auto d = DcOf(dc);
  if (!d) return false;
  cairo_t* cr = Context(*d);
  if (!cr) return true;
  cairo_move_to(cr, points[0].x + 0.5, points[0].y + 0.5);
  for (int i = 1; i < count; ++i) cairo_line_to(cr, points[i].x + 0.5, points[i].y + 0.5);
  cairo_close_path(cr);
  FillAndStroke(*d, cr, true);
  cairo_destroy(cr);
  return true;
}

bool Rectangle(HDC dc, int l, int t, int r, int b) {
  std::lock_guard g(Lock());
  auto d = DcOf(dc);
  if (!d) return false;
  // Corners may come in any order.
  if (r < l) std::swap(l, r);
  if (b < t) std::swap(t, b);
  cairo_t* cr = Context(*d);
  if (!cr) return true;
  if (!d->state.brush->null) {
    cairo_rectangle(cr, l, t, r - l, b - t);
    SetSource(cr, d->state.brush->color);
    cairo_fill(cr);
  }
  if (d->state.pen->style != PS_NULL && r - l >= 1 && b - t >= 1) {
    int w = d->state.pen->width;
    // The stroke is inset by half the pen width to stay inside the box. For (10, 10, 15, 14) and
    // width 1, the path runs from 10.5 to 14.5 and from 10.5 to 13.5, covering columns 10 to 14
    // and rows 10 to 13.
    cairo_rectangle(cr, l + w / 2.0, t + w / 2.0, r - l - w, b - t - w);
    SetSource(cr, d->state.pen->color);
    cairo_set_line_width(cr, w);
    cairo_stroke(cr);
  }
  cairo_destroy(cr);
  return true;
}

bool Ellipse(HDC dc, int l, int t, int r, int b) {
  // Passing one point for both radials makes the angles equal, which DrawArc takes as a full
  // ellipse.
  return DrawArc(dc, l, t, r, b, r, (t + b) / 2, r, (t + b) / 2, ArcKind::kPie);
}

bool Pie(HDC dc, int l, int t, int r, int b, int x1, int y1, int x2, int y2) {
  return DrawArc(dc, l, t, r, b, x1, y1, x2, y2, ArcKind::kPie);
}

bool Arc(HDC dc, int l, int t, int r, int b, int x1, int y1, int x2, int y2) {
  return DrawArc(dc, l, t, r, b, x1, y1, x2, y2, ArcKind::kArc);
}

int FillRect(HDC dc, const RECT* rect, HBRUSH brush) {
  if (!rect) return 0;
  std::lock_guard g(Lock());
  auto d = DcOf(dc);
  auto b = FindAs<Brush>(brush, OBJ_BRUSH);
  if (!d || !b) return 0;
  // Nothing to paint counts as success; 0 is kept for a null rectangle or an unknown handle.
  if (b->null || rect->empty()) return 1;
  cairo_t* cr = Context(*d);
  if (!cr) return 1;
  COLORREF c = b->color;
  // Monochrome targets keep pure white and turn other colours black.
  if (d->target()->monochrome()) c = c == RGB(255, 255, 255) ? c : 0;
  cairo_rectangle(cr, rect->left, rect->top, rect->width(), rect->height());
  SetSource(cr, c);
  cairo_fill(cr);
  cairo_destroy(cr);
  return 1;
}

// Paints four one-pixel strips, whatever pen is selected. An empty rectangle returns 0 here,
// unlike in FillRect.
int FrameRect(HDC dc, const RECT* rect, HBRUSH brush) {
  if (!rect || rect->empty()) return 0;
  RECT sides[4] = {{rect->left, rect->top, rect->right, rect->top + 1},
                   {rect->left, rect->bottom - 1, rect->right, rect->bottom},
                   {rect->left, rect->top, rect->left + 1, rect->bottom},
                   {rect->right - 1, rect->top, rect->right, rect->bottom}};
  for (const RECT& s : sides)
    if (!FillRect(dc, &s, brush)) return 0;
  return 1;
}

bool InvertRect(HDC dc, const RECT* rect) {
  if (!rect) return false;
  // Inverting the same area twice restores it.
  return PatBlt(dc, rect->left, rect->top, rect->width(), rect->height(), DSTINVERT);
}

COLORREF SetPixel(HDC dc, int x, int y, COLORREF color) {
  std::lock_guard g(Lock());
  auto d = DcOf(dc);
  if (!d) return CLR_INVALID;
  Pixels px(*d);
  if (!px.ok() || !px.Inside(px.X(x), px.Y(y))) return CLR_INVALID;
  px.Put(px.X(x), px.Y(y), Rgb(color));
  // Reads the pixel back because the stored colour can differ from the one asked for: red on a
  // monochrome target returns white.
  return FromPixel(px.Get(px.X(x), px.Y(y)));
}

COLORREF GetPixel(HDC dc, int x, int y) {
  std::lock_guard g(Lock());
  auto d = DcOf(dc);
  if (!d) return CLR_INVALID;
  Pixels px(*d);
  // Reading obeys the clip too, so a pixel that exists on the surface but lies outside the clip
  // gives CLR_INVALID.
  if (!px.ok() || !px.Inside(px.X(x), px.Y(y))) return CLR_INVALID;
  return FromPixel(px.Get(px.X(x), px.Y(y)));
}

bool BitBlt(HDC dst, int x, int y, int w, int h, HDC src, int sx, int sy, uint32_t rop) {
  return Blit(dst, x, y, w, h, src, sx, sy, w, h, rop);
}

bool StretchBlt(HDC dst, int x, int y, int w, int h, HDC src, int sx, int sy, int sw, int sh,
                uint32_t rop) {
  if (sw <= 0 || sh <= 0) return false;
  return Blit(dst, x, y, w, h, src, sx, sy, sw, sh, rop);
}

bool PatBlt(HDC dc, int x, int y, int w, int h, uint32_t rop) {
  // There is no source DC here, so operations that need one are refused, which lets 0 be passed as
  // its handle.
  if (UsesSource(static_cast<uint8_t>(rop >> 16))) return false;
  return Blit(dc, x, y, w, h, 0, 0, 0, w, h, rop);
}

bool DrawIcon(HDC dc, int x, int y, HICON icon) {
  SIZE s = IconSize(icon);
  return DrawIconEx(dc, x, y, icon, s.cx, s.cy);
}

bool DrawIconEx(HDC dc, int x, int y, HICON icon, int w, int h) {
  std::lock_guard g(Lock());
  auto d = DcOf(dc);
  auto i = FindAs<Icon>(icon, OBJ_ICON);
  if (!d || !i) return false;
  Pixels px(*d);
  if (!px.ok() || w <= 0 || h <= 0) return true;
  const Surface& s = *i->surface;
  for (int j = 0; j < h; ++j)
    for (int k = 0; k < w; ++k) {
      // Nearest-pixel scaling: a 32-pixel icon drawn 16 wide takes column 10 for k = 5.
      COLORREF c = s.Pixel(k * s.width() / w, j * s.height() / h);
      // Transparent pixels are skipped, leaving the destination as it was.
      if (c != i->transparent) px.Put(px.X(x + k), px.Y(y + j), Rgb(c));
    }
  return true;
}

bool DrawEdge(HDC dc, RECT* rect, uint32_t edge, uint32_t flags) {
  if (!rect) return false;
  RECT r = *rect;
  auto side = [&](RECT s, int color) {
    FillRect(dc, &s, GetSysColorBrush(color));
  };
  struct Ring {
    uint32_t raised, sunken;
    int raised_tl, raised_br, sunken_tl, sunken_br;
  };
  // Outer ring first, then inner. Each entry pairs the flag bits with the colours for the top-left
  // and bottom-right sides.
  const Ring rings[2] = {
      {BDR_RAISEDOUTER, BDR_SUNKENOUTER, COLOR_3DLIGHT, COLOR_3DDKSHADOW, COLOR_BTNSHADOW,
       COLOR_BTNHIGHLIGHT},
      {BDR_RAISEDINNER, BDR_SUNKENINNER, COLOR_BTNHIGHLIGHT, COLOR_BTNSHADOW, COLOR_3DDKSHADOW,
       COLOR_3DLIGHT},
  };
  for (const Ring& ring : rings) {
    int tl, br;
    // Raised wins if both bits of a ring are set. A ring with neither bit is skipped and takes no
    // room.
    if (edge & ring.raised) {
      tl = ring.raised_tl;
      br = ring.raised_br;
    } else if (edge & ring.sunken) {
      tl = ring.sunken_tl;
      br = ring.sunken_br;
    } else {
      continue;
    }
    if (flags & BF_TOP) side({r.left, r.top, r.right, r.top + 1}, tl);
    if (flags & BF_LEFT) side({r.left, r.top, r.left + 1, r.bottom}, tl);
    // Bottom and right come after top and left, so the shared corner pixels take the bottom-right
    // colour.
    if (flags & BF_BOTTOM) side({r.left, r.bottom - 1, r.right, r.bottom}, br);
    if (flags & BF_RIGHT) side({r.right - 1, r.top, r.right, r.bottom}, br);
    // Only the sides drawn move inwards, ready for the next ring. With EDGE_RAISED and BF_RECT,
    // {0, 0, 20, 10} ends as {2, 2, 18, 8}.
    if (flags & BF_LEFT) ++r.left;
    if (flags & BF_TOP) ++r.top;
    if (flags & BF_RIGHT) --r.right;
    if (flags & BF_BOTTOM) --r.bottom;
  }
  if (flags & BF_MIDDLE) FillRect(dc, &r, GetSysColorBrush(COLOR_BTNFACE));
  // The caller's rectangle changes only on request; it receives the area left inside the rings.
  if (flags & BF_ADJUST) *rect = r;
  return true;
}

// Inverts every other pixel along the border, so drawing the same rectangle again removes it.
bool DrawFocusRect(HDC dc, const RECT* rect) {
  if (!rect || rect->empty()) return false;
  std::lock_guard g(Lock());
  auto d = DcOf(dc);
  if (!d) return false;
  Pixels px(*d);
  if (!px.ok()) return true;
  auto flip = [&](int x, int y) {
    int ux = px.X(x), uy = px.Y(y);
    if (px.Inside(ux, uy)) px.Put(ux, uy, ~px.Get(ux, uy) & 0xFFFFFF);
  };
  for (int x = rect->left; x < rect->right; x += 2) {
    flip(x, rect->top);
    flip(x, rect->bottom - 1);
  }
  // Starts two rows down and stops short of the bottom row, so corner pixels flipped by the loop
  // above are not flipped back.
  for (int y = rect->top + 2; y < rect->bottom - 1; y += 2) {
    flip(rect->left, y);
    flip(rect->right - 1, y);
  }
  return true;
}

}  // namespace platform::gdi
