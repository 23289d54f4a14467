// Status codes of the kernel stand-in and its record of kernel faults. A status is a signed
// 32-bit value: 0 and positive values succeed, the top bit set means failure, 0x80000000 to
// 0xBFFFFFFF are warnings. Where the real kernel would stop the machine (a request completed
// twice, pool freed that was never allocated) the stand-in records a fault instead, so that a
// test can fail with a readable message and the process goes on.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace platform::nt {

using NTSTATUS = int32_t;

constexpr NTSTATUS Status(uint32_t v) { return static_cast<NTSTATUS>(v); }
constexpr bool NT_SUCCESS(NTSTATUS s) { return s >= 0; }
constexpr bool NT_WARNING(NTSTATUS s) { return (static_cast<uint32_t>(s) >> 30) == 2; }
constexpr bool NT_ERROR(NTSTATUS s) { return (static_cast<uint32_t>(s) >> 30) == 3; }

constexpr NTSTATUS STATUS_SUCCESS = 0;
constexpr NTSTATUS STATUS_WAIT_0 = 0;
constexpr NTSTATUS STATUS_ABANDONED = 0x80;
constexpr NTSTATUS STATUS_TIMEOUT = 0x102;
constexpr NTSTATUS STATUS_PENDING = 0x103;
constexpr NTSTATUS STATUS_OBJECT_NAME_EXISTS = 0x40000000;
constexpr NTSTATUS STATUS_BUFFER_OVERFLOW = Status(0x80000005);
constexpr NTSTATUS STATUS_NO_MORE_FILES = Status(0x80000006);
constexpr NTSTATUS STATUS_DEVICE_BUSY = Status(0x80000011);
constexpr NTSTATUS STATUS_VERIFY_REQUIRED = Status(0x80000016);
constexpr NTSTATUS STATUS_NO_MORE_ENTRIES = Status(0x8000001A);
constexpr NTSTATUS STATUS_UNSUCCESSFUL = Status(0xC0000001);
constexpr NTSTATUS STATUS_NOT_IMPLEMENTED = Status(0xC0000002);
constexpr NTSTATUS STATUS_INVALID_HANDLE = Status(0xC0000008);
constexpr NTSTATUS STATUS_INVALID_PARAMETER = Status(0xC000000D);
constexpr NTSTATUS STATUS_NO_SUCH_DEVICE = Status(0xC000000E);
constexpr NTSTATUS STATUS_INVALID_DEVICE_REQUEST = Status(0xC0000010);
constexpr NTSTATUS STATUS_END_OF_FILE = Status(0xC0000011);
constexpr NTSTATUS STATUS_NO_MEDIA_IN_DEVICE = Status(0xC0000013);
constexpr NTSTATUS STATUS_MORE_PROCESSING_REQUIRED = Status(0xC0000016);
constexpr NTSTATUS STATUS_ACCESS_DENIED = Status(0xC0000022);
constexpr NTSTATUS STATUS_BUFFER_TOO_SMALL = Status(0xC0000023);
constexpr NTSTATUS STATUS_OBJECT_TYPE_MISMATCH = Status(0xC0000024);
constexpr NTSTATUS STATUS_OBJECT_NAME_INVALID = Status(0xC0000033);
constexpr NTSTATUS STATUS_OBJECT_NAME_NOT_FOUND = Status(0xC0000034);
constexpr NTSTATUS STATUS_OBJECT_NAME_COLLISION = Status(0xC0000035);
constexpr NTSTATUS STATUS_OBJECT_PATH_NOT_FOUND = Status(0xC000003A);
constexpr NTSTATUS STATUS_SHARING_VIOLATION = Status(0xC0000043);
constexpr NTSTATUS STATUS_MUTANT_NOT_OWNED = Status(0xC0000046);
constexpr NTSTATUS STATUS_SEMAPHORE_LIMIT_EXCEEDED = Status(0xC0000047);
constexpr NTSTATUS STATUS_DELETE_PENDING = Status(0xC0000056);
constexpr NTSTATUS STATUS_INSUFFICIENT_RESOURCES = Status(0xC000009A);
constexpr NTSTATUS STATUS_DEVICE_NOT_READY = Status(0xC00000A3);
constexpr NTSTATUS STATUS_CANT_WAIT = Status(0xC00000D8);
constexpr NTSTATUS STATUS_NAME_TOO_LONG = Status(0xC0000106);
constexpr NTSTATUS STATUS_CANCELLED = Status(0xC0000120);
constexpr NTSTATUS STATUS_REGISTRY_IO_FAILED = Status(0xC000014D);
constexpr NTSTATUS STATUS_KEY_DELETED = Status(0xC000017C);
constexpr NTSTATUS STATUS_INVALID_DEVICE_STATE = Status(0xC0000184);
constexpr NTSTATUS STATUS_IO_DEVICE_ERROR = Status(0xC0000185);

// Records a kernel fault (a driver broke a rule of the kernel). Also written to stderr.
void ReportKernelFault(const std::string& what);
// The faults recorded since the last ClearKernelFaults.
std::vector<std::string> KernelFaults();
void ClearKernelFaults();

}  // namespace platform::nt
