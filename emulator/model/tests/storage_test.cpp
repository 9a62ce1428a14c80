/*
 * Sends raw SCSI commands to an emulated device and compares the returned data, status and
 * residual with fixed answers. The Transfer helpers build the read and write CDBs for the
 * round-trip and sparse-medium tests, which also look at the medium directly through MediumBlocks.
 * Tests share no device, but the commands within one test do, so their order there is part of what
 * is checked.
 */
#include <algorithm>
#include <string>

#include "device_test_support.h"

namespace emulator::test {
namespace {

using test::PrintTo;

TEST(ReadCapacity, GivesTheLastBlockAndTheBlockLengthMostSignificantByteFirst) {
  const struct {
    std::uint32_t blocks;
    std::uint32_t size;
    // The last block's address, then the block length: 2048 blocks give 0x7FF, and a medium of one
    // block gives 0.
    Bytes answer;
  } cases[] = {
      {2048, 512, {0x00, 0x00, 0x07, 0xFF, 0x00, 0x00, 0x02, 0x00}},
      {0x40000, 512, {0x00, 0x03, 0xFF, 0xFF, 0x00, 0x00, 0x02, 0x00}},
      {1, 4096, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.blocks);
    QorDeviceConfig config;
    config.blockCount = c.blocks;
    config.blockSize = c.size;
    TestDevice t(config);
    // No expected answer contains 0xEE, so a byte the device fails to fill in shows up in the
    // comparison.
    Bytes data(8, 0xEE);
    ASSERT_EQ(t.In({0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, data).status, scsi_status::kGood);
    EXPECT_EQ(data, c.answer);
    // With PMI set, an LBA is allowed.
    Bytes pmi(8, 0xEE);
    // Byte 5 puts the LBA at 9 and byte 8 sets PMI. The answer must stay the same even for the
    // one-block medium, where block 9 does not exist.
    ASSERT_EQ(t.In({0x25, 0, 0, 0, 0, 9, 0, 0, 1, 0}, pmi).status, scsi_status::kGood);
    EXPECT_EQ(pmi, c.answer);
  }
}

// The LBA has only 21 bits here: its top five share byte 1, and higher bits are masked off. A
// count of 0 stands for 256 blocks.
Bytes Transfer6(std::uint8_t opcode, std::uint32_t lba, std::uint8_t count) {
  return {opcode, static_cast<std::uint8_t>((lba >> 16) & 0x1F), B(lba, 8), B(lba, 0), count, 0};
}
Bytes Transfer10(std::uint8_t opcode, std::uint32_t lba, std::uint16_t count) {
  return {opcode, 0, B(lba, 24), B(lba, 16), B(lba, 8), B(lba, 0), 0, B(count, 8), B(count, 0), 0};
}
// The four-byte count is what lets the sparse-medium test ask for 0xFFFFFFFF blocks in one
// command.
Bytes Transfer12(std::uint8_t opcode, std::uint32_t lba, std::uint32_t count) {
  return {opcode,       0,           B(lba, 24),  B(lba, 16), B(lba, 8), B(lba, 0), B(count, 24),
          B(count, 16), B(count, 8), B(count, 0), 0,          0};
}

// lba and blocks repeat what both CDBs encode and must agree with them. blocks is the real number,
// so it is 256 where a six-byte CDB carries 0.
struct RoundTrip {
  const char* name;
  Bytes write;
  Bytes read;
  std::uint32_t lba;
  std::uint32_t blocks;
};

class MediumRoundTrip : public ::testing::TestWithParam<RoundTrip> {};

TEST_P(MediumRoundTrip, WhatOneCommandWritesAnotherReadsBackFromTheSameBlocks) {
  const RoundTrip& c = GetParam();
  TestDevice t;
  const Bytes bytes = Pattern(std::size_t{c.blocks} * 512, 0x33);

  ASSERT_EQ(t.Out(c.write, bytes).status, scsi_status::kGood);
  Bytes back(bytes.size(), 0);
  ASSERT_EQ(t.In(c.read, back).status, scsi_status::kGood);

  EXPECT_EQ(back, bytes);
  EXPECT_EQ(t.device.MediumBlocks(c.lba, c.blocks), bytes);
  // Each case needs an lba of at least 1, since 0 - 1 would wrap to 0xFFFFFFFF, and a block after
  // its range, since MediumBlocks returns nothing past the end.
  EXPECT_EQ(t.device.MediumBlocks(c.lba - 1, 1), Bytes(512, 0)) << "the block before was written";
  EXPECT_EQ(t.device.MediumBlocks(c.lba + c.blocks, 1), Bytes(512, 0))
      << "the block after was written";
  EXPECT_TRUE(t.device.Violations().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Commands, MediumRoundTrip,
    ::testing::Values(
        RoundTrip{"Write10Read6", Transfer10(0x2A, 5, 3), Transfer6(0x08, 5, 3), 5, 3},
        RoundTrip{"Write6Read12", Transfer6(0x0A, 0x123, 2), Transfer12(0xA8, 0x123, 2), 0x123, 2},
        RoundTrip{"Write12Read10", Transfer12(0xAA, 2046, 1), Transfer10(0x28, 2046, 1), 2046, 1},
        RoundTrip{"Write6CountZeroIs256", Transfer6(0x0A, 1, 0), Transfer10(0x28, 1, 256), 1, 256}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Medium, IsSparseSoThatALargeOneCostsOnlyWhatIsWritten) {
  QorDeviceConfig config;
  config.blockCount = 0xFFFFFFFF;  // about 2 TiB
  TestDevice t(config);
  const Bytes bytes = Pattern(1024, 0x77);
  // With 0xFFFFFFFF blocks the last address is 0xFFFFFFFE, so these two blocks are the final ones.
  ASSERT_EQ(t.Out(Transfer12(0xAA, 0xFFFFFFFD, 2), bytes).status, scsi_status::kGood);

  // A read of 2^32 - 1 blocks produces only what fits the host's buffer.
  Bytes back(1024, 0xEE);
  const ScsiResult result = t.In(Transfer12(0xA8, 0xFFFFFFFD, 2), back);
  ASSERT_EQ(result.status, scsi_status::kGood);
  EXPECT_EQ(back, bytes);
  Bytes head(512, 0xEE);
  ASSERT_EQ(t.In(Transfer12(0xA8, 0, 0xFFFFFFFF), head).status, scsi_status::kGood);
  EXPECT_EQ(head, Bytes(512, 0));

  // Writing zeros gives the block back.
  ASSERT_EQ(t.Out(Transfer10(0x2A, 0xFFFFFFFD, 1), Bytes(512, 0)).status, scsi_status::kGood);
  Bytes partlyCleared = bytes;
  // Only block 0xFFFFFFFD was overwritten with zeros; the second 512 bytes must keep their
  // pattern.
  std::fill_n(partlyCleared.begin(), 512, std::uint8_t{0});
  EXPECT_EQ(t.device.MediumBlocks(0xFFFFFFFD, 2), partlyCleared);
  EXPECT_TRUE(t.device.MediumBlocks(0xFFFFFFFE, 2).empty()) << "past the last block";
}

TEST(NoDataCommands, AreAcceptedAndPreventAllowIsRemembered) {
  const struct {
    Bytes cdb;
    // The state expected after the command. The rows run in order on one device: 0x1E with 1 in
    // byte 4 sets it, 0x1B and 0x00 must leave it alone, and 0x1E with 0 clears it.
    bool prevented;
  } cases[] = {
      {{0x00, 0, 0, 0, 0, 0}, false}, {{0x01, 0, 0, 0, 0, 0}, false},
      {{0x1E, 0, 0, 0, 1, 0}, true},  {{0x1B, 0x1F, 0, 0, 0x02, 0}, true},
      {{0x00, 0, 0, 0, 0, 0}, true},  {{0x1E, 0, 0, 0, 0, 0}, false},
  };
  TestDevice t;
  for (const auto& c : cases) {
    SCOPED_TRACE(int{c.cdb[0]});
    const ScsiResult result = t.NoData(c.cdb);
    EXPECT_EQ(result.status, scsi_status::kGood);
    EXPECT_EQ(result.residual, 0u);
    EXPECT_EQ(t.device.MediumRemovalPrevented(), c.prevented);
  }
  EXPECT_TRUE(t.device.Violations().empty());
}

TEST(RequestSense, ReportsNoSenseInFixedFormatWhenIdle) {
  TestDevice t;
  Bytes sense(18, 0xEE);
  ASSERT_EQ(t.In({0x03, 0, 0, 0, 18, 0}, sense).status, scsi_status::kGood);
  // Byte 7 counts the bytes that follow it: 18 - 8 = 10.
  EXPECT_EQ(sense, (Bytes{0x70, 0, 0, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));

  Bytes partial(8, 0xEE);
  const ScsiResult result = t.In({0x03, 0, 0, 0, 8, 0}, partial);
  ASSERT_EQ(result.status, scsi_status::kGood);
  EXPECT_EQ(result.residual, 0u);
  // The shorter allocation length cuts the data but not the length byte, which still says 10.
  EXPECT_EQ(partial, (Bytes{0x70, 0, 0, 0, 0, 0, 0, 10}));
}

}  // namespace
}  // namespace emulator::test
