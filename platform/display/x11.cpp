// The live display: the screen in an X11 window, and that window's mouse and keys as input.
#include <cairo/cairo-xlib.h>
#include <sys/select.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include <cctype>

#include "platform/display/display.h"

namespace platform::display {

namespace internal {
// Shows the composed screen in an X window and feeds that window's events back as input, both on
// one thread. Each round of the loop drains the X events, repaints if dirty_ is set, then sleeps
// briefly. dirty_ is the link to the rest of the display code: while registered as a listener, it
// is raised by whichever thread changes the screen. Open must succeed before Start has an effect,
// and Stop joins the thread before the X objects are freed.
void ListenForChanges(std::atomic<bool>* flag);
// display.h does not declare these two functions, so their parameters must be kept in step by hand
// with the definitions in display.cpp.
void StopListening(std::atomic<bool>* flag);
}  // namespace internal

// Keeps the Xlib types out of display.h. The null defaults let the destructor run correctly when
// Open failed or was never called.
struct LiveDisplay::X {
  Display* display = nullptr;
  Window window = 0;
  cairo_surface_t* surface = nullptr;
  Atom wm_delete = 0;
};

namespace {

// The virtual key and character of a key event.
std::pair<uint32_t, char> KeyOf(XKeyEvent* event) {
  char text[8] = {};
  KeySym sym = 0;
  int n = XLookupString(event, text, sizeof text, &sym, nullptr);
  switch (sym) {
    case XK_Return: case XK_KP_Enter: return {user::VK_RETURN, '\r'};
    // X reports Shift+Tab as a keysym of its own; it maps to the same key, and the event's state
    // supplies the shift.
    case XK_Tab: case XK_ISO_Left_Tab: return {user::VK_TAB, '\t'};
    case XK_Escape: return {user::VK_ESCAPE, 27};
    case XK_BackSpace: return {user::VK_BACK, '\b'};
    case XK_Left: return {user::VK_LEFT, 0};
    case XK_Right: return {user::VK_RIGHT, 0};
    case XK_Up: return {user::VK_UP, 0};
    case XK_Down: return {user::VK_DOWN, 0};
    case XK_Home: return {user::VK_HOME, 0};
    case XK_End: return {user::VK_END, 0};
    case XK_Delete: return {user::VK_DELETE, 0};
    case XK_Page_Up: return {user::VK_PRIOR, 0};
    case XK_Page_Down: return {user::VK_NEXT, 0};
    default: break;
  }
  if (sym >= XK_F1 && sym <= XK_F12) return {user::VK_F1 + static_cast<uint32_t>(sym - XK_F1), 0};
  if (n == 1) {
    unsigned char c = static_cast<unsigned char>(text[0]);
    uint32_t vk = std::isalnum(c) ? static_cast<uint32_t>(std::toupper(c)) : c;
    return {vk, text[0]};
  }
  // Key 0 tells the event loop to drop the event, as for a modifier pressed alone.
  return {0, 0};
}

}  // namespace

LiveDisplay::LiveDisplay() : x_(std::make_unique<X>()) {}

LiveDisplay::~LiveDisplay() {
  // The thread uses both the surface and the connection, so it has to end first; the surface goes
  // before the connection it draws through.
  Stop();
  if (x_->surface) cairo_surface_destroy(x_->surface);
  if (x_->display) XCloseDisplay(x_->display);
}

bool LiveDisplay::Open(const std::string& display_name) {
  x_->display = XOpenDisplay(display_name.empty() ? nullptr : display_name.c_str());
  if (!x_->display) return false;
  // The window has the size of the screen and is painted at 0,0, so event coordinates serve as
  // screen coordinates unconverted.
  gdi::SIZE size = user::GetScreenSize();
  int screen = DefaultScreen(x_->display);
  x_->window = XCreateSimpleWindow(x_->display, RootWindow(x_->display, screen), 0, 0,
                                   static_cast<unsigned>(size.cx), static_cast<unsigned>(size.cy), 0,
                                   BlackPixel(x_->display, screen), BlackPixel(x_->display, screen));
  XStoreName(x_->display, x_->window, "Quillon desktop");
  XSelectInput(x_->display, x_->window,
               ExposureMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask | KeyPressMask |
                   StructureNotifyMask);
  x_->wm_delete = XInternAtom(x_->display, "WM_DELETE_WINDOW", False);
  // Without this protocol, closing the window would typically cut the X connection; with it, the
  // close arrives as a ClientMessage that ends the loop.
  XSetWMProtocols(x_->display, x_->window, &x_->wm_delete, 1);
  XMapWindow(x_->display, x_->window);
  x_->surface = cairo_xlib_surface_create(x_->display, x_->window, DefaultVisual(x_->display, screen),
                                          size.cx, size.cy);
  // Waits until the server has handled the requests, so other clients can use the window id as
  // soon as Open returns.
  XSync(x_->display, False);
  return true;
}

unsigned long LiveDisplay::window_id() const { return x_->window; }

void LiveDisplay::Start() {
  if (!x_->display || running_) return;
  stop_ = false;
  running_ = true;
  internal::ListenForChanges(&dirty_);
  thread_ = std::thread([this] {
    int fd = ConnectionNumber(x_->display);
    while (!stop_) {
      // Drained fully before select, which watches the socket and would not wake for events Xlib
      // has already read into its own queue.
      while (XPending(x_->display)) {
        XEvent e;
        XNextEvent(x_->display, &e);
        switch (e.type) {
          case Expose:
          case MapNotify: dirty_ = true; break;
          case ButtonPress:
          case ButtonRelease:
            // Left and right buttons; the others, such as the wheel's 4 and 5, are ignored.
            if (e.xbutton.button == 1 || e.xbutton.button == 3)
              user::InjectMouseButton(gdi::POINT{e.xbutton.x, e.xbutton.y}, e.type == ButtonPress,
                                      e.xbutton.button == 3);
            break;
          case MotionNotify: user::InjectMouseMove(gdi::POINT{e.xmotion.x, e.xmotion.y}); break;
          case KeyPress: {
            auto [vk, c] = KeyOf(&e.xkey);
            // A letter already carries its case in the character, so Shift+A is sent as 'A'
            // without shift, while Shift+Tab keeps it.
            if (vk) user::InjectKey(vk, c, (e.xkey.state & ShiftMask) != 0 && !std::isalpha(static_cast<unsigned char>(c)));
            break;
          }
          case ClientMessage:
            if (static_cast<Atom>(e.xclient.data.l[0]) == x_->wm_delete) stop_ = true;
            break;
          default: break;
        }
      }
      // Cleared before composing: a change made during the drawing sets it again and is painted
      // next round instead of being lost.
      if (dirty_.exchange(false)) {
        auto screen = ComposeScreen();
        cairo_t* cr = cairo_create(x_->surface);
        cairo_set_source_surface(cr, screen->cairo(), 0, 0);
        cairo_paint(cr);
        cairo_destroy(cr);
        cairo_surface_flush(x_->surface);
        XFlush(x_->display);
      }
      // The display's own pace: wait for X events or a short while for screen changes.
      fd_set fds;
      FD_ZERO(&fds);
      FD_SET(fd, &fds);
      // A raised dirty_ does not wake select, so this limit of 30 ms bounds how late a screen
      // change appears. Both the set and the time are rebuilt each round because select may modify
      // them.
      timeval tv{0, 30000};
      select(fd + 1, &fds, nullptr, nullptr, &tv);
    }
    running_ = false;
  });
}

void LiveDisplay::Stop() {
  stop_ = true;
  // Needed even when the loop has ended by itself after the window was closed, since destroying a
  // thread that was not joined ends the process.
  if (thread_.joinable()) thread_.join();
  internal::StopListening(&dirty_);
  running_ = false;
}

}  // namespace platform::display
