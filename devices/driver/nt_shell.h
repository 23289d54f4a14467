// What both kernel builds of the driver (hydmcdb over plug-and-play stacks, hydncdb over the
// SCSI ports) share on the kernel stand-in: registry access through the kernel's registry, a
// synchronous device-control request, completion and passing a request down, the control
// device's requests, and the SRB answer that keeps a drive the driver owns from its class
// driver.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "devices/driver/control_device.h"
#include "devices/driver/registry.h"
#include "platform/nt/nt.h"
#include "platform/ntscsi/storage_stack.h"

namespace devices::nt_shell {

namespace nt = platform::nt;

class NtRegistry final : public DriverRegistry {
 public:
  bool KeyExists(const std::string& key) override;
  bool CreateKey(const std::string& key) override;
  std::optional<std::vector<uint8_t>> ReadValue(const std::string& key, const std::string& name) override;
  bool WriteValue(const std::string& key, const std::string& name, const std::vector<uint8_t>& data) override;
};

// Sends a buffered device-control request to `device` and waits for it.
nt::NTSTATUS SendIoctl(nt::DeviceObject* device, uint32_t code, const void* in, uint32_t in_len, void* out,
                       uint32_t out_len, uint64_t* information = nullptr);
nt::NTSTATUS Complete(nt::Irp* irp, nt::NTSTATUS status, uint64_t information);
nt::NTSTATUS PassDown(nt::DeviceObject* lower, nt::Irp* irp);

// A request on the control device: create and close succeed, cleanup and shutdown undo what the
// handle did, device control carries the twelve driver operations.
nt::NTSTATUS ControlDispatch(ControlDevice* ops, nt::Irp* irp);

// Answers a class driver's SRB without sending it: CHECK CONDITION with the sense key and
// additional sense code given (byte 0 0x80, byte 7 the length beyond byte 7), auto-sense valid.
nt::NTSTATUS AnswerSrb(nt::Irp* irp, platform::ntscsi::ScsiRequestBlock* srb, uint8_t key, uint8_t asc,
                       nt::NTSTATUS status);

}  // namespace devices::nt_shell
