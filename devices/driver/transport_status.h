// How a transport judges the outcome of one SCSI request block: the SRB status, the SCSI status
// and the sense bytes become the device status the command layer resolves, and NT status codes
// of failed requests map to device statuses.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include "devices/driver/command_layer.h"

namespace devices {

// Device status for an NT status: code + qualifier x 64 + origin x 256; an NT status without a
// mapping gives DRIVE_COMM_ERROR with qualifier 3 and keeps its low 16 bits in `extended`.
DevStatus MapNtStatus(uint8_t origin, uint32_t nt_status, uint32_t* extended = nullptr);

// NT status a port driver completes a request with, by the SRB status it reports.
uint32_t NtStatusOfSrb(uint8_t srb_status);

struct SrbOutcome {
  uint8_t srb_status = 0;
  uint8_t scsi_status = 0;
  std::span<const uint8_t> sense;  // the sense bytes returned
  uint32_t data_length = 0;
};

// Judges one completed request. `unit_attention` is called when a CD-ROM-class device reported
// a medium change (UNIT ATTENTION, ASC 0x28), so that the class driver can be told.
TransportResult JudgeSrb(const SrbOutcome& o, bool cdrom_class, const std::function<void()>& unit_attention);

}  // namespace devices
