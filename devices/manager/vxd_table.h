// The table a Windows 9x driver VxD hands the manager through its VxD service 1 (service 0
// answers its version): the twelve driver operations as direct calls.
#pragma once

#include <cstdint>

#include "devices/manager/ddi.h"

namespace edm {

// Device ids of the driver VxDs.
inline constexpr uint16_t kCdbVxdId = DRIVER_ID_CDB;    // "HYDWCDB.VXD"
inline constexpr uint16_t kPpqtVxdId = DRIVER_ID_PPQT;  // "HYDWPPQT.VXD"
inline constexpr uint16_t kQ117VxdId = DRIVER_ID_Q117;  // "HYDWQ117.VXD"

// What a driver VxD answers through its service 1: a version (2 or more), then the twelve driver
// operations. Entry n stands where the 32-bit table had its word n (byte offset 4n).
struct DriverVxdTable {
  uint16_t version;
  uint32_t (*Install)(uint8_t* config);             // 1 (+4): a DRIVER_CONFIG
  uint32_t (*Uninstall)();                          // 2 (+8)
  uint32_t (*SetMode)(uint32_t mode);               // 3 (+12)
  uint32_t (*ReqIO)(AddrHandle ioreq);              // 4 (+16)
  uint32_t (*WaitIO)(AddrHandle ioreq);             // 5 (+20)
  uint32_t (*AbortIO)(uint32_t abort_type);         // 6 (+24)
  uint32_t (*Identify)();                           // 7 (+28)
  AddrHandle (*GetCompletedIO)(uint32_t wait);      // 8 (+32)
  uint32_t (*ActiveIOCount)();                      // 9 (+36)
  AddrHandle (*PeekCompletedIO)();                  // 10 (+40)
  AddrHandle (*DriverBufferAlloc)(uint32_t type, uint32_t size);  // 11 (+44)
  uint32_t (*DriverBufferFree)(AddrHandle buffer);  // 12 (+48)
};

}  // namespace edm
