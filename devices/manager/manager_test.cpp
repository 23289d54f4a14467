// The manager over fake drivers: scans, persistence, open/close and requests through the
// completion thread, handle checks, adding and removing devices, rescans, the request limit and
// tracing.
#include "devices/manager/manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <thread>

#include "devices/manager/fake_driver.h"

namespace edm {
namespace {

using testing::FakeDevice;
using testing::FakeDriver;
using testing::FakeLoader;
using testing::MemoryStore;
using testing::OpticalConfig;

// Waits (without time) for a number of completions.
class Completions {
 public:
  // Runs on whichever thread delivers the completion. The three vectors grow together under one
  // lock, so index i in each describes the same completion; a push left out of one would pair
  // statuses with the wrong handles.
  void Add(AddrHandle h, uint8_t status) {
    std::lock_guard<std::mutex> lock(mu_);
    order_.push_back(h);
    statuses_.push_back(status);
    threads_.push_back(std::this_thread::get_id());
    cv_.notify_all();
  }
  // Counts completions since the object was made, not since the last wait: after WaitFor(2), one
  // more request is awaited with WaitFor(3). There is no timeout, so a completion that is lost
  // shows up as a hanging test rather than a failed check.
  void WaitFor(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return order_.size() >= n; });
  }
  // Answers a copy, so a test can walk it without the lock while completions are still arriving.
  // Each getter locks separately; compare two of them by index only after WaitFor has covered all
  // requests sent.
  std::vector<AddrHandle> order() {
    std::lock_guard<std::mutex> lock(mu_);
    return order_;
  }
  std::vector<uint8_t> statuses() {
    std::lock_guard<std::mutex> lock(mu_);
    return statuses_;
  }
  std::vector<std::thread::id> threads() {
    std::lock_guard<std::mutex> lock(mu_);
    return threads_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<AddrHandle> order_;
  std::vector<uint8_t> statuses_;
  std::vector<std::thread::id> threads_;
};

// One request with its data, registered while it lives.
struct Request {
  IOREQ req;
  std::vector<uint8_t> data;
  // Must be declared after req, because members are built in declaration order and this one
  // registers the bytes of req. Destruction runs the other way, so the handle goes before the
  // memory it names. The registration holds the object's own address, which is why tests keep
  // requests as locals or behind unique_ptr and do not move them.
  platform::ScopedAddress req_handle{req.raw, kIoreqSize};
  std::unique_ptr<platform::ScopedAddress> data_handle;
  Request(uint8_t command, size_t data_length, AddrHandle completion) : data(data_length) {
    req.set_command(command);
    req.set_completion(completion);
    // A request without data gets no data registration, and data_handle stays null. The vector
    // already has its final size here; resizing it later would leave the registered address
    // pointing at freed memory.
    if (data_length) {
      data_handle = std::make_unique<platform::ScopedAddress>(data.data(), data.size());
      req.set_data(data_handle->handle());
    }
  }
  AddrHandle handle() const { return req_handle.handle(); }
};

// The card number matters only for type 0: 30 and 35 both choose PPQT and 36 moves on to Q117,
// which pins the upper edge of that range. The expected id 0 for types 2, 12 and 200 means that no
// driver serves them.
TEST(DriverChoiceTest, DeviceTypeAndTapeCardChooseTheDriver) {
  struct Case {
    uint8_t type;
    uint16_t card;
    uint32_t id;
  } cases[] = {
      {0, 21, DRIVER_ID_CDB},  {0, 30, DRIVER_ID_PPQT}, {0, 35, DRIVER_ID_PPQT},
      {0, 36, DRIVER_ID_Q117}, {0, 0xFFFF, DRIVER_ID_Q117}, {1, 0, DRIVER_ID_Q117},
      {2, 0, 0},               {3, 0, DRIVER_ID_CDB},   {10, 0, DRIVER_ID_CDB},
      {11, 0, DRIVER_ID_MCDB}, {12, 0, 0},              {14, 0, DRIVER_ID_CDB},
      {15, 0, DRIVER_ID_CDB},  {6, 0, DRIVER_ID_PPQT},  {200, 0, 0},
  };
  // The cast makes a failure print the type as a number; a uint8_t would be streamed as a
  // character.
  for (const auto& c : cases) EXPECT_EQ(DriverIdFor(c.type, c.card), c.id) << int(c.type);
  EXPECT_EQ(DriverFileName(DRIVER_ID_MCDB), "HYDMCDB.SYS");
  EXPECT_EQ(DriverFileName(DRIVER_ID_CDB), "HYDNCDB.SYS");
  EXPECT_EQ(DriverFileName(DRIVER_ID_PPQT), "HYDNPPQT.SYS");
  EXPECT_EQ(DriverFileName(DRIVER_ID_Q117), "HYDNQ117.SYS");
}

class ManagerTest : public ::testing::Test {
 protected:
  // Two drives behind one driver, at bus addresses 1 and 2. Only "HYDMCDB.SYS" is known to the
  // loader, so binding any other driver fails, and several tests rely on that. The drives are
  // copied into mcdb, so a test that wants to vary them changes mcdb.devices before Start.
  void SetUp() override {
    FakeDevice writer;
    writer.config = OpticalConfig("PLEXTOR ", "DVDR   PX-716A", 1);
    writer.letter = 'E';
    FakeDevice reader;
    reader.config = OpticalConfig("TOSHIBA", "DVD-ROM SD-M1712", 2);
    reader.letter = 'F';
    reader.writable = false;
    reader.medium = false;
    mcdb.devices = {writer, reader};
    loader.drivers["HYDMCDB.SYS"] = &mcdb;
  }
  // Can be called again after manager.reset() to play a restart, since store, mcdb and loader
  // belong to the fixture and keep their contents. The reset has to come first: the assignment
  // would otherwise build the second manager while the first is still alive. The trace switch is
  // read before the scan so that the scan's own driver calls are traced.
  void Start() {
    manager = std::make_unique<Manager>(store, loader);
    manager->ReadTraceSwitch();
    manager->ScanDevices();
  }
  // Looks the device up by model because the index of a record depends on the order in which
  // records were made. Answers 0 when no record has that model, which the manager treats as a bad
  // handle.
  EdmDeviceHandle DeviceNamed(const std::string& model) {
    for (uint32_t i = 0; i < manager->NumDevices(); ++i) {
      DRIVER_CONFIG c;
      manager->GetDeviceConfig(manager->DeviceHandle(i), &c);
      if (c.model_name() == model) return manager->DeviceHandle(i);
    }
    return 0;
  }
  // Opens a device and answers its driver handle.
  EdmDriverHandle Open(EdmDeviceHandle dev) {
    // The completion routine captures these locals by reference, so the function must not return
    // before the routine has run; the wait at the end guarantees that.
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    EdmDriverHandle driver = 0;
    uint8_t status = 0xFF;
    EXPECT_EQ(manager->OpenDevice(dev,
                                  [&](uint32_t ctx, uint8_t st, EdmDriverHandle d) {
                                    EXPECT_EQ(ctx, 77u);
                                    // The flag is set and the waiter notified with the lock held,
                                    // so the waiting thread cannot return and destroy cv while
                                    // notify_all is still using it.
                                    std::lock_guard<std::mutex> lock(mu);
                                    driver = d;
                                    status = st;
                                    done = true;
                                    cv.notify_all();
                                  },
                                  77),
              0);
    // Locked only after OpenDevice has returned, so a completion that arrives earlier is not
    // blocked. The predicate on done covers that case: the wait then ends at once.
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return done; });
    EXPECT_EQ(status, 0);
    return driver;
  }
  // Returns void because ASSERT_EQ needs it. A refused close leaves only this helper, and the
  // calling test goes on.
  void Close(EdmDriverHandle driver) {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    ASSERT_EQ(manager->CloseDevice(driver,
                                   [&](uint32_t, uint8_t, EdmDriverHandle) {
                                     std::lock_guard<std::mutex> lock(mu);
                                     done = true;
                                     cv.notify_all();
                                   },
                                   0),
              0);
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return done; });
  }

  MemoryStore store;
  FakeDriver mcdb;
  FakeLoader loader;
  // Declared last so that it is destroyed first: the manager keeps references to store and loader,
  // and its destructor closes everything through the fake driver, so all three must still exist.
  std::unique_ptr<Manager> manager;
};

TEST_F(ManagerTest, ScanRecordsEnumeratedDevicesAndSavesThem) {
  Start();
  ASSERT_EQ(manager->NumDevices(), 2u);
  // With two records the valid indexes are 0 and 1; the first index past the end answers the null
  // handle.
  EXPECT_EQ(manager->DeviceHandle(2), 0u);
  const EdmDeviceHandle writer = DeviceNamed("DVDR   PX-716A");
  const EdmDeviceHandle reader = DeviceNamed("DVD-ROM SD-M1712");
  ASSERT_NE(writer, 0u);
  ASSERT_NE(reader, 0u);
  EXPECT_EQ(manager->GetPropertyValue(writer, "DevicePresent"), 1u);
  EXPECT_EQ(manager->GetPropertyValue(writer, "DriveLetter"), uint32_t{'E'});
  EXPECT_EQ(manager->GetPropertyValue(reader, "DriveLetter"), uint32_t{'F'});
  // The default 9 is a value the scan does not write, so a missing key cannot pass for a saved 0
  // or 1.
  EXPECT_EQ(manager->GetConfigValue(writer, "Writable Device", 9), 1u);
  EXPECT_EQ(manager->GetConfigValue(writer, "MediaAtBootup", 9), 1u);
  EXPECT_EQ(manager->GetConfigValue(reader, "Writable Device", 9), 0u);
  EXPECT_EQ(manager->GetConfigValue(reader, "MediaAtBootup", 9), 0u);
  // Records are kept newest first and saved in that order.
  EXPECT_EQ(std::get<std::string>(store.sections["Device.0"]["MakeName"]), "TOSHIBA");
  EXPECT_EQ(std::get<std::string>(store.sections["Device.1"]["MakeName"]), "PLEXTOR ");
  // Type 11 is the one the driver choice table maps to the MCDB driver.
  EXPECT_EQ(std::get<uint32_t>(store.sections["Device.1"]["Device Type"]), 11u);
  // Every Install the scan sent was matched by an Uninstall; the probe opened and closed.
  EXPECT_EQ(mcdb.installs(), 0);
  EXPECT_FALSE(mcdb.drive_open);
  // SetMode(TASK_ASYNC) follows every QOPENDRIVE.
  EXPECT_EQ(std::count(mcdb.sent.begin(), mcdb.sent.end(), QOPENDRIVE),
            static_cast<long>(mcdb.modes.size()));
}

TEST_F(ManagerTest, DrivePathIsAskedAtMostFiveTimes) {
  // Letter 0 means the driver has no drive letter to report for the reader.
  mcdb.devices[1].letter = 0;
  Start();
  EXPECT_EQ(manager->GetPropertyValue(DeviceNamed("DVD-ROM SD-M1712"), "DriveLetter"), 0u);
  // One query for the writer, whose letter comes at the first try, and five for the reader before
  // the manager gives up and leaves its letter at 0.
  EXPECT_EQ(std::count(mcdb.sent.begin(), mcdb.sent.end(), QDRIVEPATH), 1 + 5);
}

TEST_F(ManagerTest, RecordsPersistAndAreReusedAfterARestart) {
  Start();
  const EdmDeviceHandle writer = DeviceNamed("DVDR   PX-716A");
  ASSERT_EQ(manager->SetConfigValue(writer, "UserSetting", 1234), 1u);
  // Ends the first run; only what was written to the store survives into the next Start.
  manager.reset();

  // The next start: the driver enumerates the same devices, in the other order, and a saved
  // tape unit whose driver is absent stays saved but gets no record.
  std::swap(mcdb.devices[0], mcdb.devices[1]);
  store.sections["Device.2"]["MakeName"] = std::string("WANGTEK");
  // Type 1 belongs to the Q117 driver, which the loader does not know, so nothing can confirm this
  // unit.
  store.sections["Device.2"]["Device Type"] = uint32_t{1};
  Start();
  ASSERT_EQ(manager->NumDevices(), 2u);
  const EdmDeviceHandle again = DeviceNamed("DVDR   PX-716A");
  EXPECT_EQ(manager->GetConfigValue(again, "UserSetting", 0), 1234u);
  char buf[16];
  // The answer is the length without the terminator, and the trailing blank of the make counts:
  // seven letters and one blank give 8.
  EXPECT_EQ(manager->GetConfigString(again, "MakeName", "", buf, sizeof buf), 8u);
  EXPECT_STREQ(buf, "PLEXTOR ");
  EXPECT_EQ(store.sections.count("Device.3"), 0u);  // no new section for a known device
  EXPECT_EQ(std::get<std::string>(store.sections["Device.2"]["MakeName"]), "WANGTEK");
}

// Three recorders of one make, model and revision at three bus addresses are three devices,
// each with its own letter and its own saved section, also after a restart that enumerates
// them in another order.
TEST_F(ManagerTest, DevicesOfOneIdentityKeepRecordsOfTheirOwn) {
  mcdb.devices.clear();
  for (uint8_t target = 0; target < 3; ++target) {
    FakeDevice d;
    d.config = OpticalConfig("HL-DT-ST", "DVD+-RW GWA4040N", target);
    // Picks one character per target: 0 gets X, 1 gets R, 2 gets D.
    d.letter = static_cast<uint8_t>("XRD"[target]);
    d.medium = target != 1;
    mcdb.devices.push_back(d);
  }
  // Keyed by bus address rather than list index, since make and model are equal here and the list
  // order follows the enumeration. Two records with one address would collapse into a single entry
  // and fail the comparison.
  auto letters_by_target = [&] {
    std::map<uint8_t, uint32_t> letters;
    for (uint32_t i = 0; i < manager->NumDevices(); ++i) {
      DRIVER_CONFIG c;
      manager->GetDeviceConfig(manager->DeviceHandle(i), &c);
      letters[c.addr()] = manager->GetPropertyValue(manager->DeviceHandle(i), "DriveLetter");
    }
    return letters;
  };
  const std::map<uint8_t, uint32_t> expected = {{0, 'X'}, {1, 'R'}, {2, 'D'}};
  Start();
  ASSERT_EQ(manager->NumDevices(), 3u);
  EXPECT_EQ(letters_by_target(), expected);
  // The sections by their device's target, and what the probe found in each drive.
  auto sections = [&] {
    std::map<std::string, std::pair<uint32_t, uint32_t>> by_section;  // target, media at boot
    for (auto& [name, keys] : store.sections)
      by_section[name] = {std::get<uint32_t>(keys["Addr"]), std::get<uint32_t>(keys["MediaAtBootup"])};
    return by_section;
  };
  const auto first = sections();
  ASSERT_EQ(first.size(), 3u);
  std::map<uint32_t, uint32_t> media_at_boot;
  for (const auto& [name, v] : first) media_at_boot[v.first] = v.second;
  EXPECT_EQ(media_at_boot, (std::map<uint32_t, uint32_t>{{0, 1}, {1, 0}, {2, 1}}));
  manager.reset();

  // The drives are now listed as targets 2, 1, 0. If saved sections were matched by make and model
  // alone, the first match would be taken and targets 0 and 2 could trade sections and letters.
  std::swap(mcdb.devices[0], mcdb.devices[2]);
  Start();
  ASSERT_EQ(manager->NumDevices(), 3u);
  EXPECT_EQ(letters_by_target(), expected);
  EXPECT_EQ(sections(), first);  // each device found its own section again
}

TEST_F(ManagerTest, SavedDeviceIsFoundWhenTheDriverCannotEnumerate) {
  Start();
  manager.reset();
  mcdb.enumerate = false;  // the driver confirms a named device but lists none
  // Device.0 was the reader's section, as the newest record is saved first. "Removed" is the make
  // that RemoveDevice writes, so this section yields no record and only the writer in Device.1 is
  // left to be confirmed.
  store.sections["Device.0"]["MakeName"] = std::string("Removed");
  Start();
  ASSERT_EQ(manager->NumDevices(), 1u);
  DRIVER_CONFIG c;
  manager->GetDeviceConfig(manager->DeviceHandle(0), &c);
  EXPECT_EQ(c.model_name(), "DVDR   PX-716A");
  EXPECT_EQ(manager->GetPropertyValue(manager->DeviceHandle(0), "DevicePresent"), 1u);
}

TEST_F(ManagerTest, RequestsCompleteInOrderOnTheCompletionThread) {
  Start();
  const EdmDriverHandle driver = Open(DeviceNamed("DVDR   PX-716A"));
  ASSERT_NE(driver, 0u);
  // A driver context has one open device at a time. Opening the same device again and opening
  // another device of the same driver are both refused, but with different answers.
  EXPECT_EQ(manager->OpenDevice(DeviceNamed("DVDR   PX-716A"), nullptr, 0), EDM_ERR_DEVICE_OPEN);
  EXPECT_EQ(manager->OpenDevice(DeviceNamed("DVD-ROM SD-M1712"), nullptr, 0), EDM_ERR_DRIVER_BUSY);

  Completions done;
  IoCompletionRoutine routine([&](AddrHandle h) {
    IoreqView v(platform::Addresses().Resolve(h, 0, kIoreqSize));
    done.Add(h, v.status());
  });
  // Holding the driver lets all six requests queue up before the first one ends, so the order
  // check is not decided by timing.
  mcdb.hold = true;
  Request media(QOPENMEDIA, kMediaInfoSize, routine.handle());
  media.req.set_options(DISABLE_COMPRESS);
  std::vector<std::unique_ptr<Request>> reads;
  manager->ReqIo(driver, media.handle());
  for (uint32_t i = 0; i < 5; ++i) {
    reads.push_back(std::make_unique<Request>(QREAD, 2048, routine.handle()));
    // The address comes back as the first data byte: reads[2] asks for address 3, and data[0] is
    // checked against 3 below.
    reads.back()->req.set_address(i + 1);
    reads.back()->req.set_count(1);
    manager->ReqIo(driver, reads.back()->handle());
  }
  EXPECT_EQ(mcdb.pending(), 6u);
  mcdb.Release();
  done.WaitFor(6);
  std::vector<AddrHandle> expected = {media.handle()};
  for (auto& r : reads) expected.push_back(r->handle());
  EXPECT_EQ(done.order(), expected);
  for (auto st : done.statuses()) EXPECT_EQ(st, 0);
  // Completions must come from the manager's own thread, not from inside ReqIo on the caller's
  // thread.
  for (auto id : done.threads()) EXPECT_NE(id, std::this_thread::get_id());
  EXPECT_EQ(reads[2]->data[0], 3);  // the driver's data came back

  uint32_t caps = 0;
  EXPECT_EQ(manager->GetExtendedCapabilities(driver, nullptr, &caps), 0);
  // 12 is 8 + 4. The 8 is there without a drive too, as the bad-handle test shows; the 4 comes
  // from the DISABLE_COMPRESS option sent with QOPENMEDIA.
  EXPECT_EQ(caps, 12u);  // compression asked at QOPENMEDIA

  Close(driver);
  EXPECT_FALSE(mcdb.drive_open);
  EXPECT_EQ(mcdb.installs(), 0);
}

TEST_F(ManagerTest, HandleChecksRefuseBadAndStaleHandles) {
  Start();
  const EdmDeviceHandle dev = DeviceNamed("DVD-ROM SD-M1712");
  const EdmDriverHandle driver = Open(dev);
  Close(driver);
  ASSERT_EQ(manager->RemoveDevice(dev), 0);
  // The section is kept and marked, not erased, so the numbers of the other sections do not shift.
  EXPECT_EQ(std::get<std::string>(store.sections["Device.0"]["MakeName"]), "Removed");

  // A stale device handle (its record is gone), a made-up one, and a driver handle given for a
  // device.
  for (EdmDeviceHandle bad : {dev, EdmDeviceHandle{0}, EdmDeviceHandle{0x12345678}, driver}) {
    // A handle is generation << 16 | index + 1. The removed device's slot no longer holds it, 0
    // names no slot, 0x12345678 asks for index 0x5677, far beyond the table, and the driver handle
    // names a slot of the wrong kind.
    DRIVER_CONFIG c;
    EXPECT_EQ(manager->GetDeviceConfig(bad, &c), EDM_ERR_BAD_DEVICE);
    EXPECT_EQ(manager->SetDeviceConfig(bad, c), EDM_ERR_BAD_DEVICE);
    EXPECT_EQ(manager->RemoveDevice(bad), EDM_ERR_BAD_DEVICE);
    EXPECT_EQ(manager->OpenDevice(bad, nullptr, 0), EDM_ERR_BAD_DEVICE);
    EXPECT_EQ(manager->GetConfigValue(bad, "X", 42), 42u);
    EXPECT_EQ(manager->SetConfigValue(bad, "X", 1), 0u);
    EXPECT_EQ(manager->SetConfigString(bad, "X", "y"), 0u);
    char buf[4];
    // The default is still copied for a bad handle, cut to fit: 4 bytes hold "def" and the
    // terminator. The answer is 0 all the same, so it does not tell how much was copied.
    EXPECT_EQ(manager->GetConfigString(bad, "X", "default", buf, sizeof buf), 0u);
    EXPECT_STREQ(buf, "def");
    EXPECT_EQ(manager->GetPropertyValue(bad, "DevicePresent"), 0u);
    EXPECT_EQ(manager->SetPropertyValue(bad, "P", 1), 0u);
  }
  const EdmDeviceHandle other = DeviceNamed("DVDR   PX-716A");
  // 0x00010063 reads as generation 1, index 98, a slot this small setup has not reached; other is
  // a device handle given where a driver handle belongs.
  for (EdmDriverHandle bad : {EdmDriverHandle{0}, EdmDriverHandle{0x00010063}, other}) {
    uint32_t caps = 0;
    EXPECT_EQ(manager->GetExtendedCapabilities(bad, nullptr, &caps), EDM_ERR_BAD_DRIVER);
    // The refused call still writes the basic value 8 over the 0 set above.
    EXPECT_EQ(caps, 8u);
    EXPECT_EQ(manager->CloseDevice(bad, nullptr, 0), EDM_ERR_BAD_DRIVER);
    // AbortIo answers 0 even for a bad handle, so the answer alone proves nothing; the empty abort
    // list after the loop shows that the driver was not called.
    EXPECT_EQ(manager->AbortIo(bad, ABORT_HARD), 0);
    manager->ReqIo(bad, 0x10001);  // ignored
  }
  EXPECT_TRUE(mcdb.aborts.empty());

  // After a rescan every earlier driver handle is stale.
  manager->RegisterPnpCallback([](int) {});
  ASSERT_TRUE(manager->Rescan(1));
  EXPECT_EQ(manager->CloseDevice(driver, nullptr, 0), EDM_ERR_BAD_DRIVER);
  // The rescan destroyed the old records and made new ones, so this device handle is stale as
  // well. It reads 0 although the drive itself is still there.
  EXPECT_EQ(manager->GetPropertyValue(other, "DevicePresent"), 0u);
}

TEST_F(ManagerTest, AddDeviceCases) {
  Start();
  DRIVER_CONFIG known = OpticalConfig("plextor", "DVDR   PX-716A", 1);
  // Starts at a value that is no handle, to show that a refused add overwrites it with 0.
  EdmDeviceHandle out = 99;
  EXPECT_EQ(manager->AddDevice(&known, EDM_ADD_NEW_ONLY, &out), EDM_ERR_DEVICE_EXISTS);
  EXPECT_EQ(out, 0u);
  EXPECT_EQ(manager->NumDevices(), 2u);
  // Without flags, adding a known device succeeds and answers its existing record; the match
  // ignores the case of the make.
  EXPECT_EQ(manager->AddDevice(&known, 0, &out), 0);
  EXPECT_EQ(out, DeviceNamed("DVDR   PX-716A"));

  DRIVER_CONFIG unknown = OpticalConfig("NEC", "ND-3500A", 3);
  // The driver file loads, but the driver does not know this drive, and this flag asks for a
  // driver that confirms it.
  EXPECT_EQ(manager->AddDevice(&unknown, EDM_ADD_REQUIRE_DRIVER, &out), EDM_ERR_NO_DRIVER);
  EXPECT_EQ(manager->AddDevice(&unknown, 0, &out), 0);
  ASSERT_NE(out, 0u);
  EXPECT_EQ(manager->GetPropertyValue(out, "DevicePresent"), 0u);  // no driver confirmed it
  EXPECT_EQ(manager->NumDevices(), 3u);
  EXPECT_EQ(manager->DeviceHandle(0), out);  // newest first
  // A new device takes the next section number, 2, although its record is at index 0: list order
  // and section numbers are separate.
  EXPECT_EQ(std::get<std::string>(store.sections["Device.2"]["MakeName"]), "NEC");

  // A store that refuses the write: the record is gone, the answer says the section is not.
  store.fail_writes = true;
  EXPECT_EQ(manager->RemoveDevice(out), 1);
  store.fail_writes = false;
  EXPECT_EQ(manager->NumDevices(), 2u);

  DRIVER_CONFIG nobody = OpticalConfig("X", "Y", 0);
  nobody.set_device_type(2);  // a type no driver serves
  // The answer is 0 although nothing was added, so a caller has to look at the handle as well as
  // the status.
  EXPECT_EQ(manager->AddDevice(&nobody, 0, &out), 0);
  EXPECT_EQ(out, 0u);
  EXPECT_EQ(manager->NumDevices(), 2u);
}

// Works below the manager: Start is not called, and the tracer and transport are driven directly
// over the fixture's fake driver.
TEST_F(ManagerTest, SetModeWithRequestsActiveIsRefusedOnlyWhileTracing) {
  MemoryTable memory;
  Tracer tracer(memory);
  ASSERT_TRUE(tracer.SwitchOn());
  testing::FakeTransport transport(mcdb);
  ValidationState v;
  // Set by hand because no manager has loaded and installed the driver through this validation
  // state.
  v.loaded = v.installed = true;
  DRIVER_CONFIG c;
  c.set_api_ver(15);
  ASSERT_EQ(mcdb.Install(c), 0);
  mcdb.hold = true;
  IOREQ r;
  r.set_command(QCHECKMEDIA);
  platform::ScopedAddress h(r.raw, kIoreqSize);
  // The held request stays active in the driver. It goes to the driver directly, so the tracer has
  // not seen it being sent.
  ASSERT_TRUE(mcdb.ReqIO(h.handle()));
  EXPECT_EQ(tracer.SetMode(v, transport, TASK_SYNC), BAD_REQUEST);
  // The refusal came from the validation layer: the mode change did not reach the driver.
  EXPECT_TRUE(mcdb.modes.empty());
  EXPECT_EQ(transport.SetMode(TASK_SYNC), 0);  // without tracing it reaches the driver
  EXPECT_EQ(mcdb.modes.size(), 1u);
  mcdb.Release();
  // There is no completion thread here, so the test collects the finished request itself before
  // its memory goes out of scope.
  EXPECT_EQ(mcdb.DequeueIO(DEQ_WAIT), h.handle());
}

TEST_F(ManagerTest, RescanIsPostponedWhileADeviceIsOpen) {
  Start();
  std::vector<int> phases;
  EXPECT_FALSE(manager->DeviceRefresh(EDM_REFRESH_NOW));  // no routine registered yet
  manager->RegisterPnpCallback([&](int phase) { phases.push_back(phase); });
  const EdmDriverHandle driver = Open(DeviceNamed("DVDR   PX-716A"));
  // Refused while the device is open, but remembered: the query below answers true, and the
  // routine has not been called.
  EXPECT_FALSE(manager->DeviceRefresh(EDM_REFRESH_NOW));
  EXPECT_TRUE(manager->DeviceRefresh(EDM_REFRESH_QUERY));
  EXPECT_TRUE(phases.empty());
  Close(driver);
  EXPECT_TRUE(manager->DeviceRefresh(EDM_REFRESH_IF_PENDING));
  // One rescan calls the routine twice, with phase 0 and then with phase 1.
  EXPECT_EQ(phases, (std::vector<int>{0, 1}));
  EXPECT_FALSE(manager->DeviceRefresh(EDM_REFRESH_QUERY));
  // True here means that nothing is left to do, not that a rescan ran; the count of phases stays
  // at 2.
  EXPECT_TRUE(manager->DeviceRefresh(EDM_REFRESH_IF_PENDING));  // nothing pending: no rescan
  EXPECT_EQ(phases.size(), 2u);
  // Counts a rescan as pending without running it, which the following query confirms.
  EXPECT_TRUE(manager->DeviceRefresh(EDM_REFRESH_MARK));
  EXPECT_TRUE(manager->DeviceRefresh(EDM_REFRESH_QUERY));
  EXPECT_FALSE(manager->DeviceRefresh(9));
  EXPECT_EQ(manager->NumDevices(), 2u);
}

TEST_F(ManagerTest, AFailingInstallDoesNotHoldRescansBack) {
  // The driver loads but refuses every Install, so the scan gets no device from it.
  mcdb.install_answer = OUT_OF_RESOURCE;
  Start();
  EXPECT_EQ(manager->NumDevices(), 0u);
  EXPECT_EQ(mcdb.installs(), 0);  // the refused Install was balanced
  manager->RegisterPnpCallback([](int) {});
  mcdb.install_answer = 0;
  // The failed scan must leave nothing behind that looks like a driver in use, or this rescan
  // would be postponed. With Install working again, both drives appear.
  EXPECT_TRUE(manager->DeviceRefresh(EDM_REFRESH_NOW));
  EXPECT_EQ(manager->NumDevices(), 2u);
}

TEST_F(ManagerTest, OutstandingRequestLimitIsEnforced) {
  Start();
  const EdmDriverHandle driver = Open(DeviceNamed("DVDR   PX-716A"));
  Completions done;
  IoCompletionRoutine routine([&](AddrHandle h) {
    IoreqView v(platform::Addresses().Resolve(h, 0, kIoreqSize));
    done.Add(h, v.status());
  });
  mcdb.hold = true;
  std::vector<std::unique_ptr<Request>> reqs;
  // One request more than the limit. The driver holds them all, so none ends early and makes room
  // for the last one.
  for (uint32_t i = 0; i < kMaxOutstandingRequests + 1; ++i) {
    reqs.push_back(std::make_unique<Request>(QCHECKMEDIA, 0, routine.handle()));
    manager->ReqIo(driver, reqs.back()->handle());
  }
  done.WaitFor(1);  // the one over the limit ends at once
  // The last request sent is the first to complete, because the manager ends it without the
  // driver. Completions follow the order of sending only among requests the driver accepted.
  EXPECT_EQ(done.order().front(), reqs.back()->handle());
  EXPECT_EQ(done.statuses().front(), OUT_OF_RESOURCE);
  EXPECT_EQ(mcdb.pending(), kMaxOutstandingRequests);
  mcdb.Release();
  // The total includes the refused request. The wait also keeps the requests alive until the
  // driver has finished with their memory.
  done.WaitFor(kMaxOutstandingRequests + 1);
  Close(driver);
}

TEST_F(ManagerTest, TracingLinesAndRefusedRequestsAreCompleted) {
  // The switch has to be in the store before Start, which reads it ahead of the scan.
  store.sections["DEBUG"]["Window"] = std::string("1");
  Start();
  ASSERT_TRUE(manager->tracer().on());
  const EdmDriverHandle driver = Open(DeviceNamed("DVDR   PX-716A"));
  Completions done;
  IoCompletionRoutine routine([&](AddrHandle h) {
    IoreqView v(platform::Addresses().Resolve(h, 0, kIoreqSize));
    done.Add(h, v.status());
  });
  // Two threads send at once: both requests reach the driver.
  Request a(QCHECKMEDIA, 0, routine.handle());
  Request b(QCHECKMEDIA, 0, routine.handle());
  // A nonzero reserved field only causes a warning line; the request is still passed on and ends
  // with status 0.
  platform::Put32(b.req.raw, ioreq::kReserved2, 1);
  // The two sends may overlap, and the last check of the test expects no "reentered" line, so the
  // manager has to let one call into the driver finish before the next.
  std::thread t([&] { manager->ReqIo(driver, a.handle()); });
  manager->ReqIo(driver, b.handle());
  t.join();
  done.WaitFor(2);
  for (auto st : done.statuses()) EXPECT_EQ(st, 0);
  Close(driver);

  // A request to a driver that is no longer installed is refused but still completed.
  manager->RegisterPnpCallback([](int) {});
  // Opening and closing leaves a driver handle that is still valid while its driver is
  // uninstalled. The request therefore passes the handle check and is stopped by the validation
  // layer.
  const EdmDriverHandle again = Open(DeviceNamed("DVDR   PX-716A"));
  Close(again);
  Request late(QCHECKMEDIA, 0, routine.handle());
  manager->ReqIo(again, late.handle());
  // ReqIo returns nothing, so the completion is the only way a sender learns of the refusal;
  // without it the sender would wait forever. Two completions came before, so this one is at index
  // 2.
  done.WaitFor(3);
  EXPECT_EQ(done.statuses()[2], BAD_REQUEST);

  std::vector<std::string> lines;
  const uint8_t* ring = manager->tracer().ring();
  for (size_t i = 0; i < kTraceEntries; ++i) {
    // Entry i starts at kTraceHeaderSize + i * kTraceEntrySize; a first byte of 0 marks an unused
    // entry. The lines are gathered in slot order, and the checks below ask only whether a line is
    // present.
    const uint8_t* e = ring + kTraceHeaderSize + i * kTraceEntrySize;
    if (e[0]) lines.push_back(platform::GetText(e, kTraceTextOffset, kTraceTextSize));
  }
  auto has = [&](const std::string& s) {
    return std::find(lines.begin(), lines.end(), s) != lines.end();
  };
  EXPECT_TRUE(has("DriverLoad(HYDMCDB.SYS) = 0000h"));
  EXPECT_TRUE(has("DriverLoad(HYDNCDB.SYS) = 0035h"));
  EXPECT_TRUE(has("Install:"));
  EXPECT_TRUE(has("SetMode(Async)"));
  EXPECT_TRUE(has("WARNING: IOREQ reserved field is not clear."));
  EXPECT_TRUE(has("ERROR: ReqIO called with no driver installed"));
  // The scan also runs Install and Uninstall on a driver context whose file could not be loaded;
  // the validation layer logs both calls.
  EXPECT_TRUE(has("ERROR: Install called with no driver loaded"));
  EXPECT_TRUE(has("ERROR: Uninstall called with no driver loaded"));
  EXPECT_FALSE(has("ERROR: ReqIO reentered"));
}

TEST_F(ManagerTest, MemoryTableLimit) {
  // A table of its own, so the entries used by a manager do not disturb the count.
  MemoryTable table;
  std::vector<void*> blocks;
  for (size_t i = 0; i < kMemoryTableEntries; ++i) {
    blocks.push_back(table.Allocate(MemoryKind::kPool, 16));
    ASSERT_NE(blocks.back(), nullptr) << i;
  }
  EXPECT_EQ(table.Allocate(MemoryKind::kPool, 16), nullptr);
  int unknown = 0;
  // An address the table did not hand out is refused, so it cannot free an entry by mistake.
  EXPECT_FALSE(table.Free(&unknown));
  EXPECT_TRUE(table.Free(blocks[5]));
  // Freeing one block makes room for one more; the limit is on live entries, not on allocations
  // made so far.
  EXPECT_NE(table.Allocate(MemoryKind::kPool, 16), nullptr);
}

TEST_F(ManagerTest, ExhaustedMemoryRefusesNewPropertiesAndBuffers) {
  Start();
  const EdmDeviceHandle dev = DeviceNamed("DVDR   PX-716A");
  std::vector<AddrHandle> buffers;
  while (AddrHandle h = manager->BufferAlloc(64)) buffers.push_back(h);
  // Buffers share one table with the manager's other allocations, so the loop above ends, on a
  // null handle, once the table as a whole is full.
  EXPECT_EQ(manager->memory().LiveEntries(), kMemoryTableEntries);
  // A new property needs an entry of its own and fails with 0; changing an existing one allocates
  // nothing and still works.
  EXPECT_EQ(manager->SetPropertyValue(dev, "NewOne", 1), 0u);
  EXPECT_EQ(manager->SetPropertyValue(dev, "DriveLetter", 'Z'), 1u);  // an existing node
  EXPECT_EQ(manager->GetPropertyValue(dev, "DriveLetter"), uint32_t{'Z'});
  EXPECT_EQ(manager->BufferFree(buffers.back()), 0);
  // Dropped from the list so that the final loop does not free it twice. Its entry now goes to
  // "NewOne".
  buffers.pop_back();
  EXPECT_EQ(manager->SetPropertyValue(dev, "NewOne", 1), 1u);
  for (AddrHandle h : buffers) manager->BufferFree(h);
}

TEST_F(ManagerTest, TraceMappingBelongsToOneProcess) {
  Start();
  // Mapping also switches tracing on, although the store has no trace switch set in this test.
  const AddrHandle h = manager->tracer().Map(1);
  ASSERT_NE(h, 0u);
  EXPECT_TRUE(manager->tracer().on());
  EXPECT_EQ(manager->tracer().Map(2), 0u);
  EXPECT_FALSE(manager->tracer().Unmap(2));
  EXPECT_TRUE(manager->tracer().on());
  // The owner gets the same mapping again. Maps are not counted: after two by process 1, the
  // single Unmap below removes the mapping and switches tracing off.
  EXPECT_EQ(manager->tracer().Map(1), h);
  EXPECT_TRUE(manager->tracer().Unmap(1));
  EXPECT_FALSE(manager->tracer().on());
  EXPECT_EQ(platform::Addresses().Resolve(h, 0, 1), nullptr);  // the mapping is gone
}

}  // namespace
}  // namespace edm
