// Install and Uninstall, the dispatcher, the configuration pass, QOPENDRIVE and the per-device
// registry settings.
#include <algorithm>
#include <cstdio>
#include <optional>

#include "devices/driver/driver.h"
#include "devices/driver/quirks.h"

namespace devices {

using namespace edm;

namespace {
// Starting value of pass_result_, replaced by the status of a failing transport start or device
// search.
constexpr DevStatus kNoDriveYet = 0x0355;

std::string RootKey() { return kZepiRoot; }
}  // namespace

// ---- Install ---------------------------------------------------------------------------------

uint16_t Driver::Install(std::span<uint8_t, kDriverConfigSize> config, uintptr_t owner) {
  std::lock_guard<std::mutex> l(install_mu_);
  // Later installs are only counted: their configuration is ignored and the running one stays in
  // force. The owner list grows with the count so that Cleanup can tell whose installs to undo.
  if (install_count_ != 0) {
    ++install_count_;
    install_owners_.push_back(owner);
    return ALREADY_INSTALLED;
  }
  std::copy(config.begin(), config.end(), config_);
  // These flags record how far the driver has come up, and Uninstall undoes only the stages that
  // are marked.
  stage_worker_ = transport_started_ = device_open_ = bound_ = false;
  write_prepared_ = false;
  tape_tracks_ = 0;
  write_space_ = 0;
  if (opt_.registry) {
    auto tracks = opt_.registry->ReadValue(RootKey(), "TAPE_TRACKS");
    if (tracks && tracks->size() >= 2) tape_tracks_ = platform::Get16(tracks->data(), 0);
    auto space = opt_.registry->ReadValue(RootKey(), "WRITE_SPACE");
    // The value counts units of 1024 bytes: 64 gives 65536. The largest 16-bit value gives
    // 67107840, which still fits in 32 bits. A missing or one-byte value leaves the zero set
    // above.
    if (space && space->size() >= 2) write_space_ = platform::Get16(space->data(), 0) * 1024u;
  }
  DriverConfigView c(config_);
  // A refused Install does not count, so a later one with the right version is served.
  if (c.api_ver() < 2 || c.api_min() > 15) return VERSION_MISMATCH;
  DevStatus st = StartWorker(c.task_mode());
  if (Failed(st)) return st;
  stage_worker_ = true;
  // Set only after the worker has started, so a failed start leaves the count at 0 and the next
  // Install begins afresh.
  install_count_ = 1;
  install_owners_.assign(1, owner);
  return SUCCESS;
}

void Driver::Uninstall() {
  bool last = false;
  {
    std::lock_guard<std::mutex> l(install_mu_);
    if (install_count_ == 0) return;
    // No owner is passed in, so the newest entry goes; this keeps the list as long as the count.
    if (!install_owners_.empty()) install_owners_.pop_back();
    last = --install_count_ == 0;
  }
  if (!last) return;
  // The worker stops first so that no request is using the transport while it is closed.
  if (stage_worker_) StopWorker();
  stage_worker_ = false;
  // The device is closed before the transport under it is stopped.
  if (device_open_ && opt_.transport) opt_.transport->Close();
  device_open_ = false;
  if (transport_started_ && opt_.transport) opt_.transport->Stop();
  transport_started_ = false;
}

// Undoes the installs of one handle one by one, then frees its buffers. With owners 1, 2, 1,
// closing handle 1 takes the count from 3 to 1 and leaves the worker running for handle 2.
void Driver::Cleanup(uintptr_t owner) {
  size_t mine;
  {
    std::lock_guard<std::mutex> l(install_mu_);
    mine = static_cast<size_t>(std::count(install_owners_.begin(), install_owners_.end(), owner));
  }
  for (size_t i = 0; i < mine; ++i) {
    bool last;
    {
      std::lock_guard<std::mutex> l(install_mu_);
      // Only the last install needs the teardown below. The lock is released before it because
      // Uninstall takes the same mutex, which is not recursive.
      last = install_count_ == 1;
      if (!last) {
        --install_count_;
        install_owners_.erase(std::find(install_owners_.begin(), install_owners_.end(), owner));
        continue;
      }
    }
    AbortIO(ABORT_HARD);
    // Takes finished requests off until the zero handle comes back, so none is left queued when
    // the worker stops.
    while (GetCompletedIO(1) != 0) {
    }
    Uninstall();
  }
  std::lock_guard<std::mutex> l(buffer_mu_);
  // Walks from the end because erase returns the element after the removed one, which has already
  // been looked at; the next decrement then lands on one not yet seen.
  for (auto it = buffers_.end(); it != buffers_.begin();) {
    --it;
    if (it->owner == owner) {
      // The handle is withdrawn before erase frees the bytes, so it never resolves to released
      // memory.
      platform::Addresses().Unregister(it->handle);
      it = buffers_.erase(it);
    }
  }
}

// ---- Dispatch --------------------------------------------------------------------------------

DevStatus Driver::Dispatch(Request* q) {
  // Runs one request in three steps: refresh the command layer's context, run the handler, then
  // update the tape flags from its status. Commands common to all classes are tried first; the
  // rest are chosen by class_. A failed write preparation returns directly and skips the last
  // step.
  auto v = q->view();
  const uint8_t command = v.command();
  DriverConfigView c(config_);
  auto& ctx = cmd_.context();
  ctx.peripheral_type = c.peripheral_type();
  ctx.drive_class = class_;
  ctx.subclass = subclass_;
  // CompleteDeviceConfig stores the removable bit and the version in one byte, so the low three
  // bits are the version: 0x85 gives 5.
  ctx.drive_mode_version = c.drive_mode() & 7;
  cmd_.set_lun(c.unit());
  cmd_.set_block_size(ms_.block_size);

  // Tape bookkeeping.
  if (eod_flag_) {
    const uint8_t seek = v.seek_mode();
    // The flag survives only the commands listed here; others, such as a read or a rewind, clear
    // it before their handler runs.
    eod_flag_ = command == QREADPOS || command == QCHECKMEDIA || command == QREMAININGCAP ||
                command == QWRITEFILEMARK || (command == QWRITE && (seek == 5 || seek == 1));
  }
  // An early warning outlasts the next command only while the end-of-data flag is still set.
  if (early_warning_) early_warning_ = eod_flag_;

  DevStatus st = 0;
  bool handled = true;
  // Prepared write data must reach the disc before another command uses the drive. If the flush
  // fails, the command is not run and the flush status becomes its result.
  if (write_prepared_ && subclass_ != 0 && command != QWRITE) st = Flush();
  if (!Failed(st)) {
    switch (command) {
      case QDIAG: st = 0x055A; break;
      case QCONFIGFIRST: case QCONFIGNEXT: st = ConfigPass(q, command == QCONFIGFIRST); break;
      case QOPENDRIVE: st = OpenDrive(); break;
      case QCLOSEDRIVE: st = 0; break;
      case QCLOSEMEDIA: st = class_ == 1 ? TapeCloseMedia(v.options()) : CloseMedia(v.options()); break;
      case QCHECKMEDIA: st = CheckMedia(q); break;
      case QDRIVEPATH: {
        std::string path;
        st = opt_.transport ? opt_.transport->DrivePath(static_cast<uint16_t>(v.address()),
                                                        c.peripheral_type(), &path)
                            : MakeStatus(kOriginTransport, 0, kNoDrive);
        if (!Failed(st) && q->data && q->data_len) {
          // One byte is kept for the terminating zero, so a one-byte area receives just that zero.
          // The test for a nonzero length keeps the subtraction from wrapping.
          size_t n = std::min<size_t>(path.size(), q->data_len - 1);
          std::copy_n(path.data(), n, q->data);
          q->data[n] = 0;
        }
        break;
      }
      case QTESTED: {
        uint16_t flags = c.setting_flags();
        flags = static_cast<uint16_t>((flags & ~CFG_TESTED) | ((v.address() & 1) ? CFG_TESTED : 0));
        c.set_setting_flags(flags);
        // WriteDeviceSettings would create a missing key, so its existence is checked first. The
        // flag in the configuration has changed by then, even when 0x499B is returned.
        if (!opt_.registry || !opt_.registry->KeyExists(DeviceKey())) st = 0x499B;
        else st = WriteDeviceSettings();
        break;
      }
      case QCHECKDRIVE: st = CheckDrive(q); break;
      default: handled = false; break;
    }
  }
  if (!Failed(st) && !handled) {
    auto unsupported = [&]() -> DevStatus {
      cmd_.set_extended_status(command);
      return class_ == 1 ? 0x065A : 0x069A;
    };
    switch (class_) {
      case 4:
        switch (command) {
          case QOPENMEDIA: case QREOPENMEDIA: st = OpenMedia(q); break;
          case QREAD: st = ReadWriteEngine(q); break;
          case QWRITE:
            st = WritePreparation4();
            // Returns past the bookkeeping after the switch, so the end-of-data and early-warning
            // flags are not updated from this status.
            if (Failed(st)) return st;
            st = StreamingWrite(q);
            break;
          case QVERIFY:
            // On defect-managed media no verify pass is run; a count left of 0 reports the whole
            // request as done.
            if (ms_.flags & mf::kDefectManaged) {
              v.set_count_left(0);
              st = 0;
            } else {
              st = ReadWriteEngine(q);
            }
            break;
          case QFORMAT: st = Format4(q); break;
          case QESTIMATE: st = q->data ? Estimate4(v.options(), q->data) : MakeStatus(0x07, 1, kBadRequest); break;
          case QSELPARTITION: st = SelectPartition(v.address()); break;
          case QREADPOS: {
            uint32_t pos = ms_.position;
            const uint32_t near = (ms_.flags & mf::kEcc) ? 16 : 7;
            // A position exactly 16 blocks (7 without kEcc) short of the next writable address is
            // reported as that address: with kEcc and nwa 1000, position 984 becomes 1000 while
            // 983 stays. The first test stops a position near the 32-bit limit from matching a
            // small nwa by wrapping round.
            if (ms_.nwa >= near && pos + near == ms_.nwa) pos = ms_.nwa;
            v.set_address(pos);
            st = 0;
            break;
          }
          case QCLOSESESSION: {
            uint16_t remaining = 0;
            st = CloseSession(v.address() == 0, &remaining);
            v.set_count_left(remaining);
            break;
          }
          case QPREVENT: st = Prevent(v.address()); break;
          case QMOVEMEDIA: st = MoveMedia(q); break;
          case QSLOTINFO: st = SlotInfo(q); break;
          default: st = unsupported(); break;
        }
        break;
      case 5:
        switch (command) {
          case QOPENMEDIA: st = OpenMedia(q); break;
          case QREAD: st = CdromRead(q); break;
          case QSELPARTITION: st = SelectPartition(v.address()); break;
          case QPREVENT: st = Prevent(v.address()); break;
          case QREADPOS: v.set_address(ms_.position); st = 0; break;
          default: st = unsupported(); break;
        }
        break;
      case 1:
        st = TapeDispatch(q);
        break;
      // Removable class 0 devices, which the configuration pass accepts, can arrive here as well.
      // They get the open, format and estimate handlers, but transfers, QREADPOS and QREOPENMEDIA
      // require class 7.
      default:  // 7 and others
        switch (command) {
          case QOPENMEDIA: st = OpenMedia(q); break;
          case QESTIMATE: st = q->data ? Estimate7(q->data) : MakeStatus(0x07, 1, kBadRequest); break;
          case QFORMAT: st = Format7(q); break;
          case QSELPARTITION: st = SelectPartition(v.address()); break;
          case QCLOSESESSION: st = BackgroundFormatStop(true); break;
          case QPREVENT: st = Prevent(v.address()); break;
          case QREADPOS:
            if (class_ != 7) { st = unsupported(); break; }
            v.set_address(ms_.position);
            st = 0;
            break;
          case QREOPENMEDIA:
            if (class_ != 7) { st = unsupported(); break; }
            st = 0;
            break;
          case QREAD: case QVERIFY: case QWRITE:
            if (class_ != 7) { st = unsupported(); break; }
            if (command == QVERIFY) {
              // Verifies only with kDrtDm set and kDefectManaged clear; if kDvdPlusRw or kEcc
              // (together 0x90) is set, bg_state must also be 3. Flags 0x1010 with bg_state 1 skip
              // the pass and report nothing left, while bg_state 3 runs it.
              const bool verify = (ms_.flags & mf::kDrtDm) && !(ms_.flags & mf::kDefectManaged) &&
                                  !((ms_.flags & 0x90) && ms_.bg_state != 3);
              if (!verify) {
                v.set_count_left(0);
                st = 0;
                break;
              }
            }
            if (command == QWRITE) {
              st = WritePreparation7();
              if (Failed(st)) return st;
            }
            st = RewritableTransfer(q);
            break;
          default: st = unsupported(); break;
        }
        break;
    }
  }
  // After the handler.
  const uint8_t code = CodeOf(st);
  const uint8_t seek = v.seek_mode();
  // A count still nonzero after a write or filemark command also sets the flag. The code tested
  // here is the handler's own, taken before TapeAfter may replace the status.
  if (code == kBlankBlock || ((command == QWRITE || command == QWRITEFILEMARK) && v.count()) ||
      ((command == QREAD || command == QWRITE) && seek == 3))
    eod_flag_ = true;
  if (code == kNearEndOfMedia) early_warning_ = true;
  // Tape opens and medium checks pass through TapeAfter even on success; other commands do so only
  // on failure, and the configuration, open, close and tested commands not at all. A status of
  // IN_PROGRESS is left alone.
  if (class_ == 1 && CodeOf(st) != IN_PROGRESS &&
      (command == QOPENMEDIA || command == QCHECKMEDIA ||
       (Failed(st) && command != QCONFIGFIRST && command != QCONFIGNEXT && command != QOPENDRIVE &&
        command != QCLOSEDRIVE && command != QCLOSEMEDIA && command != QTESTED)))
    st = TapeAfter(command, st);
  return st;
}

// ---- Configuration pass ----------------------------------------------------------------------

DevStatus Driver::ConfigPass(Request* q, bool first) {
  // A resumable state machine that reports one device for each call. A first call with no
  // interface given runs through states 0, 2, 4, 6 and 7 and returns with state 5 stored, so
  // QCONFIGNEXT goes on with the next device. When the search fails, state 3 shuts the transport
  // down and state 1 gives the final answer.
  DriverConfigView c(config_);
  if (!q->data || q->data_len < kDriverConfigSize) return MakeStatus(0x03, 1, kBadRequest);
  if (first) {
    interface_given_ = c.device_type() != 0;
    // An io_port of 0xFFFF means that the caller named no address.
    address_given_ = c.io_port() != 0xFFFF;
    if (interface_given_) {
      if (c.device_type() != kInterfaceScsiPort) return 0x385A;
      bound_ = true;
      pass_state_ = 2;
    } else {
      pass_state_ = 0;
    }
    pass_result_ = kNoDriveYet;
  }
  if (!opt_.transport) return 0x38D5;
  for (;;) {
    DevStatus st;
    switch (pass_state_) {
      case 0:
        bound_ = true;
        c.set_device_type(kInterfaceScsiPort);
        pass_state_ = 2;
        break;
      case 1:
        // The SCSI port interface is the only one: nothing follows it.
        if (interface_given_) return pass_result_;
        // The state stays 1, so further QCONFIGNEXT calls get the same answer until a QCONFIGFIRST
        // starts over. With an interface given, the status that ended the search is returned
        // instead.
        return 0x38D5;
      case 2:
        // A transport left running by an earlier pass or by OpenDrive is used as it is. A failed
        // start goes to state 1 rather than 3, as there is nothing to shut down.
        st = transport_started_ ? 0 : opt_.transport->Start();
        if (Failed(st)) {
          pass_result_ = st;
          pass_state_ = 1;
          break;
        }
        transport_started_ = true;
        pass_state_ = 4;
        if (!address_given_) {
          c.set_tape_card(0xFFFF);
          c.set_io_port(0xFFFF);
          c.set_irq(0xFF);
          c.set_dma(0xFF);
        }
        break;
      case 3:
        if (device_open_) opt_.transport->Close();
        device_open_ = false;
        opt_.transport->Stop();
        transport_started_ = false;
        pass_state_ = 1;
        break;
      case 4:
      case 5:
        st = pass_state_ == 4 ? opt_.transport->FirstDevice(&current_)
                              : opt_.transport->NextDevice(&current_);
        if (Failed(st)) {
          pass_result_ = st;
          pass_state_ = 3;
        } else {
          pass_state_ = 6;
        }
        break;
      case 6: {
        const uint8_t cls = current_.peripheral_type;
        const bool removable = current_.removable_and_version & 0x80;
        // Class 0 counts only with the removable bit set, so fixed disks are passed over; a device
        // that does not qualify sends the loop to NextDevice.
        pass_state_ = (cls == 1 || cls == 5 || cls == 7 || (cls == 0 && removable)) ? 7 : 5;
        break;
      }
      case 7:
        CompleteDeviceConfig(current_);
        std::copy_n(config_, kDriverConfigSize, q->data);
        // Stored before returning, since the next call resumes from it.
        pass_state_ = 5;
        return 0;
      default:
        return pass_result_;
    }
  }
}

// Turns a device's identity into a full configuration, with defaults first and saved settings over
// them. The same config_ serves each device of a pass, so flags left by the previous device have
// to be cleared here.
void Driver::CompleteDeviceConfig(const DeviceIdentity& d) {
  DriverConfigView c(config_);
  c.set_tape_card(d.port);
  c.set_io_port(d.path);
  c.set_addr(d.target);
  c.set_byte_at(cfg::kUnit, d.lun);
  c.set_make_name(d.vendor);
  c.set_model_name(d.product);
  c.set_drive_mode(d.removable_and_version);
  // A revision shorter than four characters is padded with zeros.
  uint8_t rev[4] = {0, 0, 0, 0};
  std::copy_n(d.revision.data(), std::min<size_t>(4, d.revision.size()), rev);
  std::copy_n(rev, 4, config_ + cfg::kRomVersion);
  uint16_t flags = c.setting_flags();
  flags = static_cast<uint16_t>((flags & ~CFG_TESTED) | CFG_PERIPH_VALID);
  c.set_byte_at(cfg::kByte45, 0);
  uint8_t cls = d.peripheral_type;
  const Identity id{d.vendor, d.product, d.revision};
  flags = static_cast<uint16_t>((flags & ~CFG_CD_MODE) | (IsCdMode(id, cls) ? CFG_CD_MODE : 0));
  // Class 5 becomes 4 when the quirk word yields a sub-class. The DVD-RAM test follows and so wins
  // over both, giving 7.
  if (cls == 5 && SubclassOf(LookupQuirkWord(id)) != 0) cls = 4;
  if (IsDvdRamDrive(d.vendor, d.product)) cls = 7;
  c.set_peripheral_type(cls);
  const bool new_api = c.api_ver() > 12;
  auto put_caps = [&](uint8_t access, std::optional<std::pair<uint16_t, uint16_t>> rates, uint32_t cmds) {
    c.set_byte_at(cfg::kClass, access);
    if (rates) {
      platform::Put16(config_, cfg::kRates, rates->first);
      c.set_max_rate(rates->second);
    }
    platform::Put32(config_, cfg::kCmdsAvail, cmds);
  };
  if (cls == 1) {
    const int family = TapeAccessFamily(d.vendor, d.product);
    auto r = LookupTapeRates(d.vendor, d.product);
    // The base mask is 0x1C3461FE. Family 0 raises it to 0x1C3F65FE and family 2 to 0x1C347FFE.
    uint32_t cmds = 0x1C0000FE | 0x346100;
    if (family == 0) cmds |= 0xB0400;
    if (family == 2) cmds |= 0x1E00;
    put_caps(family == 0 ? 2 : 1, std::make_pair(r.rates, r.max_rate), cmds);
    flags = static_cast<uint16_t>(flags & ~(CFG_SAFE | CFG_NO_RESET | CFG_NO_COMPRESS));
    if (TapeSafe(d.vendor, d.product)) flags |= CFG_SAFE;
    if (TapeNoReset(d.vendor, d.product)) flags |= CFG_NO_RESET;
  } else {
    if (cls == 4) put_caps(2, std::make_pair(0x7000, 0x4000), new_api ? 0xFCF253FE : 0xFCF051FE);
    else if (cls == 5) put_caps(1, std::make_pair(0x7000, 0x4000), new_api ? 0xFCF253FE : 0xFCE051FE);
    else {
      uint32_t cmds = 0x9C2011FE;
      // A DVD-RAM drive gets 0xDC2051FE, or 0xDC3253FE when the caller's API version is above 12.
      // No rates are passed, so the rate fields keep their values unless saved settings replace
      // them.
      if (IsDvdRamDrive(d.vendor, d.product)) cmds |= 0x40004000 | (new_api ? 0x120200 : 0);
      put_caps(1, std::nullopt, cmds);
    }
    flags = static_cast<uint16_t>(flags & ~(CFG_SAFE | CFG_NO_RESET));
  }
  c.set_setting_flags(flags);
  c.set_adapter(kInterfaceName);
  c.set_intfc(kBusName);
  // Reading must come before writing, or the defaults would overwrite what was saved. For a drive
  // with no key yet, the read changes nothing and the write creates the key. Both need the names
  // and revision set above to form the key.
  ReadDeviceSettings();
  WriteDeviceSettings();
}

// ---- QOPENDRIVE ------------------------------------------------------------------------------

DevStatus Driver::OpenDrive() {
  DriverConfigView c(config_);
  ReadDeviceSettings();
  if (!opt_.transport) return MakeStatus(kOriginTransport, 0, kNoDrive);
  // A drive can be opened without a configuration pass, in which case the transport is started
  // here.
  if (!transport_started_) {
    if (c.device_type() != kInterfaceScsiPort) return 0x385A;
    DevStatus st = opt_.transport->Start();
    if (Failed(st)) return st;
    transport_started_ = true;
  }
  const std::string vendor = c.make_name(), product = c.model_name();
  char rev[5] = {};
  std::copy_n(config_ + cfg::kRomVersion, 4, rev);
  const Identity id{vendor, product, rev};
  // Opening an already open drive keeps its class and handle and only refreshes the quirk word and
  // the medium state.
  if (!device_open_) {
    const bool dvdram = IsDvdRamDrive(vendor, product);
    if (c.peripheral_type() == 4) {
      subclass_ = SubclassOf(LookupQuirkWord(id));
      // Class 5 is provisional while the transport opens the device. Afterwards a drive with a
      // sub-class becomes 4 and a DVD-RAM drive 7; one configured as 4 but without a sub-class
      // stays 5.
      class_ = 5;
    } else {
      class_ = dvdram ? 5 : c.peripheral_type();
      subclass_ = 0;
    }
    DevStatus st = opt_.transport->Open(vendor, product, c.addr());
    if (Failed(st)) return st;
    if (dvdram) {
      class_ = 7;
      c.set_peripheral_type(7);
    } else if (subclass_ != 0) {
      class_ = 4;
    }
    device_open_ = true;
    open_class_ = class_;
    open_subclass_ = subclass_;
  }
  cmd_.set_quirk_word(LookupQuirkWord(id));
  // Done on each successful open, so nothing learned about an earlier disc is carried over.
  ResetMediumState();
  tape_.probe = true;
  return 0;
}

void Driver::ResetMediumState() {
  ms_ = MediumState{};
  ms_.bg_state = ms_.bg_state_first = 0xFF;
  cmd_.media_changed = true;
  // The next write has to prepare again, and the dispatcher has nothing to flush.
  write_prepared_ = false;
}

// ---- Per-device settings ---------------------------------------------------------------------

std::string Driver::DeviceKey() {
  DriverConfigView c(config_);
  char rev[5] = {};
  std::copy_n(config_ + cfg::kRomVersion, 4, rev);
  // The key depends on maker, model and revision alone, so two identical drives share their
  // settings.
  return RootKey() + "\\" + DeviceKeyName(c.make_name(), c.model_name(), rev);
}

DevStatus Driver::ReadDeviceSettings() {
  if (!opt_.registry) return 0x495B;
  DriverConfigView c(config_);
  const std::string key = DeviceKey();
  if (!opt_.registry->KeyExists(key)) return 0x495B;
  uint16_t flags = c.setting_flags();
  // The Allow values are the reverse of the flags: AllowCompression 0 sets CFG_NO_COMPRESS and any
  // other first byte clears it. Tested maps directly and looks at bit 0 only. A missing or empty
  // value leaves the flag as it was.
  auto flag_from = [&](const char* name, uint16_t bit, bool set_when_zero) {
    auto v = opt_.registry->ReadValue(key, name);
    if (!v || v->empty()) return;
    const bool on = set_when_zero ? (*v)[0] == 0 : ((*v)[0] & 1) != 0;
    flags = static_cast<uint16_t>(on ? (flags | bit) : (flags & ~bit));
  };
  flag_from("AllowBusDeviceReset", CFG_NO_RESET, true);
  flag_from("AllowCompression", CFG_NO_COMPRESS, true);
  flag_from("AllowUnsupportedCDB", CFG_SAFE, true);
  flag_from("Tested", CFG_TESTED, false);
  c.set_setting_flags(flags);
  if (auto v = opt_.registry->ReadValue(key, "SpeedSelect"); v && v->size() >= 2)
    c.set_max_rate(platform::Get16(v->data(), 0));
  if (auto v = opt_.registry->ReadValue(key, "SpeedsAvail"); v && v->size() >= 2)
    platform::Put16(config_, cfg::kRates, platform::Get16(v->data(), 0));
  char port_key[96];
  std::snprintf(port_key, sizeof port_key,
                "\\Registry\\Machine\\Hardware\\DeviceMap\\Scsi\\Scsi Port %u", c.tape_card());
  // The name ends at the first zero byte, or at the end of the value if there is none.
  if (auto v = opt_.registry->ReadValue(port_key, "Driver"); v && !v->empty())
    c.set_adapter(std::string(v->begin(), std::find(v->begin(), v->end(), 0)));
  return 0;
}

DevStatus Driver::WriteDeviceSettings() {
  if (!opt_.registry) return 0x0015;
  DriverConfigView c(config_);
  const std::string root = RootKey();
  const std::string key = DeviceKey();
  // Keys are created from the root down, each parent before its child, and the first failure ends
  // the work.
  if (!opt_.registry->KeyExists(root) && !opt_.registry->CreateKey(root)) return 0x0015;
  if (!opt_.registry->KeyExists(root + "\\DEV") && !opt_.registry->CreateKey(root + "\\DEV")) return 0x0015;
  if (!opt_.registry->KeyExists(key) && !opt_.registry->CreateKey(key)) return 0x0015;
  const uint16_t flags = c.setting_flags();
  auto put1 = [&](const char* name, bool v) {
    return opt_.registry->WriteValue(key, name, {static_cast<uint8_t>(v ? 1 : 0)});
  };
  auto put2 = [&](const char* name, uint16_t v) {
    // Stored low byte first, so 0x4000 becomes 00 40.
    return opt_.registry->WriteValue(key, name, {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)});
  };
  if (!put1("Tested", flags & CFG_TESTED)) return 0x455B;
  // For other classes only the Tested value is saved.
  if (c.peripheral_type() == 1) {
    // Each flag is inverted back to its Allow form, mirroring ReadDeviceSettings. The chain stops
    // at the first failed write, and the values before it remain stored.
    if (!put1("AllowBusDeviceReset", !(flags & CFG_NO_RESET)) ||
        !put1("AllowCompression", !(flags & CFG_NO_COMPRESS)) ||
        !put1("AllowUnsupportedCDB", !(flags & CFG_SAFE)) || !put2("SpeedSelect", c.max_rate()) ||
        !put2("SpeedsAvail", platform::Get16(config_, cfg::kRates)))
      return 0x455B;
  }
  return 0;
}

}  // namespace devices
