// Tests of the API instance, the request transport and the exported operations against a
// scripted host.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "api/scripted_host.h"
#include "api/vynwapi.h"
#include "host/control/protocol.h"
#include "platform/core/handles.h"
#include "platform/user/user.h"

namespace api {
namespace {

using host::control::ApiRequest;
using testing::ScriptedHost;

// The folder of this path is the base of the program and INI paths that the launcher test expects.
// It contains spaces, so that test also covers quoting.
constexpr const char kLibraryPath[] = "C:\\Program Files\\Quillon Disc\\VYNWAPI.DLL";

// Sets the module path once, before the first test runs. The INI path is built on first use and
// then kept, so the path must be in place before any test can ask for it.
class LibraryPlace : public ::testing::Environment {
 public:
  void SetUp() override { platform::user::SetModulePath("VYNWAPI.DLL", kLibraryPath); }
};
// The initializer runs during static initialization, which is early enough for the test runner to
// see the environment. GoogleTest takes ownership of the object, so nothing here deletes it.
const auto* const g_place = ::testing::AddGlobalTestEnvironment(new LibraryPlace);

class ApiTest : public testing::ApiFixture {
 protected:
  // Drives the host knows: status requests for them succeed.
  void Drives(std::string letters) {
    // The handler keeps its own copy of the letters because it runs long after this call has
    // returned. The match is case-sensitive: with "EF", a request for 'e' gets no success.
    host_->On(host::control::CMD_GET_DRIVE_STATUS, [letters](ApiRequest& r) {
      if (letters.find(static_cast<char>(r.Get16(16))) != std::string::npos) r.set_success(1);
    });
  }
};

// ---- Instance and transport ------------------------------------------------------------

TEST_F(ApiTest, HandshakeAcceptsOnlyVersion12InExactlyFourBytes) {
  struct Case {
    uint32_t version;
    uint32_t bytes;
    bool call_fails;
    bool usable;
  };
  // Only the first row is usable. The others each break one condition: a version below or above
  // 12, the right version in only two bytes, and a device call that fails although version and
  // length are right.
  const Case cases[] = {
      {12, 4, false, true}, {11, 4, false, false}, {13, 4, false, false},
      {12, 2, false, false}, {12, 4, true, false},
  };
  for (const Case& c : cases) {
    host_->version = c.version;
    host_->version_bytes = c.bytes;
    host_->version_call_fails = c.call_fails;
    host_->On(host::control::CMD_GET_DRIVE_CAPS, [](ApiRequest& r) {
      r.Put32(16, 0x55);
      r.set_success(1);
    });
    // The host settings above must be in place before the restart, because that is when the
    // handshake reads them. Clearing the requests afterwards leaves only the caps call to be
    // counted.
    Restart();
    host_->ClearRequests();
    uint32_t caps = 0;
    EXPECT_EQ(VynGetDriveCaps('E', &caps), c.usable ? 1 : 0) << c.version;
    // After a refused handshake the output keeps its initial 0, no request reaches the host, and
    // no device handle stays open.
    EXPECT_EQ(caps, c.usable ? 0x55u : 0u);
    EXPECT_EQ(host_->Requests().size(), c.usable ? 1u : 0u);
    EXPECT_EQ(host_->OpenHandles(), c.usable ? 1 : 0);
  }
}

TEST_F(ApiTest, OneInstancePerProcessAndTermOnlyOnce) {
  // The fixture has already created the instance, so a second init succeeds by finding it.
  EXPECT_EQ(VynInitInstance(), 1);
  EXPECT_EQ(host_->OpenHandles(), 1);  // the device was not opened again
  EXPECT_EQ(VynTermInstance(), 1);
  EXPECT_EQ(host_->OpenHandles(), 0);
  // With the instance gone, a second term reports 0, and an operation fails instead of creating a
  // new instance by itself.
  EXPECT_EQ(VynTermInstance(), 0);
  EXPECT_EQ(VynGetDriveCaps('E', nullptr), 0);
  // The library entry attaches and detaches the same way.
  EXPECT_EQ(VynLibraryEntry(DLL_PROCESS_ATTACH), 1);
  EXPECT_EQ(host_->OpenHandles(), 1);
  EXPECT_EQ(VynLibraryEntry(DLL_THREAD_ATTACH), 1);
  EXPECT_EQ(VynLibraryEntry(DLL_PROCESS_DETACH), 1);
  EXPECT_EQ(host_->OpenHandles(), 0);
}

TEST_F(ApiTest, WithoutHostEveryOperationFailsWithDefaults) {
  // Each export has its own default: the status call returns 0, the config value is the caller's
  // 77, and the config string is the caller's text with its length, 4 for "dflt".
  Reboot({}, /*with_host=*/false);
  char buf[16] = "unchanged";
  EXPECT_EQ(VynGetDriveStatus2('E', nullptr, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(VynGetConfigValue('E', "Key", 77), 77u);
  EXPECT_EQ(VynGetConfigString('E', "Key", "dflt", buf, sizeof buf), 4);
  EXPECT_STREQ(buf, "dflt");
  // The buffer still holds "dflt" here, so the empty result shows that a failed name lookup
  // overwrites the buffer with an empty string.
  EXPECT_EQ(VynGetDriveName('E', buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "");
  EXPECT_EQ(VynStartAsyncOp('E', 0, host::control::OP_MOUNT, 0, nullptr, nullptr), 0u);
  // Callback setup returns 0 when there is no instance or when the instance has no device, and in
  // both cases before the window class is registered.
  EXPECT_EQ(VynInitCallbacks1(0), 0);
}

// A reply whose Success byte is 0, or that comes back shorter than 128 bytes, is a failure:
// no output is written even when the block holds reply fields.
TEST_F(ApiTest, FailedRepliesWriteNoOutputs) {
  // This handler fills reply fields but leaves the success byte unset, so the seeds of 7 below
  // would change if the outputs were copied before the check.
  host_->On(host::control::CMD_GET_DRIVE_STATUS, [](ApiRequest& r) {
    r.Put64(16, 0x1234);
    r.Put32(32, 9);
  });
  uint64_t s1 = 7;
  uint32_t mi = 7;
  EXPECT_EQ(VynGetDriveStatus2('E', &s1, nullptr, nullptr, &mi), 0);
  EXPECT_EQ(s1, 7u);
  EXPECT_EQ(mi, 7u);
  host_->On(host::control::CMD_GET_DRIVE_STATUS, [](ApiRequest& r) {
    r.Put64(16, 0x1234);
    r.set_success(1);
  });
  // One byte short of the full block is enough to fail, even with the success byte set. The same
  // handler succeeds at 128, so the length alone makes the difference.
  host_->reply_bytes = 127;
  EXPECT_EQ(VynGetDriveStatus2('E', &s1, nullptr, nullptr, &mi), 0);
  EXPECT_EQ(s1, 7u);
  host_->reply_bytes = 128;
  EXPECT_EQ(VynGetDriveStatus2('E', &s1, nullptr, nullptr, &mi), 1);
  EXPECT_EQ(s1, 0x1234u);
}

// ---- Request bytes of every export -----------------------------------------------------

struct ExportCase {
  const char* name;
  std::function<void()> call;
  // Sets only the bytes the export must fill. Every other byte has to match a freshly built
  // request, so a stray write elsewhere in the block also fails the test.
  std::function<void(ApiRequest&)> expected;  // fills the block after Version and Command
  uint16_t command;
};

// No replies are scripted here, because only the outgoing block counts. Offsets and command
// numbers are written as plain numbers, so a changed protocol constant shows up as a failure
// instead of changing both sides alike.
TEST_F(ApiTest, EachExportSendsTheBytesOfItsTable) {
  // Longer than both label fields, so the two different cuts show: 79 characters for the media
  // label and 49 for the label of an operation.
  std::string long_label(100, 'L');
  host::control::OpStatus out_status;
  const ExportCase cases[] = {
      {"GetDriveStatus2", [] { VynGetDriveStatus2('E', nullptr, nullptr, nullptr, nullptr); },
       [](ApiRequest& r) { r.Put16(16, 'E'); }, 1},
      {"GetDriveStatus keeps case", [] { VynGetDriveStatus('e', nullptr, nullptr, nullptr, nullptr); },
       [](ApiRequest& r) { r.Put16(16, 'e'); }, 1},
      {"GetDriveCaps", [] { VynGetDriveCaps('F', nullptr); }, [](ApiRequest& r) { r.Put16(16, 'F'); }, 46},
      {"GetFileSystemStatus", [] { VynGetFileSystemStatus(nullptr); }, [](ApiRequest&) {}, 69},
      {"PnpDevice", [] { VynPnpDevice(0x1234); }, [](ApiRequest& r) { r.Put16(16, 0x1234); }, 67},
      {"GetMediaStats", [] { VynGetMediaStats('E', nullptr); }, [](ApiRequest& r) { r.Put16(16, 'E'); }, 9},
      {"GetMediaInfo", [] { VynGetMediaInfo('E', nullptr, 0, nullptr, 0, nullptr); },
       [](ApiRequest& r) { r.Put16(16, 'E'); }, 13},
      {"SetMediaInfo cuts at 79", [&] { VynSetMediaInfo('E', long_label.c_str()); },
       [](ApiRequest& r) {
         r.Put16(16, 'E');
         // The label field is 80 bytes from offset 20. The 79 characters fill bytes 20 to 98, and
         // byte 99 stays as the terminator.
         for (int i = 0; i < 79; ++i) r.data()[20 + i] = 'L';
       },
       14},
      {"GetFormatName", [] { VynGetFormatName(2, nullptr, 0); }, [](ApiRequest& r) { r.Put16(16, 2); }, 2},
      {"GetFormatCaps", [] { VynGetFormatCaps('E', "UDF 1.50 append only", nullptr); },
       [](ApiRequest& r) {
         r.Put16(16, 'E');
         // The 20 characters of the name are cut to 15, so that the 16-byte field from offset 20
         // keeps its terminator.
         std::memcpy(r.data() + 20, "UDF 1.50 append", 15);
       },
       3},
      {"GetFormatCaps without name", [] { VynGetFormatCaps('E', nullptr, nullptr); },
       [](ApiRequest& r) { r.Put16(16, 'E'); }, 3},
      {"GetUserNotificationCode", [] { VynGetUserNotificationCode(nullptr, nullptr); }, [](ApiRequest&) {}, 8},
      {"StartAsyncOp", [] { VynStartAsyncOp('E', 7, host::control::OP_UNMOUNT, 0x21, "UDF", "My Disc"); },
       [](ApiRequest& r) {
         // Layout of a start block: drive at 16, operation at 18, media instance at 20, flags at
         // 24, format name at 28, label at 44.
         r.Put16(16, 'E');
         r.Put16(18, 4);
         r.Put32(20, 7);
         r.Put16(24, 0x21);
         std::memcpy(r.data() + 28, "UDF", 3);
         std::memcpy(r.data() + 44, "My Disc", 7);
       },
       68},
      {"StartAsyncOpEx long texts",
       [&] { VynStartAsyncOpEx('E', 0, host::control::OP_MOUNT, 0x801, "ABCDEFGHIJKLMNOPQ", long_label.c_str(), 0, nullptr); },
       [](ApiRequest& r) {
         r.Put16(16, 'E');
         r.Put16(18, 3);
         r.Put16(24, 0x801);
         // The 17 letters are cut to 15 for the 16-byte name field at 28. The label is cut to 49
         // for the 50-byte field at 44, so the name cannot run into the label.
         std::memcpy(r.data() + 28, "ABCDEFGHIJKLMNO", 15);
         for (int i = 0; i < 49; ++i) r.data()[44 + i] = 'L';
       },
       68},
      {"GetOpStatus", [&] { VynGetOpStatus(0x30002, &out_status); }, [](ApiRequest& r) { r.Put32(16, 0x30002); }, 5},
      {"GetOpStatusEx", [&] { VynGetOpStatusEx(0x30002, &out_status); }, [](ApiRequest& r) { r.Put32(16, 0x30002); }, 5},
      {"AbortOp", [] { VynAbortOp(0x40001); }, [](ApiRequest& r) { r.Put32(16, 0x40001); }, 6},
      {"FreeOpHandle", [] { VynFreeOpHandle(0x40001); }, [](ApiRequest& r) { r.Put32(16, 0x40001); }, 7},
      {"DisableAutoMount", [] { VynDisableAutoMount('G'); }, [](ApiRequest& r) { r.Put16(16, 'G'); }, 20},
      {"EnableAutoMount", [] { VynEnableAutoMount('G'); }, [](ApiRequest& r) { r.Put16(16, 'G'); }, 21},
      {"AbortAutoMount", [] { VynAbortAutoMount('G'); }, [](ApiRequest& r) { r.Put16(16, 'G'); }, 22},
      {"DisableAutoRewind", [] { VynDisableAutoRewind('G'); }, [](ApiRequest& r) { r.Put16(16, 'G'); }, 23},
      {"EnableAutoRewind", [] { VynEnableAutoRewind('G'); }, [](ApiRequest& r) { r.Put16(16, 'G'); }, 24},
      {"DisableAutoFlush", [] { VynDisableAutoFlush('G'); }, [](ApiRequest& r) { r.Put16(16, 'G'); }, 25},
      {"EnableAutoFlush", [] { VynEnableAutoFlush('G'); }, [](ApiRequest& r) { r.Put16(16, 'G'); }, 26},
      {"GetProperty", [] { VynGetProperty('E', "DriveLetter"); },
       [](ApiRequest& r) {
         r.Put16(16, 'E');
         // When a property is read its name starts at 18, right after the drive. When it is set,
         // the value takes offset 20 and the name moves to 24.
         std::memcpy(r.data() + 18, "DriveLetter", 11);
       },
       40},
      {"SetProperty", [] { VynSetProperty('E', "Speed", 0xCAFE); },
       [](ApiRequest& r) {
         r.Put16(16, 'E');
         r.Put32(20, 0xCAFE);
         std::memcpy(r.data() + 24, "Speed", 5);
       },
       41},
      {"GetConfigString", [] { VynGetConfigString('E', "DeviceDesc", "", nullptr, 0); },
       [](ApiRequest& r) {
         r.Put16(16, 'E');
         std::memcpy(r.data() + 20, "DeviceDesc", 10);
       },
       42},
      {"SetConfigString", [] { VynSetConfigString('E', "Key", "Value"); },
       [](ApiRequest& r) {
         r.Put16(16, 'E');
         std::memcpy(r.data() + 20, "Key", 3);
         // The key field is 40 bytes from offset 20, so the value starts at 60.
         std::memcpy(r.data() + 60, "Value", 5);
       },
       43},
      {"GetConfigValue", [] { VynGetConfigValue('E', "Retries", 3); },
       [](ApiRequest& r) {
         r.Put16(16, 'E');
         // The caller's default of 3 travels in the slot that carries the new value when setting,
         // which puts the key at 24 here and not at 20 as for config strings.
         r.Put32(20, 3);
         std::memcpy(r.data() + 24, "Retries", 7);
       },
       44},
      {"SetConfigValue", [] { VynSetConfigValue('E', "Retries", 5); },
       [](ApiRequest& r) {
         r.Put16(16, 'E');
         r.Put32(20, 5);
         std::memcpy(r.data() + 24, "Retries", 7);
       },
       45},
      {"GetAppendAddress", [] { VynGetAppendAddress('E', 9, 0x11, nullptr); },
       [](ApiRequest& r) {
         r.Put16(16, 'E');
         r.Put32(20, 9);
         r.Put32(24, 0x11);
       },
       61},
      {"FindFilemark", [] { VynFindFilemark('E', 9, 1, 2, 3, nullptr); },
       [](ApiRequest& r) {
         r.Put16(16, 'E');
         r.Put32(20, 9);
         r.Put32(24, 1);
         r.Put32(28, 2);
         r.Put32(32, 3);
       },
       62},
      {"GetDriveProgress", [] { VynGetDriveProgress('E', nullptr); }, [](ApiRequest& r) { r.Put16(16, 'E'); }, 66},
      {"GetMediaMetrics upper-cases", [] { VynGetMediaMetrics('e', 4, nullptr); },
       [](ApiRequest& r) {
         // The letter 'e' goes out as 'E' here, while GetDriveStatus above sends it as given.
         r.Put16(16, 'E');
         r.Put32(20, 4);
       },
       60},
      {"CancelCallback", [] { VynCancelCallback(0x50005); }, [](ApiRequest& r) { r.Put32(16, 0x50005); }, 12},
  };
  for (const ExportCase& c : cases) {
    host_->ClearRequests();
    c.call();
    auto sent = host_->Requests();
    // Exactly one request is required, both because an export must not send extra ones and because
    // the next check reads the first element.
    ASSERT_EQ(sent.size(), 1u) << c.name;
    ApiRequest expected(c.command);
    c.expected(expected);
    EXPECT_EQ(sent[0], expected) << c.name;
  }
}

// ---- Replies -----------------------------------------------------------------------------

TEST_F(ApiTest, RepliesReachTheCallersOutputs) {
  host_->On(host::control::CMD_GET_DRIVE_STATUS, [](ApiRequest& r) {
    // Bits are set in both halves, so the two widths can be told apart: the 64-bit call returns
    // the whole value, and VynGetDriveStatus1 only the low word, 2.
    r.Put64(16, 0x8000000100000002ull);
    r.Put32(24, 3);
    r.Put32(28, 4);
    r.Put32(32, 5);
    r.set_success(1);
  });
  host_->On(host::control::CMD_GET_USER_NOTIFICATION, [](ApiRequest& r) {
    // As a signed 16-bit number 0xFFFF is -1. Widened without its sign it would reach the caller
    // as 65535.
    r.Put16(16, 0xFFFF);
    r.Put16(18, host::control::EJECTREQUEST);
    r.set_success(1);
  });
  host_->On(host::control::CMD_GET_MEDIA_INFO, [](ApiRequest& r) {
    r.Put32(16, 0xABCD);
    r.PutText(20, 80, "BACKUP 2026");
    r.PutText(100, 16, "UDF 2.01");
    r.set_success(1);
  });
  host_->On(host::control::CMD_GET_OP_STATUS, [](ApiRequest& r) {
    host::control::OpStatus s;
    s.state = host::control::OPSTATE_RUNNING;
    s.elapsed_seconds = 12;
    // Each byte of the progress words is 1, which differs from the 0xFF the caller's block is
    // filled with below, so copied and untouched bytes can be told apart.
    for (auto& w : s.progress) w = 0x01010101;
    std::array<uint8_t, 40> b;
    s.Encode(b);
    r.PutBytes(16, b);
    r.set_success(1);
  });
  uint64_t s1;
  uint32_t s1_low, s2, s3, mi;
  ASSERT_EQ(VynGetDriveStatus2('E', &s1, &s2, &s3, &mi), 1);
  EXPECT_EQ(s1, 0x8000000100000002ull);
  EXPECT_EQ(s2 + s3 + mi, 12u);
  ASSERT_EQ(VynGetDriveStatus1('E', &s1_low, nullptr, nullptr, nullptr), 1);
  EXPECT_EQ(s1_low, 2u);

  int drive = 0, code = 0;
  ASSERT_EQ(VynGetUserNotificationCode(&drive, &code), 1);
  EXPECT_EQ(drive, -1);  // widened with its sign
  EXPECT_EQ(code, 35);

  char label[6], name[32];
  uint32_t value;
  ASSERT_EQ(VynGetMediaInfo('E', label, sizeof label, name, sizeof name, &value), 1);
  // The 6-byte buffer takes five characters of "BACKUP 2026" and the terminator.
  EXPECT_STREQ(label, "BACKU");
  EXPECT_STREQ(name, "UDF 2.01");
  EXPECT_EQ(value, 0xABCDu);

  host::control::OpStatus st;
  // VynGetOpStatus fills only the first 32 bytes of the caller's block, while VynGetOpStatusEx
  // fills all 40. The fill makes any write beyond byte 31 visible.
  st.progress.fill(0xFFFFFFFF);
  ASSERT_EQ(VynGetOpStatus(1, &st), 1);
  EXPECT_EQ(st.state, host::control::OPSTATE_RUNNING);
  EXPECT_EQ(st.elapsed_seconds, 12u);
  EXPECT_EQ(st.ProgressAt(28), 0x01010101u);
  EXPECT_EQ(st.ProgressAt(32), 0xFFFFFFFFu);  // bytes 32 to 39 stay as they were
  EXPECT_EQ(st.ProgressAt(36), 0xFFFFFFFFu);
  ASSERT_EQ(VynGetOpStatusEx(1, &st), 1);
  EXPECT_EQ(st.ProgressAt(36), 0x01010101u);
}

TEST_F(ApiTest, ConfigStringsAndDriveNames) {
  std::map<std::string, std::string> config;
  // The map is captured by reference, so entries set later in the test are served without
  // installing the handler again.
  host_->On(host::control::CMD_GET_CONFIG_STRING, [&config](ApiRequest& r) {
    auto it = config.find(r.GetText(20, 40));
    // An unknown key still gets a successful reply, only without text. An empty value therefore
    // has to lead to the caller's default, not just a failed request.
    if (it != config.end()) r.PutText(60, 64, it->second);
    r.set_success(1);
  });
  config["Long"] = std::string(63, 'v');
  char buf[10];
  // The result is the length written, 9 characters plus the terminator in 10 bytes. With no
  // buffer, as in the next call, it is the full length of 63.
  EXPECT_EQ(VynGetConfigString('E', "Long", "d", buf, sizeof buf), 9);
  EXPECT_EQ(std::string(buf), std::string(9, 'v'));
  EXPECT_EQ(VynGetConfigString('E', "Long", "d", nullptr, 0), 63);
  EXPECT_EQ(VynGetConfigString('E', "Missing", "default", buf, sizeof buf), 7);
  EXPECT_STREQ(buf, "default");

  struct Case {
    std::string desc, make, model;
    size_t size;
    std::string name;
  };
  // A device description wins and loses its outer blanks. Without one, make and model are joined
  // by a blank with their own blanks kept: "ACME " + " " + " CDRW-4" has three in the middle. A
  // size of 3 leaves "AC", and three empty values give an empty name, not a single blank.
  const Case cases[] = {
      {"  Quillon Writer ", "X", "Y", 64, "Quillon Writer"},
      {"", "ACME ", " CDRW-4", 64, "ACME   CDRW-4"},
      {"", "ACME", "CDRW", 3, "AC"},
      {"", "", "", 64, ""},
  };
  for (const Case& c : cases) {
    config = {{"DeviceDesc", c.desc}, {"MakeName", c.make}, {"ModelName", c.model}};
    char name[64];
    int len = VynGetDriveName('E', name, c.size);
    EXPECT_EQ(std::string(name), c.name);
    EXPECT_EQ(len, static_cast<int>(c.name.size()));
  }
  char untouched[4] = "abc";
  // With size 0 there is no room even for the terminator, so the buffer must stay untouched.
  EXPECT_EQ(VynGetDriveName('E', untouched, 0), 0);
  EXPECT_STREQ(untouched, "abc");
}

// ---- Operations over several drives ------------------------------------------------------

TEST_F(ApiTest, ReenableRepeatsOnEveryOtherDriveFoldingTheCallersLetter) {
  Drives("EF");
  std::atomic<int> polls{0};
  host_->On(host::control::CMD_START_OP_EX, [](ApiRequest& r) {
    // The handle encodes the drive letter, so later requests show whose operation they concern:
    // 0x165 for 'e' and 0x146 for 'F'.
    r.Put32(16, 0x100 + r.Get16(16));
    r.set_success(1);
  });
  host_->On(host::control::CMD_GET_OP_STATUS, [&polls](ApiRequest& r) {
    host::control::OpStatus s;
    // The first two polls report a running operation and the third reports it done, which gives
    // the count of 3 checked below.
    s.state = ++polls < 3 ? host::control::OPSTATE_RUNNING : host::control::OPSTATE_DONE;
    std::array<uint8_t, 40> b;
    s.Encode(b);
    r.PutBytes(16, b);
    r.set_success(1);
  });
  host_->On(host::control::CMD_FREE_OP_HANDLE, [](ApiRequest& r) { r.set_success(1); });
  uint32_t h = VynStartAsyncOpEx('e', 0, host::control::OP_SHUTDOWN, 0x2, nullptr, nullptr, 0, nullptr);
  // The caller gets the handle of its own operation, not the one started for F.
  EXPECT_EQ(h, 0x100u + 'e');
  auto sent = host_->Requests();
  std::vector<int> started;
  for (const auto& r : sent)
    if (r.command() == host::control::CMD_START_OP_EX) started.push_back(r.Get16(16));
  // The first block keeps the caller's lower-case letter. The search for other drives must treat
  // 'e' and 'E' as the same drive, or E would be started twice.
  EXPECT_EQ(started, (std::vector<int>{'e', 'F'}));
  // The copy for F differs from the first block only in its drive letter.
  ApiRequest first = sent[0];
  first.Put16(16, 'F');
  // The search begins after the first request, because that one is itself a start command and
  // would be found again.
  auto f_block = std::find_if(sent.begin() + 1, sent.end(), [](const ApiRequest& r) {
    return r.command() == host::control::CMD_START_OP_EX;
  });
  EXPECT_EQ(*f_block, first);
  EXPECT_EQ(host_->CountOf(host::control::CMD_GET_OP_STATUS), 3);
  // Only the operation on F is waited for and freed by the library. The caller's own handle stays
  // valid for the caller to free.
  ASSERT_EQ(host_->CountOf(host::control::CMD_FREE_OP_HANDLE), 1);
  EXPECT_EQ(sent.back().command(), host::control::CMD_FREE_OP_HANDLE);
  EXPECT_EQ(sent.back().Get32(16), 0x100u + 'F');

  // With OPF_THISDRIVEONLY, or for a mount, no other drive is touched.
  for (auto [type, flags] : {std::pair<uint16_t, uint16_t>{host::control::OP_REENABLE, 0x1},
                             std::pair<uint16_t, uint16_t>{host::control::OP_MOUNT, 0x0}}) {
    host_->ClearRequests();
    VynStartAsyncOpEx('E', 0, type, flags, nullptr, nullptr, 0, nullptr);
    // Comparing the whole command list also rules out status requests that would look for other
    // drives.
    EXPECT_EQ(host_->Commands(), std::vector<uint16_t>{host::control::CMD_START_OP_EX});
  }
}

TEST_F(ApiTest, ExtraDataTravelsAsAnAddressOfItsLength) {
  std::vector<uint8_t> seen;
  host_->On(host::control::CMD_START_OP_EX, [&seen](ApiRequest& r) {
    // The block carries the length at 96 and a 32-bit address handle at 100 in place of the bytes.
    // Resolving the handle for exactly that length must succeed while the call is running.
    uint32_t len = r.Get32(96);
    auto* p = static_cast<uint8_t*>(platform::Addresses().Resolve(r.Get32(100), 0, len));
    if (!p) return;
    // The bytes are copied out here because the address no longer resolves once the call has
    // returned.
    seen.assign(p, p + len);
    r.Put32(16, 1);
    r.set_success(1);
  });
  const uint8_t extra[5] = {1, 2, 3, 4, 5};
  EXPECT_EQ(VynStartAsyncOpEx('E', 0, host::control::OP_MOUNT, 0, nullptr, nullptr, 5, extra), 1u);
  EXPECT_EQ(seen, std::vector<uint8_t>(extra, extra + 5));
  // The address is good only for the call.
  EXPECT_EQ(platform::Addresses().Resolve(host_->Requests().back().Get32(100), 0, 5), nullptr);
}

TEST_F(ApiTest, EraseReformatsWithTheMediumsFormatAndLabel) {
  struct Case {
    uint64_t status1;
    uint32_t status2;
    uint32_t format_caps;
    uint16_t flags;  // 0: no operation started
    const char* label;
  };
  // Without 0x20 in the second status (row 2) the label is dropped, although the medium reports
  // one. Rows 3 and 4 differ in status bit 0x80 and caps bit 0x4, and get flag 0x10 or 0x800.
  // Without 0x40000 and 0x400, row 5 gets 0x8. The last row has neither caps bit 0x1 nor 0x2, so
  // nothing is started.
  const Case cases[] = {
      {0, 0x20, 0x2, 0x3, "MYDISC"},
      {0, 0x00, 0x1, 0x1, ""},
      {0x80, 0x20 | 0x40000 | 0x2, 0x1 | 0x4 | 0x400 | 0x8, 0x11, "MYDISC"},
      {0, 0x20 | 0x40000 | 0x2, 0x1 | 0x400 | 0x8, 0x801, "MYDISC"},
      {0, 0x20 | 0x2, 0x1 | 0x8, 0x9, "MYDISC"},
      {0, 0x20, 0x4, 0, nullptr},
  };
  for (const Case& c : cases) {
    host_->ClearRequests();
    host_->On(host::control::CMD_GET_DRIVE_STATUS, [&c](ApiRequest& r) {
      r.Put64(16, c.status1);
      r.Put32(24, c.status2);
      r.Put32(32, 42);
      r.set_success(1);
    });
    host_->On(host::control::CMD_GET_MEDIA_INFO, [](ApiRequest& r) {
      r.PutText(20, 80, "MYDISC");
      r.PutText(100, 16, "UDF 1.50");
      r.set_success(1);
    });
    host_->On(host::control::CMD_GET_FORMAT_CAPS, [&c](ApiRequest& r) {
      // The format name must be the one read from the medium just before, so the caps asked for
      // belong to the format that will be written.
      EXPECT_EQ(r.GetText(20, 16), "UDF 1.50");
      r.Put32(16, c.format_caps);
      r.set_success(1);
    });
    host_->On(host::control::CMD_START_OP_EX, [](ApiRequest& r) {
      r.Put32(16, 0x777);
      r.set_success(1);
    });
    uint32_t h = VynStartEraseOp('E', 0);
    auto sent = host_->Requests();
    if (c.flags == 0) {
      EXPECT_EQ(h, 0u);
      EXPECT_EQ(host_->CountOf(host::control::CMD_START_OP_EX), 0);
      continue;
    }
    EXPECT_EQ(h, 0x777u);
    ASSERT_EQ(sent.back().command(), host::control::CMD_START_OP_EX);
    // The erase is sent as a mount operation whose flags carry the reformatting. It also names
    // media instance 42 from the status reply, which ties it to the medium that was examined.
    EXPECT_EQ(sent.back().Get16(18), host::control::OP_MOUNT);
    EXPECT_EQ(sent.back().Get32(20), 42u);
    EXPECT_EQ(sent.back().Get16(24), c.flags) << c.format_caps;
    EXPECT_EQ(sent.back().GetText(28, 16), "UDF 1.50");
    EXPECT_EQ(sent.back().GetText(44, 50), c.label);
  }
}

// ---- Direct reads and writes -------------------------------------------------------------

// A medium per drive for the direct-access tests: its geometry and a pattern of bytes.
struct Medium {
  // A request naming any other instance is refused, which is how the tests play a changed medium.
  uint32_t media_instance;
  uint32_t block_size;
  // Blocks per frame. A transfer counts in frames, so its bytes are frames x frame_blocks x
  // block_size.
  uint32_t frame_blocks;
};

// Installs the metrics, read and write handlers, each with its own copy of the map. The counter
// may be null; otherwise it must outlive the handlers, which keep the pointer.
void ServeMedia(ScriptedHost& host, std::map<int, Medium> media, std::atomic<int>* mismatches) {
  host.On(host::control::CMD_GET_MEDIA_METRICS, [media](ApiRequest& r) {
    auto it = media.find(r.Get16(16));
    if (it == media.end() || it->second.media_instance != r.Get32(20)) return;
    host::control::MediaMetrics m;
    m.block_size = it->second.block_size;
    m.frame_blocks = it->second.frame_blocks;
    std::array<uint8_t, 52> b;
    m.Encode(b);
    r.PutBytes(16, b);
    r.set_success(1);
  });
  auto transfer = [media, mismatches](ApiRequest& r) {
    // Metrics requests arrive upper-cased, but a transfer may carry the caller's own letter, so it
    // is folded before the lookup.
    auto it = media.find(std::toupper(r.Get16(16)));
    if (it == media.end() || it->second.media_instance != r.Get32(20)) return;
    uint32_t frames = r.Get32(32), bs = r.Get32(36), fb = r.Get32(40);
    // The geometry in the request has to be that of the drive it names. A difference means that
    // metrics of another drive were used, and it is counted before any memory is touched.
    if (bs != it->second.block_size || fb != it->second.frame_blocks) {
      if (mismatches) ++*mismatches;
      return;
    }
    // The host checks the whole range against the caller's memory before touching it.
    size_t bytes = static_cast<size_t>(host::control::DirectTransferBytes(r));
    // Resolving fails if the registered range is shorter than the transfer, so this also checks
    // the length the library registered for the buffer.
    auto* p = static_cast<uint8_t*>(platform::Addresses().Resolve(r.Get32(44), 0, bytes));
    if (!p) {
      if (mismatches) ++*mismatches;
      return;
    }
    if (r.command() == host::control::CMD_DIRECT_READ)
      for (size_t i = 0; i < bytes; ++i) p[i] = static_cast<uint8_t>(r.Get32(28) + i);
    r.Put32(16, frames * fb);
    r.set_success(1);
  };
  host.On(host::control::CMD_DIRECT_READ, transfer);
  host.On(host::control::CMD_DIRECT_WRITE, transfer);
}

TEST_F(ApiTest, DirectReadMovesExactlyTheCheckedBytesAndReportsBlocks) {
  ServeMedia(*host_, {{'E', {5, 512, 4}}, {'F', {6, 2048, 16}}}, nullptr);
  // Two frames of E: 2 x 512 x 4 bytes, with guard bytes behind.
  std::vector<uint8_t> buf(4096 + 64, 0xEE);
  uint32_t blocks = 0;
  ASSERT_EQ(VynDirectRead('e', 5, 0, 100, 2, buf.data(), &blocks), 1);
  EXPECT_EQ(blocks, 8u);  // blocks, not bytes and not frames
  EXPECT_EQ(buf[0], 100);
  // Byte i of a read is the low 8 bits of start + i. For the last one, 100 + 4095 = 4195, which
  // leaves 99.
  EXPECT_EQ(buf[4095], static_cast<uint8_t>(100 + 4095));
  for (size_t i = 4096; i < buf.size(); ++i) ASSERT_EQ(buf[i], 0xEE) << i;
  // The cached geometry serves the next transfer on the same medium without a new request.
  EXPECT_EQ(host_->CountOf(host::control::CMD_GET_MEDIA_METRICS), 1);
  ASSERT_EQ(VynDirectWrite('E', 5, 0, 0, 1, buf.data(), &blocks), 1);
  EXPECT_EQ(blocks, 4u);
  EXPECT_EQ(host_->CountOf(host::control::CMD_GET_MEDIA_METRICS), 1);
  auto write = host_->Requests().back();
  EXPECT_EQ(write.Get32(36), 512u);
  EXPECT_EQ(write.Get32(40), 4u);
  EXPECT_EQ(platform::Addresses().Resolve(write.Get32(44), 0, 1), nullptr);  // only for the call
  // Another drive's metrics replace the cache; the next read of E asks again.
  ASSERT_EQ(VynGetMediaMetrics('F', 6, nullptr), 1);
  // The cache holds the metrics of one drive. E was asked for first, F replaced it, and this read
  // asks for E again, which makes three requests.
  ASSERT_EQ(VynDirectRead('E', 5, 0, 0, 1, buf.data(), &blocks), 1);
  EXPECT_EQ(host_->CountOf(host::control::CMD_GET_MEDIA_METRICS), 3);
  // A medium that is no longer current fails before any transfer.
  EXPECT_EQ(VynDirectRead('E', 4, 0, 0, 1, buf.data(), &blocks), 0);
  EXPECT_EQ(host_->Commands().back(), host::control::CMD_GET_MEDIA_METRICS);
  // A transfer whose byte count does not fit in 32 bits is refused without a request.
  ServeMedia(*host_, {{'G', {1, 0x10000, 0x100}}}, nullptr);
  host_->ClearRequests();
  EXPECT_EQ(VynDirectRead('G', 1, 0, 0, 0x100, buf.data(), &blocks), 0);
  EXPECT_EQ(host_->Commands(), std::vector<uint16_t>{host::control::CMD_GET_MEDIA_METRICS});
}

// Threads reading two drives of different geometry at once: every transfer carries the
// geometry of its own drive, so the host never moves more than the caller's buffer holds.
TEST_F(ApiTest, RacingDirectReadsUseTheirOwnDrivesGeometry) {
  std::atomic<int> mismatches{0};
  // A frame of E is 2048 bytes and one of F is 65536. If a read of E picked up F's geometry, it
  // would ask for 32 times the size of its buffer.
  ServeMedia(*host_, {{'E', {5, 2048, 1}}, {'F', {6, 2048, 32}}}, &mismatches);
  auto reader = [](int drive, uint32_t mi, size_t bytes) {
    std::vector<uint8_t> buf(bytes);
    int failures = 0;
    for (int i = 0; i < 300; ++i) {
      uint32_t blocks = 0;
      if (!VynDirectRead(drive, mi, 0, 0, 1, buf.data(), &blocks)) ++failures;
      // Every third round asks for the other drive's metrics, which replaces the cached geometry
      // while the other thread is also reading. Without this the threads would disturb each other
      // less often.
      if (i % 3 == 0) VynGetMediaMetrics(drive == 'E' ? 'F' : 'E', drive == 'E' ? 6 : 5, nullptr);
    }
    return failures;
  };
  int fe = 0, ff = 0;
  // Each result is written by one thread and read only after both joins, so plain integers are
  // enough.
  std::thread te([&] { fe = reader('E', 5, 2048); });
  std::thread tf([&] { ff = reader('F', 6, 2048 * 32); });
  te.join();
  tf.join();
  EXPECT_EQ(fe, 0);
  EXPECT_EQ(ff, 0);
  EXPECT_EQ(mismatches.load(), 0);
}

// ---- Command launcher and paths ----------------------------------------------------------

TEST_F(ApiTest, CommandStartsTheQuotedProgramWithAnUpperCasedCopy) {
  std::vector<std::string> lines;
  uint32_t answer = 33;
  uint32_t mode_during = 0;
  // The launcher refers to local variables of this test, so it has to be removed before they go
  // out of scope.
  platform::user::SetLauncher([&](std::string_view line, int show) {
    EXPECT_EQ(show, platform::user::SW_SHOW);
    lines.emplace_back(line);
    // SetErrorMode returns the previous mode, so setting 0 and putting the result back reads the
    // mode without changing it for the caller.
    mode_during = platform::user::SetErrorMode(0);
    platform::user::SetErrorMode(mode_during);
    return answer;
  });
  static const char kText[] = "format e:";  // a constant: must not be written
  EXPECT_EQ(VynCommand(kText), 1);
  EXPECT_STREQ(kText, "format e:");
  ASSERT_EQ(lines.size(), 1u);
  // The path is quoted because it contains blanks; otherwise it would split after "C:\Program".
  // Only the caller's text is upper-cased, not the path.
  EXPECT_EQ(lines[0], "\"C:\\Program Files\\Quillon Disc\\OUM\\VYNWCMD.EXE\" FORMAT E:");
  EXPECT_EQ(platform::user::SplitCommandLine(lines[0]),
            (std::vector<std::string>{"C:\\Program Files\\Quillon Disc\\OUM\\VYNWCMD.EXE", "FORMAT", "E:"}));
  EXPECT_EQ(mode_during, platform::user::SEM_NOOPENFILEERRORBOX);
  EXPECT_EQ(platform::user::SetErrorMode(0), 0u);  // restored
  // A long text is cut so that the line keeps 259 characters.
  EXPECT_EQ(VynCommand(std::string(400, 'x').c_str()), 1);
  // The quoted path and the blank after it take 48 characters, so 211 of the 400 letters remain.
  EXPECT_EQ(lines[1].size(), 259u);
  // The launcher reads this variable at each call. An answer of 33 counts as started, and 2 makes
  // VynCommand return 0.
  answer = 2;
  EXPECT_EQ(VynCommand("EJECT E:"), 0);
  platform::user::SetLauncher(nullptr);

  const char* ini = VynGetIniFileName();
  EXPECT_STREQ(ini, "C:\\Program Files\\Quillon Disc\\OUM\\OUM.INI");
  platform::user::SetModulePath("VYNWAPI.DLL", "D:\\Elsewhere\\VYNWAPI.DLL");
  // This compares the addresses, and the next line the text: a pointer handed out earlier stays
  // valid and unchanged even after the module path has moved.
  EXPECT_EQ(VynGetIniFileName(), ini);  // built once and kept
  EXPECT_STREQ(VynGetIniFileName(), "C:\\Program Files\\Quillon Disc\\OUM\\OUM.INI");
  // The module path is shared by the whole process, so it is put back for tests that run later.
  platform::user::SetModulePath("VYNWAPI.DLL", kLibraryPath);
}

}  // namespace
}  // namespace api
