// The GDI stand-in: device contexts and drawing objects over Cairo image surfaces.
//
//   Objects    pens, solid brushes, fonts, bitmaps (colour and monochrome) and icons, as 32-bit
//              handles in one table with the device contexts; stock objects and the system
//              colours (GetSysColor / GetSysColorBrush) are never deleted.
//   DCs        memory DCs (CreateCompatibleDC, drawing into the selected bitmap) and DCs on a
//              surface with an origin and a clip rectangle (what a window's DC is: user32 makes
//              them over the window's picture); SaveDC/RestoreDC, viewport origin, clipping.
//   Drawing    lines, rectangles, ellipses, pies, arcs, polygons with the selected pen and
//              brush, FillRect/FrameRect, text (TextOut, DrawText with word breaks and '&'
//              prefixes, extents and metrics), pixels, BitBlt/StretchBlt/PatBlt with the ternary
//              raster operations and the monochrome/colour conversions, icons with their masks,
//              the 3D edges and focus rectangles the standard controls draw.
//   Pictures   a Surface is an RGB image; WritePng stores it, Pixel reads it.
//
// Shapes are drawn without anti-aliasing, with GDI's rules: a rectangle or ellipse of (l, t, r,
// b) covers columns l to r - 1 and rows t to b - 1; a line leaves out its last point. Text uses
// the DejaVu fonts through Cairo. Every call takes one lock for the whole GDI, so any thread
// may draw.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

typedef struct _cairo_surface cairo_surface_t;

namespace platform::gdi {

using HGDIOBJ = uint32_t;  // 0 is no object
using HDC = uint32_t;
using HPEN = uint32_t;
using HBRUSH = uint32_t;
using HFONT = uint32_t;
using HBITMAP = uint32_t;
using HICON = uint32_t;
using COLORREF = uint32_t;  // 0x00BBGGRR

constexpr COLORREF RGB(int r, int g, int b) {
  return static_cast<COLORREF>((r & 0xFF) | ((g & 0xFF) << 8) | ((b & 0xFF) << 16));
}
constexpr int GetRValue(COLORREF c) { return c & 0xFF; }
constexpr int GetGValue(COLORREF c) { return (c >> 8) & 0xFF; }
constexpr int GetBValue(COLORREF c) { return (c >> 16) & 0xFF; }
inline constexpr COLORREF CLR_INVALID = 0xFFFFFFFF;

struct POINT {
  int32_t x = 0, y = 0;
  bool operator==(const POINT&) const = default;
};
struct SIZE {
  int32_t cx = 0, cy = 0;
  bool operator==(const SIZE&) const = default;
};
struct RECT {
  int32_t left = 0, top = 0, right = 0, bottom = 0;
  int32_t width() const { return right - left; }
  int32_t height() const { return bottom - top; }
  bool empty() const { return right <= left || bottom <= top; }
  bool contains(POINT p) const { return p.x >= left && p.x < right && p.y >= top && p.y < bottom; }
  bool operator==(const RECT&) const = default;
};
RECT Intersect(const RECT& a, const RECT& b);
RECT Union(const RECT& a, const RECT& b);
RECT Offset(RECT r, int dx, int dy);

// ---- pictures

// An RGB picture: what a bitmap, a window and the screen are drawn into.
class Surface {
 public:
  Surface(int width, int height, bool monochrome = false);
  ~Surface();
  Surface(const Surface&) = delete;
  Surface& operator=(const Surface&) = delete;
  int width() const { return width_; }
  int height() const { return height_; }
  bool monochrome() const { return monochrome_; }
  cairo_surface_t* cairo() const { return surface_; }
  // The colour at (x, y); CLR_INVALID outside.
  COLORREF Pixel(int x, int y) const;
  void SetPixel(int x, int y, COLORREF c);
  void Fill(COLORREF c);
  // Copies `src` (from its (sx, sy)) onto this picture at (dx, dy), clipped to both.
  void CopyFrom(const Surface& src, int sx, int sy, int dx, int dy, int w, int h);
  bool WritePng(const std::string& path) const;

 private:
  int width_, height_;
  bool monochrome_;
  cairo_surface_t* surface_;
};

// ---- objects

inline constexpr int PS_SOLID = 0, PS_DASH = 1, PS_DOT = 2, PS_NULL = 5;
HPEN CreatePen(int style, int width, COLORREF color);
HBRUSH CreateSolidBrush(COLORREF color);

inline constexpr int WHITE_BRUSH = 0, LTGRAY_BRUSH = 1, GRAY_BRUSH = 2, DKGRAY_BRUSH = 3,
                     BLACK_BRUSH = 4, NULL_BRUSH = 5, HOLLOW_BRUSH = 5, WHITE_PEN = 6,
                     BLACK_PEN = 7, NULL_PEN = 8, ANSI_VAR_FONT = 12, SYSTEM_FONT = 13,
                     DEFAULT_GUI_FONT = 17;
HGDIOBJ GetStockObject(int which);

inline constexpr int FW_NORMAL = 400, FW_BOLD = 700;
struct LOGFONTA {
  int32_t lfHeight = 0;  // negative: the character height in pixels; positive: the cell height
  int32_t lfWidth = 0;
  int32_t lfEscapement = 0;
  int32_t lfOrientation = 0;
  int32_t lfWeight = FW_NORMAL;
  uint8_t lfItalic = 0;
  uint8_t lfUnderline = 0;
  uint8_t lfStrikeOut = 0;
  uint8_t lfCharSet = 0;
  uint8_t lfOutPrecision = 0;
  uint8_t lfClipPrecision = 0;
  uint8_t lfQuality = 0;
  uint8_t lfPitchAndFamily = 0;
  char lfFaceName[32] = {};
};
HFONT CreateFontIndirectA(const LOGFONTA* font);
HFONT CreateFontA(int height, int width, int escapement, int orientation, int weight, bool italic,
                  bool underline, bool strikeout, int charset, int out_precision,
                  int clip_precision, int quality, int pitch_family, const char* face);
// The system's dialog font: 8 point at 96 dots per inch.
HFONT DialogFont();

// A colour bitmap of the given size (white), or a monochrome one with bits_per_pixel 1.
HBITMAP CreateBitmap(int width, int height, int planes, int bits_per_pixel, const void* bits);
HBITMAP CreateCompatibleBitmap(HDC dc, int width, int height);
// A bitmap handle over an existing picture (resources, window pictures).
HBITMAP BitmapFromSurface(std::shared_ptr<Surface> surface);
std::shared_ptr<Surface> SurfaceOf(HBITMAP bitmap);

// An icon: a picture whose pixels of the transparent colour are not drawn.
HICON CreateIconFromSurface(std::shared_ptr<Surface> surface, COLORREF transparent);
SIZE IconSize(HICON icon);

struct BITMAP {
  int32_t bmType = 0;
  int32_t bmWidth = 0;
  int32_t bmHeight = 0;
  int32_t bmWidthBytes = 0;
  uint16_t bmPlanes = 1;
  uint16_t bmBitsPixel = 0;
  void* bmBits = nullptr;
};
// BITMAP for bitmaps, LOGFONTA for fonts; the bytes written, 0 on failure.
int GetObjectA(HGDIOBJ object, int size, void* out);
// False for stock objects and unknown handles; a selected object lives on until deselected.
bool DeleteObject(HGDIOBJ object);
// Which kind an object is: OBJ_PEN 1, OBJ_BRUSH 2, OBJ_DC 3, OBJ_FONT 6, OBJ_BITMAP 7,
// OBJ_MEMDC 10; 0 for none (icons answer 0 here).
int GetObjectType(HGDIOBJ object);
inline constexpr int OBJ_PEN = 1, OBJ_BRUSH = 2, OBJ_DC = 3, OBJ_FONT = 6, OBJ_BITMAP = 7,
                     OBJ_MEMDC = 10;
// Number of live objects (tests look for leaks).
size_t LiveObjectCount();

// The system colours.
inline constexpr int COLOR_SCROLLBAR = 0, COLOR_BACKGROUND = 1, COLOR_ACTIVECAPTION = 2,
                     COLOR_INACTIVECAPTION = 3, COLOR_MENU = 4, COLOR_WINDOW = 5,
                     COLOR_WINDOWFRAME = 6, COLOR_MENUTEXT = 7, COLOR_WINDOWTEXT = 8,
                     COLOR_CAPTIONTEXT = 9, COLOR_HIGHLIGHT = 13, COLOR_HIGHLIGHTTEXT = 14,
                     COLOR_BTNFACE = 15, COLOR_BTNSHADOW = 16, COLOR_GRAYTEXT = 17,
                     COLOR_BTNTEXT = 18, COLOR_INACTIVECAPTIONTEXT = 19,
                     COLOR_BTNHIGHLIGHT = 20, COLOR_3DDKSHADOW = 21, COLOR_3DLIGHT = 22,
                     COLOR_INFOTEXT = 23, COLOR_INFOBK = 24, COLOR_HOTLIGHT = 26;
COLORREF GetSysColor(int index);
HBRUSH GetSysColorBrush(int index);

// ---- device contexts

// A memory DC with a 1 by 1 monochrome bitmap selected.
HDC CreateCompatibleDC(HDC dc);
// A DC drawing onto `surface`, whose logical (0, 0) lies at `origin` and which draws only
// inside `clip` (surface coordinates).
HDC CreateSurfaceDC(std::shared_ptr<Surface> surface, POINT origin, RECT clip);
bool DeleteDC(HDC dc);
HGDIOBJ SelectObject(HDC dc, HGDIOBJ object);
HGDIOBJ GetCurrentObject(HDC dc, int type);
int SaveDC(HDC dc);
bool RestoreDC(HDC dc, int saved);  // -1: the last saved state
inline constexpr int TRANSPARENT = 1, OPAQUE = 2;
COLORREF SetTextColor(HDC dc, COLORREF color);
COLORREF SetBkColor(HDC dc, COLORREF color);
COLORREF GetTextColor(HDC dc);
COLORREF GetBkColor(HDC dc);
int SetBkMode(HDC dc, int mode);
bool SetViewportOrgEx(HDC dc, int x, int y, POINT* previous);
bool OffsetViewportOrgEx(HDC dc, int dx, int dy, POINT* previous);
// Narrows the clip rectangle (logical coordinates). Returns false for an unknown DC.
bool IntersectClipRect(HDC dc, int left, int top, int right, int bottom);
bool GetClipBox(HDC dc, RECT* rect);
// LOGPIXELSX/LOGPIXELSY 96; HORZRES/VERTRES the target's size; BITSPIXEL 24 (1 monochrome).
inline constexpr int HORZRES = 8, VERTRES = 10, BITSPIXEL = 12, LOGPIXELSX = 88, LOGPIXELSY = 90;
int GetDeviceCaps(HDC dc, int index);

// ---- drawing

bool MoveToEx(HDC dc, int x, int y, POINT* previous);
bool LineTo(HDC dc, int x, int y);
bool Polyline(HDC dc, const POINT* points, int count);
bool Polygon(HDC dc, const POINT* points, int count);
bool Rectangle(HDC dc, int left, int top, int right, int bottom);
bool Ellipse(HDC dc, int left, int top, int right, int bottom);
// The slice counter-clockwise from the radial through (x1, y1) to the one through (x2, y2);
// equal radials draw the whole ellipse.
bool Pie(HDC dc, int left, int top, int right, int bottom, int x1, int y1, int x2, int y2);
bool Arc(HDC dc, int left, int top, int right, int bottom, int x1, int y1, int x2, int y2);
int FillRect(HDC dc, const RECT* rect, HBRUSH brush);
int FrameRect(HDC dc, const RECT* rect, HBRUSH brush);
bool InvertRect(HDC dc, const RECT* rect);
COLORREF SetPixel(HDC dc, int x, int y, COLORREF color);
COLORREF GetPixel(HDC dc, int x, int y);

inline constexpr uint32_t SRCCOPY = 0x00CC0020, SRCPAINT = 0x00EE0086, SRCAND = 0x008800C6,
                          SRCINVERT = 0x00660046, SRCERASE = 0x00440328,
                          NOTSRCCOPY = 0x00330008, NOTSRCERASE = 0x001100A6,
                          MERGEPAINT = 0x00BB0226, PATCOPY = 0x00F00021,
                          PATINVERT = 0x005A0049, DSTINVERT = 0x00550009, BLACKNESS = 0x00000042,
                          WHITENESS = 0x00FF0062;
bool BitBlt(HDC dst, int x, int y, int width, int height, HDC src, int sx, int sy, uint32_t rop);
bool StretchBlt(HDC dst, int x, int y, int width, int height, HDC src, int sx, int sy,
                int swidth, int sheight, uint32_t rop);
bool PatBlt(HDC dc, int x, int y, int width, int height, uint32_t rop);

// Text. Strings are 8-bit text in the machine's ANSI code page.
bool TextOutA(HDC dc, int x, int y, const char* text, int length);
bool GetTextExtentPoint32A(HDC dc, const char* text, int length, SIZE* size);
struct TEXTMETRICA {
  int32_t tmHeight = 0;
  int32_t tmAscent = 0;
  int32_t tmDescent = 0;
  int32_t tmInternalLeading = 0;
  int32_t tmExternalLeading = 0;
  int32_t tmAveCharWidth = 0;
  int32_t tmMaxCharWidth = 0;
  int32_t tmWeight = 0;
};
bool GetTextMetricsA(HDC dc, TEXTMETRICA* metrics);
inline constexpr uint32_t DT_TOP = 0, DT_LEFT = 0, DT_CENTER = 0x1, DT_RIGHT = 0x2,
                          DT_VCENTER = 0x4, DT_BOTTOM = 0x8, DT_WORDBREAK = 0x10,
                          DT_SINGLELINE = 0x20, DT_EXPANDTABS = 0x40, DT_NOCLIP = 0x100,
                          DT_CALCRECT = 0x400, DT_NOPREFIX = 0x800,
                          DT_END_ELLIPSIS = 0x8000;
// Draws (or with DT_CALCRECT measures, widening the rectangle's bottom and right) text in a
// rectangle; '&' underlines the next character unless DT_NOPREFIX. Returns the text's height.
int DrawTextA(HDC dc, const char* text, int length, RECT* rect, uint32_t format);

// Icons and the controls' decorations.
bool DrawIcon(HDC dc, int x, int y, HICON icon);
bool DrawIconEx(HDC dc, int x, int y, HICON icon, int width, int height);
inline constexpr uint32_t BDR_RAISEDOUTER = 0x1, BDR_SUNKENOUTER = 0x2, BDR_RAISEDINNER = 0x4,
                          BDR_SUNKENINNER = 0x8, EDGE_RAISED = 0x5, EDGE_SUNKEN = 0xA,
                          EDGE_ETCHED = 0x6, EDGE_BUMP = 0x9;
inline constexpr uint32_t BF_LEFT = 0x1, BF_TOP = 0x2, BF_RIGHT = 0x4, BF_BOTTOM = 0x8,
                          BF_RECT = 0xF, BF_MIDDLE = 0x800, BF_ADJUST = 0x2000;
bool DrawEdge(HDC dc, RECT* rect, uint32_t edge, uint32_t flags);
bool DrawFocusRect(HDC dc, const RECT* rect);

}  // namespace platform::gdi
