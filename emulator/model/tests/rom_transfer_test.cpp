/*
 * Checks the ROM update path from end to end: chunks are staged with WRITE BUFFER, a commit
 * compares their checksum, and the device then programs them while its status block shows the
 * progress. Time comes from a manual clock, so a test decides when programming ends by advancing
 * it. The cases cover buffer addressing, progress, checksum failures, devices without the update
 * flag, and the commands that are refused while programming runs.
 */
#include <chrono>
#include <string>

#include "device_test_support.h"

namespace emulator::test {
namespace {

using test::PrintTo;

using std::chrono::milliseconds;

// The buffer id and the 24-bit offset together select a ROM address. Reads and writes share the
// offset but use different ids.
struct AddressingCase {
  const char* name;
  std::uint32_t romBase;
  std::uint32_t address;
  std::uint8_t readId;
  std::uint8_t writeId;
  std::uint32_t offset;
};

class ChunkAddressing : public ::testing::TestWithParam<AddressingCase> {};

// Reads and writes reach the same ROM byte through different buffer ids.
TEST_P(ChunkAddressing, ReadIdAndWriteIdNameTheSameRomAddress) {
  const AddressingCase& c = GetParam();
  QorDeviceConfig config;
  config.romBase = c.romBase;
  // With no programming time the commit is complete at once and the clock need not move.
  config.programmingTime = milliseconds(0);
  TestDevice t(config);
  const Bytes before = Pattern(0x8000, 0x11);
  // Places known bytes in the ROM directly, so the first read tests only the read addressing and
  // does not rely on a working write.
  ASSERT_TRUE(t.device.WriteRom(c.address, before));

  Bytes read(0x8000);
  ScsiResult result = t.In(ReadBufferCdb(2, c.readId, c.offset, 0x8000), read);
  ASSERT_EQ(result.status, scsi_status::kGood) << SenseOf(result);
  EXPECT_EQ(read, before);

  const Bytes after = Pattern(0x8000, 0x5A);
  result = t.Out(WriteBufferCdb(4, c.writeId, c.offset, 0x8000), after);
  ASSERT_EQ(result.status, scsi_status::kGood) << SenseOf(result);
  ASSERT_EQ(t.Commit(Sum(after)).status, scsi_status::kGood);
  EXPECT_EQ(t.Status().state, kQorStateFinished);

  ASSERT_EQ(t.In(ReadBufferCdb(2, c.readId, c.offset, 0x8000), read).status, scsi_status::kGood);
  EXPECT_EQ(read, after);
  // Looks at the absolute address without going through a buffer id. Reads and writes that were
  // wrong in the same way would agree with each other but fail here.
  EXPECT_EQ(t.Rom(c.address, 0x8000), after);
  ASSERT_EQ(t.device.StagedRanges().size(), 1u);
  EXPECT_EQ(t.device.StagedRanges()[0], (RomRange{c.address, 0x8000}));
}

// The write id is the top byte of the address, and the read id is that byte plus 0xA0, cut to
// eight bits. For 0xFFFF8000 the write id is 0xFF, the read id is 0xFF + 0xA0 = 0x19F, so 0x9F,
// and the offset is 0xFF8000. At 0x60000000 the sum 0x60 + 0xA0 wraps to 0x00.
INSTANTIATE_TEST_SUITE_P(
    Addresses, ChunkAddressing,
    ::testing::Values(AddressingCase{"Rom10000", 0, 0x10000, 0xA0, 0x00, 0x10000},
                      AddressingCase{"RomStart", 0, 0x00000, 0xA0, 0x00, 0x00000},
                      AddressingCase{"Base80000", 0x80000, 0x88000, 0xA0, 0x00, 0x88000},
                      AddressingCase{"Rom60000000", 0x60000000, 0x60000000, 0x00, 0x60, 0},
                      AddressingCase{"Rom60078000", 0x60000000, 0x60078000, 0x00, 0x60, 0x78000},
                      AddressingCase{"TopOfAddressSpace", 0xFFF80000, 0xFFFF8000, 0x9F, 0xFF,
                                     0xFF8000}),
    [](const auto& info) { return std::string(info.param.name); });

class Programming : public ::testing::Test {
 protected:
  Programming() : t(Config()) {}
  // Static because it runs in the initializer list, before t exists. The time is set explicitly so
  // that the figures in these tests do not depend on the default.
  static QorDeviceConfig Config() {
    QorDeviceConfig config;
    config.programmingTime = milliseconds(200);
    return config;
  }
  TestDevice t;
};

TEST_F(Programming, StatusBlockIsAllZeroBeforeAnyCommit) {
  EXPECT_EQ(t.Status(), (StatusBlock{0, 0, 0}));
  // Passing time alone must not change the status.
  t.clock.Advance(milliseconds(5000));
  EXPECT_EQ(t.Status(), (StatusBlock{0, 0, 0}));
}

TEST_F(Programming, StatusCountsUpOverTheProgrammingTimeAndTheRomChangesOnlyAtTheEnd) {
  const Bytes old = t.Rom(0x10000, 0x10000);
  const Bytes first = Pattern(0x8000, 1);
  const Bytes second = Pattern(0x8000, 2);
  ASSERT_EQ(t.WriteChunk(0x10000, first).status, scsi_status::kGood);
  ASSERT_EQ(t.WriteChunk(0x18000, second).status, scsi_status::kGood);
  EXPECT_EQ(t.Rom(0x10000, 0x10000), old) << "staged bytes are not in the ROM yet";
  // The checksum covers both chunks, and the cast keeps its low eight bits.
  ASSERT_EQ(t.Commit(static_cast<std::uint8_t>(Sum(first) + Sum(second))).status,
            scsi_status::kGood);

  std::uint32_t previous = 0;
  // Samples at 0, 10, up to 190 ms. The advance at the end of the last round brings the clock to
  // exactly 200 ms, where the check after the loop expects the finished state.
  for (int ms = 0; ms < 200; ms += 10) {
    SCOPED_TRACE(ms);
    const StatusBlock status = t.Status();
    EXPECT_EQ(status.expected, 0x10000u);
    EXPECT_EQ(status.state, 0u);
    // A host must not see the full count while the state is still 0, so the count stays below the
    // total until the end.
    EXPECT_LT(status.current, status.expected);
    EXPECT_GE(status.current, previous);
    previous = status.current;
    EXPECT_TRUE(t.device.IsProgramming());
    EXPECT_EQ(t.Rom(0x10000, 0x10000), old);
    t.clock.Advance(milliseconds(10));
  }
  // The checks in the loop would also pass with a count stuck at 0. This one requires real
  // progress by the last sample at 190 ms.
  EXPECT_GT(previous, 0x10000u / 2) << "current never counted up";

  EXPECT_EQ(t.Status(), (StatusBlock{0x10000, kQorStateFinished, 0x10000}));
  EXPECT_FALSE(t.device.IsProgramming());
  Bytes expected = first;
  expected.insert(expected.end(), second.begin(), second.end());
  EXPECT_EQ(t.Rom(0x10000, 0x10000), expected);
  // Two touching chunks of 0x8000 bytes appear as one range.
  EXPECT_EQ(t.device.ProgrammedRanges(), (std::vector<RomRange>{{0x10000, 0x10000}}));

  // The finished status stays until the next commit.
  t.clock.Advance(milliseconds(10000));
  EXPECT_EQ(t.Status(), (StatusBlock{0x10000, kQorStateFinished, 0x10000}));
}

TEST_F(Programming, HalfTheTimeShowsHalfTheBytes) {
  ASSERT_EQ(t.WriteChunk(0, Bytes(0x8000, 0x01)).status, scsi_status::kGood);
  ASSERT_EQ(t.Commit(0x00).status, scsi_status::kGood);  // 0x8000 ones sum to 0 mod 256
  t.clock.Advance(milliseconds(100));
  // After 100 of 200 ms, half of the 0x8000 bytes are done: 0x4000.
  EXPECT_EQ(t.Status(), (StatusBlock{0x8000, 0, 0x4000}));
}

TEST_F(Programming, WrongChecksumReportsFailureLeavesTheRomAndDropsTheStaging) {
  const Bytes old = t.Rom(0x20000, 0x8000);
  const Bytes chunk = Pattern(0x8000, 9);
  ASSERT_EQ(t.WriteChunk(0x20000, chunk).status, scsi_status::kGood);

  // The cast lets a sum of 0xFF wrap to 0x00, so the value sent is wrong for any chunk.
  const ScsiResult commit = t.Commit(static_cast<std::uint8_t>(Sum(chunk) + 1));

  EXPECT_EQ(commit.status, scsi_status::kGood) << "the commit itself is accepted";
  EXPECT_FALSE(t.device.IsProgramming());
  // The failure shows at once, without any programming time. The total still tells how much was
  // staged, and the count stays 0.
  EXPECT_EQ(t.Status(), (StatusBlock{0x8000, kQorStateChecksumFailed, 0}));
  t.clock.Advance(milliseconds(1000));
  EXPECT_EQ(t.Rom(0x20000, 0x8000), old);

  // Nothing of the failed staging survives: the next commit covers only what follows it.
  const Bytes next = Pattern(0x100, 3);
  ASSERT_EQ(t.WriteChunk(0x30000, next).status, scsi_status::kGood);
  // The sum of the new chunk alone matches only if the failed bytes have left the running
  // checksum.
  ASSERT_EQ(t.Commit(Sum(next)).status, scsi_status::kGood);
  t.clock.Advance(milliseconds(200));
  EXPECT_EQ(t.Status().state, kQorStateFinished);
  EXPECT_EQ(t.Rom(0x20000, 0x8000), old);
  EXPECT_EQ(t.Rom(0x30000, 0x100), next);
}

struct ChecksumCase {
  const char* name;
  std::vector<Bytes> chunks;
  std::uint8_t sent;
  bool accepted;
};

class CommitChecksum : public ::testing::TestWithParam<ChecksumCase> {};

TEST_P(CommitChecksum, IsTheEightBitSumOfEverythingStagedSinceTheLastCommit) {
  const ChecksumCase& c = GetParam();
  QorDeviceConfig config;
  config.programmingTime = milliseconds(0);
  TestDevice t(config);
  // The chunks go to slots 0x8000 apart, whatever their length, and the second loop below visits
  // the same slots.
  std::uint32_t address = 0x40000;
  for (const Bytes& chunk : c.chunks) {
    ASSERT_EQ(t.WriteChunk(address, chunk).status, scsi_status::kGood);
    address += 0x8000;
  }
  // Even a wrong checksum gets good status. The verdict is found only in the status block and the
  // commit record.
  ASSERT_EQ(t.Commit(c.sent).status, scsi_status::kGood);
  EXPECT_EQ(t.Status().state, c.accepted ? kQorStateFinished : kQorStateChecksumFailed);
  ASSERT_EQ(t.device.Commits().size(), 1u);
  EXPECT_EQ(t.device.Commits()[0].matched, c.accepted);
  EXPECT_EQ(t.device.Commits()[0].received, c.sent);
  address = 0x40000;
  for (const Bytes& chunk : c.chunks) {
    // After a rejected commit the slot must still be erased, so 0xFF is expected in place of the
    // chunk.
    EXPECT_EQ(t.Rom(address, chunk.size()), c.accepted ? chunk : Bytes(chunk.size(), 0xFF));
    address += 0x8000;
  }
}

// 0x8000 bytes of 0xFF add up to 0x7F8000, whose low byte is 0. The small chunk gives 0x10 + 0x20
// + 0x30 = 0x60. Adding 0xF0 + 0x20 makes 0x170, so 0x70 is accepted, while 0x10, the sum of the
// second chunk alone, is refused. With nothing staged the sum is 0, and only 0 matches.
INSTANTIATE_TEST_SUITE_P(
    Sums, CommitChecksum,
    ::testing::Values(
        ChecksumCase{
            "ErasedChunksSumToZero", {Bytes(0x8000, 0xFF), Bytes(0x8000, 0xFF)}, 0x00, true},
        ChecksumCase{"ErasedChunksRejectFF", {Bytes(0x8000, 0xFF)}, 0xFF, false},
        ChecksumCase{"SmallChunk", {Bytes{0x10, 0x20, 0x30}}, 0x60, true},
        ChecksumCase{
            "SumRunsAcrossChunks", {Bytes{0x10, 0x20, 0x30}, Bytes{0xF0, 0x20}}, 0x70, true},
        ChecksumCase{
            "PerChunkSumIsNotEnough", {Bytes{0x10, 0x20, 0x30}, Bytes{0xF0, 0x20}}, 0x10, false},
        ChecksumCase{"OffByOne", {Bytes{0x10, 0x20, 0x30}}, 0x61, false},
        ChecksumCase{"NothingStaged", {}, 0x00, true},
        ChecksumCase{"NothingStagedNonZero", {}, 0x01, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CommitWithoutStaging, FinishesAtOnceWithNothingProgrammed) {
  TestDevice t;
  ASSERT_EQ(t.Commit(0).status, scsi_status::kGood);
  // Finished without any advance of the clock, although this device has the default programming
  // time.
  EXPECT_EQ(t.Status(), (StatusBlock{0, kQorStateFinished, 0}));
  EXPECT_TRUE(t.device.ProgrammedRanges().empty());
  // With no bytes programmed, the generation must not move.
  EXPECT_EQ(t.device.RomGeneration(), 0u);
}

TEST(WithoutUpdateFlag, TheCommitProgramsBeforeItAnswers) {
  QorDeviceConfig config;
  config.flagWord = 0;
  // A nonzero time shows that it is the missing flag, not a short delay, that makes the commit
  // finish at once.
  config.programmingTime = milliseconds(200);
  TestDevice t(config);
  const Bytes chunk = Pattern(0x8000, 4);
  ASSERT_EQ(t.WriteChunk(0x8000, chunk).status, scsi_status::kGood);

  ASSERT_EQ(t.Commit(Sum(chunk)).status, scsi_status::kGood);

  EXPECT_FALSE(t.device.IsProgramming());
  EXPECT_EQ(t.Rom(0x8000, 0x8000), chunk);
  Bytes read(0x8000);
  // A device that was still programming would refuse this read. The clock has not moved since the
  // commit.
  ASSERT_EQ(t.ReadChunk(0x8000, read).status, scsi_status::kGood);
  EXPECT_EQ(read, chunk);
  EXPECT_EQ(t.Status(), (StatusBlock{0x8000, kQorStateFinished, 0x8000}));
}

struct BusyCase {
  const char* name;
  Bytes cdb;
  DataDirection direction;
  // Size of the data buffer, 0 for commands that transfer nothing.
  std::size_t length;
};

TEST(WhileProgramming, OtherCommandsAnswerNotReadyOperationInProgress) {
  const BusyCase cases[] = {
      {"InfoRead", InfoReadCdb(), DataDirection::FromDevice, 128},
      {"RomRead", ReadBufferCdb(2, 0xA0, 0, 0x8000), DataDirection::FromDevice, 0x8000},
      {"RomWrite", WriteBufferCdb(4, 0, 0, 0x8000), DataDirection::ToDevice, 0x8000},
      {"Commit", WriteBufferCdb(5, 0, 0, 2), DataDirection::ToDevice, 2},
      {"TestUnitReady", {0, 0, 0, 0, 0, 0}, DataDirection::None, 0},
      {"ReadCapacity", {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, DataDirection::FromDevice, 8},
      {"Read10", {0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0}, DataDirection::FromDevice, 512},
      {"ModeSense6", {0x1A, 0, 0x3F, 0, 192, 0}, DataDirection::FromDevice, 192},
      {"ModeSense10", {0x5A, 0, 0x08, 0, 0, 0, 0, 0, 32, 0}, DataDirection::FromDevice, 32},
      {"PreventRemoval", {0x1E, 0, 0, 0, 1, 0}, DataDirection::None, 0},
      {"SynchronizeCache", {0x35, 0, 0, 0, 0, 0, 0, 0, 0, 0}, DataDirection::None, 0},
      {"StartStopUnit", {0x1B, 0, 0, 0, 1, 0}, DataDirection::None, 0},
  };
  TestDevice t;
  ASSERT_EQ(t.WriteChunk(0, Bytes(0x8000, 0x00)).status, scsi_status::kGood);
  // The staged bytes are all zero, so checksum 0 matches and programming starts. The clock then
  // stands still through the loop, which keeps the device busy for each case.
  ASSERT_EQ(t.Commit(0).status, scsi_status::kGood);
  ASSERT_TRUE(t.device.IsProgramming());

  for (const BusyCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Zero-filled, so the RomWrite and Commit cases send well-formed data and can be refused only
    // because the device is busy.
    Bytes data(c.length, 0);
    const ScsiResult result = t.Run(c.cdb, c.direction, data);
    EXPECT_EQ(result.status, scsi_status::kCheckCondition);
    // Sense key, additional sense code and qualifier.
    EXPECT_EQ(SenseOf(result), (Sense{0x02, 0x04, 0x07}));
  }
  // The one range and the one commit are those from before the loop.
  EXPECT_EQ(t.device.StagedRanges().size(), 1u) << "a refused chunk must not be staged";
  EXPECT_EQ(t.device.Commits().size(), 1u) << "a refused commit must not be compared";

  // What a host may still ask while it waits.
  Bytes inquiry(36);
  EXPECT_EQ(t.In(InquiryCdb(36), inquiry).status, scsi_status::kGood);
  Bytes sense(18);
  // REQUEST SENSE itself succeeds and returns the busy condition as its data, which lets a host
  // poll without running into an error.
  ASSERT_EQ(t.In({0x03, 0, 0, 0, 18, 0}, sense).status, scsi_status::kGood);
  EXPECT_EQ(sense[2] & 0x0F, 0x02);
  EXPECT_EQ(sense[12], 0x04);
  EXPECT_EQ(sense[13], 0x07);
  EXPECT_EQ(t.Status().state, 0u);

  // Once the programming time has passed, the InfoRead that was refused above must work again.
  t.clock.Advance(milliseconds(200));
  Bytes data(128);
  EXPECT_EQ(t.In(InfoReadCdb(), data).status, scsi_status::kGood);
}

TEST(WhileProgramming, RequestSenseReportsProgress) {
  TestDevice t;
  ASSERT_EQ(t.WriteChunk(0, Bytes(0x8000, 0x00)).status, scsi_status::kGood);
  ASSERT_EQ(t.Commit(0).status, scsi_status::kGood);
  t.clock.Advance(milliseconds(50));  // a quarter of the default 200 ms

  Bytes sense(18);
  ASSERT_EQ(t.In({0x03, 0, 0, 0, 18, 0}, sense).status, scsi_status::kGood);
  EXPECT_EQ(sense[15], 0x80);  // sense-key specific data valid
  // The progress is a big-endian fraction of 65536: 50 of 200 ms gives 65536 / 4 = 0x4000.
  EXPECT_EQ((sense[16] << 8) | sense[17], 0x4000);
}

}  // namespace
}  // namespace emulator::test
