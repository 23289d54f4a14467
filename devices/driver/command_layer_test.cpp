/*
 * Runs the command layer against a scripted transport and checks the status words, retries and
 * waits it produces. A test queues replies in `script` or sets `tail`, issues a command, then
 * inspects the result, the command blocks in `sent` and the virtual time that has passed. The
 * fixture's sleeper advances the same clock the layer reads its deadlines from, so waits of
 * minutes or hours finish without real sleeping.
 */
#include "devices/driver/command_layer.h"

#include <gtest/gtest.h>

#include <deque>

#include "platform/core/clock.h"

namespace devices {
namespace {

TransportResult Good() { return {}; }
// Fixed-format sense: the additional length of 18 plus the 8 bytes up to and including it fills
// the 26-byte buffer. Status 0x214E marks the sense as present, so the layer decodes it without
// sending REQUEST SENSE.
TransportResult Check(uint8_t key, uint8_t asc, uint8_t ascq) {
  TransportResult r;
  r.status = 0x214E;
  r.scsi_status = 2;
  r.sense[0] = 0x70;
  r.sense[2] = key;
  r.sense[7] = 18;
  r.sense[12] = asc;
  r.sense[13] = ascq;
  return r;
}
TransportResult Scsi(uint8_t status) {
  TransportResult r;
  r.status = 0x214E;
  r.scsi_status = status;
  return r;
}

// Answers from a script; once it runs out it repeats `tail`.
class ScriptedTransport : public ScsiTransport {
 public:
  std::deque<TransportResult> script;
  TransportResult tail;
  std::vector<Cdb> sent;
  // The data span is never written, so a reply buffer stays as the layer filled it, with zeros.
  TransportResult Execute(const Cdb& c, std::span<uint8_t>) override {
    sent.push_back(c);
    if (script.empty()) return tail;
    auto r = script.front();
    script.pop_front();
    return r;
  }
};

class CommandLayerTest : public ::testing::Test {
 protected:
  platform::VirtualClock clock;
  platform::ScopedClock scoped{clock};
  std::atomic<uint16_t> abort{0};
  ScriptedTransport t;
  int sleeps = 0;
  // The sleeper has to advance `clock`: otherwise the elapsed time stays 0 and a `tail` that is
  // never ready loops for ever.
  CommandLayer layer{&t, &abort, [this](uint32_t ms) {
                       ++sleeps;
                       clock.Advance(ms);
                     }};
};

TEST_F(CommandLayerTest, BusyThreeTimesThenGood) {
  t.script = {Scsi(8), Scsi(8), Scsi(8), Good()};
  EXPECT_EQ(layer.TestUnitReady(), 0);
  EXPECT_EQ(sleeps, 3);
  // Three retries at 50 ms each.
  EXPECT_EQ(clock.Now(), 150u);
}

TEST_F(CommandLayerTest, TransientNotReadyGivesUpAfterThreeSeconds) {
  t.tail = Check(2, 0x04, 0x00);
  EXPECT_EQ(layer.TestUnitReady(), 0x2310);
  EXPECT_GE(clock.Now(), 3000u);
  EXPECT_LT(clock.Now(), 3100u);
}

TEST_F(CommandLayerTest, FormatInProgressWaitsUntilAbort) {
  t.tail = Check(2, 0x04, 0x04);
  int polls = 0;
  CommandLayer l(&t, &abort, [&](uint32_t ms) {
    clock.Advance(ms);
    // 200 sleeps of 50 ms make 10 s, well past the 3 s limit for transient conditions, so only the
    // abort ends this wait.
    if (++polls == 200) abort = 1;
  });
  EXPECT_EQ(l.TestUnitReady(), 0x217E);
  EXPECT_EQ(polls, 200);
}

TEST_F(CommandLayerTest, WaitedOutConditionsAreBounded) {
  t.tail = Scsi(8);  // a drive that stays BUSY
  EXPECT_EQ(layer.TestUnitReady(), 0x21D0);
  EXPECT_GE(clock.Now(), CommandLayer::kWaitedOutLimitMs);
  t.tail = Check(2, 0x04, 0x01);
  EXPECT_EQ(layer.TestUnitReady(), 0x23D0);
}

TEST_F(CommandLayerTest, EmptySenseDependsOnTheCommand) {
  // TEST UNIT READY is among the opcodes that turn an all-zero sense into a retried not-ready
  // status; READ keeps the decoder's own result.
  t.tail = Check(0, 0, 0);
  EXPECT_EQ(layer.TestUnitReady(), 0x2110);
  std::vector<uint8_t> buf(2048);
  EXPECT_EQ(layer.Read(0, 1, false, buf), 0x230E);
}

TEST_F(CommandLayerTest, OtherScsiStatuses) {
  t.script = {Scsi(0x18)};
  EXPECT_EQ(layer.TestUnitReady(), 0x2161);
  t.script = {Scsi(0x28)};
  EXPECT_EQ(layer.TestUnitReady(), 0x21CE);
  EXPECT_EQ(layer.extended_status(), 0x28u);
}

TEST_F(CommandLayerTest, MissingSenseIsFetchedWithRequestSense) {
  TransportResult no_sense;
  no_sense.status = 0x21CE;
  no_sense.scsi_status = 2;
  t.script = {no_sense};
  // REQUEST SENSE itself "succeeds" in the script but leaves no bytes: the decode sees zeros.
  t.tail = Good();
  std::vector<uint8_t> buf(2048);
  EXPECT_EQ(layer.Read(5, 1, false, buf), 0x230E);
  ASSERT_EQ(t.sent.size(), 2u);
  EXPECT_EQ(t.sent[1].opcode(), op::kRequestSense);
}

TEST_F(CommandLayerTest, LunGoesIntoByteOneAndWriteSelectorFollowsQuirks) {
  layer.set_lun(1);
  std::vector<uint8_t> buf(4096);
  EXPECT_EQ(layer.Write(10, 2, buf), 0);
  EXPECT_EQ(t.sent.back().opcode(), op::kWrite10);
  // LUN 1 shifted left by 5 gives 0x20.
  EXPECT_EQ(t.sent.back().b[1], 0x20);
  layer.set_quirk_word(0x20);
  EXPECT_EQ(layer.Write(10, 2, buf), 0);
  EXPECT_EQ(t.sent.back().opcode(), op::kWrite12);
}

TEST_F(CommandLayerTest, ShortDataBufferIsRefusedBeforeSending) {
  std::vector<uint8_t> buf(100);
  EXPECT_EQ(CodeOf(layer.Read(0, 1, false, buf)), kBadRequest);
  EXPECT_TRUE(t.sent.empty());
}

TEST_F(CommandLayerTest, WaitUnitReadyIsBounded) {
  // WaitUnitReady polls on after an invalid command as it does after not ready, and at the limit
  // returns not ready instead of the last status.
  t.tail = Check(5, 0x20, 0x00);  // INVALID_COMMAND for ever
  EXPECT_EQ(CodeOf(layer.WaitUnitReady(0, 0)), kNotReady);
  EXPECT_GE(clock.Now(), CommandLayer::kUnitReadyLimitMs);
}

TEST_F(CommandLayerTest, MediumChangeIsNoted) {
  t.script = {Check(6, 0x28, 0)};
  EXPECT_EQ(layer.TestUnitReady(), 0x2394);
  EXPECT_TRUE(layer.media_changed);
}

// The capabilities page asked right after a medium change meets the unit attention first: it
// is asked again, and the change stays noted for the medium handlers.
TEST_F(CommandLayerTest, CapabilitiesAreAskedAgainAfterAUnitAttention) {
  t.script = {Check(6, 0x28, 0)};
  Capabilities caps;
  EXPECT_EQ(layer.Capabilities(&caps), 0);
  EXPECT_EQ(t.sent.size(), 2u);
  EXPECT_TRUE(layer.media_changed);
  t.sent.clear();
  t.script = {Check(2, 0x3A, 0)};  // no medium: an answer about the drive, not retried
  // The second request depends on this flag, which the layer sets but does not clear, so it is
  // reset by hand.
  layer.media_changed = false;
  EXPECT_EQ(CodeOf(layer.Capabilities(&caps)), kNoMedia);
  EXPECT_EQ(t.sent.size(), 1u);
}

}  // namespace
}  // namespace devices
