// The control protocol's host side with whole 128-byte blocks: each case gives the request and
// the exact reply block the host must return (the request with the listed replies written).
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "devices/manager/edm.h"
#include "devices/manager/fake_driver.h"
#include "devices/manager/manager.h"
#include "host/control/api_request.h"
#include "host/dispatch.h"
#include "host/host_test_support.h"
#include "host/registry.h"
#include "host/status_bits.h"
#include "host/watchers.h"
#include "host/worker.h"
#include "platform/core/bytes.h"
#include "platform/core/handles.h"
#include "runtime/test_support.h"

namespace host {
namespace {

using control::ApiRequest;
using testing::FakeLayer;
using testing::HostTest;
namespace f = control::field;

// Sends whole request blocks to DispatchApiRequest and ControlDeviceIoControl and compares every
// byte of the reply. A case builds its block with Request, turns a copy into the expected reply
// with Succeeded or Failed, writes the fields the command should change, and hands both to
// ExpectReply, so a stray write anywhere in the block fails the case. The fixture supplies one
// drive, E, with a fake layer under it; cases set values and callbacks on these two to decide what
// a command finds. Many cases reuse one request or expectation from step to step, so their
// statements depend on order.
std::string Hex(const ApiRequest& q) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < ApiRequest::kSize; ++i) {
    if (i % 16 == 0) out += "\n";
    out += digits[q.data()[i] >> 4];
    out += digits[q.data()[i] & 15];
    out += ' ';
  }
  return out;
}

// Success starts at 1 so that a failing command has to clear it to match Failed. A letter of 0
// leaves the drive field as the constructor made it.
ApiRequest Request(uint16_t command, uint16_t letter = 0) {
  ApiRequest q(command);
  q.set_success(1);  // the host clears it before the command runs
  if (letter != 0) q.Put16(f::kDrive, letter);
  return q;
}

// Runs the block and compares the whole reply with `expected`.
void ExpectReply(const ApiRequest& request, const ApiRequest& expected, uint32_t length = 128) {
  // Dispatch writes its reply over the request, so it gets a copy and the caller can send the same
  // block again.
  ApiRequest reply = request;
  EXPECT_EQ(DispatchApiRequest(reply.data(), ApiRequest::kSize), length);
  EXPECT_EQ(reply, expected) << "reply" << Hex(reply) << "\nexpected" << Hex(expected);
}

// The block is taken by value: the caller's request stays as it was, and the reply fields are
// written into the returned copy.
ApiRequest Succeeded(ApiRequest q) {
  q.set_success(1);
  return q;
}
ApiRequest Failed(ApiRequest q) {
  q.set_success(0);
  return q;
}

// Gives each case a fresh drive E with a fake layer attached. The record is kept rather than the
// handle, because the cases set and read its fields directly; handle() derives the handle when a
// call needs one.
class Dispatch : public HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    // The started flag outlives a single case, so it is dropped here and the first block of each
    // case counts as the first call again.
    ResetDispatchState();
    DriveHandle h = AttachDrive('E', 0);
    ASSERT_NE(h, nullptr);
    drive_ = RecordFromHandle(h);
    layer_ = &NewLayer();
    layer_->Attach(h);
  }
  DriveHandle handle() { return HandleOf(drive_); }
  DriveRecord* drive_ = nullptr;
  FakeLayer* layer_ = nullptr;
};

TEST_F(Dispatch, MalformedBlocksGetNoReply) {
  // One byte more than a block, so the call with length 129 stays inside the storage. Version,
  // command and letter are valid, which leaves the length as the only reason to refuse.
  std::vector<uint8_t> block(129, 0x5A);
  platform::Put16(block.data(), 0, 3);
  platform::Put16(block.data(), 2, CMD_GET_DRIVE_STATUS);
  platform::Put16(block.data(), 16, 'E');
  std::vector<uint8_t> before = block;
  EXPECT_EQ(DispatchApiRequest(block.data(), 127), 0u);
  EXPECT_EQ(DispatchApiRequest(block.data(), 129), 0u);
  EXPECT_EQ(DispatchApiRequest(nullptr, 128), 0u);
  // Now the length is right and only the version is wrong.
  platform::Put16(block.data(), 0, 2);
  EXPECT_EQ(DispatchApiRequest(block.data(), 128), 0u);
  // With the version put back, one comparison over all 129 bytes shows that none of the four calls
  // wrote anything.
  platform::Put16(block.data(), 0, 3);
  EXPECT_EQ(block, before);
}

// Codes the host does not serve, and every drive command with a lower-case or missing letter,
// come back unchanged with Success 0.
TEST_F(Dispatch, UnservedCodesAndUnknownLetters) {
  // Besides the gaps between the served codes, the list takes the edges of the 16-bit range and
  // both sides of its sign bit.
  std::vector<uint16_t> unknown = {0, 70, 71, 0x7FFF, 0x8000, 0xFFFF};
  for (uint16_t c = 16; c <= 19; ++c) unknown.push_back(c);
  for (uint16_t c = 27; c <= 39; ++c) unknown.push_back(c);
  for (uint16_t c = 47; c <= 59; ++c) unknown.push_back(c);
  for (uint16_t command : unknown) {
    SCOPED_TRACE(command);
    ApiRequest q = Request(command, 'E');
    // Each word gets its own value, such as 0xA5A50014 at offset 20, so a cleared, moved or
    // swapped word shows in the comparison.
    for (size_t off = 20; off < 128; off += 4) q.Put32(off, 0xA5A50000u + off);
    ExpectReply(q, Failed(q));
  }
  std::vector<uint16_t> drive_commands = {1, 3, 4, 9, 13, 14, 20, 21, 22, 23, 24, 25, 26, 40, 41,
                                          42, 43, 44, 45, 46, 60, 61, 62, 63, 64, 65, 66, 68};
  for (uint16_t command : drive_commands) {
    // Three ways to miss: the attached letter in lower case, no letter, and a proper letter that
    // has no drive. AttachDrive folds case, but a request's letter must match exactly.
    for (uint16_t letter : {uint16_t{'e'}, uint16_t{0}, uint16_t{'F'}}) {
      SCOPED_TRACE(std::to_string(command) + " " + std::to_string(letter));
      ApiRequest q = Request(command, letter);
      q.Put32(20, 1);
      ExpectReply(q, Failed(q));
    }
  }
  EXPECT_EQ(drive_->auto_mount_disable, 0);
  EXPECT_EQ(drive_->auto_flush_disable, 0);
  // The commands that start operations are in the list too, so an empty queue shows that the
  // letter is checked before anything is queued.
  EXPECT_EQ(QueuedOps().size(), 0u);
}

TEST_F(Dispatch, DriveStatusFormatsAndCaps) {
  layer_->status1 = status1::MEDIAPRESENT | status1::DUALLAYER;
  layer_->status2 = status2::RECOGNIZED;
  layer_->caps = 0x12;
  drive_->media_instance = 7;
  drive_->media_word = static_cast<uint32_t>(status1::MEDIAPRESENT);
  uint32_t s2 = 0, s3 = 0, mi = 0;
  // The expected words come from the same query the host offers internally, so this step checks
  // their places in the reply: 64 bits at 16, over the drive letter, then 32 bits each at 24, 28
  // and 32.
  uint64_t s1 = QueryDriveStatus(drive_, &s2, &s3, &mi);
  ApiRequest q = Request(CMD_GET_DRIVE_STATUS, 'E');
  ApiRequest want = Succeeded(q);
  want.Put64(16, s1);
  want.Put32(24, s2);
  want.Put32(28, s3);
  want.Put32(32, 7);
  ExpectReply(q, want);

  q = Request(CMD_GET_DRIVE_CAPS, 'E');
  want = Succeeded(q);
  want.Put32(16, 0x12);
  ExpectReply(q, want);

  // No formatter registered: no name at index 0, no caps.
  q = Request(CMD_GET_FORMAT_NAME);
  ExpectReply(q, Failed(q));
  q = Request(CMD_GET_FORMAT_CAPS, 'E');
  ExpectReply(q, Failed(q));
  static FormatterRecord named{};
  // The record is static, so it is reset here in case the test runs more than once in the process.
  named = FormatterRecord{};
  named.version = kFormatterRecordVersion;
  named.format_name_count = 1;
  named.get_format_name_at = [](int32_t, char* b, int32_t size) {
    std::strncpy(b, "UDF 1.50", static_cast<size_t>(size));
  };
  named.query_format_caps = [](DriveHandle, const char*, uint32_t* caps) {
    *caps = 0x41;
    return 1;
  };
  named.name = "N";
  ASSERT_GT(RegisterFormatter(&named), 0);
  q = Request(CMD_GET_FORMAT_NAME);
  want = Succeeded(q);
  want.PutText(16, 16, "UDF 1.50");
  ExpectReply(q, want);
  q = Request(CMD_GET_FORMAT_NAME);
  // One name is registered, so index 0 is the last valid one and index 1 must fail.
  q.Put16(16, 1);
  ExpectReply(q, Failed(q));
  q = Request(CMD_GET_FORMAT_CAPS, 'E');
  // The format name goes in at 20, clear of the caps that come back at 16 over the drive letter.
  q.PutText(20, 16, "UDF 1.50");
  want = Succeeded(q);
  want.Put32(16, 0x41);
  ExpectReply(q, want);
}

TEST_F(Dispatch, OperationsAndStaleHandles) {
  ApiRequest q = Request(CMD_START_OP, 'E');
  q.Put16(f::kOpType, OP_MOUNT);
  q.Put32(f::kOpMediaInstance, 0);
  q.Put16(f::kOpFlags, opf::OPF_FORMAT);
  q.PutText(f::kOpFormatName, 16, "UDF 2.01");
  // Sixty letters are offered to a 50-byte field; the record must end up with 49 and a terminator.
  q.PutText(f::kOpLabel, 50, std::string(60, 'L'));
  ApiRequest reply = q;
  ASSERT_EQ(DispatchApiRequest(reply.data(), 128), 128u);
  // The handle is known only from the reply, so it is copied into the expectation; all other bytes
  // are still compared.
  uint32_t op = reply.Get32(16);
  ApiRequest want = Succeeded(q);
  want.Put32(16, op);
  EXPECT_EQ(reply, want);
  AsyncOpRecord* rec = GetAsyncOp(op);
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->type, OP_MOUNT);
  EXPECT_EQ(rec->flags, opf::OPF_FORMAT);
  EXPECT_STREQ(rec->format_name, "UDF 2.01");
  EXPECT_EQ(std::string(rec->label), std::string(49, 'L'));

  // Status of the queued operation.
  q = Request(CMD_GET_OP_STATUS);
  q.Put32(16, op);
  want = Succeeded(q);
  want.Put16(16, OPSTATE_QUEUED);
  ExpectReply(q, want);
  // Abort, then the status shows result 8.
  q = Request(CMD_ABORT_OP);
  q.Put32(16, op);
  ExpectReply(q, Succeeded(q));
  q = Request(CMD_GET_OP_STATUS);
  q.Put32(16, op);
  want = Succeeded(q);
  // An abort does not change the state at once: the operation still counts as queued, while the
  // result at 18 already says aborted.
  want.Put16(16, OPSTATE_QUEUED);
  want.Put16(18, OPR_ABORTED);
  want.Put16(20, 1);
  ExpectReply(q, want);
  q = Request(CMD_FREE_OP_HANDLE);
  q.Put32(16, op);
  ExpectReply(q, Succeeded(q));
  ExpectReply(q, Failed(q));  // released already
  // The worker skips the aborted operation, which then frees itself.
  delete context_;
  // The fixture's context has just been given up so that the worker thread can run. Each poll
  // enters a context of its own for the lookup and leaves it again, which lets the worker in
  // between polls.
  runtime::testing::Await([&] {
    rt::SystemContext context;
    return GetAsyncOp(op) == nullptr;
  });
  // The rest of the case and the fixture's teardown need the context back.
  context_ = new rt::SystemContext;

  // The handle is stale now (and so is a handle of another generation).
  for (uint32_t stale : {op, op + 0x10000, 0u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(stale);
    q = Request(CMD_GET_OP_STATUS);
    q.Put32(16, stale);
    // The filler shows that a status request with a stale handle clears its whole reply area, the
    // 40 bytes from 16 to 55, and does not leave request data there.
    for (size_t off = 20; off < 56; off += 4) q.Put32(off, 0xDEADBEEF);
    want = Failed(q);
    for (size_t off = 16; off < 56; off += 4) want.Put32(off, 0);
    ExpectReply(q, want);
    // Unlike the status request, these commands leave the block alone on a stale handle, apart
    // from Success.
    for (uint16_t command : {CMD_ABORT_OP, CMD_FREE_OP_HANDLE, CMD_GET_CALLBACK,
                             CMD_CANCEL_CALLBACK, CMD_WAIT_CALLBACK}) {
      q = Request(command);
      q.Put32(16, stale);
      ExpectReply(q, Failed(q));
    }
  }
  // Type 0 is a queue control code, not an operation.
  q = Request(CMD_START_OP, 'E');
  ExpectReply(q, Failed(q));
}

TEST_F(Dispatch, StartOpExCopiesTheCallersDataOnlyWhenCovered) {
  uint8_t data[24];
  // The bytes run from 1 to 24, none of them zero, so a copy that was never filled cannot pass.
  for (size_t i = 0; i < sizeof data; ++i) data[i] = static_cast<uint8_t>(i + 1);
  // The request has only 32 bits for an address, so the data is registered and named by a handle.
  // The registered range is exactly 24 bytes.
  platform::ScopedAddress address(data, sizeof data);
  ApiRequest q = Request(CMD_START_OP_EX, 'E');
  q.Put16(f::kOpType, OP_FLUSH);
  q.Put32(f::kOpExtraLength, sizeof data);
  q.Put32(f::kOpExtraData, address.handle());
  ApiRequest reply = q;
  ASSERT_EQ(DispatchApiRequest(reply.data(), 128), 128u);
  ASSERT_EQ(reply.success(), 1);
  AsyncOpRecord* rec = GetAsyncOp(reply.Get32(16));
  ASSERT_NE(rec, nullptr);
  ASSERT_EQ(rec->data_length, sizeof data);
  EXPECT_EQ(std::memcmp(rec->data, data, sizeof data), 0);
  // One byte beyond the caller's range, or an unknown handle: nothing queued.
  size_t queued = QueuedOps().size();
  // 25 bytes against a range of 24.
  q.Put32(f::kOpExtraLength, sizeof data + 1);
  ExpectReply(q, Failed(q));
  // Four bytes would fit, so the unknown handle is the only reason to refuse.
  q.Put32(f::kOpExtraLength, 4);
  q.Put32(f::kOpExtraData, address.handle() + 0x10000);
  ExpectReply(q, Failed(q));
  EXPECT_EQ(QueuedOps().size(), queued);
  // A null address or a zero length queues without data.
  q.Put32(f::kOpExtraData, 0);
  // The length is still 4 here: the null address alone makes this a request without data.
  reply = q;
  ASSERT_EQ(DispatchApiRequest(reply.data(), 128), 128u);
  ASSERT_EQ(reply.success(), 1);
  EXPECT_EQ(GetAsyncOp(reply.Get32(16))->data_length, 0u);
}

TEST_F(Dispatch, NotificationsAndWatchers) {
  ApiRequest q = Request(CMD_GET_USER_NOTIFICATION);
  // Old values in the two reply fields must be overwritten with 0. Having no notification is a
  // success, not a failure.
  q.Put16(16, 'X');
  q.Put16(18, 99);
  ApiRequest want = Succeeded(q);
  want.Put16(16, 0);
  want.Put16(18, 0);
  ExpectReply(q, want);
  NotifyUser(handle(), MEDIACHANGED);
  want.Put16(16, 'E');
  want.Put16(18, MEDIACHANGED);
  ExpectReply(q, want);

  q = Request(CMD_REGISTER_CALLBACK);
  // The delivery field at 18 is not set; the read back below finds DELIVERY_POLL there.
  q.Put16(20, CALLBACK_USERNOTIFICATION);
  // A value of the caller's own, which must come back unchanged when the record is read.
  q.Put32(28, 0xCAFE);
  ApiRequest reply = q;
  ASSERT_EQ(DispatchApiRequest(reply.data(), 128), 128u);
  ASSERT_EQ(reply.success(), 1);
  uint32_t w = reply.Get32(16);
  want = Succeeded(q);
  want.Put32(16, w);
  EXPECT_EQ(reply, want);
  // Read back: the stored record, unfired.
  q = Request(CMD_GET_CALLBACK);
  q.Put32(16, w);
  want = Succeeded(q);
  want.Put16(16, 0);
  want.Put16(18, DELIVERY_POLL);
  want.Put16(20, CALLBACK_USERNOTIFICATION);
  want.Put32(28, 0xCAFE);
  for (size_t off = 32; off < 128; off += 4) want.Put32(off, 0);
  ExpectReply(q, want);
  // The notification must change just one field of the record, so the same expectation is reused
  // with the fired flag added.
  NotifyUser(handle(), MEDIACHANGED);
  want.Put16(22, 1);  // fired
  ExpectReply(q, want);
  // The wait comes after the watcher fired. Nothing else in this case would fire it while the
  // thread waits.
  q = Request(CMD_WAIT_CALLBACK);
  q.Put32(16, w);
  ExpectReply(q, Succeeded(q));
  q = Request(CMD_CANCEL_CALLBACK);
  q.Put32(16, w);
  ExpectReply(q, Succeeded(q));
  // A registration the NT host cannot serve.
  q = Request(CMD_REGISTER_CALLBACK);
  q.Put16(18, DELIVERY_POST);
  q.Put16(20, CALLBACK_USERNOTIFICATION);
  ExpectReply(q, Failed(q));
}

TEST_F(Dispatch, MediaInformationAndStats) {
  // The fake can write up to 100 characters, more than the 80-byte label field holds, and keeps
  // within the sizes it is given. This makes the host do the cutting.
  drive_->ops.GetMediaInfo = [](DriveHandle, uint32_t* serial, char16_t* label, uint32_t chars,
                                char* format, uint32_t format_size) {
    *serial = 0x12345678;
    for (uint32_t i = 0; i + 1 < chars && i < 100; ++i) label[i] = u'A' + static_cast<char16_t>(i % 26);
    label[std::min<uint32_t>(chars - 1, 100)] = 0;
    label[1] = 0x263A;  // outside 8-bit text
    std::strncpy(format, "UDF 2.01", format_size);
  };
  ApiRequest q = Request(CMD_GET_MEDIA_INFO, 'E');
  // The filler covers everything behind the serial number. Bytes 116 to 127 belong to no reply
  // field and must still hold it afterwards.
  for (size_t off = 20; off < 128; off += 4) q.Put32(off, 0x01010101);
  ApiRequest want = Succeeded(q);
  want.Put32(16, 0x12345678);
  std::string label;
  for (int i = 0; i < 79; ++i) label.push_back(static_cast<char>('A' + i % 26));
  label[1] = '?';
  want.PutText(20, 80, label);  // 79 characters and the terminator
  want.PutText(100, 16, "UDF 2.01");
  ExpectReply(q, want);
  // Checks the expectation itself: the field starts at 20, so after 79 characters the terminator
  // is at 99.
  EXPECT_EQ(want.data()[99], 0);

  // The callback is a plain function pointer and its lambda can capture nothing, so what it saw
  // has to be kept in static storage.
  static std::u16string seen;
  drive_->ops.SetMediaInfo = [](DriveHandle, const char16_t* l) {
    seen = l;
    return true;
  };
  q = Request(CMD_SET_MEDIA_INFO, 'E');
  // All 80 bytes are filled, so the host must end the text itself, after 79 characters.
  for (size_t off = 20; off < 100; ++off) q.data()[off] = 'x';  // no terminator in the field
  ExpectReply(q, Succeeded(q));
  EXPECT_EQ(seen, std::u16string(79, u'x'));

  q = Request(CMD_GET_MEDIA_STATS, 'E');
  want = Succeeded(q);
  want.Put64(16, 1000);
  want.Put64(24, 400);
  ExpectReply(q, want);
}

TEST_F(Dispatch, AutomaticControlsAndProperties) {
  // A pointer to member lets one loop check three different counters. The rows depend on order:
  // each disable raises its counter to 1 and the enable after it brings the same counter back to
  // 0.
  struct Case {
    uint16_t command;
    int32_t DriveRecord::*counter;
    int32_t after;
  };
  const Case cases[] = {
      {CMD_DISABLE_AUTO_MOUNT, &DriveRecord::auto_mount_disable, 1},
      {CMD_ENABLE_AUTO_MOUNT, &DriveRecord::auto_mount_disable, 0},
      {CMD_DISABLE_AUTO_REWIND, &DriveRecord::auto_rewind_disable, 1},
      {CMD_ENABLE_AUTO_REWIND, &DriveRecord::auto_rewind_disable, 0},
      {CMD_DISABLE_AUTO_FLUSH, &DriveRecord::auto_flush_disable, 1},
      {CMD_ENABLE_AUTO_FLUSH, &DriveRecord::auto_flush_disable, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    ApiRequest q = Request(c.command, 'E');
    ExpectReply(q, Succeeded(q));
    EXPECT_EQ(drive_->*c.counter, c.after);
  }
  ApiRequest q = Request(CMD_ABORT_AUTO_MOUNT, 'E');
  ExpectReply(q, Failed(q));

  q = Request(CMD_SET_PROPERTY, 'E');
  q.Put32(20, 0x77);
  q.PutText(24, 40, "ClientValue");
  ExpectReply(q, Succeeded(q));
  q = Request(CMD_GET_PROPERTY, 'E');
  // Reading takes the name at 18, not at 24 as in setting. The 32-bit value returned at 16
  // therefore runs over the first two letters of the name.
  q.PutText(18, 40, "ClientValue");
  ApiRequest want = Succeeded(q);
  want.Put32(16, 0x77);
  ExpectReply(q, want);
  // A component's table cannot be replaced from outside.
  q = Request(CMD_SET_PROPERTY, 'E');
  q.Put32(20, 1);
  // AttachDrive stored this name through SetDriveProperty, which marks it as a component's own, so
  // a client's write must be turned down.
  q.PutText(24, 40, "DriveLetter");
  ExpectReply(q, Failed(q));

  layer_->config["Speed"] = 8;
  q = Request(CMD_GET_CONFIG_VALUE, 'E');
  // The 3 is the caller's default. It loses to the configured 8 for Speed and comes back for
  // Other, which the layer does not have.
  q.Put32(20, 3);
  q.PutText(24, 40, "Speed");
  want = Succeeded(q);
  want.Put32(16, 8);
  ExpectReply(q, want);
  q.PutText(24, 40, "Other");
  want = Succeeded(q);
  want.Put32(16, 3);
  ExpectReply(q, want);
}

TEST_F(Dispatch, DirectTransfersMoveOnlyWhatTheCallerCovers) {
  static uint32_t last_bytes;
  drive_->ops.DirectRead = [](DriveHandle, uint32_t, uint32_t, uint32_t frames, void* buffer,
                              uint32_t bytes, uint32_t* moved) {
    last_bytes = bytes;
    std::memset(buffer, 0xAB, bytes);
    *moved = frames * 4;
    return true;
  };
  // The transfer is 2 frames of 4 blocks of 512 bytes, 4096 in all, and just that much is
  // registered. The 16 bytes behind it show whether anything was written past the range.
  std::vector<uint8_t> buffer(2 * 4 * 512 + 16, 0);
  platform::ScopedAddress address(buffer.data(), 2 * 4 * 512);
  ApiRequest q = Request(CMD_DIRECT_READ, 'E');
  q.Put32(f::kMediaInstanceIn, drive_->media_instance);
  q.Put32(f::kDirectFrameCount, 2);
  q.Put32(f::kDirectBlockSize, 512);
  q.Put32(f::kDirectFrameBlocks, 4);
  q.Put32(f::kDirectBuffer, address.handle());
  ApiRequest want = Succeeded(q);
  // The fake reports 4 for each frame, so 2 frames give 8.
  want.Put32(16, 8);
  ExpectReply(q, want);
  EXPECT_EQ(last_bytes, 2u * 4 * 512);
  EXPECT_EQ(buffer[2 * 4 * 512 - 1], 0xAB);
  EXPECT_EQ(buffer[2 * 4 * 512], 0);

  struct Bad {
    const char* what;
    uint32_t frames, block, per_frame;
  };
  // Three frames need 6144 bytes of the 4096 covered. The second product is exactly 2 to the 32nd,
  // which 32-bit arithmetic would turn into 0 and so into a length that seems to fit. The third
  // exceeds even 64 bits.
  const Bad bad[] = {
      {"one frame too many", 3, 512, 4},
      {"product wraps in 32 bits", 0x10000, 0x800, 0x20},
      {"product beyond 64 bits", 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF},
      {"nothing to move", 0, 512, 4},
  };
  // Cleared so that a value other than 0 after the loop would mean the driver was called for a
  // refused request.
  last_bytes = 0;
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.what);
    q.Put32(f::kDirectFrameCount, b.frames);
    q.Put32(f::kDirectBlockSize, b.block);
    q.Put32(f::kDirectFrameBlocks, b.per_frame);
    ExpectReply(q, Failed(q));
  }
  EXPECT_EQ(last_bytes, 0u);
  // A stale media instance moves nothing.
  q.Put32(f::kDirectFrameCount, 1);
  q.Put32(f::kMediaInstanceIn, drive_->media_instance + 1);
  want = Failed(q);
  // Here the moved count is written as 0, whereas the refused sizes above left offset 16
  // untouched.
  want.Put32(16, 0);
  ExpectReply(q, want);
  EXPECT_EQ(last_bytes, 0u);
}

TEST_F(Dispatch, DeviceManagerCommandsAndTheControlCodes) {
  static std::vector<uint32_t> refreshes;
  refreshes.clear();
  // The binding stands in for the device driver manager, records each request type and answers 1
  // to both.
  Host().bindings.DeviceRefresh = [](uint32_t type) -> uint32_t {
    refreshes.push_back(type);
    return 1;
  };
  ApiRequest q = Request(CMD_PNP_DEVICE);
  ExpectReply(q, Failed(q));  // it acts, but never reports success
  q = Request(CMD_GET_FILE_SYSTEM_STATUS);
  q.Put32(20, 0x55);
  ApiRequest want = Succeeded(q);
  want.Put32(16, 0x1);
  want.Put32(20, 0);
  ExpectReply(q, want);
  // Each command makes one refresh request, in the order the blocks were sent.
  EXPECT_EQ(refreshes, (std::vector<uint32_t>{kRefreshIfPending, kRefreshQuery}));

  uint8_t buffer[128] = {};
  // Starts at a value no call returns, so the checks below show that the count is written on
  // success and on failure.
  uint32_t returned = 99;
  EXPECT_EQ(ControlDeviceIoControl(0x422000, buffer, 0, 4, &returned), 0u);
  EXPECT_EQ(returned, 4u);
  EXPECT_EQ(platform::Get32(buffer, 0), 12u);
  // The answer needs 4 bytes of output; with 3 the request fails and the count goes back to 0.
  EXPECT_EQ(ControlDeviceIoControl(0x422000, buffer, 0, 3, &returned),
            kStatusInvalidDeviceRequest);
  EXPECT_EQ(returned, 0u);
  ApiRequest status = Request(CMD_GET_DRIVE_STATUS, 'E');
  std::memcpy(buffer, status.data(), 128);
  // Input and output must each hold the whole block; here the output is one byte short.
  EXPECT_EQ(ControlDeviceIoControl(0x422004, buffer, 128, 127, &returned),
            kStatusInvalidDeviceRequest);
  EXPECT_EQ(ControlDeviceIoControl(0x422004, buffer, 128, 128, &returned), 0u);
  EXPECT_EQ(returned, 128u);
  EXPECT_EQ(buffer[4], 1);
  // The lengths are valid, so only the code decides. The codes differ from the served ones in
  // function number, transfer method or device type, which shows that the whole value is compared.
  for (uint32_t code : {0x422008u, 0x422001u, 0x432000u, 0x22000u}) {
    EXPECT_EQ(ControlDeviceIoControl(code, buffer, 128, 128, &returned),
              kStatusInvalidDeviceRequest);
  }
}

// Without a binding, commands 67 and 69 reach the device driver manager itself: 69 reports its
// pending rescan, 67 has it performed.
TEST_F(Dispatch, DeviceManagerAnswersCommands67And69) {
  ApiRequest q = Request(CMD_GET_FILE_SYSTEM_STATUS);
  ApiRequest want = Succeeded(q);
  want.Put32(16, 0);
  want.Put32(20, 0);
  ExpectReply(q, want);  // no manager: nothing pending

  edm::testing::MemoryStore store;
  edm::testing::FakeLoader loader;
  edm::Manager manager(store, loader);
  edm::SetEdmManager(&manager);
  manager.RegisterPnpCallback([](int) {});
  ASSERT_TRUE(edm::EdmDeviceRefresh(edm::EDM_REFRESH_MARK));
  want.Put32(16, 0x1);
  ExpectReply(q, want);
  ApiRequest pnp = Request(CMD_PNP_DEVICE);
  // The reply says failure although the rescan was performed, as the next status request shows by
  // reporting nothing pending.
  ExpectReply(pnp, Failed(pnp));
  want.Put32(16, 0);
  ExpectReply(q, want);
  // The manager is a local object, so the global pointer to it is withdrawn before it goes out of
  // scope.
  edm::SetEdmManager(nullptr);
}

}  // namespace
}  // namespace host
