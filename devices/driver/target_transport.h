// A transport straight onto the storage stand-in's SCSI targets: each unit is one emulated (or
// real) drive at a SCSI address. The machine's kernel path goes through the storage stack's
// request blocks instead (platform/ntscsi); both judge outcomes the same way.
#pragma once

#include <string>
#include <vector>

#include "devices/driver/transport.h"
#include "platform/storage/scsi.h"

namespace devices {

class TargetTransport final : public Transport {
 public:
  struct Unit {
    platform::storage::ScsiTarget* target = nullptr;
    uint8_t target_id = 0;
    char letter = 0;                      // drive letter it is mounted under, 0 for none
    uint32_t max_transfer = 128 * 1024;   // the adapter's maximum transfer length
  };
  explicit TargetTransport(std::vector<Unit> units) : units_(std::move(units)) {}

  DevStatus Start() override;
  void Stop() override;
  DevStatus FirstDevice(DeviceIdentity* out) override;
  DevStatus NextDevice(DeviceIdentity* out) override;
  DevStatus Open(const std::string& vendor, const std::string& product, uint8_t target) override;
  void Close() override;
  DevStatus DrivePath(uint16_t index, uint8_t peripheral_type, std::string* out) override;
  TransportResult Execute(const Cdb& cdb, std::span<uint8_t> data) override;

  // Removes a unit (the device went away); later commands to it fail with NO_DRIVE.
  void Remove(size_t index);
  // Number of medium-change notices owed to the class driver.
  int unit_attentions() const { return unit_attentions_; }

 private:
  TransportResult Send(const Unit& u, const Cdb& cdb, std::span<uint8_t> data);

  std::vector<Unit> units_;
  size_t index_ = 0;
  const Unit* claimed_ = nullptr;
  // The unit the configuration pass reported last, or the claimed one: the drive path's unit.
  const Unit* current_ = nullptr;
  int claimed_index_ = -1;
  bool cdrom_ = false;
  int unit_attentions_ = 0;
};

}  // namespace devices
