// The screen, snapshots and the scripted user.
#include "platform/display/display.h"

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <sstream>

#include "platform/core/sync.h"

namespace platform::display {

namespace {

// Composes the screen from the windows' own pictures and plays a person who works the programs
// through injected input. The waiting steps share one pattern: note the change counter, let the
// programs settle, look for the result, and sleep until the counter moves or the deadline passes.
// The counter is raised by a hook in the user layer, which also sets the flags of the registered
// live displays. g_mu guards the overlay list; g_change_mu guards the counter and the flag list.
std::mutex g_mu;
// Returns the list without locking, so callers hold g_mu. The vector is never freed, which keeps
// it usable while other statics are being destroyed at exit.
std::vector<Overlay>& Overlays() {
  static auto* v = new std::vector<Overlay>;
  return *v;
}

// Screen changes: a counter that waiters watch and the live displays' flags.
std::mutex g_change_mu;
std::condition_variable g_change_cv;
// A counter rather than a flag, so that several waiters can each compare it with the value they
// saw and none has to reset it.
uint64_t g_changes = 0;
// Pointers to flags owned by the listeners; g_change_mu must be held while the list is used.
std::vector<std::atomic<bool>*>& Listeners() {
  static auto* v = new std::vector<std::atomic<bool>*>;
  return *v;
}

// The flags are set under the lock, so once StopListening has returned, no write to the removed
// flag can follow and its owner may go away. The notification comes after the unlock so that a
// woken waiter does not run straight into a held mutex.
void OnScreenChanged() {
  {
    std::lock_guard g(g_change_mu);
    ++g_changes;
    for (auto* flag : Listeners()) *flag = true;
  }
  g_change_cv.notify_all();
}

void HookScreenChanges() {
  static std::once_flag once;
  std::call_once(once, [] { user::SetScreenChangedHook(OnScreenChanged); });
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A caption as a person reads it: without '&' and without a trailing ':' or "...".
std::string Plain(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '&') {
      // A doubled ampersand stands for a literal one: "R&&D" becomes "r&d", while "&Full format"
      // becomes "full format".
      if (i + 1 < s.size() && s[i + 1] == '&') out += '&', ++i;
      continue;
    }
    out += s[i];
  }
  return Lower(out);
}

// Returns the first match in z-order, topmost first. A name starting with '#' is compared with the
// whole class name, ignoring case and keeping the '#'; other text may appear anywhere in the title
// and is case-sensitive. An empty title matches the first visible window.
Hwnd FindTopLevel(const std::string& title) {
  for (Hwnd h : user::GetTopLevelWindows()) {
    if (!user::IsWindowVisible(h)) continue;
    if (!title.empty() && title[0] == '#') {
      if (Lower(user::GetClassName(h)) == Lower(title)) return h;
      continue;
    }
    if (user::GetWindowText(h).find(title) != std::string::npos) return h;
  }
  return 0;
}

// Searches depth first: a child is tested before its own children, and its whole subtree before
// its next sibling. The parent itself is not tested.
Hwnd FindIn(Hwnd parent, const std::function<bool(Hwnd)>& match) {
  for (Hwnd c : user::GetChildren(parent)) {
    if (match(c)) return c;
    if (Hwnd deeper = FindIn(c, match)) return deeper;
  }
  return 0;
}

// Waits for a screen change (or the time-out) after `seen`.
void WaitForChange(uint64_t seen, platform::Millis deadline) {
  std::unique_lock l(g_change_mu);
  // The predicate is checked before sleeping, so a change made since `seen` was read ends the wait
  // at once. Callers look again and check the clock themselves, so the result is not needed.
  platform::CurrentClock().WaitUntil(l, g_change_cv, deadline, [&] { return g_changes != seen; });
}

uint64_t Changes() {
  std::lock_guard g(g_change_mu);
  return g_changes;
}

// Splits at white space; a word that starts with a quote runs to the next quote, or to the end of
// the line if none follows. So click "Full format" gives two words, and "" gives an empty one.
// There is no escape for a quote inside quotes.
std::vector<std::string> Words(const std::string& line) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    if (i >= line.size()) break;
    std::string w;
    if (line[i] == '"') {
      ++i;
      while (i < line.size() && line[i] != '"') w += line[i++];
      ++i;
    } else {
      while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) w += line[i++];
    }
    words.push_back(w);
  }
  return words;
}

}  // namespace

void AddOverlay(Overlay overlay) {
  std::lock_guard g(g_mu);
  Overlays().push_back(std::move(overlay));
}

void ClearOverlays() {
  std::lock_guard g(g_mu);
  Overlays().clear();
}

std::shared_ptr<gdi::Surface> ComposeScreen() {
  HookScreenChanges();
  gdi::SIZE size = user::GetScreenSize();
  auto screen = std::make_shared<gdi::Surface>(size.cx, size.cy);
  screen->Fill(gdi::GetSysColor(gdi::COLOR_BACKGROUND));
  std::vector<Hwnd> z = user::GetTopLevelWindows();
  // The list is topmost first, so walking it backwards lets upper windows paint over lower ones.
  for (auto it = z.rbegin(); it != z.rend(); ++it) {
    Hwnd h = *it;
    if (!user::IsWindowVisible(h) || user::IsIconic(h)) continue;
    auto picture = user::GetWindowPicture(h);
    gdi::RECT r;
    // Windows belong to other threads and may close between the listing and these calls; such a
    // window is left out of the picture.
    if (!picture || !user::GetWindowRect(h, &r)) continue;
    screen->CopyFrom(*picture, 0, 0, r.left, r.top, r.width(), r.height());
  }
  std::vector<Overlay> overlays;
  {
    std::lock_guard g(g_mu);
    // The overlays are copied and then called without g_mu, because one that adds or clears
    // overlays would otherwise deadlock. It also means that an overlay may still run once after
    // ClearOverlays has returned.
    overlays = Overlays();
  }
  for (auto& o : overlays) o(screen);
  return screen;
}

bool WriteScreenPng(const std::string& path) { return ComposeScreen()->WritePng(path); }

bool WriteWindowPng(Hwnd window, const std::string& path) {
  // Going to the root lets a caller pass a control and get the picture of the whole window around
  // it.
  auto picture = user::GetWindowPicture(user::GetAncestorRoot(window));
  return picture && picture->WritePng(path);
}

// ---- the scripted user

ScriptedUser::ScriptedUser(std::string folder) : folder_(std::move(folder)) {
  HookScreenChanges();
  std::error_code ec;
  // The error code form does not throw; a folder that can't be made shows up later as an empty
  // path from the snapshot methods.
  std::filesystem::create_directories(folder_, ec);
}

bool ScriptedUser::Settle(platform::Millis timeout_ms) { return user::WaitAllIdle(timeout_ms); }

Hwnd ScriptedUser::WaitForWindow(const std::string& title, platform::Millis timeout_ms) {
  platform::Millis deadline = platform::DeadlineAfter(timeout_ms);
  for (;;) {
    // Read before looking: a window that appears after the look has then already moved the
    // counter, and the wait returns at once. Read after it, that change would be missed and the
    // wait could last until the deadline.
    uint64_t seen = Changes();
    Settle(timeout_ms);
    if (Hwnd h = FindTopLevel(title)) {
      current_ = h;
      return h;
    }
    // The clock is checked after the look, so even a zero time-out gets one look. On failure the
    // current window stays as it was.
    if (platform::CurrentClock().Now() >= deadline) return 0;
    WaitForChange(seen, deadline);
  }
}

// Same loop as WaitForWindow with the opposite test. It leaves current_ alone, so a script needs
// another wait-window before it clicks in a different window.
bool ScriptedUser::WaitWindowGone(const std::string& title, platform::Millis timeout_ms) {
  platform::Millis deadline = platform::DeadlineAfter(timeout_ms);
  for (;;) {
    uint64_t seen = Changes();
    Settle(timeout_ms);
    if (!FindTopLevel(title)) return true;
    if (platform::CurrentClock().Now() >= deadline) return false;
    WaitForChange(seen, deadline);
  }
}

Hwnd ScriptedUser::FindControl(int id) const {
  Hwnd root = current_ ? current_ : user::GetForegroundWindow();
  return FindIn(root, [&](Hwnd c) { return user::GetDlgCtrlID(c) == id; });
}

Hwnd ScriptedUser::FindControl(const std::string& caption) const {
  Hwnd root = current_ ? current_ : user::GetForegroundWindow();
  std::string want = Plain(caption);
  return FindIn(root, [&](Hwnd c) {
    // Hidden controls are passed over here, so a visible control with the same caption can still
    // be found. The search by id does not look at visibility; Click then refuses a hidden control.
    return user::IsWindowVisible(c) && Plain(user::GetWindowText(c)) == want;
  });
}

bool ScriptedUser::ClickAt(gdi::POINT p, bool right) {
  Settle();
  // The mouse arrives first: a window that holds the capture while the mouse is over it lets go
  // once it sees the mouse elsewhere, before the button goes down.
  user::InjectMouseMove(p);
  Settle();
  user::InjectMouseButton(p, true, right);
  user::InjectMouseButton(p, false, right);
  Settle();
  // True means that the input was injected, not that a window reacted to it.
  return true;
}

bool ScriptedUser::Click(Hwnd window, bool right) {
  gdi::RECT r;
  if (!window || !user::IsWindowVisible(window) || !user::GetWindowRect(window, &r)) return false;
  return ClickAt(gdi::POINT{r.left + r.width() / 2, r.top + r.height() / 2}, right);
}

void ScriptedUser::Type(const std::string& text) {
  Settle();
  for (char c : text) {
    unsigned char u = static_cast<unsigned char>(c);
    // The virtual key of a letter or digit is its upper-case ASCII code, so 'a' and 'A' both send
    // key 'A'. The character passed along keeps the case, and shift is reported for capitals.
    uint32_t vk = std::isalnum(u) ? static_cast<uint32_t>(std::toupper(u)) : u;
    user::InjectKey(vk, c, std::isupper(u) != 0);
  }
  Settle();
}

bool ScriptedUser::Key(const std::string& name) {
  std::string n = name;
  bool shift = false;
  // Matches the prefix at position 0 alone; "Shift+Tab" sets shift and leaves "Tab" for the
  // lookup.
  if (Lower(n).rfind("shift+", 0) == 0) {
    shift = true;
    n = n.substr(6);
  }
  // Names are stored in lower case because the lookup lowers its argument. A character of 0 marks
  // a key that produces no text.
  static const std::map<std::string, std::pair<uint32_t, char>> keys = {
      {"enter", {user::VK_RETURN, '\r'}}, {"return", {user::VK_RETURN, '\r'}},
      {"tab", {user::VK_TAB, '\t'}},      {"esc", {user::VK_ESCAPE, 27}},
      {"escape", {user::VK_ESCAPE, 27}},  {"space", {user::VK_SPACE, ' '}},
      {"backspace", {user::VK_BACK, '\b'}}, {"left", {user::VK_LEFT, 0}},
      {"right", {user::VK_RIGHT, 0}},     {"up", {user::VK_UP, 0}},
      {"down", {user::VK_DOWN, 0}},       {"home", {user::VK_HOME, 0}},
      {"end", {user::VK_END, 0}},         {"delete", {user::VK_DELETE, 0}},
      {"pageup", {user::VK_PRIOR, 0}},    {"pagedown", {user::VK_NEXT, 0}},
  };
  Settle();
  auto it = keys.find(Lower(n));
  if (it != keys.end()) {
    user::InjectKey(it->second.first, it->second.second, shift);
  } else if (Lower(n).size() >= 2 && Lower(n)[0] == 'f' && std::isdigit(static_cast<unsigned char>(n[1]))) {
    // "F5" gives 5 and so VK_F1 + 4. A lone "f" is too short for this branch and is typed as a
    // letter.
    int f = std::stoi(n.substr(1));
    if (f < 1 || f > 12) return false;
    user::InjectKey(user::VK_F1 + static_cast<uint32_t>(f - 1), 0, shift);
  } else if (n.size() == 1) {
    unsigned char u = static_cast<unsigned char>(n[0]);
    user::InjectKey(std::isalnum(u) ? static_cast<uint32_t>(std::toupper(u)) : u, n[0], shift);
  } else {
    return false;
  }
  Settle();
  return true;
}

bool ScriptedUser::ChooseMenuItem(const std::string& text, platform::Millis timeout_ms) {
  Hwnd menu_window = 0;
  platform::Millis deadline = platform::DeadlineAfter(timeout_ms);
  for (;;) {
    uint64_t seen = Changes();
    Settle(timeout_ms);
    // Takes the topmost visible menu window, and the item is then looked for in that menu alone.
    // The loop repeats because a menu may open some time after the click that asked for it.
    for (Hwnd h : user::GetTopLevelWindows())
      if (user::MenuOfMenuWindow(h) && user::IsWindowVisible(h)) {
        menu_window = h;
        break;
      }
    if (menu_window || platform::CurrentClock().Now() >= deadline) break;
    WaitForChange(seen, deadline);
  }
  if (!menu_window) return false;
  user::HMenu menu = user::MenuOfMenuWindow(menu_window);
  std::string want = Plain(text);
  for (int i = 0; i < user::GetMenuItemCount(menu); ++i) {
    if (Plain(user::GetMenuString(menu, static_cast<uint32_t>(i), user::MF_BYPOSITION)) != want) continue;
    gdi::RECT r;
    if (!user::GetMenuItemRect(menu_window, menu, i, &r)) return false;
    // The item is chosen by a real click in its middle, so the menu handles it as it would a
    // person's choice.
    return ClickAt(gdi::POINT{r.left + r.width() / 2, r.top + r.height() / 2});
  }
  return false;
}

std::string ScriptedUser::SnapScreen(const std::string& name) {
  Settle();
  std::string path = folder_ + "/" + name + ".png";
  return WriteScreenPng(path) ? path : std::string();
}

std::string ScriptedUser::SnapWindow(const std::string& name, Hwnd window) {
  Settle();
  Hwnd w = window ? window : current_;
  std::string path = folder_ + "/" + name + ".png";
  return w && WriteWindowPng(w, path) ? path : std::string();
}

bool ScriptedUser::RunScript(const std::string& script, std::string* error) {
  std::istringstream in(script);
  std::string line;
  int number = 0;
  auto fail = [&](const std::string& why) {
    if (error) *error = "line " + std::to_string(number) + ": " + why;
    return false;
  };
  while (std::getline(in, line)) {
    // Blank and comment lines count too, so the number in an error is the line's place in the
    // script.
    ++number;
    std::vector<std::string> w = Words(line);
    if (w.empty() || w[0][0] == '#') continue;
    std::string step = Lower(w[0]);
    // A missing argument reads as an empty string, and surplus words are ignored.
    auto arg = [&](size_t i) { return i < w.size() ? w[i] : std::string(); };
    if (step == "start") {
      // WinExec reports success with a value above 31; lower values are error codes.
      bool ok = starter_ ? starter_(arg(1))
                         : user::WinExec(arg(1), user::SW_SHOWNORMAL) > 31;
      if (!ok) return fail("cannot start " + arg(1));
    } else if (step == "wait-window") {
      if (!WaitForWindow(arg(1))) return fail("no window " + arg(1));
    } else if (step == "wait-gone") {
      if (!WaitWindowGone(arg(1))) return fail("window " + arg(1) + " stays");
    } else if (step == "click" || step == "right-click") {
      Hwnd c = FindControl(arg(1));
      if (!c) return fail("no control " + arg(1));
      Click(c, step == "right-click");
    } else if (step == "click-id") {
      Hwnd c = FindControl(std::atoi(arg(1).c_str()));
      if (!c) return fail("no control with id " + arg(1));
      Click(c);
    } else if (step == "type") {
      Type(arg(1));
    } else if (step == "key") {
      if (!Key(arg(1))) return fail("unknown key " + arg(1));
    } else if (step == "menu") {
      if (!ChooseMenuItem(arg(1))) return fail("no menu item " + arg(1));
    } else if (step == "snap") {
      if (SnapScreen(arg(1)).empty()) return fail("cannot write " + arg(1));
    } else if (step == "snap-window") {
      if (SnapWindow(arg(1)).empty()) return fail("cannot write " + arg(1));
    } else if (step == "settle") {
      Settle();
    } else {
      return fail("unknown step " + w[0]);
    }
  }
  return true;
}

}  // namespace platform::display

namespace platform::display::internal {

// The flag must stay alive until StopListening. It is not set here, so a listener that wants a
// first picture starts with its flag already true.
void ListenForChanges(std::atomic<bool>* flag) {
  HookScreenChanges();
  std::lock_guard g(g_change_mu);
  Listeners().push_back(flag);
}

// Does nothing when the flag is not registered, so it may be called more than once.
void StopListening(std::atomic<bool>* flag) {
  std::lock_guard g(g_change_mu);
  std::erase(Listeners(), flag);
}

}  // namespace platform::display::internal
