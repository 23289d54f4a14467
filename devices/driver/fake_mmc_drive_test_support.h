// A small MMC recorder for the driver's tests: a CD-R or CD-RW in a drive that writes variable
// packets, with link blocks after each synchronise, sessions, blanking and injected faults. It
// stands behind a Transport the way the storage stack does.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "devices/driver/transport.h"

namespace devices::testing {

struct FakeSense {
  uint8_t key, asc, ascq;
  std::optional<uint32_t> info;
};

class FakeMmcDrive {
 public:
  explicit FakeMmcDrive(uint16_t profile = 0x09, uint32_t capacity = 20000);

  TransportResult Run(const Cdb& c, std::span<uint8_t> data);

  std::string vendor = "QUILLON", product = "EMU RECORDER", revision = "1.00";
  uint8_t peripheral_type = 5;
  bool writer = true;
  int atip_subtype = -1;  // CD-RW speed sub-type in ATIP; -1 answers no ATIP
  uint16_t max_write_speed = 0x0B08, current_write_speed = 0x0B08;  // the capabilities page reports CD-R and CD-RW writing
  uint16_t profile;
  uint32_t capacity;
  uint32_t nwa = 0, track_start = 0;
  uint8_t track = 1, first_track_in_session = 1;
  bool packet_open = false, complete = false, present = true;
  uint8_t write_type = 0, multisession = 0xC0;  // mode page 5 as last selected
  bool fixed = false;
  std::map<uint32_t, std::vector<uint8_t>> blocks;
  std::vector<uint8_t> log;  // opcodes received
  // Fault injection: called before each command; an answer replaces the command's outcome.
  std::function<std::optional<FakeSense>(const Cdb&)> fault;
  // Answers for commands the recorder does not know (vendor commands): filling the data and
  // returning true makes the command succeed. Every command block received is kept.
  std::function<bool(const Cdb&, std::span<uint8_t>)> answer;
  std::vector<Cdb> cdbs;

 private:
  TransportResult Check(uint8_t key, uint8_t asc, uint8_t ascq, std::optional<uint32_t> info = {});
};

class FakeTransport : public Transport {
 public:
  explicit FakeTransport(FakeMmcDrive* d) : drive(d) {}
  DevStatus Start() override { started = true; return 0; }
  void Stop() override { started = false; claimed = false; }
  DevStatus FirstDevice(DeviceIdentity* out) override;
  DevStatus NextDevice(DeviceIdentity* out) override;
  DevStatus Open(const std::string& vendor, const std::string& product, uint8_t target) override;
  void Close() override { claimed = false; }
  DevStatus DrivePath(uint16_t index, uint8_t, std::string* out) override {
    *out = index == 0 ? "X:\\" : "";
    return 0;
  }
  TransportResult Execute(const Cdb& c, std::span<uint8_t> data) override;

  FakeMmcDrive* drive;
  bool started = false, claimed = false;
  uint32_t max_transfer = 1u << 20;  // the adapter's maximum transfer length
  int enum_index = 0;
};

}  // namespace devices::testing
