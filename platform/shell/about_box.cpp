/*
 * Collects text, an icon and a font through a COM object and shows them as a modal dialog. The
 * registered entry points lead to one static class factory, which makes the boxes. The setters
 * only store what they get; Show lays it out as a dialog template and hands the object itself to
 * the dialog procedure, which sets the icon and the body font once the controls exist. Setters
 * therefore have to run before Show to have an effect. A shared count of living boxes decides
 * whether the module reports that it can be unloaded.
 */
#include "platform/shell/about_box.h"

#include <array>
#include <atomic>
#include <cstring>
#include <mutex>

#include "platform/user/dialog.h"
#include "platform/win32/system.h"
#include "platform/win32/win32.h"

namespace platform::shell {

namespace {

namespace w = platform::win32;
namespace u = platform::user;
namespace gdi = platform::gdi;

class Font final : public IFont, public com::RefCounted<Font> {
 public:
  explicit Font(FONTDESC description) : description_(std::move(description)) {}
  HRESULT QueryInterface(const com::IID& iid, void** object) override {
    if (iid == com::IID_IUnknown || iid == IID_IFont) {
      *object = static_cast<IFont*>(this);
      AddRef();
      return com::S_OK;
    }
    *object = nullptr;
    return com::E_NOINTERFACE;
  }
  uint32_t AddRef() override { return AddRefImpl(); }
  uint32_t Release() override { return ReleaseImpl(); }
  FONTDESC Description() override { return description_; }

 private:
  // The destructor is private, so a font can end only through its reference count; the friend
  // declaration lets the counting base destroy it.
  friend class com::RefCounted<Font>;
  ~Font() = default;
  FONTDESC description_;
};

// Counts boxes from constructor to destructor. Fonts and the factory are not counted, so they do
// not keep the module loaded.
std::atomic<int> g_objects{0};

class AboutBox final : public IAboutBox, public com::RefCounted<AboutBox> {
 public:
  AboutBox() { ++g_objects; }
  HRESULT QueryInterface(const com::IID& iid, void** object) override {
    if (iid == com::IID_IUnknown || iid == ABOUTBOX_IID) {
      *object = static_cast<IAboutBox*>(this);
      AddRef();
      return com::S_OK;
    }
    *object = nullptr;
    return com::E_NOINTERFACE;
  }
  uint32_t AddRef() override { return AddRefImpl(); }
  uint32_t Release() override { return ReleaseImpl(); }
  HRESULT Reserved1() override { return com::E_NOTIMPL; }
  HRESULT Reserved2() override { return com::E_NOTIMPL; }
  HRESULT Reserved3() override { return com::E_NOTIMPL; }
  HRESULT Reserved4() override { return com::E_NOTIMPL; }
  HRESULT Reserved5() override { return com::E_NOTIMPL; }
  // Copies the text, so the caller's buffer may go afterwards. Null clears the body.
  HRESULT SetBody(const char* text) override {
    body_ = text ? text : "";
    return com::S_OK;
  }
  // Valid indexes are 0 to 7. Null or empty text removes the field's row from the box, and field 0
  // also ends the caption, after "About ".
  HRESULT SetField(int index, const char* text) override {
    if (index < 0 || index >= kAboutBoxFields) return com::E_INVALIDARG;
    fields_[static_cast<size_t>(index)] = text ? text : "";
    return com::S_OK;
  }
  // Takes a copy of the description and no reference, so the caller may release the font at once.
  HRESULT SetFont(IFont* font) override {
    if (!font) return com::E_INVALIDARG;
    font_ = font->Description();
    has_font_ = true;
    return com::S_OK;
  }
  // Keeps just the handle and never destroys it, so the icon has to stay valid while the box is
  // shown.
  HRESULT SetIcon(u::HIcon icon) override {
    icon_ = icon;
    return com::S_OK;
  }
  HRESULT Show(u::Hwnd owner) override {
    u::DialogTemplate t;
    t.style = u::WS_POPUP | u::WS_CAPTION | u::WS_SYSMENU | u::DS_MODALFRAME | u::DS_CENTER;
    t.caption = "About " + fields_[0];
    t.cx = 240;
    t.items.push_back({"Static", "", kAboutIconId, u::WS_VISIBLE | u::SS_ICON, 0, 7, 7, 21, 20});
    int y = 7;
    for (int i = 0; i < kAboutBoxFields; ++i) {
      // An empty field takes no row, but the others keep their ids: with only fields 0 and 2 set,
      // they stand at y 7 and 18 with ids 100 and 102.
      if (fields_[static_cast<size_t>(i)].empty()) continue;
      t.items.push_back({"Static", fields_[static_cast<size_t>(i)], kAboutFieldId + i, u::WS_VISIBLE, 0, 36, y, 197, 10});
      y += 11;
    }
    y += 4;
    t.items.push_back({"Static", body_, kAboutBodyId, u::WS_VISIBLE, 0, 36, y, 197, 40});
    y += 44;
    t.items.push_back({"Button", "OK", u::IDOK, u::WS_VISIBLE | u::WS_TABSTOP | u::BS_DEFPUSHBUTTON, 0, 183, y, 50, 14});
    // The button is 14 high with a margin of 7 below it. With two fields the body is at y 33, the
    // button at 77, and the box is 98 high.
    t.cy = y + 21;
    // The template takes whole points, so 80000 gives 8 and 82500 gives 8 as well. Without a face
    // the template keeps its own font.
    if (has_font_ && !font_.face.empty()) {
      t.font = font_.face;
      t.point_size = static_cast<int>(font_.size / 10000);
    }
    // The call returns only when the dialog has ended, so the pointer passed here stays good as
    // long as the caller holds its reference to the box.
    const intptr_t result = u::DialogBoxIndirectParamA(0, t, owner, Proc, reinterpret_cast<u::LParam>(this));
    // The body control uses this font until the dialog is gone, so it is deleted only now.
    // Clearing the handle keeps a later Show from deleting it again.
    if (shown_font_) gdi::DeleteObject(shown_font_);
    shown_font_ = 0;
    // OK and Cancel both count as success; only a negative result, a dialog that could not be
    // shown, is a failure.
    return result >= 0 ? com::S_OK : com::E_FAIL;
  }

 private:
  friend class com::RefCounted<AboutBox>;
  ~AboutBox() { --g_objects; }
  static intptr_t Proc(u::Hwnd dialog, uint32_t message, u::WParam wparam, u::LParam lparam) {
    if (message == u::WM_INITDIALOG) {
      auto* self = reinterpret_cast<AboutBox*>(lparam);
      if (self->icon_) u::SendMessage(u::GetDlgItem(dialog, kAboutIconId), u::STM_SETICON, self->icon_, 0);
      if (self->has_font_) {
        gdi::LOGFONTA log;
        std::strncpy(log.lfFaceName, self->font_.face.c_str(), sizeof log.lfFaceName - 1);
        // Converts ten-thousandths of a point to pixels at 96 per inch, rounded: 80000 becomes
        // 106666, plus 5000 and divided by 10000 is 11. The minus sign makes GDI take it as
        // character height, not cell height.
        log.lfHeight = -static_cast<int32_t>((self->font_.size * 96 / 72 + 5000) / 10000);
        log.lfWeight = self->font_.weight;
        log.lfItalic = self->font_.italic ? 1 : 0;
        log.lfCharSet = static_cast<uint8_t>(self->font_.charset);
        self->shown_font_ = gdi::CreateFontIndirectA(&log);
        u::SendMessage(u::GetDlgItem(dialog, kAboutBodyId), u::WM_SETFONT, self->shown_font_, 0);
      }
      return 1;
    }
    // The low word holds the control id. The box has no Cancel button, but Esc and the caption's
    // close button send IDCANCEL in Windows dialogs.
    if (message == u::WM_COMMAND && ((wparam & 0xFFFF) == u::IDOK || (wparam & 0xFFFF) == u::IDCANCEL)) {
      u::EndDialog(dialog, static_cast<intptr_t>(wparam & 0xFFFF));
      return 1;
    }
    return 0;
  }

  std::array<std::string, kAboutBoxFields> fields_;
  std::string body_;
  FONTDESC font_;
  bool has_font_ = false;
  u::HIcon icon_ = 0;
  gdi::HFONT shown_font_ = 0;
};

// One static object serves all callers. AddRef and Release return fixed numbers and nothing
// deletes it, which is why QueryInterface hands it out without counting.
class Factory final : public com::IClassFactory {
 public:
  HRESULT QueryInterface(const com::IID& iid, void** object) override {
    if (iid == com::IID_IUnknown || iid == com::IID_IClassFactory) {
      *object = static_cast<com::IClassFactory*>(this);
      return com::S_OK;
    }
    *object = nullptr;
    return com::E_NOINTERFACE;
  }
  uint32_t AddRef() override { return 2; }
  uint32_t Release() override { return 1; }
  HRESULT CreateInstance(com::IUnknown* outer, const com::IID& iid, void** object) override {
    *object = nullptr;
    if (outer) return com::CLASS_E_NOAGGREGATION;
    auto* box = new AboutBox;
    // A successful query adds the caller's reference, and the Release below drops the one from
    // creation. For an unknown interface that Release destroys the box, and the caller gets null
    // with the error.
    const HRESULT hr = box->QueryInterface(iid, object);
    box->Release();
    return hr;
  }
  HRESULT LockServer(bool) override { return com::S_OK; }
};
Factory g_factory;

HRESULT GetClassObject(const com::CLSID& clsid, const com::IID& iid, void** object) {
  if (!(clsid == ABOUTBOX_CLSID)) {
    *object = nullptr;
    return com::CLASS_E_CLASSNOTAVAILABLE;
  }
  return g_factory.QueryInterface(iid, object);
}

HRESULT CanUnloadNow() { return g_objects == 0 ? com::S_OK : com::S_FALSE; }

}  // namespace

HRESULT OleCreateFontIndirect(const FONTDESC& description, const com::IID& iid, void** object) {
  if (!object) return com::E_INVALIDARG;
  auto* font = new Font(description);
  // Same pattern as the factory's CreateInstance: after the Release only the caller's reference is
  // left, or no font at all if the interface is unknown.
  const HRESULT hr = font->QueryInterface(iid, object);
  font->Release();
  return hr;
}

void RegisterAboutBoxComponent() {
  static std::once_flag once;
  // The module is registered once per run, while the registry entry below is written again on each
  // call.
  std::call_once(once, [] {
    w::RegisterModule(kAboutBoxModule, {{"DllGetClassObject", reinterpret_cast<w::FARPROC>(&GetClassObject)},
                                        {"DllCanUnloadNow", reinterpret_cast<w::FARPROC>(&CanUnloadNow)}});
  });
  const std::string key = "CLSID\\" + com::GuidToString(ABOUTBOX_CLSID) + "\\InprocServer32";
  w::HKEY k;
  if (w::RegCreateKeyExA(w::HKEY_CLASSES_ROOT, key.c_str(), 0, nullptr, 0, w::KEY_WRITE, nullptr, &k, nullptr) !=
      w::ERROR_SUCCESS)
    return;
  // The size of a REG_SZ value includes the terminating zero, hence the + 1.
  w::RegSetValueExA(k, "", 0, w::REG_SZ, reinterpret_cast<const uint8_t*>(kAboutBoxModule),
                    static_cast<w::DWORD>(std::strlen(kAboutBoxModule) + 1));
  w::RegCloseKey(k);
}

}  // namespace platform::shell
