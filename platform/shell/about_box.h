// The About-box component that the product's property page shows (an outside component, here a
// stand-in): a COM class (`ABOUTBOX_CLSID`, interface `ABOUTBOX_IID`) served in process by the
// module "QZABOUT.DLL", which `RegisterAboutBoxComponent` makes known to the module loader and
// registers under HKEY_CLASSES_ROOT\CLSID as an installed component would be. The caller fills
// its fields, body text, font and icon and shows it modal over an owner window: a dialog with
// the icon, the fields in index order, the body below them and an OK button. The OLE font it
// takes is made by `OleCreateFontIndirect` from a font description.
#pragma once

#include <cstdint>
#include <string>

#include "platform/com/com.h"
#include "platform/user/user.h"

namespace platform::shell {

using com::HRESULT;

// {6F1C2A40-8B3D-4E59-9A71-0C4D2E8F5B13}
inline constexpr com::CLSID ABOUTBOX_CLSID = {0x6F1C2A40, 0x8B3D, 0x4E59, {0x9A, 0x71, 0x0C, 0x4D, 0x2E, 0x8F, 0x5B, 0x13}};
// {6F1C2A41-8B3D-4E59-9A71-0C4D2E8F5B13}
inline constexpr com::IID ABOUTBOX_IID = {0x6F1C2A41, 0x8B3D, 0x4E59, {0x9A, 0x71, 0x0C, 0x4D, 0x2E, 0x8F, 0x5B, 0x13}};
// {BEF6E002-A874-101A-8BBA-00AA00300CAB}
inline constexpr com::IID IID_IFont = {0xBEF6E002, 0xA874, 0x101A, {0x8B, 0xBA, 0x00, 0xAA, 0x00, 0x30, 0x0C, 0xAB}};

// The description an OLE font is made from: face, size in points (in ten-thousandths, as the
// CY currency type holds it), weight, character set, italic.
struct FONTDESC {
  std::string face;
  int64_t size = 80000;
  int16_t weight = 400;
  int16_t charset = 0;
  bool italic = false;
};
class IFont : public com::IUnknown {
 protected:
  ~IFont() = default;


 public:
  virtual FONTDESC Description() = 0;
};
HRESULT OleCreateFontIndirect(const FONTDESC& description, const com::IID& iid, void** object);

// The About box's interface: after IUnknown, four operations the product does not use, then
// show, the body text, a field by index, the font, one more unused, the icon.
class IAboutBox : public com::IUnknown {
 protected:
  ~IAboutBox() = default;


 public:
  virtual HRESULT Reserved1() = 0;
  virtual HRESULT Reserved2() = 0;
  virtual HRESULT Reserved3() = 0;
  virtual HRESULT Reserved4() = 0;
  virtual HRESULT Show(user::Hwnd owner) = 0;
  virtual HRESULT SetBody(const char* text) = 0;
  virtual HRESULT SetField(int index, const char* text) = 0;
  virtual HRESULT SetFont(IFont* font) = 0;
  virtual HRESULT Reserved5() = 0;
  virtual HRESULT SetIcon(user::HIcon icon) = 0;
};

inline constexpr const char* kAboutBoxModule = "QZABOUT.DLL";
inline constexpr int kAboutBoxFields = 8;
// Control ids of the shown box: field i is 100 + i, the body 200, the icon 300.
inline constexpr int kAboutFieldId = 100, kAboutBodyId = 200, kAboutIconId = 300;
void RegisterAboutBoxComponent();

}  // namespace platform::shell
