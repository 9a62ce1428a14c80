/*
 * Arms faults on the emulated device and checks both what the struck command answers and what it
 * leaves behind in the staged chunks, the ROM and the status block. A trigger picks commands by
 * kind and by their place in the count, starting at 1, so the order in which a test sends its
 * commands decides which one is hit. Some faults replace the answer, others alter the data, the
 * status or the latency of a command that still runs, and those on a commit shape the programming
 * that follows. Programming runs on the test's own clock, which has to be advanced by hand.
 */
#include <chrono>
#include <string>

#include "device_test_support.h"

namespace emulator::test {
namespace {

using test::PrintTo;

using std::chrono::milliseconds;

// What a caller should see when the fault strikes. A senseLength of 0 means that no sense came,
// and then the sense field is not compared.
struct AnswerFault {
  const char* name;
  Fault fault;
  ScsiResult::Transport transport;
  std::uint8_t status;
  std::uint8_t senseLength;
  Sense sense;
};

class FaultsThatReplaceTheAnswer : public ::testing::TestWithParam<AnswerFault> {};

// The second of three chunks meets the fault: it is answered by the fault alone and is not
// staged, while the chunks around it are.
TEST_P(FaultsThatReplaceTheAnswer, HitOnlyTheChosenCommandWhichThenHasNoEffect) {
  const AnswerFault& c = GetParam();
  TestDevice t;
  t.device.InjectFault(FaultTrigger::Nth(CommandKind::kRomWrite, 2), c.fault);

  EXPECT_EQ(t.WriteChunk(0x00000, Bytes(0x100, 1)).status, scsi_status::kGood);
  // This is the second ROM write and so the one that Nth(kRomWrite, 2) picks. The chunk before it
  // and the one after it show that the fault starts no earlier and lasts no longer.
  const ScsiResult hit = t.WriteChunk(0x08000, Bytes(0x100, 2));
  EXPECT_EQ(t.WriteChunk(0x10000, Bytes(0x100, 3)).status, scsi_status::kGood);

  EXPECT_EQ(hit.transport, c.transport);
  EXPECT_EQ(hit.status, c.status);
  EXPECT_EQ(hit.senseLength, c.senseLength);
  if (c.senseLength > 0) {
    EXPECT_EQ(SenseOf(hit), c.sense);
  }
  // Had the struck chunk at 0x08000 been staged, its range would stand between these two.
  EXPECT_EQ(t.device.StagedRanges(), (std::vector<RomRange>{{0x00000, 0x100}, {0x10000, 0x100}}));
  // The command log keeps the struck command too, at index 1, with the status that the fault gave
  // it.
  EXPECT_EQ(t.device.Commands().at(1).result.status, c.status);
  // Even a host failure concerns that one command here; the device stays reachable, unlike after
  // Fault::DeviceGone.
  EXPECT_FALSE(t.device.IsGone());
}

// 18 is the length of fixed-format sense. A bare status such as kBusy comes without any. The two
// transport failures leave the status at kGood, so code that looks at the status alone would take
// them for success; the transport has to be checked first.
INSTANTIATE_TEST_SUITE_P(Kinds, FaultsThatReplaceTheAnswer,
                         ::testing::Values(AnswerFault{"Busy",
                                                       Fault::Busy(),
                                                       ScsiResult::Transport::kDelivered,
                                                       scsi_status::kCheckCondition,
                                                       18,
                                                       {0x02, 0x04, 0x07}},
                                           AnswerFault{"UnitAttention",
                                                       Fault::CheckCondition(0x06, 0x28, 0x00),
                                                       ScsiResult::Transport::kDelivered,
                                                       scsi_status::kCheckCondition,
                                                       18,
                                                       {0x06, 0x28, 0x00}},
                                           AnswerFault{"MediumError",
                                                       Fault::CheckCondition(0x03, 0x0C, 0x02),
                                                       ScsiResult::Transport::kDelivered,
                                                       scsi_status::kCheckCondition,
                                                       18,
                                                       {0x03, 0x0C, 0x02}},
                                           AnswerFault{"StatusBusyWithoutSense",
                                                       Fault::StatusOnly(scsi_status::kBusy),
                                                       ScsiResult::Transport::kDelivered,
                                                       scsi_status::kBusy,
                                                       0,
                                                       {}},
                                           AnswerFault{"TaskSetFull",
                                                       Fault::StatusOnly(scsi_status::kTaskSetFull),
                                                       ScsiResult::Transport::kDelivered,
                                                       scsi_status::kTaskSetFull,
                                                       0,
                                                       {}},
                                           AnswerFault{"HostFailure",
                                                       Fault::HostFailure(),
                                                       ScsiResult::Transport::kHostFailure,
                                                       scsi_status::kGood,
                                                       0,
                                                       {}},
                                           AnswerFault{"RequestFailed",
                                                       Fault::RequestFailed(),
                                                       ScsiResult::Transport::kRequestFailed,
                                                       scsi_status::kGood,
                                                       0,
                                                       {}}),
                         [](const auto& info) { return std::string(info.param.name); });

struct TriggerCase {
  const char* name;
  FaultTrigger trigger;
  std::vector<bool> hits;  // over five status reads
};

class Triggers : public ::testing::TestWithParam<TriggerCase> {};

// Every round sends an INQUIRY and then a status read. The INQUIRY must pass each time, which
// shows that a fault armed on one kind does not reach another.
TEST_P(Triggers, SelectOccurrencesOfOneKindOfCommand) {
  const TriggerCase& c = GetParam();
  TestDevice t;
  t.device.InjectFault(c.trigger, Fault::Busy());
  std::vector<bool> hits;
  for (int i = 0; i < 5; ++i) {
    Bytes inquiry(36);
    ASSERT_EQ(t.In(InquiryCdb(36), inquiry).status, scsi_status::kGood)
        << "the fault leaked onto another kind";
    Bytes block(128);
    hits.push_back(t.In(StatusReadCdb(), block).status != scsi_status::kGood);
  }
  EXPECT_EQ(hits, c.hits);
  // Struck commands are counted like the rest, and kAny counts all kinds together: five of each
  // make ten.
  EXPECT_EQ(t.device.Occurrences(CommandKind::kStatusRead), 5u);
  EXPECT_EQ(t.device.Occurrences(CommandKind::kInquiry), 5u);
  EXPECT_EQ(t.device.Occurrences(CommandKind::kAny), 10u);
}

// TwoFromSecond starts at occurrence 2 and lasts for two, hitting the second and third reads. For
// FourthOfAnyKind the order is INQUIRY, status, INQUIRY, status, so the fourth command is the
// second status read. OtherKind waits for an info read that is not sent, so nothing is hit.
INSTANTIATE_TEST_SUITE_P(
    Occurrences, Triggers,
    ::testing::Values(TriggerCase{"Second",
                                  FaultTrigger::Nth(CommandKind::kStatusRead, 2),
                                  {false, true, false, false, false}},
                      TriggerCase{"FromThird",
                                  FaultTrigger::From(CommandKind::kStatusRead, 3),
                                  {false, false, true, true, true}},
                      TriggerCase{"TwoFromSecond",
                                  FaultTrigger{CommandKind::kStatusRead, 2, 2},
                                  {false, true, true, false, false}},
                      TriggerCase{"OtherKind",
                                  FaultTrigger::From(CommandKind::kInfoRead, 1),
                                  {false, false, false, false, false}},
                      TriggerCase{"FourthOfAnyKind",
                                  FaultTrigger::Nth(CommandKind::kAny, 4),
                                  {false, true, false, false, false}}),
    [](const auto& info) { return std::string(info.param.name); });

// The trigger names a ROM read, but once that has struck, the state of the whole device has
// changed: status reads, INQUIRY and writes fail as well, though no fault is armed on them.
TEST(DeviceGone, FailsTheTriggeringCommandAndEveryLaterOneUntilPowerCycle) {
  TestDevice t;
  t.device.InjectFault(FaultTrigger::Nth(CommandKind::kRomRead, 1), Fault::DeviceGone());
  Bytes inquiry(36);
  ASSERT_EQ(t.In(InquiryCdb(36), inquiry).status, scsi_status::kGood);

  Bytes chunk(0x8000);
  EXPECT_EQ(t.ReadChunk(0, chunk).transport, ScsiResult::Transport::kHostFailure);
  EXPECT_TRUE(t.device.IsGone());
  Bytes block(128);
  EXPECT_EQ(t.In(StatusReadCdb(), block).transport, ScsiResult::Transport::kHostFailure);
  EXPECT_EQ(t.In(InquiryCdb(36), inquiry).transport, ScsiResult::Transport::kHostFailure);
  EXPECT_EQ(t.WriteChunk(0, Bytes(16, 0)).transport, ScsiResult::Transport::kHostFailure);
  // The write sent to the vanished device must not have staged anything.
  EXPECT_TRUE(t.device.StagedRanges().empty());

  // A power cycle brings the device back. The trigger was for the first ROM read, which is past,
  // so the INQUIRY passes again.
  t.device.PowerCycle();
  EXPECT_FALSE(t.device.IsGone());
  EXPECT_EQ(t.In(InquiryCdb(36), inquiry).status, scsi_status::kGood);
}

// Unplugging needs no trigger and works from the next command on. As no device answers, there is
// no sense either, and the transport is all that tells of the failure.
TEST(Unplug, MakesEveryCommandAHostFailure) {
  TestDevice t;
  t.device.Unplug();
  Bytes block(128);
  const ScsiResult result = t.In(InfoReadCdb(), block);
  EXPECT_EQ(result.transport, ScsiResult::Transport::kHostFailure);
  EXPECT_EQ(result.senseLength, 0);
}

// The commit itself still answers GOOD. The failure shows up in the status block, so a tool that
// trusts the commit's status would miss it.
TEST(StatusFailureBits, OnACommitFailTheProgrammingAndLeaveTheRom) {
  TestDevice t;
  t.device.InjectFault(FaultTrigger::Nth(CommandKind::kCommit, 1),
                       Fault::StatusFailureBits(0x20000));
  const Bytes chunk = Pattern(0x8000, 8);
  ASSERT_EQ(t.WriteChunk(0, chunk).status, scsi_status::kGood);

  ASSERT_EQ(t.Commit(Sum(chunk)).status, scsi_status::kGood);

  // No programming has started, not even for a moment. Moving the clock on by a second then shows
  // that none begins late: the ROM still reads 0xFF and not the pattern.
  EXPECT_FALSE(t.device.IsProgramming());
  EXPECT_EQ(t.Status(), (StatusBlock{0x8000, 0x20000, 0}));
  t.clock.Advance(milliseconds(1000));
  EXPECT_EQ(t.Rom(0, 0x8000), Bytes(0x8000, 0xFF));
  EXPECT_TRUE(t.device.ProgrammedRanges().empty());
}

// The fault bits are added to one reply and change nothing in the device, so the state reads
// finished, finished with 0x10000, then finished again.
TEST(StatusFailureBits, OnAStatusReadShowOnlyInThatReply) {
  TestDevice t;
  t.device.InjectFault(FaultTrigger::Nth(CommandKind::kStatusRead, 2),
                       Fault::StatusFailureBits(0x10000));
  ASSERT_EQ(t.WriteChunk(0, Bytes(0x100, 0)).status, scsi_status::kGood);
  ASSERT_EQ(t.Commit(0).status, scsi_status::kGood);
  // Half a second is enough for the 0x100 bytes to be programmed, so that all three status reads
  // below find the finished state.
  t.clock.Advance(milliseconds(500));

  // Each Status() call sends one status read, so these three lines are occurrences one to three. A
  // further call placed before them would move the fault to another line.
  EXPECT_EQ(t.Status().state, kQorStateFinished);
  EXPECT_EQ(t.Status().state, kQorStateFinished | 0x10000);
  EXPECT_EQ(t.Status().state, kQorStateFinished);
  EXPECT_EQ(t.Rom(0, 0x100), Bytes(0x100, 0)) << "the programming itself succeeded";
}

// The commit is accepted and the programming begins but does not end, however far the clock moves.
// This is the case a tool needs a timeout for.
TEST(NeverFinish, KeepsTheDeviceBusyAndTheRomOldUntilPowerCycle) {
  TestDevice t;
  t.device.InjectFault(FaultTrigger::Nth(CommandKind::kCommit, 1), Fault::NeverFinish());
  ASSERT_EQ(t.WriteChunk(0, Bytes(0x8000, 0)).status, scsi_status::kGood);
  ASSERT_EQ(t.Commit(0).status, scsi_status::kGood);

  t.clock.Advance(milliseconds(60000));
  // Status reads are still answered while the device is busy: the expected size is known, the
  // state stays 0 and the current count does not reach the expected one.
  const StatusBlock status = t.Status();
  EXPECT_EQ(status.expected, 0x8000u);
  EXPECT_EQ(status.state, 0u);
  EXPECT_NE(status.current, status.expected);
  EXPECT_TRUE(t.device.IsProgramming());
  Bytes info(128);
  // Other vendor commands such as the info read are turned away as not ready, with the same sense
  // that Fault::Busy gives.
  EXPECT_EQ(SenseOf(t.In(InfoReadCdb(), info)), (Sense{0x02, 0x04, 0x07}));
  EXPECT_EQ(t.Rom(0, 0x8000), Bytes(0x8000, 0xFF));

  // Cutting the power drops the unfinished programming and clears the status block. The ROM keeps
  // its old content, as none of the new data had reached it.
  t.device.PowerCycle();
  EXPECT_FALSE(t.device.IsProgramming());
  EXPECT_EQ(t.Status(), (StatusBlock{0, 0, 0}));
  EXPECT_EQ(t.Rom(0, 0x8000), Bytes(0x8000, 0xFF));
}

// The fault changes the data on its way to the host. The offset counts from the start of the
// transfer, so byte 5 of this read is ROM address 0x10005, and the mask 0x80 is combined by XOR.
// Reading a second time gives the true content, which is how a tool can tell a bad transfer from
// bad programming.
TEST(FlipByte, CorruptsOneByteOfOneReadBackButNotTheRom) {
  TestDevice t;
  const Bytes rom = Pattern(0x8000, 0x42);
  ASSERT_TRUE(t.device.WriteRom(0x10000, rom));
  t.device.InjectFault(FaultTrigger::Nth(CommandKind::kRomRead, 1), Fault::FlipByte(5, 0x80));

  Bytes first(0x8000);
  ASSERT_EQ(t.ReadChunk(0x10000, first).status, scsi_status::kGood);
  Bytes second(0x8000);
  ASSERT_EQ(t.ReadChunk(0x10000, second).status, scsi_status::kGood);

  Bytes expected = rom;
  expected[5] ^= 0x80;
  EXPECT_EQ(first, expected);
  EXPECT_EQ(second, rom);
  EXPECT_EQ(t.Rom(0x10000, 0x8000), rom);
}

// The status is GOOD although most of the data is missing, so the residual is the one sign of it:
// 0x8000 asked for less 0x100 moved leaves 0x7F00.
TEST(ShortTransfer, MovesOnlyPartOfTheDataAndReportsTheResidual) {
  TestDevice t;
  const Bytes rom = Pattern(0x8000, 0x24);
  ASSERT_TRUE(t.device.WriteRom(0, rom));
  t.device.InjectFault(FaultTrigger::Nth(CommandKind::kRomRead, 1), Fault::ShortTransfer(0x100));

  // The 0xEE filling shows which bytes were not written; the rest of the buffer must still hold it
  // afterwards.
  Bytes data(0x8000, 0xEE);
  const ScsiResult result = t.ReadChunk(0, data);

  EXPECT_EQ(result.status, scsi_status::kGood);
  EXPECT_EQ(result.residual, 0x7F00u);
  EXPECT_TRUE(std::equal(rom.begin(), rom.begin() + 0x100, data.begin()));
  EXPECT_EQ(Bytes(data.begin() + 0x100, data.end()), Bytes(0x7F00, 0xEE));
}

// The delay is reported in the latency of the result. The second read has none, because the
// trigger covers one occurrence, and both reads return the same data.
TEST(Slow, AddsLatencyAndOtherwiseLeavesTheCommandAlone) {
  TestDevice t;
  t.device.InjectFault(FaultTrigger::Nth(CommandKind::kInfoRead, 1),
                       Fault::Slow(milliseconds(1500)));
  Bytes slow(128);
  const ScsiResult first = t.In(InfoReadCdb(), slow);
  Bytes fast(128);
  const ScsiResult second = t.In(InfoReadCdb(), fast);

  EXPECT_EQ(first.status, scsi_status::kGood);
  EXPECT_EQ(first.latency, milliseconds(1500));
  EXPECT_EQ(second.latency, milliseconds(0));
  EXPECT_EQ(slow, fast);
}

// Three faults are armed on the same command. Slow alters the answer and is applied in any case,
// giving 7 ms. Busy and HostFailure would both replace the answer, and Busy wins because it was
// armed first.
TEST(SeveralFaults, TheFirstReplacingFaultWinsAndModifiersStillApply) {
  TestDevice t;
  t.device.InjectFault(FaultTrigger::Nth(CommandKind::kInfoRead, 1), Fault::Slow(milliseconds(7)));
  t.device.InjectFault(FaultTrigger::Nth(CommandKind::kInfoRead, 1), Fault::Busy());
  t.device.InjectFault(FaultTrigger::Nth(CommandKind::kInfoRead, 1), Fault::HostFailure());
  Bytes block(128);
  const ScsiResult result = t.In(InfoReadCdb(), block);
  EXPECT_EQ(result.transport, ScsiResult::Transport::kDelivered);
  EXPECT_EQ(SenseOf(result), (Sense{0x02, 0x04, 0x07}));
  EXPECT_EQ(result.latency, milliseconds(7));

  t.device.ClearFaults();
  // This fault would strike every command from the first on, so the read that passes below proves
  // that clearing really removes it.
  t.device.InjectFault(FaultTrigger::From(CommandKind::kAny, 1), Fault::Busy());
  t.device.ClearFaults();
  EXPECT_EQ(t.In(InfoReadCdb(), block).status, scsi_status::kGood);
}

}  // namespace
}  // namespace emulator::test
