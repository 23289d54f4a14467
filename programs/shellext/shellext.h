// vynwshx, the shell extension Explorer loads for the system's drives: one class whose server
// builds, by the interface asked for, the drive's context menu and property page, the Explorer
// hook that steps in before a blank medium is used, or an icon handler for executable files.
#pragma once

#include <cstdint>
#include <string>

#include "platform/com/com.h"
#include "platform/shell/shellext.h"

namespace vynwshx {

using platform::com::HRESULT;

inline constexpr platform::com::CLSID kShellExtClsid{
    0x5CA3D70E, 0x1895, 0x11CF, {0x8E, 0x15, 0x00, 0x12, 0x34, 0x56, 0x78, 0x90}};
inline constexpr const char* kModuleName = "vynwshx.dll";

// The library's exports.
HRESULT DllGetClassObject(const platform::com::CLSID& clsid, const platform::com::IID& iid, void** object);
HRESULT DllCanUnloadNow();
// Registers the library with the module loader: it loads from its file in the product folder,
// where the installer registered it for Explorer.
void RegisterShellExtensionModule();
// The live objects and server locks.
uint32_t ModuleLockCount();

// Kinds of the blank-medium check.
inline constexpr int kCheckDrop = 1, kCheckOpen = 2, kCheckPaste = 3;
// Decides whether the shell may go on with an action on a drive root ("E:\"): 1 to let it, 0
// when it is stopped (the disc was blank and the user was asked to format it, or the drive is
// held elsewhere). Quiet checks ask nothing.
int BlankMediumCheck(const std::string& root, bool quiet, int kind, platform::shell::IDataObject* data,
                     uint32_t* effect, platform::user::Hwnd owner);

// The IID of IExtractIconA and IPersistFile, which the icon handler answers.
inline constexpr platform::com::IID IID_IPersistFile{0x0000010B, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr platform::com::IID IID_IExtractIconA{0x000214EB, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
struct IPersistFile : platform::com::IUnknown {
  virtual HRESULT GetClassID(platform::com::CLSID* clsid) = 0;
  virtual HRESULT IsDirty() = 0;
  virtual HRESULT Load(const std::u16string& name, uint32_t mode) = 0;
  virtual HRESULT Save(const char16_t* name, bool remember) = 0;
  virtual HRESULT SaveCompleted(const char16_t* name) = 0;
  virtual HRESULT GetCurFile(char16_t** name) = 0;

 protected:
  ~IPersistFile() = default;
};
struct IExtractIconA : platform::com::IUnknown {
  virtual HRESULT GetIconLocation(uint32_t flags, char* file, uint32_t size, int* index, uint32_t* out_flags) = 0;
  virtual HRESULT Extract(const char* file, uint32_t index, platform::user::HIcon* large,
                          platform::user::HIcon* small, uint32_t sizes) = 0;

 protected:
  ~IExtractIconA() = default;
};

}  // namespace vynwshx
