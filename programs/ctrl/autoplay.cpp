// The AutoPlay drop target the controller serves while it runs: the shell drops a newly
// inserted drive on it when the user picks the system's AutoPlay choice, and the controller
// starts the command processor's FORMAT for that drive.
#include "programs/ctrl/autoplay.h"

#include <cstdio>

#include "api/vynwapi.h"
#include "platform/user/dialog.h"
#include "programs/ctrl/internal.h"
#include "programs/uilib/settings.h"

namespace vynwctrl {

namespace com = platform::com;
namespace sh = platform::shell;

namespace {

// Serves a COM class whose objects take a dropped drive and start its format. RegisterAutoPlay
// hands a ClassObject to COM and keeps the cookie in the controller's shared state; the shell then
// gets its AutoPlayDropTarget through CreateInstance, and Drop turns each path it receives into a
// DriveOperation call. RevokeAutoPlay withdraws the class with the same cookie, so it has to run
// before COM is shut down.
class ClassObject final : public com::IClassFactory {
 public:
  HRESULT QueryInterface(const com::IID& iid, void** object) override {
    if (iid == com::IID_IUnknown || iid == com::IID_IClassFactory) {
      *object = static_cast<com::IClassFactory*>(this);
      AddRef();
      return com::S_OK;
    }
    *object = nullptr;
    return com::E_NOINTERFACE;
  }
  uint32_t AddRef() override { return ++refs_; }
  uint32_t Release() override {
    uint32_t left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT CreateInstance(com::IUnknown* outer, const com::IID& iid, void** object) override {
    if (object) *object = nullptr;
    if (outer) return com::CLASS_E_NOAGGREGATION;
    auto* target = new (std::nothrow) AutoPlayDropTarget;
    if (!target) return com::E_OUTOFMEMORY;
    HRESULT hr = target->QueryInterface(iid, object);
    // Drops the reference from construction. After a successful QueryInterface only the caller's
    // remains; after a refused one this deletes the target.
    target->Release();
    return hr;
  }
  HRESULT LockServer(bool) override { return com::S_OK; }

 private:
  std::atomic<uint32_t> refs_{1};
};

}  // namespace

// The format has a name but no fixed number, so its id is asked for at run time; equal names give
// equal ids, which lets Drop recognise the shell's data.
AutoPlayDropTarget::AutoPlayDropTarget()
    : idlist_format_(u::RegisterClipboardFormatA("Autoplay Enumerated IDList Array")) {}

HRESULT AutoPlayDropTarget::QueryInterface(const com::IID& iid, void** object) {
  if (iid == com::IID_IUnknown || iid == sh::IID_IDropTarget) {
    *object = static_cast<sh::IDropTarget*>(this);
    AddRef();
    return com::S_OK;
  }
  *object = nullptr;
  return com::E_NOINTERFACE;
}

uint32_t AutoPlayDropTarget::AddRef() { return AddRefImpl(); }
uint32_t AutoPlayDropTarget::Release() { return ReleaseImpl(); }

// Accepts whatever is dragged, as a copy, without looking at the data; the choice by format is
// made in Drop.
HRESULT AutoPlayDropTarget::DragEnter(sh::IDataObject*, uint32_t, u::POINT, uint32_t* effect) {
  if (effect) *effect = sh::DROPEFFECT_COPY;
  return com::S_OK;
}
HRESULT AutoPlayDropTarget::DragOver(uint32_t, u::POINT, uint32_t* effect) {
  if (effect) *effect = sh::DROPEFFECT_COPY;
  return com::S_OK;
}
HRESULT AutoPlayDropTarget::DragLeave() { return com::S_OK; }

HRESULT AutoPlayDropTarget::Drop(sh::IDataObject* data, uint32_t, u::POINT, uint32_t*) {
  if (!data) return com::S_OK;
  sh::FORMATETC format;
  format.cfFormat = static_cast<uint16_t>(idlist_format_);
  // The shell's own list of the medium's items: each would be handed to the item operation,
  // which has nothing to do for them.
  if (data->QueryGetData(&format) == com::S_OK) return com::S_OK;
  format.cfFormat = sh::CF_HDROP;
  HRESULT offered = data->QueryGetData(&format);
  if (offered != com::S_OK) return offered;
  sh::STGMEDIUM medium;
  if (data->GetData(&format, &medium) == com::S_OK) {
    char path[260];
    // The query returns 0 past the last file, which ends the loop. Only the first character of a
    // path counts: "E:\" gives DriveOperation('E').
    for (uint32_t index = 0; sh::DragQueryFileA(medium.hGlobal, index, path, sizeof path) != 0; ++index)
      DriveOperation(path[0]);
    sh::ReleaseStgMedium(&medium);
  }
  return offered;
}

HRESULT AutoPlayDropTarget::ItemOperation(const char*) { return com::S_OK; }

// A letter for which no capabilities can be read is ignored. Otherwise 'E' becomes "FORMAT E:",
// ten bytes with its terminator in the 16-byte buffer.
HRESULT AutoPlayDropTarget::DriveOperation(char letter) {
  uint32_t caps = 0;
  if (api::VynGetDriveCaps(letter, &caps)) {
    char command[16];
    std::snprintf(command, sizeof command, "FORMAT %c:", letter);
    api::VynCommand(command);
    uilib::WriteDefaultDrive(letter);
  }
  return 0;
}

com::IClassFactory* NewAutoPlayClassObject() { return new ClassObject; }

void RegisterAutoPlay() {
  com::IClassFactory* factory = NewAutoPlayClassObject();
  com::CoRegisterClassObject(kAutoPlayClsid, factory, com::CLSCTX_LOCAL_SERVER, com::REGCLS_MULTIPLEUSE,
                             &C().autoplay_cookie);
  // COM holds its own reference by now, so this gives up the one from construction and leaves the
  // factory's life to the registration.
  factory->Release();
}

void RevokeAutoPlay() {
  if (C().autoplay_cookie) com::CoRevokeClassObject(C().autoplay_cookie);
  // Zero stands for "not registered", so a second call revokes nothing.
  C().autoplay_cookie = 0;
}

}  // namespace vynwctrl
