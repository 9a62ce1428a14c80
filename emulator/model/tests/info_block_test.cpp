/*
 * Checks the 128-byte information block through which the device describes its ROM layout,
 * versions and identity. Parameterized cases compare each field with the configuration that
 * produced it. Further tests write version records into the ROM, either through a staged chunk and
 * a commit or directly with WriteRom, and watch the reported versions follow. The last test covers
 * the optional read counters, which also exist in the status block.
 */
#include <string>

#include "device_test_support.h"

namespace emulator::test {
namespace {

using test::PrintTo;

// Expected block contents. The two "after" addresses are exclusive, while the last address of a
// RomRegion is inclusive, so they differ by one.
struct InfoFields {
  std::uint32_t magic;
  std::uint32_t biosVersion;
  std::uint32_t flags;
  std::uint32_t productCode;
  std::uint32_t cardVersion;
  std::uint32_t biosStart;
  std::uint32_t biosAfter;  // first address after the region
  std::uint32_t cardStart;
  std::uint32_t cardAfter;
  const char* vendor;
  const char* product;
};

struct LayoutCase {
  const char* name;
  QorDeviceConfig config;
  InfoFields expected;
};

// The trailing defaults hold the values that most layouts share, so a case spells out only what it
// changes. All remaining settings keep the defaults of QorDeviceConfig.
QorDeviceConfig Layout(QorModel model, std::uint32_t base, RomRegion bios, RomRegion card,
                       std::uint32_t flags = kQorFlagUpdate, std::uint32_t code = 0x07200001,
                       std::uint32_t magic = kQorInfoMagic) {
  QorDeviceConfig config;
  config.model = model;
  config.romBase = base;
  config.bios = bios;
  config.cardInterface = card;
  config.flagWord = flags;
  config.productCode = code;
  config.infoMagic = magic;
  return config;
}

class InfoBlock : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(InfoBlock, DescribesTheConfiguredLayout) {
  const LayoutCase& c = GetParam();
  TestDevice t(c.config);
  Bytes block(128, 0xEE);

  const ScsiResult result = t.In(InfoReadCdb(), block);

  ASSERT_EQ(result.status, scsi_status::kGood);
  EXPECT_EQ(result.residual, 0u);
  const InfoFields& e = c.expected;
  // Numbers in the block are little-endian, unlike the big-endian lengths in SCSI command blocks.
  EXPECT_EQ(Le32(block, 0x00), e.magic);
  EXPECT_EQ(Le32(block, 0x04), e.biosVersion);
  EXPECT_EQ(Le32(block, 0x08), e.flags);
  EXPECT_EQ(Le32(block, 0x0C), e.productCode);
  EXPECT_EQ(Le32(block, 0x10), e.cardVersion);
  EXPECT_EQ(std::string(block.begin() + 0x20, block.begin() + 0x28), e.vendor);
  EXPECT_EQ(std::string(block.begin() + 0x28, block.begin() + 0x38), e.product);
  EXPECT_EQ(Le32(block, 0x38), e.biosStart);
  EXPECT_EQ(Le32(block, 0x3C), e.biosAfter);
  EXPECT_EQ(Le32(block, 0x40), e.cardStart);
  EXPECT_EQ(Le32(block, 0x44), e.cardAfter);
  // The gaps between and after the fields must read as zero. Because the buffer was filled with
  // 0xEE, this also shows that the device writes the gaps instead of skipping them.
  for (std::size_t i = 0x14; i < 0x20; ++i) EXPECT_EQ(block[i], 0) << i;
  for (std::size_t i = 0x48; i < 0x80; ++i) EXPECT_EQ(block[i], 0) << i;
}

// The end addresses come from adding one to the configured last address: 0x8FFFF gives 0x90000.
// For the absent BIOS the same sum wraps in 32 bits, 0xFFFFFFFF + 1 = 0, and the block is expected
// to show that 0. The flag word, product code and magic are passed through as configured, so
// NoUpdateFlag has every bit set but 0x20, and WrongMagic differs by one from the usual value.
INSTANTIATE_TEST_SUITE_P(
    Layouts, InfoBlock,
    ::testing::Values(
        LayoutCase{"Default",
                   QorDeviceConfig{},
                   {0x30323751, 0x00010000, 0x20, 0x07200001, 0x00010000, 0x00000, 0x10000, 0x10000,
                    0x80000, "NAVIR   ", "QOR-720KX       "}},
        LayoutCase{"Base80000",
                   Layout(QorModel::kQor720kx, 0x80000, {0x00010203, 0x80000, 0x8FFFF},
                          {0x00020005, 0x90000, 0xFFFFF}),
                   {0x30323751, 0x00010203, 0x20, 0x07200001, 0x00020005, 0x80000, 0x90000, 0x90000,
                    0x100000, "NAVIR   ", "QOR-720KX       "}},
        LayoutCase{"Base60000000",
                   Layout(QorModel::kQor508, 0x60000000, {0x00010000, 0x60000000, 0x6000FFFF},
                          {0x00090909, 0x60010000, 0x6007FFFF}, kQorFlagUpdate, 0x05080002),
                   {0x30323751, 0x00010000, 0x20, 0x05080002, 0x00090909, 0x60000000, 0x60010000,
                    0x60010000, 0x60080000, "NAVIR   ", "QOR-508         "}},
        LayoutCase{"BiosAbsent",
                   Layout(QorModel::kQor720kx, 0, {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF},
                          {0x00010000, 0x00000, 0x7FFFF}),
                   {0x30323751, 0xFFFFFFFF, 0x20, 0x07200001, 0x00010000, 0xFFFFFFFF, 0x0, 0x00000,
                    0x80000, "NAVIR   ", "QOR-720KX       "}},
        LayoutCase{"NoUpdateFlag",
                   Layout(QorModel::kQor720kx, 0, {0x00010000, 0, 0xFFFF},
                          {0x00010000, 0x10000, 0x7FFFF}, 0xFFFFFFDF, 0x12345678),
                   {0x30323751, 0x00010000, 0xFFFFFFDF, 0x12345678, 0x00010000, 0, 0x10000, 0x10000,
                    0x80000, "NAVIR   ", "QOR-720KX       "}},
        LayoutCase{"WrongMagic",
                   Layout(QorModel::kQor720kx, 0, {0x00010000, 0, 0xFFFF},
                          {0x00010000, 0x10000, 0x7FFFF}, kQorFlagUpdate, 0x07200001, 0x30323750),
                   {0x30323750, 0x00010000, 0x20, 0x07200001, 0x00010000, 0, 0x10000, 0x10000,
                    0x80000, "NAVIR   ", "QOR-720KX       "}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(InfoBlockRead, TheBlockIsOneHundredTwentyEightBytesWhateverTheAllocation) {
  TestDevice t;
  Bytes full(128);
  ASSERT_EQ(t.In(InfoReadCdb(), full).status, scsi_status::kGood);

  // An allocation of 256 still moves 128 and leaves a residual of 128. Shorter allocations get a
  // prefix of the same block, down to zero bytes, which is a good answer and not an error.
  const struct {
    std::uint32_t allocation;
    std::size_t moved;
  } cases[] = {{256, 128}, {64, 64}, {2, 2}, {0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.allocation);
    Bytes data(c.allocation, 0xEE);
    const ScsiResult result = t.In(InfoReadCdb(c.allocation), data);
    ASSERT_EQ(result.status, scsi_status::kGood);
    EXPECT_EQ(result.residual, c.allocation - c.moved);
    EXPECT_TRUE(std::equal(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(c.moved),
                           full.begin()));
  }
}

// A chunk of ROM ending at `end` (inclusive) whose last 8 bytes are a version record.
Bytes ChunkWithVersion(std::size_t length, std::uint32_t version, const char* tag = "QVER") {
  // The length must be at least 8, or the record would start before the chunk. With exactly 8 the
  // record overwrites the whole pattern and the result is the bare record.
  Bytes chunk = Pattern(length, 3);
  // Exactly four characters are copied, so the tag needs at least that many and its terminator is
  // left out.
  std::copy(tag, tag + 4, chunk.end() - 8);
  // The shift grows by 8 with each position, so the version is stored lowest byte first:
  // 0x00010100 becomes 00 01 01 00.
  for (int i = 0; i < 4; ++i) chunk[length - 4 + i] = B(version, 8 * i);
  return chunk;
}

TEST(InfoBlockRead, AProgrammedImageShowsItsOwnVersions) {
  TestDevice t;  // BIOS 0x00000-0x0FFFF and card I/F 0x10000-0x7FFFF, both 1.00
  // Uses EXPECT because a gtest ASSERT returns without a value, which a lambda that returns a pair
  // cannot do.
  auto versions = [&t] {
    Bytes block(128);
    EXPECT_EQ(t.In(InfoReadCdb(), block).status, scsi_status::kGood);
    return std::pair{Le32(block, 0x04), Le32(block, 0x10)};
  };
  EXPECT_EQ(versions(), std::pair(0x00010000u, 0x00010000u));

  // An update of the BIOS region's last chunk that carries version 1.10: shown once the
  // device has programmed it, not before.
  const Bytes chunk = ChunkWithVersion(0x8000, 0x00010100);
  // The chunk covers 0x08000 to 0x0FFFF, so its record lands at 0x0FFF8, the last 8 bytes of the
  // BIOS region.
  ASSERT_EQ(t.WriteChunk(0x08000, chunk).status, scsi_status::kGood);
  // The staged record must not be visible yet, since the version is taken from the ROM and not
  // from the staging.
  EXPECT_EQ(versions(), std::pair(0x00010000u, 0x00010000u));
  ASSERT_EQ(t.Commit(Sum(chunk)).status, scsi_status::kGood);
  // Far longer than the programming time, so the update is complete at the next read.
  t.clock.Advance(std::chrono::seconds(5));
  EXPECT_EQ(versions(), std::pair(0x00010100u, 0x00010000u));

  // The card I/F region's record lies at its own end; a record elsewhere, or with another
  // tag, counts for nothing.
  ASSERT_TRUE(t.device.WriteRom(0x7FFF8, ChunkWithVersion(8, 0x00020003)));
  // 0x3FFF8 is inside the card region but not at its end, so 0x00090009 must not appear.
  ASSERT_TRUE(t.device.WriteRom(0x3FFF8, ChunkWithVersion(8, 0x00090009)));
  EXPECT_EQ(versions(), std::pair(0x00010100u, 0x00020003u));
  // This overwrites the valid record at the region's end. With no valid record left there, the
  // version falls back to the configured 0x00010000 and not to the last one seen.
  ASSERT_TRUE(t.device.WriteRom(0x7FFF8, ChunkWithVersion(8, 0x00020004, "QVEX")));
  EXPECT_EQ(versions(), std::pair(0x00010100u, 0x00010000u));

  // Erased, the region reports its configured version again.
  ASSERT_TRUE(t.device.WriteRom(0x0FFF8, Bytes(8, 0xFF)));
  EXPECT_EQ(versions(), std::pair(0x00010000u, 0x00010000u));
}

TEST(InfoBlockRead, AnAbsentRegionStaysAbsentWhateverItsBytes) {
  QorDeviceConfig config;
  // The region has a real address range and only its version marks it as absent. The record
  // written below is well formed and in the right place, so nothing but the configured version can
  // hide it.
  config.bios = {kQorAbsentVersion, 0x00000, 0x0FFFF};
  TestDevice t(config);
  ASSERT_TRUE(t.device.WriteRom(0x0FFF8, ChunkWithVersion(8, 0x00010100)));
  Bytes block(128);
  ASSERT_EQ(t.In(InfoReadCdb(), block).status, scsi_status::kGood);
  EXPECT_EQ(Le32(block, 0x04), kQorAbsentVersion);
}

// A noisy device counts the reads of each block in a word no host interprets, and changes
// nothing else.
TEST(NoisyBlocks, EachBlockCountsItsReadsInAnUninterpretedWord) {
  QorDeviceConfig config;
  config.noisyBlocks = true;
  TestDevice noisy(config);
  TestDevice plain;
  struct Case {
    const char* what;
    Bytes cdb;
    // Offset of the little-endian 32-bit counter within the block.
    std::size_t counter;
  };
  const Case cases[] = {{"information block", InfoReadCdb(), 0x14},
                        {"status block", StatusReadCdb(), 0x0C}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The reference comes from a device without noise, read with the same command block.
    Bytes expected(128);
    ASSERT_EQ(plain.In(c.cdb, expected).status, scsi_status::kGood);
    // Each block has its own count: the status block's starts at 1 after two information reads.
    for (std::uint32_t read = 1; read <= 2; ++read) {
      Bytes block(128, 0xEE);
      ASSERT_EQ(noisy.In(c.cdb, block).status, scsi_status::kGood);
      EXPECT_EQ(Le32(block, c.counter), read);
      // Replaces the counter with the reference bytes once it has been checked, so that comparing
      // the whole blocks covers the other 124 bytes.
      for (std::size_t i = 0; i < 4; ++i) block[c.counter + i] = expected[c.counter + i];
      EXPECT_EQ(block, expected);
    }
  }
}

}  // namespace
}  // namespace emulator::test
