// The second monitor's X11 window.
#include "platform/herc/live.h"

#include <cairo/cairo-xlib.h>
#include <sys/select.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstring>
#include <vector>

#include "platform/herc/herc.h"

namespace platform::herc {

namespace {
// Shows the installed adapter's picture in an X11 window from a thread of its own. Open makes the
// connection, the window and the cairo surface; Start then runs a loop that drains X events,
// renders, and repaints when the pixels differ or the window was exposed; Stop ends and joins it.
// The loop uses the connection and the surface throughout, so the destructor stops it before
// releasing them.
constexpr int kWidth = 720, kHeight = 350;
}

struct LiveSecondScreen::X {
  Display* display = nullptr;
  Window window = 0;
  cairo_surface_t* surface = nullptr;
  Atom wm_delete = 0;
};

LiveSecondScreen::LiveSecondScreen() : x_(std::make_unique<X>()) {}

LiveSecondScreen::~LiveSecondScreen() {
  Stop();
  if (x_->surface) cairo_surface_destroy(x_->surface);
  if (x_->display) XCloseDisplay(x_->display);
}

bool LiveSecondScreen::Open(const std::string& display_name) {
  x_->display = XOpenDisplay(display_name.empty() ? nullptr : display_name.c_str());
  if (!x_->display) return false;
  int screen = DefaultScreen(x_->display);
  x_->window = XCreateSimpleWindow(x_->display, RootWindow(x_->display, screen), 0, 0, kWidth, kHeight, 0,
                                   BlackPixel(x_->display, screen), BlackPixel(x_->display, screen));
  XStoreName(x_->display, x_->window, "Quillon second screen");
  XSelectInput(x_->display, x_->window, ExposureMask | StructureNotifyMask);
  // With this protocol a click on the close button arrives as a ClientMessage, which ends the
  // loop, instead of the window manager cutting the connection.
  x_->wm_delete = XInternAtom(x_->display, "WM_DELETE_WINDOW", False);
  XSetWMProtocols(x_->display, x_->window, &x_->wm_delete, 1);
  XMapWindow(x_->display, x_->window);
  x_->surface = cairo_xlib_surface_create(x_->display, x_->window, DefaultVisual(x_->display, screen),
                                          kWidth, kHeight);
  XSync(x_->display, False);
  return true;
}

void LiveSecondScreen::Start() {
  // A loop ended by the close button leaves the thread joinable, so Start does nothing until Stop
  // has joined it.
  if (!x_->display || thread_.joinable()) return;
  stop_ = false;
  thread_ = std::thread([this] {
    int fd = ConnectionNumber(x_->display);
    std::vector<uint8_t> shown;
    bool dirty = true;
    while (!stop_) {
      // Emptied before select, because events Xlib has already read from the socket would not wake
      // it.
      while (XPending(x_->display)) {
        XEvent e;
        XNextEvent(x_->display, &e);
        if (e.type == Expose || e.type == MapNotify) dirty = true;
        if (e.type == ClientMessage && static_cast<Atom>(e.xclient.data.l[0]) == x_->wm_delete) stop_ = true;
      }
      Adapter* adapter = InstalledAdapter();
      Picture p = adapter ? adapter->Render() : Picture{};
      if (p.pixels != shown) dirty = true;
      // Without an adapter the picture is empty: nothing is painted, and dirty stays set until one
      // with pixels arrives.
      if (dirty && p.width > 0) {
        cairo_surface_t* image = cairo_image_surface_create(CAIRO_FORMAT_RGB24, p.width, p.height);
        unsigned char* data = cairo_image_surface_get_data(image);
        int stride = cairo_image_surface_get_stride(image);
        for (int y = 0; y < p.height; ++y) {
          auto* row = reinterpret_cast<uint32_t*>(data + static_cast<size_t>(y) * stride);
          for (int x = 0; x < p.width; ++x) row[x] = p.Lit(x, y) ? 0xB3FF8C : 0;
        }
        cairo_surface_mark_dirty(image);
        cairo_t* cr = cairo_create(x_->surface);
        // Black first, for the part the picture leaves free: 348 lines in a surface of 350 leave
        // two.
        cairo_set_source_rgb(cr, 0, 0, 0);
        cairo_paint(cr);
        cairo_set_source_surface(cr, image, 0, 0);
        cairo_paint(cr);
        cairo_destroy(cr);
        cairo_surface_destroy(image);
        cairo_surface_flush(x_->surface);
        XFlush(x_->display);
        shown = std::move(p.pixels);
        dirty = false;
      }
      fd_set fds;
      FD_ZERO(&fds);
      FD_SET(fd, &fds);
      // Waits at most a tenth of a second, less when X data arrives. select may alter the set and
      // the timeout, so both are set up anew on each pass.
      timeval tv{0, 100000};
      select(fd + 1, &fds, nullptr, nullptr, &tv);
    }
  });
}

void LiveSecondScreen::Stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

}  // namespace platform::herc
