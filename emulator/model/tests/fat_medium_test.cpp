// The formatted medium: its layout rules and its bytes read back independently.
#include <string>

#include "device_test_support.h"
#include "emulator/fat_medium.h"

namespace emulator::test {
namespace {

// Low byte first, as FAT stores its numbers: 0x00 0x02 is 512. The at() calls throw if the offset
// runs past the sector.
std::uint32_t Le16At(const Bytes& b, std::size_t at) {
  return static_cast<std::uint32_t>(b.at(at)) | static_cast<std::uint32_t>(b.at(at + 1)) << 8;
}

TEST(FatPlan, FitsEveryDiskSizeWithFatsThatCoverItsClusters) {
  // The sizes include both sides of the step at 4096 blocks, where the partition start moves from
  // 1 to 2048.
  const std::uint32_t sizes[] = {64,   100,  1000,  2048,   4095,    4096,    6000,
                                 8192, 9000, 20000, 131072, 1048576, 2097152, 4194304};
  for (const std::uint32_t blocks : sizes) {
    SCOPED_TRACE(blocks);
    const auto g = PlanFatPartition(blocks);
    ASSERT_TRUE(g);
    EXPECT_EQ(g->partitionStart, blocks >= 4096 ? 2048u : 1u);
    EXPECT_EQ(g->partitionStart + g->partitionBlocks, blocks);
    // The cluster count alone decides the FAT's width for every reader.
    EXPECT_EQ(g->fatBits, g->clusters < 4085 ? 12u : 16u);
    // 65524 is the highest cluster count that is still FAT16; one more and readers would take the
    // volume for FAT32.
    EXPECT_LE(g->clusters, 65524u);
    EXPECT_GE(g->clusters, 16u);
    // The two extra entries are the reserved ones at the start of a FAT; the clusters are numbered
    // from 2.
    const std::uint64_t fatBytes = (std::uint64_t{g->clusters} + 2) * g->fatBits / 8;
    EXPECT_GE(std::uint64_t{g->fatSectors} * 512, fatBytes);
    // The clusters fit behind the FATs and the root, with less than one cluster left over,
    // and a FAT one sector shorter would not cover the clusters it would leave room for.
    const std::uint64_t dataEnd =
        std::uint64_t{g->FirstDataSector()} + std::uint64_t{g->clusters} * g->sectorsPerCluster;
    EXPECT_LE(dataEnd, blocks);
    EXPECT_LT(blocks - dataEnd, g->sectorsPerCluster);
    // With 8192 blocks the FAT has 24 sectors. At 23, there would be room for 6144 - 1 - 32 - 46 =
    // 6065 clusters, whose 6067 entries need 97072 bits, while 23 sectors hold 94208. A FAT of one
    // sector cannot shrink, so it is left out.
    if (g->fatSectors > 1) {
      const std::uint32_t more =
          (g->partitionBlocks - 1 - g->rootSectors - g->fatCount * (g->fatSectors - 1)) /
          g->sectorsPerCluster;
      const unsigned bits = more < 4085 ? 12 : 16;
      // Compared in bits, because a FAT12 entry is one and a half bytes and rounding could hide a
      // shortfall.
      EXPECT_GT((std::uint64_t{more} + 2) * bits, std::uint64_t{g->fatSectors - 1} * 512 * 8);
    }
    // A directory entry is 32 bytes and the root must fill its sectors exactly: 512 entries make
    // 32 sectors.
    EXPECT_EQ(g->rootSectors * 512, g->rootEntries * 32);
  }
}

// The 8192 blocks less the 2048 before the partition leave 6144. One-sector clusters then give
// 6063 of them, which lies in the FAT16 range from 4085 to 65524.
TEST(FatPlan, FourMebibytesIsFat16WithOneSectorClusters) {
  const auto g = PlanFatPartition(8192);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->fatBits, 16u);
  EXPECT_EQ(g->sectorsPerCluster, 1u);
  EXPECT_EQ(g->partitionBlocks, 6144u);
}

// The plan reports a lack of room with an empty result, whereas formatting throws.
TEST(FatPlan, RefusesDisksWithoutRoomForAFileSystem) {
  for (const std::uint32_t blocks : {0u, 1u, 2u, 30u, 40u}) {
    SCOPED_TRACE(blocks);
    EXPECT_FALSE(PlanFatPartition(blocks));
    EXPECT_THROW(FormatFatDisk(blocks, "X", 1), std::invalid_argument);
  }
}

// The disk as the device serves it, read with READ(10) like any host.
Bytes ReadDisk(TestDevice& t, std::uint32_t blocks) {
  // The block count has to fit the 16 bits of READ(10), so one call reads at most 65535 blocks.
  Bytes disk(std::size_t{blocks} * 512);
  Bytes cdb = {0x28, 0, 0, 0, 0, 0, 0, B(blocks, 8), B(blocks, 0), 0};
  EXPECT_EQ(t.In(cdb, disk).status, scsi_status::kGood);
  return disk;
}

TEST(FatDisk, CarriesAPartitionTableBootSectorFatsAndLabelWhereThePlanPutsThem) {
  QorDeviceConfig config;
  config.blockCount = 8192;
  config.medium = MediumContents::kFatPartition;
  TestDevice t(config);
  const Bytes disk = ReadDisk(t, 8192);
  const auto g = *PlanFatPartition(8192);
  // Takes an LBA of the whole disk, so sectors of the partition need its start, 2048, added.
  auto sector = [&](std::uint32_t lba) {
    return Bytes(disk.begin() + lba * 512, disk.begin() + (lba + 1) * 512);
  };

  const Bytes mbr = sector(0);
  EXPECT_EQ(mbr[510], 0x55);
  EXPECT_EQ(mbr[511], 0xAA);
  EXPECT_EQ(mbr[446 + 4], 0x04) << "FAT16 below 32 MiB";
  EXPECT_EQ(Le32(mbr, 446 + 8), 2048u);
  EXPECT_EQ(Le32(mbr, 446 + 12), 6144u);
  // 2048 = 32 * 63 + 32, so the head is 32 and the sector 33, as sectors count from 1; the
  // cylinder is 0.
  EXPECT_EQ(Bytes(mbr.begin() + 446 + 1, mbr.begin() + 446 + 4), (Bytes{32, 33, 0}))
      << "CHS of LBA 2048 with 255 heads and 63 sectors";
  for (std::size_t entry = 1; entry < 4; ++entry) {
    EXPECT_EQ(mbr[446 + 16 * entry + 4], 0) << "only one partition";
  }

  const Bytes boot = sector(2048);
  EXPECT_EQ(boot[0], 0xEB);
  EXPECT_EQ(Le16At(boot, 11), 512u);
  EXPECT_EQ(boot[13], g.sectorsPerCluster);
  EXPECT_EQ(Le16At(boot, 14), 1u);
  EXPECT_EQ(boot[16], 2);
  EXPECT_EQ(Le16At(boot, 17), 512u);
  EXPECT_EQ(Le16At(boot, 19), 6144u);
  EXPECT_EQ(boot[21], 0xF8);
  EXPECT_EQ(Le16At(boot, 22), g.fatSectors);
  // The boot sector repeats the partition's start as its count of hidden sectors, which must agree
  // with the partition table.
  EXPECT_EQ(Le32(boot, 28), 2048u);
  EXPECT_EQ(boot[38], 0x29);
  EXPECT_EQ(std::string(boot.begin() + 43, boot.begin() + 54), "QOR-720KX  ");
  EXPECT_EQ(std::string(boot.begin() + 54, boot.begin() + 62), "FAT16   ");
  EXPECT_EQ(boot[510], 0x55);
  EXPECT_EQ(boot[511], 0xAA);

  // The copies follow the single reserved sector back to back. The first four bytes are the two
  // reserved 16-bit entries, with the media byte 0xF8 of the boot sector in front.
  for (std::uint32_t fat = 0; fat < 2; ++fat) {
    const Bytes first = sector(2048 + 1 + fat * g.fatSectors);
    EXPECT_EQ(Bytes(first.begin(), first.begin() + 5), (Bytes{0xF8, 0xFF, 0xFF, 0xFF, 0x00}));
  }
  const Bytes root = sector(2048 + 1 + 2 * g.fatSectors);
  EXPECT_EQ(std::string(root.begin(), root.begin() + 11), "QOR-720KX  ");
  // Attribute 0x08 marks the entry as the volume label, and a zero first byte in the next entry
  // ends the directory.
  EXPECT_EQ(root[11], 0x08);
  EXPECT_EQ(root[32], 0) << "no entry after the label";
}

TEST(FatDisk, TheVolumeFollowsTheSerialNumberAndTheModel) {
  QorDeviceConfig a;
  a.blockCount = 8192;
  a.medium = MediumContents::kFatPartition;
  QorDeviceConfig b = a;
  b.serialNumber = "QOR0000002";
  b.model = QorModel::kQor508;
  TestDevice ta(a), tb(b);
  const Bytes bootA = ta.device.MediumBlocks(2048, 1);
  const Bytes bootB = tb.device.MediumBlocks(2048, 1);
  EXPECT_NE(Le32(bootA, 39), Le32(bootB, 39));
  // The disk signature in the partition table's sector is the same number as the volume ID at
  // offset 39 of the boot sector.
  EXPECT_EQ(Le32(ta.device.MediumBlocks(0, 1), 440), Le32(bootA, 39));
  EXPECT_EQ(std::string(bootB.begin() + 43, bootB.begin() + 54), "QOR-508    ");
}

// 8192 blocks are enough for a partition in the tests above, so what the constructor refuses here
// is the 4096-byte block size.
TEST(FatDisk, ABlankMediumStaysZerosAndOddBlockSizesAreRefused) {
  TestDevice blank;
  EXPECT_EQ(blank.device.MediumBlocks(0, 1), Bytes(512, 0));
  QorDeviceConfig odd;
  odd.medium = MediumContents::kFatPartition;
  odd.blockCount = 8192;
  odd.blockSize = 4096;
  ManualClock clock;
  EXPECT_THROW(QorDevice(odd, clock), std::invalid_argument);
}

}  // namespace
}  // namespace emulator::test
