// Explorer's browser as the objects it hosts see it: the automation calls (IDispatch with its
// argument records), the connection points through which a helper object asks for the
// browser's events (DWebBrowserEvents2), and the browser itself (IWebBrowser2, reduced to what
// the helpers use: its window and Refresh).
#pragma once

#include <cstdint>
#include <string>

#include "platform/com/com.h"
#include "platform/user/user.h"

namespace platform::shell {

using com::HRESULT;
using com::IID;
using com::IUnknown;

inline constexpr IID IID_IDispatch{0x00020400, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr IID IID_IConnectionPointContainer{
    0xB196B284, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};
inline constexpr IID IID_IConnectionPoint{0xB196B286, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};
inline constexpr IID IID_IWebBrowser2{0xD30C1661, 0xCDAF, 0x11D0, {0x8A, 0x3E, 0x00, 0xC0, 0x4F, 0xC9, 0xE2, 0x6E}};
inline constexpr IID DIID_DWebBrowserEvents2{0x34A715A0, 0x6587, 0x11D0, {0x92, 0x4D, 0x00, 0x20, 0xAF, 0xC7, 0xAC, 0x4D}};

// The browser events a helper receives through Invoke.
inline constexpr int32_t DISPID_COMMANDSTATECHANGE = 105, DISPID_BEFORENAVIGATE2 = 250,
                         DISPID_NAVIGATECOMPLETE2 = 252, DISPID_ONQUIT = 253;
inline constexpr uint16_t DISPATCH_METHOD = 1;

// Automation values, reduced to the kinds the browser's events carry.
inline constexpr uint16_t VT_EMPTY = 0, VT_I4 = 3, VT_BSTR = 8, VT_DISPATCH = 9, VT_BOOL = 11, VT_VARIANT = 12,
                          VT_BYREF = 0x4000;
using VARIANT_BOOL = int16_t;
inline constexpr VARIANT_BOOL VARIANT_TRUE = -1, VARIANT_FALSE = 0;
struct VARIANT {
  uint16_t vt = VT_EMPTY;
  int32_t lVal = 0;                     // VT_I4
  VARIANT_BOOL boolVal = VARIANT_FALSE;  // VT_BOOL
  const char16_t* bstrVal = nullptr;    // VT_BSTR
  IUnknown* punkVal = nullptr;          // VT_DISPATCH
  VARIANT_BOOL* pboolVal = nullptr;     // VT_BOOL | VT_BYREF
  VARIANT* pvarVal = nullptr;           // VT_VARIANT | VT_BYREF
};
// The arguments of a call, last argument first (rgvarg[0] is the last one).
struct DISPPARAMS {
  VARIANT* rgvarg = nullptr;
  int32_t* rgdispidNamedArgs = nullptr;
  uint32_t cArgs = 0;
  uint32_t cNamedArgs = 0;
};

struct IDispatch : IUnknown {
  virtual HRESULT GetTypeInfoCount(uint32_t* count) = 0;
  virtual HRESULT GetTypeInfo(uint32_t index, uint32_t locale, void** info) = 0;
  virtual HRESULT GetIDsOfNames(const IID& iid, const char16_t** names, uint32_t count, uint32_t locale,
                                int32_t* ids) = 0;
  virtual HRESULT Invoke(int32_t id, const IID& iid, uint32_t locale, uint16_t flags, DISPPARAMS* params,
                         VARIANT* result, void* exception, uint32_t* bad_argument) = 0;

 protected:
  ~IDispatch() = default;
};

inline constexpr HRESULT CONNECT_E_NOCONNECTION = static_cast<HRESULT>(0x80040200),
                         CONNECT_E_CANNOTCONNECT = static_cast<HRESULT>(0x80040202);
struct IConnectionPoint : IUnknown {
  virtual HRESULT GetConnectionInterface(IID* iid) = 0;
  // Takes a sink (it is asked for the event interface, or IDispatch); the cookie to unadvise.
  virtual HRESULT Advise(IUnknown* sink, uint32_t* cookie) = 0;
  virtual HRESULT Unadvise(uint32_t cookie) = 0;

 protected:
  ~IConnectionPoint() = default;
};
struct IConnectionPointContainer : IUnknown {
  virtual HRESULT FindConnectionPoint(const IID& iid, IConnectionPoint** point) = 0;

 protected:
  ~IConnectionPointContainer() = default;
};

struct IWebBrowser2 : IDispatch {
  // Shows the current folder again.
  virtual HRESULT Refresh() = 0;
  // The browser's top-level window.
  virtual HRESULT get_HWND(intptr_t* window) = 0;

 protected:
  ~IWebBrowser2() = default;
};

// The navigation target of My Computer.
inline constexpr const char* kMyComputerUrl = "::{20D04FE0-3AEA-1069-A2D8-08002B30309D}";

}  // namespace platform::shell
