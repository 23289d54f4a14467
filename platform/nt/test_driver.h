// A small driver for tests of the kernel, the user-mode side and the machine. It creates
// "\Device\TestDev" with the link "\??\TESTDEV" and answers a few device-control codes.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/nt/io.h"

namespace platform::nt::testing {

constexpr uint32_t IOCTL_TEST_ECHO = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x800, METHOD_BUFFERED, FILE_ANY_ACCESS);
// Completes later from a work item with the u32 0x00C0FFEE.
constexpr uint32_t IOCTL_TEST_PENDING = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x801, METHOD_BUFFERED, FILE_ANY_ACCESS);
// Answers the requestor mode as one byte (0 kernel, 1 user).
constexpr uint32_t IOCTL_TEST_MODE = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x802, METHOD_BUFFERED, FILE_ANY_ACCESS);
// Reports 16 bytes more than the output buffer holds.
constexpr uint32_t IOCTL_TEST_OVERREPORT = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x803, METHOD_BUFFERED, FILE_ANY_ACCESS);
// Allocates a pool block tagged "Leak" and never frees it.
constexpr uint32_t IOCTL_TEST_LEAK = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x804, METHOD_BUFFERED, FILE_ANY_ACCESS);

struct TestDriverCounts {
  std::atomic<int> creates{0};
  std::atomic<int> cleanups{0};
  std::atomic<int> closes{0};
  std::atomic<int> shutdowns{0};
  std::atomic<int> unloads{0};
};
TestDriverCounts& TestCounts();

NTSTATUS TestDriverEntry(DriverObject* driver, const std::string& registry_path);

}  // namespace platform::nt::testing
