// vynwdres, the drive-state labels: the short texts a drive shows as its volume label while no
// file system is mounted on it, handed out by number through the named table "VDRES". This build
// carries Spanish texts.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/vmm/vxd.h"

namespace win9x {

inline constexpr const char* kResourceStringsName = "VDRES";
inline constexpr uint32_t kResourceStringsVersion = 1;

struct ResourceStringInterface {
  uint32_t version;
  // (handle, id, wide buffer, size in characters) -> 0. An unknown id leaves the buffer alone.
  uint32_t (*LoadStringW)(uint32_t handle, uint32_t id, char16_t* buffer, uint32_t size);
};
static_assert(offsetof(ResourceStringInterface, LoadStringW) == 1 * sizeof(void*));

const ResourceStringInterface& GetResourceStringInterface();
// The label text of an id as this build carries it, null for an unknown id.
const char* LabelText(uint32_t id);

// The VxD "VYNWDRES" (static, init order 0x80000000): publishes "VDRES" once at Device_Init or
// Sys_Dynamic_Device_Init; a second copy refuses to load.
const platform::vmm::Ddb& VynwdresDdb();

// The clients' side: "VDRES" bound on first use (version 1 or later) and its slot 1 called; 0 and
// an untouched buffer when the label VxD is absent.
const ResourceStringInterface* BindResourceStrings();
uint32_t LoadLabelString(uint32_t id, char16_t* buffer, uint32_t size);

}  // namespace win9x
