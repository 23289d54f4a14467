// The controller's AutoPlay class: a drop target the shell creates through the class the running
// controller serves, and drops a newly inserted medium's drive on.
#pragma once

#include <cstdint>

#include "platform/com/com.h"
#include "platform/shell/shellext.h"

namespace vynwctrl {

using platform::com::HRESULT;

inline constexpr platform::com::CLSID kAutoPlayClsid{
    0x33A5B01C, 0x3021, 0x402F, {0xA6, 0xE5, 0x44, 0x7C, 0xB4, 0xBB, 0xC2, 0x8C}};

class AutoPlayDropTarget final : public platform::shell::IDropTarget,
                                 public platform::com::RefCounted<AutoPlayDropTarget> {
 public:
  AutoPlayDropTarget();
  HRESULT QueryInterface(const platform::com::IID& iid, void** object) override;
  uint32_t AddRef() override;
  uint32_t Release() override;
  HRESULT DragEnter(platform::shell::IDataObject* data, uint32_t keys, platform::user::POINT point,
                    uint32_t* effect) override;
  HRESULT DragOver(uint32_t keys, platform::user::POINT point, uint32_t* effect) override;
  HRESULT DragLeave() override;
  HRESULT Drop(platform::shell::IDataObject* data, uint32_t keys, platform::user::POINT point,
               uint32_t* effect) override;
  // One item of the shell's list, by its parsing name (nothing to do for it).
  virtual HRESULT ItemOperation(const char* parsing_name);
  // A drive of the system: its FORMAT dialog, and the drive becomes the default one.
  virtual HRESULT DriveOperation(char letter);

 private:
  uint32_t idlist_format_;
};

// The class object (IClassFactory) the controller registers; one reference for the caller.
platform::com::IClassFactory* NewAutoPlayClassObject();

}  // namespace vynwctrl
