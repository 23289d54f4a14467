// Test doubles for the manager: a device driver that keeps the driver side of the device driver
// interface (installation counting, configuration enumeration, a request queue completed in
// order, DequeueIO), a loader that binds drivers by file name, and an in-memory store.
#pragma once

#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "devices/manager/ddi.h"
#include "devices/manager/manager.h"
#include "devices/manager/store.h"

namespace edm::testing {

// Simulates a device driver in memory so the manager can be exercised without hardware. A request
// enters through ReqIO, waits in a pending queue, runs against the FakeDevice list and moves to a
// completed queue, from which DequeueIO hands it back. One mutex guards the queues, the
// installation count and the enumeration position, and a condition variable wakes a waiting
// dequeuer. The transport adapts this object to the manager's interface and adds a connected
// switch, while the loader makes a transport for a name found in its map. The store keeps settings
// in nested maps. The test owns the FakeDriver objects, which must outlive the transports that
// refer to them.
struct FakeDevice {
  DRIVER_CONFIG config;
  uint8_t letter = 0;
  bool writable = true;
  bool medium = true;
  uint32_t block_size = 2048;
  uint16_t features = 0;
};

// Type 11 makes DriverIdFor choose DRIVER_ID_MCDB, so a saved config built here is looked up in
// that driver's context.
inline DRIVER_CONFIG OpticalConfig(const char* make, const char* model, uint8_t target) {
  DRIVER_CONFIG c;
  c.set_device_type(11);
  c.set_make_name(make);
  c.set_model_name(model);
  c.set_addr(target);
  c.set_setting_flags(CFG_PERIPH_VALID);
  c.set_peripheral_type(PERIPH_CDROM);
  c.set_tape_card(0);
  c.set_io_port(0);
  // Copies four characters without the terminator, so the byte after them keeps its default.
  std::memcpy(c.raw + cfg::kRomVersion, "1.00", 4);
  return c;
}

class FakeDriver {
 public:
  // The order here is the enumeration order. current_ and next_ are indexes into this list.
  std::vector<FakeDevice> devices;
  bool enumerate = true;       // QCONFIGFIRST with an empty config lists the devices
  uint16_t install_answer = 0; // forced answer of a first Install
  bool hold = false;           // requests wait for Release()

  // Driver side of the operations.
  uint16_t Install(DRIVER_CONFIG& c) {
    std::lock_guard<std::mutex> lock(mu_);
    ++install_calls;
    // The count rises before any check, so a refused Install still has to be balanced by an
    // Uninstall. After a first call that ends in VERSION_MISMATCH, installs_ is 1 and a second
    // call gets ALREADY_INSTALLED.
    if (installs_++ > 0) return ALREADY_INSTALLED;
    // The caller's range api_min to api_ver has to meet 2 to 15. The manager sends 2 and 15 and
    // passes.
    if (c.api_ver() < 2 || c.api_min() > 15) return VERSION_MISMATCH;
    if (install_answer) return install_answer;
    current_ = 0;
    // Pointer minus start of the vector gives the index. A config that names no device leaves
    // device 0 current.
    if (const FakeDevice* d = Named(c)) current_ = static_cast<size_t>(d - devices.data());
    return 0;
  }
  void Uninstall() {
    std::lock_guard<std::mutex> lock(mu_);
    if (installs_ > 0) --installs_;
  }
  uint16_t SetMode(uint8_t mode) {
    std::lock_guard<std::mutex> lock(mu_);
    // Recorded before the range checks, so a test also sees modes that are refused, such as 0x10.
    modes.push_back(mode);
    if (mode <= 0x0F) return 0;
    if (mode >= 0x20 && mode <= 0x2F) return 0;
    if (mode >= 0x80 && mode <= 0x8F) return 0;
    return BAD_REQUEST;
  }
  bool ReqIO(AddrHandle h) {
    void* p = platform::Addresses().Resolve(h, 0, kIoreqDriverBytes);
    // False means the request could not be reached at all. Once true is returned, success or
    // failure is told through the request's status.
    if (!p) return false;
    IoreqView r(p);
    r.set_status(IN_PROGRESS);
    r.set_count_left(r.count());
    std::lock_guard<std::mutex> lock(mu_);
    sent.push_back(r.command());
    pending_.push_back(h);
    // Runs on the caller's thread, so without hold the request has completed by the time ReqIO
    // returns.
    if (!hold) RunLocked();
    return true;
  }
  void AbortIO(uint16_t type) {
    std::lock_guard<std::mutex> lock(mu_);
    // Only notes the type. Pending requests stay queued and still run.
    aborts.push_back(type);
  }
  AddrHandle DequeueIO(uint16_t wait) {
    std::unique_lock<std::mutex> lock(mu_);
    // Blocks only while requests are held and none has completed. With nothing pending it returns
    // 0 at once, so an idle driver does not trap the waiting thread.
    if (wait == DEQ_WAIT) cv_.wait(lock, [&] { return !completed_.empty() || pending_.empty(); });
    if (completed_.empty()) return 0;
    AddrHandle h = completed_.front();
    completed_.pop_front();
    return h;
  }
  uint16_t ActiveIOCount() {
    std::lock_guard<std::mutex> lock(mu_);
    // Requests that have completed but were not dequeued yet are not counted.
    return static_cast<uint16_t>(pending_.size());
  }
  // Runs the held requests.
  void Release() {
    std::lock_guard<std::mutex> lock(mu_);
    hold = false;
    RunLocked();
  }
  int installs() {
    std::lock_guard<std::mutex> lock(mu_);
    return installs_;
  }
  size_t pending() {
    std::lock_guard<std::mutex> lock(mu_);
    return pending_.size();
  }

  std::vector<uint8_t> sent;
  std::vector<uint8_t> modes;
  std::vector<uint16_t> aborts;
  int install_calls = 0;
  bool drive_open = false;

 private:
  // The caller holds mu_. Requests run in the order they were accepted.
  void RunLocked() {
    while (!pending_.empty()) {
      AddrHandle h = pending_.front();
      pending_.pop_front();
      void* p = platform::Addresses().Resolve(h, 0, kIoreqDriverBytes);
      // A request whose address was withdrawn while it waited is dropped and gives no completion.
      if (!p) continue;
      IoreqView r(p);
      // Without an installation every command fails, whatever its data area holds.
      const uint16_t word = installs_ > 0 ? Run(r) : uint16_t{BAD_REQUEST};
      r.PackStatus(word);
      if (word == 0) r.set_count_left(0);
      completed_.push_back(h);
    }
    // Also wakes waiters when nothing completed, since an emptied pending queue ends their wait
    // too.
    cv_.notify_all();
  }

  // The device a config names: the one at its bus address among those it matches, else the
  // first it matches.
  const FakeDevice* Named(const DRIVER_CONFIG& c) const {
    // A config without a make name asks for a listing, not for one device.
    if (c.make_name().empty()) return nullptr;
    const FakeDevice* first = nullptr;
    for (const FakeDevice& dev : devices) {
      if (!ConfigMatches(dev.config, c)) continue;
      if (SameAddress(dev.config, c)) return &dev;
      if (!first) first = &dev;
    }
    return first;
  }

  void* Data(IoreqView& r, size_t length) {
    return platform::Addresses().Resolve(r.data(), 0, length);
  }

  uint16_t Run(IoreqView& r) {
    switch (r.command()) {
      case QCONFIGFIRST: case QCONFIGNEXT: {
        void* d = Data(r, kDriverConfigSize);
        if (!d) return BAD_REQUEST;
        DriverConfigView given(d);
        // A named QCONFIGFIRST asks about one device. It leaves next_ and current_ alone, so a
        // listing in progress keeps its place.
        if (r.command() == QCONFIGFIRST && !given.make_name().empty()) {
          DRIVER_CONFIG asked;
          std::memcpy(asked.raw, d, kDriverConfigSize);
          if (const FakeDevice* dev = Named(asked)) {
            std::memcpy(d, dev->config.raw, kDriverConfigSize);
            return 0;
          }
          return 0x38D5;  // NO_DRIVE with the driver's detail
        }
        if (!enumerate) return 0x38D5;
        if (r.command() == QCONFIGFIRST) next_ = 0;
        if (next_ >= devices.size()) return 0x38D5;
        // The device just listed becomes current, so a QDRIVEPATH sent between two listing steps
        // answers with that device's letter.
        current_ = next_;
        std::memcpy(d, devices[next_++].config.raw, kDriverConfigSize);
        return 0;
      }
      case QOPENDRIVE:
        drive_open = true;
        return 0;
      case QCLOSEDRIVE:
        drive_open = false;
        return 0;
      case QCHECKDRIVE: {
        void* d = Data(r, kDriveInfoSize);
        if (!d) return BAD_REQUEST;
        // Cleared first, so a device that is not writable reports no DI_WRITABLE bit.
        std::memset(d, 0, kDriveInfoSize);
        if (Current() && Current()->writable) platform::Put8(d, di::kValid, DI_WRITABLE);
        return 0;
      }
      case QCHECKMEDIA:
        return Current() && Current()->medium ? 0 : NO_MEDIA;
      case QDRIVEPATH: {
        void* d = Data(r, r.count());
        if (!d || r.count() == 0) return BAD_REQUEST;
        platform::Put8(d, 0, Current() ? Current()->letter : 0);
        return 0;
      }
      case QOPENMEDIA: {
        void* d = Data(r, kMediaInfoSize);
        if (!d) return BAD_REQUEST;
        MediaInfoView m(d);
        m.set_block_size(Current() ? Current()->block_size : 2048);
        m.set_features(Current() ? Current()->features : 0);
        m.set_status(MI_FORMATTED | MI_WRITEABLE);
        return 0;
      }
      // Fills the blocks with the low byte of the address so a test can tell where data came from:
      // address 0x105 gives bytes of 0x05. The count is widened to size_t before the
      // multiplication to avoid a 32-bit overflow.
      case QREAD: {
        void* d = Data(r, size_t{r.count()} * 2048);
        if (!d) return BAD_REQUEST;
        std::memset(d, static_cast<int>(r.address() & 0xFF), size_t{r.count()} * 2048);
        return 0;
      }
      default:
        // Other commands succeed without any effect.
        return 0;
    }
  }

  // Null when the device list is empty or has become shorter than the index.
  const FakeDevice* Current() const { return current_ < devices.size() ? &devices[current_] : nullptr; }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<AddrHandle> pending_;
  std::deque<AddrHandle> completed_;
  int installs_ = 0;
  size_t next_ = 0;
  size_t current_ = 0;
};

// The binding of the manager to a FakeDriver.
class FakeTransport : public DriverTransport {
 public:
  explicit FakeTransport(FakeDriver& d) : d_(d) {}
  bool connected() const override { return connected_; }
  // After Disconnect the operations answer here and no longer reach the fake driver.
  uint16_t Install(DRIVER_CONFIG& c) override { return connected_ ? d_.Install(c) : uint16_t{OUT_OF_RESOURCE}; }
  void Uninstall() override {
    if (connected_) d_.Uninstall();
  }
  uint16_t SetMode(uint8_t m) override { return connected_ ? d_.SetMode(m) : uint16_t{OUT_OF_RESOURCE}; }
  bool ReqIO(AddrHandle h) override { return connected_ && d_.ReqIO(h); }
  void AbortIO(uint16_t t) override {
    if (connected_) d_.AbortIO(t);
  }
  // Does not look at connected_, so requests that completed before a disconnect can still be
  // drained.
  AddrHandle DequeueIO(uint16_t w) override { return d_.DequeueIO(w); }
  uint16_t ActiveIOCount() override { return connected_ ? d_.ActiveIOCount() : 0; }
  void Disconnect() override { connected_ = false; }

 private:
  FakeDriver& d_;
  std::atomic<bool> connected_{true};
};

// Loading one name twice gives two transports over the same FakeDriver, which then share its
// installation count and queues.
class FakeLoader : public DriverLoader {
 public:
  std::map<std::string, FakeDriver*> drivers;
  std::unique_ptr<DriverTransport> Load(std::string_view name, uint16_t* answer) override {
    auto it = drivers.find(std::string(name));
    if (it == drivers.end()) {
      *answer = MISSING_COMPONENT;
      return nullptr;
    }
    *answer = 0;
    return std::make_unique<FakeTransport>(*it->second);
  }
};

// The file name argument is ignored, so equal section names in different files share their values.
class MemoryStore : public ConfigStore {
 public:
  using Value = std::variant<std::string, uint32_t>;
  std::map<std::string, std::map<std::string, Value>> sections;
  // Makes both write functions return false and leave sections unchanged.
  bool fail_writes = false;

  std::string ReadText(std::string_view, std::string_view section, std::string_view key,
                       std::string_view def, size_t size) override {
    std::string v(def);
    auto s = sections.find(std::string(section));
    if (s != sections.end()) {
      auto k = s->second.find(std::string(key));
      if (k != s->second.end() && std::holds_alternative<std::string>(k->second))
        v = std::get<std::string>(k->second);
    }
    // The size counts a terminator: "abcdef" with size 4 gives "abc".
    return size == 0 ? std::string() : v.substr(0, size - 1);
  }
  uint32_t ReadNumber(std::string_view, std::string_view section, std::string_view key,
                      uint32_t def) override {
    auto s = sections.find(std::string(section));
    if (s == sections.end()) return def;
    auto k = s->second.find(std::string(key));
    // A value stored as text is not converted; the default is returned instead.
    if (k == s->second.end() || !std::holds_alternative<uint32_t>(k->second)) return def;
    return std::get<uint32_t>(k->second);
  }
  bool WriteText(std::string_view, std::string_view section, std::string_view key,
                 std::string_view text) override {
    if (fail_writes) return false;
    sections[std::string(section)][std::string(key)] = std::string(text);
    return true;
  }
  bool WriteNumber(std::string_view, std::string_view section, std::string_view key,
                   uint32_t value) override {
    if (fail_writes) return false;
    sections[std::string(section)][std::string(key)] = value;
    return true;
  }
};

}  // namespace edm::testing
