/*
 * Feeds malformed, mismatched and random SCSI commands to the emulated device and checks that it
 * refuses or clips them in a well-formed way. A CDB, a direction and a buffer go in through
 * TestDevice::Run; the returned status, sense and residual are then compared with the device's own
 * record of commands, staged ranges, commits and violations. The table-driven cases build a fresh
 * device for each row, so command indexes and staged state start from nothing. The random test
 * keeps one device throughout, so state left by one command is there for the next.
 */
#include <random>
#include <string>

#include "device_test_support.h"

namespace emulator::test {
namespace {

using test::PrintTo;

// Values are in the order key, ASC, ASCQ. Key 0x05 is ILLEGAL REQUEST, meaning the CDB or its
// parameters are at fault; 0x0B is ABORTED COMMAND, used here when the data phase does not fit the
// CDB.
constexpr Sense kInvalidOpcode{0x05, 0x20, 0x00};
constexpr Sense kOutOfRange{0x05, 0x21, 0x00};
constexpr Sense kInvalidField{0x05, 0x24, 0x00};
constexpr Sense kInvalidParameter{0x05, 0x26, 0x00};
constexpr Sense kDataPhaseError{0x0B, 0x4B, 0x00};

// One refused command and the exact sense it must produce. The direction and buffer describe what
// the host really supplies, which may contradict the CDB on purpose.
struct BadRequest {
  const char* name;
  Bytes cdb;
  DataDirection direction;
  // Buffer size in bytes; ignored when `data` is not empty.
  std::size_t length;
  Sense sense;
  Bytes data = {};  // data-out bytes; zeros of `length` when empty
};

class BadRequests : public ::testing::TestWithParam<BadRequest> {};

// Checks both halves of a refusal: the host sees a complete error, and the device's staging,
// commits, ROM generation and programming state stay as they were at construction.
TEST_P(BadRequests, AnswerCheckConditionWithTheFittingSenseAndChangeNothing) {
  const BadRequest& c = GetParam();
  TestDevice t;
  // Run takes the buffer by non-const reference and the parameter is const, so each case works on
  // its own copy.
  Bytes data = c.data.empty() ? Bytes(c.length, 0) : c.data;

  const ScsiResult result = t.Run(c.cdb, c.direction, data);

  EXPECT_EQ(result.transport, ScsiResult::Transport::kDelivered);
  EXPECT_EQ(result.status, scsi_status::kCheckCondition);
  // Fixed-format sense: 0x70 is the response code for a current error, and SenseOf relies on this
  // layout when it picks bytes 2, 12 and 13.
  EXPECT_EQ(result.senseLength, 18);
  EXPECT_EQ(result.sense[0], 0x70);
  EXPECT_EQ(SenseOf(result), c.sense);
  // A residual equal to the whole buffer means that no byte was transferred, even when the buffer
  // had the right size.
  EXPECT_EQ(result.residual, data.size());
  // These checks must come before the Commit below, which is itself a write to the device.
  EXPECT_TRUE(t.device.StagedRanges().empty());
  EXPECT_TRUE(t.device.Commits().empty());
  EXPECT_EQ(t.device.RomGeneration(), 0u);
  EXPECT_FALSE(t.device.IsProgramming());
  // The staged sum is untouched too: an empty commit still matches 0.
  ASSERT_EQ(t.Commit(0).status, scsi_status::kGood);
  EXPECT_EQ(t.Status().state, kQorStateFinished);
}

using D = DataDirection;

// Range rows sit just over an edge: 0x78000 + 0x8001 and 0x7FFFF + 2 both end at 0x80001, one byte
// beyond the 0x80000 ROM, and LBA 0x7FF plus 2 blocks needs 2049 blocks, so those rows depend on
// the default block count. ROM reads and writes use different buffer ids: address 0x10000 is read
// under 0xA0, the top byte of 0x10000 - 0x60000000, but written under 0x00. Swapping them must
// fail. Row names become test names, so they must be unique and contain only letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Requests, BadRequests,
    ::testing::Values(
        BadRequest{"UnknownOpcode", {0x4D, 0, 0, 0, 0, 0, 0, 0, 0, 0}, D::None, 0, kInvalidOpcode},
        BadRequest{"VendorOpcode", {0xFF, 0, 0, 0, 0, 0}, D::None, 0, kInvalidOpcode},
        BadRequest{"EmptyCdb", {}, D::None, 0, kInvalidOpcode},
        BadRequest{"ShortReadBuffer", {0x3C, 2, 4, 0, 0x10, 0}, D::FromDevice, 0, kInvalidField},
        BadRequest{"ShortWriteBuffer", {0x3B, 5}, D::ToDevice, 0, kInvalidField},
        BadRequest{"ReadBufferMode3", ReadBufferCdb(3, 4, 0x1000, 4), D::FromDevice, 4,
                   kInvalidField},
        BadRequest{"ReadBufferModeHighBits", ReadBufferCdb(0x22, 4, 0x1000, 128), D::FromDevice,
                   128, kInvalidField},
        BadRequest{"VendorBufferOtherOffset", ReadBufferCdb(2, 4, 0x1040, 128), D::FromDevice, 128,
                   kInvalidField},
        BadRequest{"VendorBufferOffsetZero", ReadBufferCdb(2, 4, 0, 128), D::FromDevice, 128,
                   kInvalidField},
        BadRequest{"RomReadPastEnd", ReadBufferCdb(2, 0xA0, 0x78000, 0x8001), D::FromDevice, 0x8001,
                   kOutOfRange},
        BadRequest{"RomReadAfterEnd", ReadBufferCdb(2, 0xA0, 0x80000, 2), D::FromDevice, 2,
                   kOutOfRange},
        BadRequest{"RomReadOtherBank", ReadBufferCdb(2, 0xA1, 0, 2), D::FromDevice, 2, kOutOfRange},
        BadRequest{"RomReadWithWriteId", ReadBufferCdb(2, 0x00, 0x10000, 2), D::FromDevice, 2,
                   kOutOfRange},
        BadRequest{"RomWritePastEnd", WriteBufferCdb(4, 0, 0x7FFFF, 2), D::ToDevice, 2,
                   kOutOfRange},
        BadRequest{"RomWriteWithReadId", WriteBufferCdb(4, 0xA0, 0x10000, 2), D::ToDevice, 2,
                   kOutOfRange},
        BadRequest{"WriteBufferMode2", WriteBufferCdb(2, 0, 0, 2), D::ToDevice, 2, kInvalidField},
        BadRequest{"WriteBufferMode7", WriteBufferCdb(7, 0, 0, 2), D::ToDevice, 2, kInvalidField},
        BadRequest{"CommitBufferId", WriteBufferCdb(5, 1, 0, 2), D::ToDevice, 2, kInvalidField},
        BadRequest{"CommitOffset", WriteBufferCdb(5, 0, 1, 2), D::ToDevice, 2, kInvalidField},
        BadRequest{"CommitOneByte", WriteBufferCdb(5, 0, 0, 1), D::ToDevice, 1, kInvalidField},
        BadRequest{"CommitThreeBytes", WriteBufferCdb(5, 0, 0, 3), D::ToDevice, 3, kInvalidField},
        BadRequest{"CommitSecondByteSet", WriteBufferCdb(5, 0, 0, 2), D::ToDevice, 2,
                   kInvalidParameter, Bytes{0x00, 0x01}},
        BadRequest{"ReadCapacityLbaWithoutPmi",
                   {0x25, 0, 0, 0, 0, 5, 0, 0, 0, 0},
                   D::FromDevice,
                   8,
                   kInvalidField},
        BadRequest{"Read10PastEnd",
                   {0x28, 0, 0, 0, 0x07, 0xFF, 0, 0, 2, 0},
                   D::FromDevice,
                   1024,
                   kOutOfRange},
        BadRequest{"Read6PastEnd", {0x08, 0x1F, 0xFF, 0xFF, 1, 0}, D::FromDevice, 512, kOutOfRange},
        BadRequest{"Write12PastEnd",
                   {0xAA, 0, 0, 0, 0, 0, 0, 0, 0x08, 0x01, 0, 0},
                   D::ToDevice,
                   2049 * 512,
                   kOutOfRange},
        BadRequest{
            "InquiryUnknownVpdPage", {0x12, 1, 0x83, 0, 255, 0}, D::FromDevice, 255, kInvalidField},
        BadRequest{"InquiryPageWithoutEvpd",
                   {0x12, 0, 0x80, 0, 255, 0},
                   D::FromDevice,
                   255,
                   kInvalidField},
        BadRequest{"RequestSenseDescriptorFormat",
                   {0x03, 1, 0, 0, 18, 0},
                   D::FromDevice,
                   18,
                   kInvalidField},
        BadRequest{"ModeSenseUnofferedPage",
                   {0x1A, 0, 0x1C, 0, 192, 0},
                   D::FromDevice,
                   192,
                   kInvalidField},
        BadRequest{"ModeSenseSavedValues",
                   {0x1A, 0, 0xC8, 0, 192, 0},
                   D::FromDevice,
                   192,
                   Sense{0x05, 0x39, 0x00}},
        BadRequest{"ModeSenseCachingSubpage",
                   {0x5A, 0, 0x08, 0x01, 0, 0, 0, 0, 192, 0},
                   D::FromDevice,
                   192,
                   kInvalidField},
        BadRequest{"SynchronizeCachePastEnd",
                   {0x35, 0, 0, 0, 0x07, 0xFF, 0, 0, 2, 0},
                   D::None,
                   0,
                   kOutOfRange},
        BadRequest{"ChunkShorterThanAnnounced", WriteBufferCdb(4, 0, 0, 0x8000), D::ToDevice, 0x100,
                   kDataPhaseError},
        BadRequest{"ChunkSentWithoutData", WriteBufferCdb(4, 0, 0, 0x8000), D::None, 0,
                   kDataPhaseError},
        BadRequest{"ReadBufferAsDataOut", InfoReadCdb(), D::ToDevice, 128, kDataPhaseError},
        BadRequest{"WriteAsDataIn",
                   {0x2A, 0, 0, 0, 0, 0, 0, 0, 1, 0},
                   D::FromDevice,
                   512,
                   kDataPhaseError}),
    [](const auto& info) { return std::string(info.param.name); });

// `length` is the buffer the host supplies, `violations` the number of entries recorded, and
// `moved` the bytes actually transferred. `moved` must not exceed `length`, because the residual
// is computed by unsigned subtraction.
struct ViolationCase {
  const char* name;
  Bytes cdb;
  DataDirection direction;
  std::size_t length;
  std::size_t violations;
  std::uint8_t status;
  std::size_t moved;
};

// A violation is separate from the command's status: a mismatch may be recorded while the command
// still succeeds with a clipped transfer.
TEST(ProtocolViolations, AreRecordedWhenTheDataPhaseDisagreesWithTheCdb) {
  // InfoIntoLargerBuffer announces 128 bytes but supplies 256: one violation, 128 moved, residual
  // 128. WrongDirectionAndLength breaks two rules at once and so counts 2. A READ(6) count of 0
  // means 256 blocks, or 131072 bytes, so a 512-byte buffer is one violation yet is still filled.
  const ViolationCase cases[] = {
      {"InfoIntoSmallerBuffer", InfoReadCdb(128), D::FromDevice, 64, 1, scsi_status::kGood, 64},
      {"InfoIntoLargerBuffer", InfoReadCdb(128), D::FromDevice, 256, 1, scsi_status::kGood, 128},
      {"ChunkLongerThanAnnounced", WriteBufferCdb(4, 0, 0, 0x100), D::ToDevice, 0x200, 1,
       scsi_status::kGood, 0x100},
      {"ChunkShorterThanAnnounced", WriteBufferCdb(4, 0, 0, 0x100), D::ToDevice, 0x80, 1,
       scsi_status::kCheckCondition, 0},
      {"DataOnTestUnitReady", {0, 0, 0, 0, 0, 0}, D::ToDevice, 4, 1, scsi_status::kGood, 0},
      {"TenByteInquiry",
       {0x12, 0, 0, 0, 36, 0, 0, 0, 0, 0},
       D::FromDevice,
       36,
       1,
       scsi_status::kGood,
       36},
      {"WrongDirectionAndLength", InfoReadCdb(128), D::ToDevice, 2, 2, scsi_status::kCheckCondition,
       0},
      {"Read6CountZeroIs256Blocks",
       {0x08, 0, 0, 0, 0, 0},
       D::FromDevice,
       512,
       1,
       scsi_status::kGood,
       512},
      {"WellFormedRead10",
       {0x28, 0, 0, 0, 0, 1, 0, 0, 2, 0},
       D::FromDevice,
       1024,
       0,
       scsi_status::kGood,
       1024},
      {"UnspecifiedDirection", InfoReadCdb(128), D::Unspecified, 128, 0, scsi_status::kGood, 128},
      {"UnknownOpcodeIsNotJudged",
       {0xC0, 0, 0, 0, 0, 0},
       D::FromDevice,
       16,
       0,
       scsi_status::kCheckCondition,
       0},
  };
  for (const ViolationCase& c : cases) {
    SCOPED_TRACE(c.name);
    TestDevice t;
    Bytes data(c.length, 0);
    const ScsiResult result = t.Run(c.cdb, c.direction, data);
    EXPECT_EQ(result.status, c.status) << SenseOf(result);
    EXPECT_EQ(t.device.Commands().at(0).bytesMoved, c.moved);
    EXPECT_EQ(result.residual, c.length - c.moved);
    // ASSERT leaves the whole test, so the rows after a wrong count do not run.
    ASSERT_EQ(t.device.Violations().size(), c.violations);
    for (const ProtocolViolation& v : t.device.Violations()) {
      // The index refers to the command log; each row runs a single command on a new device, so it
      // has to be 0.
      EXPECT_EQ(v.command, 0u);
      EXPECT_FALSE(v.description.empty());
    }
  }
}

// The checksum proves which bytes were staged. The first 0x100 pattern bytes take each value once
// and sum to 0x80 modulo 256, while all 0x200 sum to 0, so staging the excess would make the
// commit mismatch.
TEST(ProtocolViolations, AChunkLongerThanAnnouncedStagesOnlyTheAnnouncedBytes) {
  TestDevice t;
  Bytes data = Pattern(0x200, 7);
  ASSERT_EQ(t.Run(WriteBufferCdb(4, 0, 0, 0x100), D::ToDevice, data).status, scsi_status::kGood);
  EXPECT_EQ(t.device.StagedRanges(), (std::vector<RomRange>{{0, 0x100}}));
  ASSERT_EQ(t.Commit(Sum(Bytes(data.begin(), data.begin() + 0x100))).status, scsi_status::kGood);
  EXPECT_TRUE(t.device.Commits().at(0).matched);
}

// Whatever arrives, the device answers with a well-formed result and never touches memory
// outside the buffers it was given (the sanitizer build checks the latter).
TEST(ArbitraryInput, AlwaysGetsAWellFormedAnswer) {
  const std::uint8_t opcodes[] = {0x00, 0x01, 0x03, 0x08, 0x0A, 0x12, 0x1B, 0x1E, 0x25, 0x28,
                                  0x2A, 0x3B, 0x3C, 0xA8, 0xAA, 0x5A, 0x1A, 0x35, 0x4D};
  // The fixed seed repeats the same commands on each run of a build, so a failing iteration number
  // can be reproduced.
  std::mt19937 random(20240607);
  QorDeviceConfig config;
  config.blockCount = 64;
  // The clock moves 0 to 2 ms per command, 1 ms on average, so a 30 ms span covers roughly 30
  // commands.
  config.programmingTime = std::chrono::milliseconds(30);
  TestDevice t(config);
  for (int i = 0; i < 20000; ++i) {
    // Lengths run from 0 to 16, so empty and truncated CDBs are included; the guards below keep
    // the overwrites within bounds.
    Bytes cdb(random() % 17);
    for (auto& b : cdb) b = static_cast<std::uint8_t>(random());
    // About three quarters of the non-empty CDBs get a listed opcode. Purely random bytes would
    // mostly end at the opcode check and seldom reach the deeper decoding.
    if (!cdb.empty() && random() % 4 != 0) cdb[0] = opcodes[random() % std::size(opcodes)];
    // Values 0 to 5 include the buffer modes used above: 2 to read, 4 to write a chunk and 5 to
    // commit.
    if (cdb.size() > 1 && random() % 2 == 0) cdb[1] = static_cast<std::uint8_t>(random() % 6);
    if (cdb.size() > 2 && random() % 2 == 0) {
      // For buffer commands this byte is the id: 0xA0 reads ROM, 0 writes it and 4 is the vendor
      // buffer.
      cdb[2] = static_cast<std::uint8_t>(random() % 2 ? 0xA0 : random() % 5);
    }
    const std::size_t sizes[] = {0, 1, 2, 18, 36, 128, 512, 0x8000, 0x9000};
    Bytes data(sizes[random() % std::size(sizes)], static_cast<std::uint8_t>(random() % 3));
    const auto direction = static_cast<DataDirection>(random() % 4);

    const ScsiResult result = t.Run(cdb, direction, data);

    SCOPED_TRACE(i);
    ASSERT_EQ(result.transport, ScsiResult::Transport::kDelivered);
    ASSERT_LE(result.residual, data.size());
    if (result.status == scsi_status::kGood) {
      ASSERT_EQ(result.senseLength, 0);
    } else {
      ASSERT_EQ(result.status, scsi_status::kCheckCondition);
      ASSERT_EQ(result.senseLength, 18);
      // The byte is compared unmasked, unlike in SenseOf, so a flag set in the upper nibble fails
      // too. Key 0x02 is NOT READY.
      const std::uint8_t key = result.sense[2];
      ASSERT_TRUE(key == 0x02 || key == 0x05 || key == 0x0B) << int{key};
      ASSERT_EQ(result.residual, data.size());
    }
    t.clock.Advance(std::chrono::milliseconds(random() % 3));
  }
  // Every command must be logged, including refused ones and those with an empty CDB.
  EXPECT_EQ(t.device.Commands().size(), 20000u);
}

}  // namespace
}  // namespace emulator::test
