/*
 * Checks the history the device keeps for tests, and how its ROM contents and configuration are
 * handled outside the SCSI commands. Commands, write arrivals, staged ranges, commits and
 * programmed ranges are recorded as commands run, and the tests read them back after driving the
 * device. Clearing that history must leave the working state alone. The remaining tests save and
 * load the ROM as a file and construct devices with impossible geometry.
 */
#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "device_test_support.h"

namespace emulator::test {
namespace {

using std::chrono::milliseconds;

TEST(Record, KeepsEveryCommandWithItsSenderLockAndAnswer) {
  TestDevice t;
  Bytes inquiry(36);
  // The last two arguments are the volume lock state and the client number. They are not part of
  // the command block, so the record is the only place where they can be observed.
  ASSERT_EQ(t.Run(InquiryCdb(36), DataDirection::FromDevice, inquiry, false, 7).status,
            scsi_status::kGood);
  // Moves the clock between the commands so that their recorded times differ.
  t.clock.Advance(milliseconds(3));
  const Bytes chunk = Pattern(0x8000, 5);
  ASSERT_EQ(t.Out(WriteBufferCdb(4, 0, 0x10000, 0x8000), chunk, true, 42).status,
            scsi_status::kGood);
  ASSERT_EQ(t.Out(WriteBufferCdb(4, 0, 0x18000, 0x8000), chunk, false, 43).status,
            scsi_status::kGood);
  // The two data bytes carry the checksum. It need not match here, as a commit is answered with
  // good status either way.
  ASSERT_EQ(t.Out(WriteBufferCdb(5, 0, 0, 2), {0x00, 0x00}, true, 42).status, scsi_status::kGood);

  const auto& commands = t.device.Commands();
  ASSERT_EQ(commands.size(), 4u);
  EXPECT_EQ(commands[0].cdb, InquiryCdb(36));
  EXPECT_EQ(commands[0].direction, DataDirection::FromDevice);
  EXPECT_EQ(commands[0].dataLength, 36u);
  EXPECT_EQ(commands[0].client, 7);
  EXPECT_FALSE(commands[0].volumeLocked);
  EXPECT_EQ(commands[0].kind, CommandKind::kInquiry);
  EXPECT_EQ(commands[0].at, milliseconds(0));
  EXPECT_EQ(commands[0].bytesMoved, 36u);
  EXPECT_EQ(commands[1].cdb, WriteBufferCdb(4, 0, 0x10000, 0x8000));
  EXPECT_EQ(commands[1].direction, DataDirection::ToDevice);
  EXPECT_EQ(commands[1].dataLength, 0x8000u);
  EXPECT_EQ(commands[1].client, 42);
  EXPECT_EQ(commands[1].at, milliseconds(3));
  EXPECT_EQ(commands[1].bytesMoved, 0x8000u);
  EXPECT_EQ(commands[3].kind, CommandKind::kCommit);

  const auto& arrivals = t.device.WriteBufferArrivals();
  ASSERT_EQ(arrivals.size(), 3u);
  // This is an index into Commands(). The inquiry took 0, so the first write is 1 and the commit
  // below is 3.
  EXPECT_EQ(arrivals[0].command, 1u);
  EXPECT_EQ(arrivals[0].mode, 4);
  EXPECT_TRUE(arrivals[0].volumeLocked);
  EXPECT_EQ(arrivals[0].client, 42);
  EXPECT_EQ(arrivals[1].mode, 4);
  EXPECT_FALSE(arrivals[1].volumeLocked);
  EXPECT_EQ(arrivals[1].client, 43);
  EXPECT_EQ(arrivals[2].mode, 5);
  EXPECT_TRUE(arrivals[2].volumeLocked);

  // Staged ranges stay one per chunk even when they touch, unlike the programmed ranges, which are
  // joined.
  EXPECT_EQ(t.device.StagedRanges(), (std::vector<RomRange>{{0x10000, 0x8000}, {0x18000, 0x8000}}));
  ASSERT_EQ(t.device.Commits().size(), 1u);
  const CommitRecord& commit = t.device.Commits()[0];
  EXPECT_EQ(commit.command, 3u);
  EXPECT_EQ(commit.received, 0x00);
  // The same chunk was staged twice, so its sum counts double, cut to eight bits.
  EXPECT_EQ(commit.staged, static_cast<std::uint8_t>(2 * Sum(chunk)));
  EXPECT_EQ(commit.stagedBytes, 0x10000u);
  // Compares with the recorded sum instead of a fixed answer, so the test does not depend on what
  // the pattern adds up to.
  EXPECT_EQ(commit.matched, commit.staged == 0x00);
  EXPECT_TRUE(t.device.Violations().empty());
}

TEST(Record, ProgrammedRangesJoinContiguousChunksAndAppearWhenTheRomChanges) {
  TestDevice t;
  // The first two chunks touch, 0x20000 + 0x8000 = 0x28000, and must be joined into one range of
  // 0x10000 bytes. The third stands apart. All bytes are zero, so the checksum of the commit is 0.
  for (const std::uint32_t address : {0x20000u, 0x28000u, 0x40000u}) {
    ASSERT_EQ(t.WriteChunk(address, Bytes(0x8000, 0)).status, scsi_status::kGood);
  }
  ASSERT_EQ(t.Commit(0).status, scsi_status::kGood);
  // The commit has only started the programming. The ranges and the generation change when the
  // time has passed.
  EXPECT_TRUE(t.device.ProgrammedRanges().empty());
  const std::uint64_t generation = t.device.RomGeneration();

  t.clock.Advance(milliseconds(200));

  EXPECT_EQ(t.device.ProgrammedRanges(),
            (std::vector<RomRange>{{0x20000, 0x10000}, {0x40000, 0x8000}}));
  EXPECT_NE(t.device.RomGeneration(), generation);
}

TEST(Record, ClassifiesCommandsByKind) {
  // The kind depends on more than the opcode: the mode and the buffer id of a READ BUFFER matter
  // too, so id 4 and mode 3 both fall to kOther. The last entry is a WRITE BUFFER block of only
  // three bytes, which must be classified without reading past its end.
  const struct {
    Bytes cdb;
    CommandKind kind;
  } cases[] = {
      {InquiryCdb(36), CommandKind::kInquiry},
      {InfoReadCdb(), CommandKind::kInfoRead},
      {StatusReadCdb(), CommandKind::kStatusRead},
      {ReadBufferCdb(2, 0xA0, 0, 16), CommandKind::kRomRead},
      {ReadBufferCdb(2, 0x00, 0, 16), CommandKind::kRomRead},
      {ReadBufferCdb(2, 4, 0x1040, 16), CommandKind::kOther},
      {ReadBufferCdb(3, 0xA0, 0, 16), CommandKind::kOther},
      {WriteBufferCdb(4, 0, 0, 16), CommandKind::kRomWrite},
      {WriteBufferCdb(5, 0, 0, 2), CommandKind::kCommit},
      {{0x00, 0, 0, 0, 0, 0}, CommandKind::kOther},
      {{0x3C, 2, 4}, CommandKind::kOther},
  };
  TestDevice t;
  for (const auto& c : cases) {
    Bytes data(16);
    // The answer is ignored on purpose, since a command is recorded and classified whether or not
    // the device accepts it.
    t.Run(c.cdb, DataDirection::Unspecified, data);
  }
  ASSERT_EQ(t.device.Commands().size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(t.device.Commands()[i].kind, cases[i].kind) << i;
  }
}

TEST(Record, ClearRecordForgetsTheHistoryButNotTheState) {
  TestDevice t;
  Bytes block(64);
  t.In(InfoReadCdb(128), block);  // a violation: 64 bytes for 128
  ASSERT_EQ(t.WriteChunk(0, Bytes{0x01, 0x02}).status, scsi_status::kGood);

  t.device.ClearRecord();

  EXPECT_TRUE(t.device.Commands().empty());
  EXPECT_TRUE(t.device.Violations().empty());
  EXPECT_TRUE(t.device.StagedRanges().empty());
  EXPECT_TRUE(t.device.WriteBufferArrivals().empty());
  // 0x01 + 0x02 = 0x03, which matches only if the bytes staged before the clearing still count.
  ASSERT_EQ(t.Commit(0x03).status, scsi_status::kGood);
  EXPECT_TRUE(t.device.Commits().at(0).matched) << "the staging survives";
}

class RomFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // The directory carries the name of the test, so tests of this fixture do not share files.
    dir_ =
        std::filesystem::path(::testing::TempDir()) /
        ("qor_rom_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

TEST_F(RomFile, ADeviceKeepsItsProgrammedRomAcrossASaveAndALoad) {
  const auto file = dir_ / "rom.bin";
  const Bytes chunk = Pattern(0x8000, 0x61);
  {
    // The inner scope destroys the first device, so the file is the only thing that carries the
    // ROM over to the next one.
    TestDevice t;
    ASSERT_EQ(t.WriteChunk(0x70000, chunk).status, scsi_status::kGood);
    ASSERT_EQ(t.Commit(Sum(chunk)).status, scsi_status::kGood);
    // Programming must finish before the save, because until then the chunk is not in the ROM.
    t.clock.Advance(milliseconds(200));
    ASSERT_TRUE(t.device.SaveRom(file));
  }
  EXPECT_EQ(std::filesystem::file_size(file), 0x80000u);
  // No temporary file may be left beside the saved one.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "rom.bin.tmp"));

  TestDevice next;
  const std::uint64_t generation = next.device.RomGeneration();
  ASSERT_TRUE(next.device.LoadRom(file));
  EXPECT_NE(next.device.RomGeneration(), generation);
  Bytes read(0x8000);
  ASSERT_EQ(next.ReadChunk(0x70000, read).status, scsi_status::kGood);
  EXPECT_EQ(read, chunk);
  // The 0x8000 bytes just below the chunk were never programmed and must come back erased.
  EXPECT_EQ(next.Rom(0x68000, 0x8000), Bytes(0x8000, 0xFF));
}

TEST_F(RomFile, LoadRefusesAFileOfAnotherSizeAndKeepsTheRom) {
  // The ROM has 0x80000 bytes, so the first two sizes miss it by one byte on either side.
  const struct {
    const char* name;
    std::size_t size;
  } cases[] = {{"short", 0x7FFFF}, {"long", 0x80001}, {"empty", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto file = dir_ / c.name;
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before LoadRom opens it.
    std::ofstream(file, std::ios::binary) << std::string(c.size, '\x00');
    TestDevice t;
    EXPECT_FALSE(t.device.LoadRom(file));
    EXPECT_EQ(t.Rom(0, 0x80000), Bytes(0x80000, 0xFF));
    // A refused load must not count as a ROM change.
    EXPECT_EQ(t.device.RomGeneration(), 0u);
  }
  TestDevice t;
  // File errors are reported as false and not as exceptions.
  EXPECT_FALSE(t.device.LoadRom(dir_ / "missing"));
  EXPECT_FALSE(t.device.SaveRom(dir_ / "no such dir" / "rom.bin"));
}

TEST(Construction, RefusesAConfigurationThatCannotExist) {
  const struct {
    const char* name;
    std::uint32_t base;
    std::uint32_t size;
    std::uint32_t blocks;
    std::uint32_t blockSize;
  } cases[] = {
      {"EmptyRom", 0, 0, 16, 512},
      {"RomPastTheAddressSpace", 0xFFFF0000, 0x20000, 16, 512},
      {"NoBlocks", 0, 0x1000, 0, 512},
      {"EmptyBlocks", 0, 0x1000, 16, 0},
  };
  ManualClock clock;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QorDeviceConfig config;
    config.romBase = c.base;
    config.romSize = c.size;
    config.blockCount = c.blocks;
    config.blockSize = c.blockSize;
    EXPECT_THROW(QorDevice(config, clock), std::invalid_argument);
  }
  QorDeviceConfig edge;
  // With the default size of 0x80000 the ROM ends exactly at 0x100000000. Its last byte is still
  // addressable, so this is the highest base allowed.
  edge.romBase = 0xFFF80000;
  EXPECT_NO_THROW(QorDevice(edge, clock));
}

}  // namespace
}  // namespace emulator::test
