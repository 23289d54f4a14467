// The formatter-host interface that formatters and I/O layers call: registration, drives and
// their properties and slot data, status changes and notifications, the first error, automatic
// flush control and the name rules. Values that stand for addresses (a layer's per-drive table
// kept as a drive property) are 32-bit handles from platform/core/handles.h.
#pragma once

#include "host/asyncop.h"
#include "host/codes.h"
#include "host/drive.h"
#include "host/names.h"
#include "host/op_table.h"
#include "host/registry.h"
#include "host/status.h"
#include "host/status_bits.h"

namespace host {

// The product INI file, relative to the Windows directory; the same pointer on every call.
const char16_t* GetIniFileName();
// 2: the NT host (the Windows 9x host answers 1).
int32_t GetSystemType();

}  // namespace host
