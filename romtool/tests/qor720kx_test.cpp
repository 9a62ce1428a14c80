// The device access layer with the real library logic, on emulated devices in process.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "emulator/in_process_devices.h"
#include "progress_recorder.h"
#include "qor720kx.h"
#include "romfile.h"

namespace {

using emulator::CommandKind;
using emulator::Fault;
using emulator::FaultTrigger;
using emulator::QorDeviceConfig;
using emulator::QorModel;
using ::testing::ElementsAre;

// The clock that the library's sleeps move. AdvanceClock receives nothing but a duration, so it
// has to find its clock here. A test that builds its own InProcessDevices and waits on them points
// this at their clock, and back at the fixture's before it ends.
emulator::ManualClock* g_clock = nullptr;

// Stands in for a real sleep: the emulated time jumps by the requested amount at once, so a wait
// of 10000 ms costs no real time and its length can be checked exactly.
void AdvanceClock(std::uint32_t milliseconds) {
  g_clock->Advance(std::chrono::milliseconds(milliseconds));
}

// Everything but the model and the target keeps the emulator's defaults, so a test states just
// what it changes. The target matters where several devices are present, because slots are ordered
// by address.
QorDeviceConfig At(std::uint8_t target, QorModel model = QorModel::kQor720kx) {
  QorDeviceConfig config;
  config.model = model;
  config.address.target = target;
  return config;
}

class DeviceLayerTest : public ::testing::Test {
 protected:
  // devices_ is a member and so already exists when this body runs, which is why its clock can be
  // taken here.
  DeviceLayerTest() {
    g_clock = &devices_.Clock();
    SetSleepFunction(AdvanceClock);
  }
  // The body runs before the members are destroyed, so the hook is taken out while the clock
  // behind g_clock still exists.
  ~DeviceLayerTest() override { SetSleepFunction(nullptr); }

  // One default QOR-720KX on drive 1, opened.
  emulator::QorDevice& OpenOne(const QorDeviceConfig& config = At(0)) {
    // The order matters: the device is added, the set is attached to the library, and then
    // OpenDevice scans for it.
    emulator::QorDevice& device = devices_.Add(config, 1);
    devices_.Attach();
    // EXPECT and not ASSERT, because ASSERT returns without a value and this function has to
    // return a device.
    EXPECT_EQ(OpenDevice(), 1);
    // Drops what opening sent, so that the first recorded command is the first one the test itself
    // causes.
    device.ClearRecord();
    return device;
  }

  // Reduces the record to the command bytes. Comparing the whole list then also catches an extra,
  // missing or reordered command, which a count per kind would not.
  static std::vector<std::vector<std::uint8_t>> Cdbs(const emulator::QorDevice& device) {
    std::vector<std::vector<std::uint8_t>> cdbs;
    for (const auto& c : device.Commands()) cdbs.push_back(c.cdb);
    return cdbs;
  }

  emulator::InProcessDevices devices_;
  ProgressRecorder progress_;
  // A ROM image covers 0x80000 bytes, so it is held through a pointer and not inside the fixture.
  // The tests overwrite it freely; one that depends on its contents fills it first.
  std::unique_ptr<RomImage> image_ = std::make_unique<RomImage>();
};

// --- Recognition

std::array<std::uint8_t, 36> Inquiry(const std::string& vendor, const std::string& product) {
  // Starts as zeros, so a string shorter than its field leaves zero bytes behind it, not the
  // spaces a device pads with.
  std::array<std::uint8_t, 36> data{};
  // Standard INQUIRY data has the vendor in bytes 8 to 15 and the product in bytes 16 to 31; min
  // keeps a longer string from running into the next field.
  std::memcpy(data.data() + 8, vendor.data(), std::min<std::size_t>(vendor.size(), 8));
  std::memcpy(data.data() + 16, product.data(), std::min<std::size_t>(product.size(), 16));
  return data;
}

// A match is reported as -1 and a mismatch as 0. Fourteen product bytes are bytes 16 to 29, so the
// 2 in "QOR-720KX2" at byte 25 refuses the device while the ZZ in bytes 30 and 31 does not.
TEST(Recognition, ComparesVendorAndFourteenProductBytesExactly) {
  struct Case {
    std::string vendor, product;
    std::int32_t qor720kx, qor508;
  };
  // The strings with control bytes or zeros are given with their length; without it the vendor
  // literal would end at its first zero. That row shows that the padding has to be spaces.
  const Case cases[] = {
      {"NAVIR   ", "QOR-720KX       ", -1, 0},
      {"NAVIR   ", "QOR-508         ", 0, -1},
      {"NAVIR   ", std::string("QOR-720KX     \x01\xFF", 16), -1, 0},  // bytes 30, 31 not compared
      {"NAVIR   ", "QOR-508       ZZ", 0, -1},
      {"Navir   ", "QOR-720KX       ", 0, 0},
      {"NAVIR   ", "qor-720kx       ", 0, 0},
      {"NAVIR  X", "QOR-720KX       ", 0, 0},
      {"NAVIR   ", "QOR-720KX2      ", 0, 0},
      {"NAVIR   ", "QOR-508X        ", 0, 0},
      {"NAVIR   ", "QOR-720K        ", 0, 0},
      {std::string("NAVIR\0\0\0", 8), "QOR-720KX       ", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.vendor + "|" + c.product);
    const auto data = Inquiry(c.vendor, c.product);
    EXPECT_EQ(MatchQor720kx(data.data()), c.qor720kx);
    EXPECT_EQ(MatchQor508(data.data()), c.qor508);
  }
}

// A matching device is present on drive 1, so the count of 0 comes from the missing support and
// not from an empty system. The empty list of opened drives shows that the scan did not even
// start.
TEST_F(DeviceLayerTest, WithoutBackendOpenDeviceScansNothing) {
  devices_.Add(At(0), 1);
  devices_.Platform().SetSupported(false);
  devices_.Attach();
  EXPECT_EQ(OpenDevice(), 0);
  EXPECT_TRUE(devices_.Platform().openedDrives().empty());
  // With no slot open there is nothing to close, and Close says so by returning false.
  EXPECT_FALSE(Close());
}

// Drive order and address order are opposed on purpose: the first model sits at target 2 on drive
// 2 and at target 1 on drive 3. The QOR-508 on drive 1 is not counted once a QOR-720KX is found,
// and neither is the custom model at target 0, so the count is 2.
TEST_F(DeviceLayerTest, FirstModelWinsAndOnlySlotZeroIsLocked) {
  devices_.Add(At(3, QorModel::kQor508), 1);
  devices_.Add(At(2), 2);
  devices_.Add(At(1), 3);
  devices_.Add(At(0, QorModel::kCustom), 4);
  devices_.Attach();
  EXPECT_EQ(OpenDevice(), 2);
  // Slot 0 is the QOR-720KX with the lowest address: drive 3.
  EXPECT_EQ(devices_.Platform().LockRequests(3), 1);
  EXPECT_EQ(devices_.Platform().LockRequests(2), 0);
  EXPECT_EQ(devices_.Platform().LockRequests(1), 0);
  DeviceInfo info{};
  ASSERT_TRUE(ReadDeviceInfo(info));
  EXPECT_EQ(std::string(info.productId.data(), 16), "QOR-720KX       ");
  // Device() counts from 0 in the order of the Add calls, so index 2 is the device on drive 3, the
  // one in slot 0, and not the one on drive 2.
  EXPECT_EQ(devices_.Device(2).Occurrences(CommandKind::kInfoRead), 2u);  // read twice
  EXPECT_TRUE(Close());
  // Both found devices were held open, although one alone was locked; Close has to give back the
  // handles of both as well as the lock.
  EXPECT_EQ(devices_.Platform().OpenHandleCount(), 0);
  EXPECT_FALSE(devices_.Platform().VolumeLocked(3));
}

// The first scan looks for the QOR-720KX and finds none, the second finds both QOR-508. Slot 0 is
// again chosen by address: target 0 on drive 5 comes before target 1 on drive 1.
TEST_F(DeviceLayerTest, SecondModelIsScannedOnlyWhenTheFirstIsMissing) {
  devices_.Add(At(1, QorModel::kQor508), 1);
  devices_.Add(At(0, QorModel::kQor508), 5);
  devices_.Attach();
  EXPECT_EQ(OpenDevice(), 2);
  EXPECT_EQ(devices_.Platform().LockRequests(5), 1);
  EXPECT_EQ(devices_.Platform().openedDrives().size(), 62u);  // two scans of drives 1-31
}

// A lock that is refused does not make the device disappear: it is still counted, so the return
// value of OpenDevice does not tell whether the volume is locked.
TEST_F(DeviceLayerTest, RefusedLockDoesNotChangeTheCount) {
  devices_.Add(At(0), 1);
  devices_.Platform().Drive(1).lockRefused = true;
  devices_.Attach();
  EXPECT_EQ(OpenDevice(), 1);
}

// Covers the region indexes 0 to 4 and one step beyond either end, which must give an empty name
// and not an access outside a table.
TEST(RegionNames, OnlyTheBiosAndTheCardInterfaceHaveNames) {
  const std::pair<std::int32_t, std::string> cases[] = {
      {0, "BIOS "}, {2, "カードI/F "}, {1, ""}, {3, ""}, {4, ""}, {-1, ""}, {5, ""}};
  for (const auto& [index, expected] : cases) {
    // Preset so that a RegionName that returned early and left the string alone would be noticed.
    std::string name = "old";
    RegionName(index, name);
    EXPECT_EQ(name, expected) << index;
  }
}

// --- Information block

TEST_F(DeviceLayerTest, InformationBlockFillsIdentityRegionsAndFlags) {
  struct Case {
    const char* what;
    QorDeviceConfig config;
    RomRegion bios, cardIf;
    std::uint32_t productCode;
    // One expected value serves canUpdate, waitAfterWrite and verifyAfterUpdate, because the three
    // follow the same bit of the flag word.
    std::uint8_t flags;
  };
  QorDeviceConfig plain = At(0);
  QorDeviceConfig noUpdate = At(0);
  // Sets every bit except 0x20, so a flag decoded from any other bit would come out as 1 where 0
  // is expected.
  noUpdate.flagWord = ~0x20u;
  QorDeviceConfig wraps = At(0);
  wraps.romBase = 0x60000000;
  wraps.bios = {0x00010203, 0x60000000, 0x6000FFFF};
  // The block carries the address after a region, 0x10000 for an end of 0xFFFF. Here that field is
  // 0xFFFFFFFF + 1, which wraps to 0, and the decoder must wrap back by taking one off.
  wraps.cardInterface = {0x00020000, 0x60010000, 0xFFFFFFFF};  // first address after it: 0
  QorDeviceConfig absent = At(0);
  // An absent version does not hide the region: its start and end are still expected as the device
  // sends them.
  absent.bios.version = 0xFFFFFFFF;
  const Case cases[] = {
      {"defaults", plain, {0x10000, 0, 0xFFFF}, {0x10000, 0x10000, 0x7FFFF}, 0x07200001, 1},
      {"flag word without 0x20",
       noUpdate,
       {0x10000, 0, 0xFFFF},
       {0x10000, 0x10000, 0x7FFFF},
       0x07200001,
       0},
      {"end field 0 wraps",
       wraps,
       {0x10203, 0x60000000, 0x6000FFFF},
       {0x20000, 0x60010000, 0xFFFFFFFF},
       0x07200001,
       1},
      {"absent BIOS version",
       absent,
       {0xFFFFFFFF, 0, 0xFFFF},
       {0x10000, 0x10000, 0x7FFFF},
       0x07200001,
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    emulator::InProcessDevices devices;
    devices.Add(c.config, 1);
    devices.Attach();
    ASSERT_EQ(OpenDevice(), 1);
    DeviceInfo info{};
    ASSERT_TRUE(ReadDeviceInfo(info));
    // Compares version, start and end in one go, three 32-bit fields of 4 bytes each, so both
    // structures need these fields first and without gaps.
    EXPECT_EQ(std::memcmp(&info.regions[0], &c.bios, 12), 0);
    EXPECT_EQ(std::memcmp(&info.regions[2], &c.cardIf, 12), 0);
    // Of the five regions the block fills just 0 and 2; the others must keep the reset value that
    // stands for an absent version.
    for (int absentIndex : {1, 3, 4}) {
      EXPECT_EQ(info.regions[absentIndex].version, 0xFFFFFFFFu);
    }
    EXPECT_EQ(info.productCode, c.productCode);
    EXPECT_EQ(std::string(info.vendorId.data(), 8), "NAVIR   ");
    EXPECT_EQ(info.canUpdate, c.flags);
    EXPECT_EQ(info.waitAfterWrite, c.flags);
    EXPECT_EQ(info.verifyAfterUpdate, c.flags);
  }
}

// The call succeeds although the magic is wrong, so true does not mean that the regions were
// decoded. A caller has to look at the regions or flags: the versions stay 0xFFFFFFFF and
// canUpdate stays 0.
TEST_F(DeviceLayerTest, WrongMagicStillGivesTheIdentityOnly) {
  QorDeviceConfig config = At(0, QorModel::kQor508);
  config.infoMagic = 0x30323752;
  OpenOne(config);
  DeviceInfo info{};
  // A value other than 0, to tell a product code that was kept from one that was cleared.
  info.productCode = 0x1234;
  ASSERT_TRUE(ReadDeviceInfo(info));
  EXPECT_EQ(info.productCode, 0x1234u);  // kept
  EXPECT_EQ(std::string(info.productId.data(), 16), "QOR-508         ");
  for (const RomRegion& r : info.regions) {
    EXPECT_EQ(r.version, 0xFFFFFFFFu);
    EXPECT_EQ(r.start, 0xFFFFFFFFu);
  }
  EXPECT_EQ(info.canUpdate, 0);
}

TEST_F(DeviceLayerTest, FailedReadLeavesTheResetValues) {
  emulator::QorDevice& device = OpenOne();
  // Sense key 5 is an illegal request, which is not asked again, so one fault is enough to fail
  // the call.
  device.InjectFault(FaultTrigger::Nth(CommandKind::kInfoRead, 1),
                     Fault::CheckCondition(5, 0x24, 0));
  DeviceInfo info;
  // Fills the structure with a pattern no reset value contains. Afterwards 0x5A shows a field the
  // call did not touch, which is the product code alone among those checked here.
  std::memset(&info, 0x5A, sizeof info);
  EXPECT_FALSE(ReadDeviceInfo(info));
  EXPECT_EQ(info.productCode, 0x5A5A5A5Au);
  EXPECT_EQ(std::string(info.vendorId.data(), 8), std::string(8, ' '));
  EXPECT_EQ(std::string(info.productId.data(), 16), std::string(16, ' '));
  for (const RomRegion& r : info.regions) {
    EXPECT_EQ(r.end, 0xFFFFFFFFu);
  }
  EXPECT_EQ(info.canUpdate + info.waitAfterWrite + info.verifyAfterUpdate, 0);
  // READ BUFFER in data mode on buffer 4: bytes 3 to 5 give the offset 0x001000 and bytes 6 to 8
  // the length 0x000080, 128 bytes.
  EXPECT_THAT(device.Commands().at(0).cdb, ElementsAre(0x3C, 2, 4, 0, 0x10, 0, 0, 0, 0x80, 0));
}

// --- Transfers

std::vector<std::uint8_t> ReadCdb(std::uint32_t address) {
  // The top address byte goes into the buffer id with 0xA0 added, the other three into the offset,
  // and the length is 0x008000. The sum is cut to 8 bits: for 0x60008000 it is 0x60 + 0xA0 =
  // 0x100, so the id becomes 0x00 and the offset 00 80 00.
  return {0x3C,
          2,
          static_cast<std::uint8_t>((address >> 24) + 0xA0),
          static_cast<std::uint8_t>(address >> 16),
          static_cast<std::uint8_t>(address >> 8),
          static_cast<std::uint8_t>(address),
          0x00,
          0x80,
          0x00,
          0};
}

// WRITE BUFFER takes the top address byte as the buffer id unchanged, unlike the read command, so
// 0x60008000 goes to id 0x60 here.
std::vector<std::uint8_t> WriteCdb(std::uint32_t address) {
  return {0x3B,
          4,
          static_cast<std::uint8_t>(address >> 24),
          static_cast<std::uint8_t>(address >> 16),
          static_cast<std::uint8_t>(address >> 8),
          static_cast<std::uint8_t>(address),
          0x00,
          0x80,
          0x00,
          0};
}

// Mode 5 ends a write. It names no address and carries two bytes of data, with the checksum over
// the chunks sent before it.
const std::vector<std::uint8_t> kCommitCdb = {0x3B, 5, 0, 0, 0, 0, 0, 0, 2, 0};

// The start is rounded down and the end up to a 64 KiB block, and the range is moved in chunks of
// 0x8000. For 0x10001 to 0x2FFFF that is 0x10000 up to 0x30000, four chunks. The bar counts in
// chunks from address 0, so it runs from 0x10000 / 0x8000 = 2 to 0x30000 / 0x8000 = 6.
TEST_F(DeviceLayerTest, TransfersCoverWholeBlocksInChunks) {
  struct Case {
    const char* what;
    std::uint32_t romBase, start, end, base;
    std::vector<std::uint32_t> chunks;
    int min, max;
  };
  const Case cases[] = {
      {"inside two blocks", 0, 0x10001, 0x2FFFF, 0, {0x10000, 0x18000, 0x20000, 0x28000}, 2, 6},
      {"end on a block boundary is not rounded", 0, 0x30000, 0x40000, 0, {0x30000, 0x38000}, 6, 8},
      {"one byte", 0, 0x7FFFF, 0x7FFFF, 0, {0x70000, 0x78000}, 14, 16},
      {"whole image at 0x80000",
       0x80000,
       0x80000,
       0xFFFFF,
       0x80000,
       {0x80000, 0x88000, 0x90000, 0x98000, 0xA0000, 0xA8000, 0xB0000, 0xB8000, 0xC0000, 0xC8000,
        0xD0000, 0xD8000, 0xE0000, 0xE8000, 0xF0000, 0xF8000},
       16,
       32},
      // The end of the transfer lies past 32 bits: it is computed wide.
      {"the last block of the address space",
       0xFFF80000,
       0xFFFF0001,
       0xFFFFFFFF,
       0xFFF80000,
       {0xFFFF0000, 0xFFFF8000},
       0x1FFFE,
       0x20000},
      {"high addresses use other buffer ids",
       0x60000000,
       0x60000000,
       0x6000FFFF,
       0x60000000,
       {0x60000000, 0x60008000},
       0xC000,
       0xC002},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    emulator::InProcessDevices devices;
    QorDeviceConfig config = At(0);
    // The emulated ROM is moved to the base of the row, so that the addresses sent lie inside it.
    config.romBase = c.romBase;
    emulator::QorDevice& device = devices.Add(config, 1);
    devices.Attach();
    ASSERT_EQ(OpenDevice(), 1);
    for (std::size_t i = 0; i < image_->size(); ++i)
      (*image_)[i] = static_cast<std::uint8_t>(i * 31 + 7);

    device.ClearRecord();
    ProgressRecorder writeProgress;
    ASSERT_TRUE(WriteRom(c.start, c.end, c.base, *image_, writeProgress));
    std::vector<std::vector<std::uint8_t>> expected;
    for (std::uint32_t a : c.chunks) expected.push_back(WriteCdb(a));
    // One commit follows the last chunk, however many chunks there were.
    expected.push_back(kCommitCdb);
    EXPECT_EQ(Cdbs(device), expected);
    EXPECT_EQ(writeProgress.min, c.min);
    EXPECT_EQ(writeProgress.max, c.max);
    EXPECT_EQ(writeProgress.position, c.max);
    ASSERT_TRUE(device.Commits().at(0).matched);
    // The commit starts the programming, during which the device answers reads busy. The clock is
    // moved past it so that the reads below meet an idle device.
    devices.Clock().Advance(std::chrono::seconds(1));

    device.ClearRecord();
    auto back = std::make_unique<RomImage>();
    // Marks the bytes that ReadRom leaves alone, for the comparison at the end of the row.
    back->fill(0x11);
    ProgressRecorder readProgress;
    ASSERT_TRUE(ReadRom(c.start, c.end, c.base, *back, readProgress));
    expected.clear();
    // Each chunk is read twice and taken when both reads agree.
    for (std::uint32_t a : c.chunks) {
      expected.push_back(ReadCdb(a));
      expected.push_back(ReadCdb(a));
    }
    EXPECT_EQ(Cdbs(device), expected);
    // The bar moves once per chunk and not once per read: four chunks give 3 + 4 = 7 calls,
    // although eight reads were sent.
    EXPECT_EQ(readProgress.calls.size(), 3 + c.chunks.size());
    // Exactly the chunks moved; every other byte kept its contents.
    for (std::size_t i = 0; i < back->size(); ++i) {
      const std::uint32_t address = c.base + static_cast<std::uint32_t>(i);
      const bool moved = std::any_of(c.chunks.begin(), c.chunks.end(), [&](std::uint32_t a) {
        // Written as a difference because a + 0x8000 would wrap: for the chunk 0xFFFF8000 it is 0,
        // and no address would be below it.
        return address >= a && address - a < 0x8000;
      });
      // ASSERT stops at the first wrong byte, where EXPECT could report half a million of them.
      ASSERT_EQ((*back)[i], moved ? (*image_)[i] : 0x11) << std::hex << address;
    }
  }
}

// Both the raw range and the rounded one have to fit. For 0x10000 to 0x87FFF on base 0x8000 the
// difference of end and base is 0x7FFFF and would pass, but the end rounds up to 0x90000, which is
// 0x88000 above the base. With start and base both 0x8000, the start rounds down to 0, below the
// image.
TEST_F(DeviceLayerTest, RangesThatLeaveTheImageAreRefusedUntouched) {
  struct Case {
    const char* what;
    std::uint32_t start, end, base;
    bool accepted;
  };
  const Case cases[] = {
      {"end - base exactly 0x80000", 0x70000, 0x80000, 0, true},
      {"end - base 0x80001", 0x70000, 0x80001, 0, false},
      {"end below base", 0x0, 0x0FFFF, 0x10000, false},
      {"base not a multiple of 64 KiB (start below the image)", 0x08000, 0x87FFF, 0x08000, false},
      {"top beyond the image", 0x10000, 0x87FFF, 0x8000, false},
      {"start below base", 0x00000, 0x1FFFF, 0x10000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    emulator::InProcessDevices devices;
    emulator::QorDevice& device = devices.Add(At(0), 1);
    devices.Attach();
    ASSERT_EQ(OpenDevice(), 1);
    device.ClearRecord();
    ProgressRecorder readProgress, writeProgress;
    EXPECT_EQ(ReadRom(c.start, c.end, c.base, *image_, readProgress), c.accepted);
    EXPECT_EQ(WriteRom(c.start, c.end, c.base, *image_, writeProgress), c.accepted);
    // A refusal comes before the first command and before the first call on the bar, so neither
    // the device nor the window shows a trace of it.
    if (!c.accepted) {
      EXPECT_TRUE(device.Commands().empty());
      EXPECT_TRUE(readProgress.calls.empty());
      EXPECT_TRUE(writeProgress.calls.empty());
    }
  }
}

TEST_F(DeviceLayerTest, ChecksumRunsOverTheWholeCall) {
  emulator::QorDevice& device = OpenOne();
  image_->fill(0xFF);
  ASSERT_TRUE(WriteRom(0, 0x7FFFF, 0, *image_, progress_));
  // Sixteen chunks were sent for the whole image, but they share one commit and therefore one
  // checksum.
  ASSERT_EQ(device.Commits().size(), 1u);
  EXPECT_EQ(device.Commits()[0].received, 0x00);  // 0x8000 bytes of 0xFF sum to 0
  EXPECT_EQ(device.Commands().back().dataLength, 2u);
  devices_.Clock().Advance(std::chrono::seconds(1));  // let the device program

  // The two marked bytes lie in the chunks 0x10000 and 0x18000. Their sum is 0x80 + 0x81 = 0x101,
  // of which 0x01 is kept; a sum restarted for the second chunk would give 0x81.
  image_->fill(0);
  (*image_)[0x10000] = 0x80;
  (*image_)[0x1FFFF] = 0x81;  // in the second chunk of the block: one sum over both
  ASSERT_TRUE(WriteRom(0x10000, 0x1FFFF, 0, *image_, progress_));
  EXPECT_EQ(device.Commits()[1].received, 0x01);
  EXPECT_TRUE(device.Commits()[1].matched);
}

// A start above the end yields no chunks and still counts as success. The write differs from the
// read in that its commit goes out all the same, with a checksum of 0, so a caller that wants no
// command sent has to check the range first.
TEST_F(DeviceLayerTest, EmptyRangeReadsNothingAndWritesOnlyTheCommit) {
  emulator::QorDevice& device = OpenOne();
  EXPECT_TRUE(ReadRom(0x30000, 0x20000, 0, *image_, progress_));
  EXPECT_TRUE(device.Commands().empty());
  EXPECT_TRUE(WriteRom(0x30000, 0x20000, 0, *image_, progress_));
  EXPECT_EQ(Cdbs(device), (std::vector<std::vector<std::uint8_t>>{kCommitCdb}));
  EXPECT_EQ(device.Commits().at(0).received, 0);
}

TEST_F(DeviceLayerTest, FailedSecondChunkStopsBeforeTheCommit) {
  emulator::QorDevice& device = OpenOne();
  // The second write is chunk 0x18000, so the device already holds one staged chunk when the call
  // fails.
  device.InjectFault(FaultTrigger::Nth(CommandKind::kRomWrite, 2), Fault::HostFailure());
  EXPECT_FALSE(WriteRom(0x10001, 0x2FFFF, 0, *image_, progress_));
  EXPECT_EQ(device.Occurrences(CommandKind::kRomWrite), 2u);
  // Leaving out the commit is what keeps a partly sent range from being programmed.
  EXPECT_EQ(device.Occurrences(CommandKind::kCommit), 0u);
  // The bar stops after the one chunk that succeeded; the failing chunk does not move it.
  EXPECT_EQ(progress_.position, progress_.min + 1);
  EXPECT_EQ(progress_.min, 2);

  // Reads 1 and 2 are the first chunk's two reads; a medium error is not asked again.
  device.InjectFault(FaultTrigger::Nth(CommandKind::kRomRead, 3),
                     Fault::CheckCondition(3, 0x11, 0));
  ProgressRecorder readProgress;
  EXPECT_FALSE(ReadRom(0x10001, 0x2FFFF, 0, *image_, readProgress));
  // Read 3 is the first read of the second chunk, so one chunk was completed before the failure,
  // as in the write above.
  EXPECT_EQ(readProgress.position, readProgress.min + 1);
  EXPECT_EQ(device.Occurrences(CommandKind::kRomRead), 3u);
}

// The chunks have all been sent by then, so the bar already stands at its end. A full bar
// therefore does not mean success; the return value has to be checked.
TEST_F(DeviceLayerTest, FailedCommitFailsTheWrite) {
  emulator::QorDevice& device = OpenOne();
  device.InjectFault(FaultTrigger::Nth(CommandKind::kCommit, 1), Fault::CheckCondition(5, 0x26, 0));
  EXPECT_FALSE(WriteRom(0, 0xFFFF, 0, *image_, progress_));
  EXPECT_EQ(progress_.position, progress_.max);
}

// --- Completion wait

TEST_F(DeviceLayerTest, TheWaitNamesWhyItEnded) {
  const FaultTrigger every = FaultTrigger::From(CommandKind::kStatusRead, 1);
  struct Case {
    const char* what;
    // Polls are 100 ms apart and a started interval counts in full: 50 ms gives one poll, 150 ms
    // two and 10000 ms a hundred, while 0 or less gives none.
    std::int32_t timeoutMs;
    // Where this is empty no fault is injected, and the trigger beside it has no effect.
    std::optional<Fault> statusFault;
    FaultTrigger trigger;
    bool commitFirst;
    WaitResult result;
    std::uint64_t polls;
    std::uint64_t reads;  // each poll reads the block twice, unless the first read fails
  };
  // When the time runs out, the last poll decides the result. With faults from read 17 on, eight
  // polls use 16 reads and the last two fail on one read each: 18 reads, kUnreadable. With reads 1
  // to 9 failing, nine polls fail and the tenth is answered with two reads: 11 reads, kTimedOut.
  // Busy answers and reads that disagree count as not finished, not as unreadable.
  const Case cases[] = {
      {"programming finishes", 10000, std::nullopt, every, true, WaitResult::kFinished, 2, 4},
      {"nothing committed: times out after 100 polls", 10000, std::nullopt, every, false,
       WaitResult::kTimedOut, 100, 200},
      {"failure bit with the finished bit", 10000, Fault::StatusFailureBits(0x10000), every, true,
       WaitResult::kDeviceFailed, 1, 2},
      {"second failure bit", 10000, Fault::StatusFailureBits(0x20000), every, true,
       WaitResult::kDeviceFailed, 1, 2},
      {"a failed first poll is polled again", 10000, Fault::HostFailure(),
       FaultTrigger::Nth(CommandKind::kStatusRead, 1), true, WaitResult::kFinished, 2, 3},
      {"every poll fails", 10000, Fault::HostFailure(), every, true, WaitResult::kUnreadable, 100,
       100},
      {"polls fail at the end of the budget", 1000, Fault::HostFailure(),
       FaultTrigger::From(CommandKind::kStatusRead, 17), false, WaitResult::kUnreadable, 10, 18},
      {"an answered last poll after failed ones", 1000, Fault::HostFailure(),
       FaultTrigger{CommandKind::kStatusRead, 1, 9}, false, WaitResult::kTimedOut, 10, 11},
      {"busy polls count as not finished", 1000, Fault::Busy(), every, true, WaitResult::kTimedOut,
       10, 10},
      {"short reads never agree: not finished", 1000, Fault::ShortTransfer(4), every, true,
       WaitResult::kTimedOut, 10, 20},
      {"50 ms polls once", 50, std::nullopt, every, false, WaitResult::kTimedOut, 1, 2},
      {"150 ms polls twice", 150, std::nullopt, every, false, WaitResult::kTimedOut, 2, 4},
      {"0 ms does not poll", 0, std::nullopt, every, true, WaitResult::kTimedOut, 0, 0},
      {"negative does not poll", -100, std::nullopt, every, true, WaitResult::kTimedOut, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // WaitComplete is the same wait, true only when it finished.
    for (const bool waitComplete : {false, true}) {
      SCOPED_TRACE(waitComplete ? "WaitComplete" : "WaitForDevice");
      emulator::InProcessDevices devices;
      // The sleeps have to move the clock of this row's device; on the fixture's clock its
      // programming would not advance.
      g_clock = &devices.Clock();
      emulator::QorDevice& device = devices.Add(At(0), 1);  // programming takes 200 ms
      devices.Attach();
      ASSERT_EQ(OpenDevice(), 1);
      if (c.commitFirst) {
        // The commit of this write starts the programming that the wait then follows.
        ASSERT_TRUE(WriteRom(0, 0xFFFF, 0, *image_, progress_));
      }
      if (c.statusFault) device.InjectFault(c.trigger, *c.statusFault);
      // Taken after the write, so that just the time spent waiting is measured.
      const auto before = devices.Clock().Now();
      if (waitComplete) {
        EXPECT_EQ(WaitComplete(c.timeoutMs, progress_), c.result == WaitResult::kFinished);
      } else {
        EXPECT_EQ(WaitForDevice(0, c.timeoutMs), c.result);
      }
      EXPECT_EQ(device.Occurrences(CommandKind::kStatusRead), c.reads);
      // One sleep of 100 ms goes with each poll and comes before it. With 200 ms of programming
      // the polls fall at 100 and 200 ms, so the second one finds the device finished.
      EXPECT_EQ(devices.Clock().Now() - before, std::chrono::milliseconds(100 * c.polls));
    }
  }
  // The clocks of the rows are gone with their devices, so the pointer goes back to the one that
  // still exists.
  g_clock = &devices_.Clock();
}

// The library reports no residual count: a read is taken only when two reads into
// differently prefilled buffers agree, and "ask again" answers are asked again.
TEST_F(DeviceLayerTest, ReadsAreTakenOnlyWhenTwoReadsAgree) {
  struct Case {
    const char* what;
    FaultTrigger trigger;
    Fault fault;
    bool read;
  };
  // The range has four chunks, so in an undisturbed run read 3 opens the second chunk and read 5
  // the third. Rows that fault reads for good show that the retries end. A read without data
  // leaves both buffers with their different fills, which is how a status that reports no error is
  // still caught.
  const Case cases[] = {
      {"one short read is read again", FaultTrigger::Nth(CommandKind::kRomRead, 3),
       Fault::ShortTransfer(16384), true},
      {"one flipped byte is read again", FaultTrigger::Nth(CommandKind::kRomRead, 5),
       Fault::FlipByte(100), true},
      {"one busy answer is asked again", FaultTrigger::Nth(CommandKind::kRomRead, 1), Fault::Busy(),
       true},
      {"one unit attention is asked again", FaultTrigger::Nth(CommandKind::kRomRead, 2),
       Fault::CheckCondition(6, 0x29, 0), true},
      {"every read short", FaultTrigger::From(CommandKind::kRomRead, 1), Fault::ShortTransfer(0),
       false},
      {"condition met without data", FaultTrigger::From(CommandKind::kRomRead, 1),
       Fault::StatusOnly(0x04), false},
      {"busy for good", FaultTrigger::From(CommandKind::kRomRead, 1), Fault::Busy(), false},
      {"a medium error is not asked again", FaultTrigger::Nth(CommandKind::kRomRead, 1),
       Fault::CheckCondition(3, 0x11, 0), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    emulator::InProcessDevices devices;
    g_clock = &devices.Clock();
    emulator::QorDevice& device = devices.Add(At(0), 1);
    devices.Attach();
    ASSERT_EQ(OpenDevice(), 1);
    for (std::size_t i = 0; i < image_->size(); ++i)
      (*image_)[i] = static_cast<std::uint8_t>(i * 13 + 5);
    ASSERT_TRUE(WriteRom(0, 0x1FFFF, 0, *image_, progress_));
    devices.Clock().Advance(std::chrono::seconds(1));
    device.InjectFault(c.trigger, c.fault);
    auto back = std::make_unique<RomImage>();
    back->fill(0x11);
    EXPECT_EQ(ReadRom(0, 0x1FFFF, 0, *back, progress_), c.read);
    // A failed call gives no promise about the buffer, so its contents are compared after a
    // success alone.
    if (c.read) {
      EXPECT_TRUE(std::equal(back->begin(), back->begin() + 0x20000, image_->begin()));
    }
  }
  g_clock = &devices_.Clock();
}

// The two reads of the information block are compared over what is decoded from them.
TEST_F(DeviceLayerTest, InformationBlockIsTakenOnlyWhenTwoReadsAgree) {
  // The block is read once before the fault is armed: the reads it counts begin at 3.
  const auto nth = [](std::uint64_t n) { return FaultTrigger::Nth(CommandKind::kInfoRead, n); };
  // Counts from read 3 as well, the first one after the undisturbed call that opens each row.
  const FaultTrigger every = FaultTrigger::From(CommandKind::kInfoRead, 3);
  const Fault unitAttention = Fault::CheckCondition(6, 0x29, 0);
  struct Case {
    const char* what;
    std::vector<std::pair<FaultTrigger, Fault>> faults;
    InfoBlockRead result;
    // Counts the reads after the first undisturbed pair. One disagreement costs a second pair, so
    // 4; reads that keep disagreeing end after four pairs, 8; an answer that asks for a repeat is
    // sent four times in place of the first read, 4.
    std::uint64_t reads;
  };
  // The lengths and offsets mark what is decoded. The last byte used is at 0x47, so 0x47 bytes are
  // too few and 0x48 are enough. In the flag word a change of bit 0x20 forces another pair and a
  // change of 0x01 does not. kBusy needs busy answers throughout: one unit attention among them
  // makes it kFailed.
  const Case cases[] = {
      {"one empty read is read again",
       {{nth(3), Fault::ShortTransfer(0)}},
       InfoBlockRead::kRead,
       4},
      {"every read empty", {{every, Fault::ShortTransfer(0)}}, InfoBlockRead::kFailed, 8},
      {"every read cut after the magic",
       {{every, Fault::ShortTransfer(8)}},
       InfoBlockRead::kFailed,
       8},
      {"every read cut before the last region byte",
       {{every, Fault::ShortTransfer(0x47)}},
       InfoBlockRead::kFailed,
       8},
      {"every read without the uninterpreted tail",
       {{every, Fault::ShortTransfer(0x48)}},
       InfoBlockRead::kRead,
       2},
      {"a changed product code is read again",
       {{nth(4), Fault::FlipByte(0x0C)}},
       InfoBlockRead::kRead,
       4},
      {"a changed update bit is read again",
       {{nth(4), Fault::FlipByte(0x08, 0x20)}},
       InfoBlockRead::kRead,
       4},
      {"another flag bit counts for nothing",
       {{nth(4), Fault::FlipByte(0x08, 0x01)}},
       InfoBlockRead::kRead,
       2},
      {"an uninterpreted byte counts for nothing",
       {{nth(4), Fault::FlipByte(0x14, 0xFF)}},
       InfoBlockRead::kRead,
       2},
      {"busy for good", {{every, Fault::Busy()}}, InfoBlockRead::kBusy, 4},
      {"a unit attention, then busy",
       {{nth(3), unitAttention}, {every, Fault::Busy()}},
       InfoBlockRead::kFailed,
       4},
      {"unit attentions for good", {{every, unitAttention}}, InfoBlockRead::kFailed, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    emulator::InProcessDevices devices;
    g_clock = &devices.Clock();
    emulator::QorDevice& device = devices.Add(At(0), 1);
    devices.Attach();
    ASSERT_EQ(OpenDevice(), 1);
    // A block read before, so that a read that leaves the buffer alone would look good.
    DeviceInfo info{};
    ASSERT_EQ(ReadDeviceInfoBlock(info), InfoBlockRead::kRead);
    for (const auto& [trigger, fault] : c.faults) device.InjectFault(trigger, fault);
    // Clears what the first read stored, so a product code of 0 afterwards shows that the failed
    // call delivered nothing.
    info = {};
    EXPECT_EQ(ReadDeviceInfoBlock(info), c.result);
    // Takes off the two reads of the undisturbed call above.
    EXPECT_EQ(device.Occurrences(CommandKind::kInfoRead) - 2, c.reads);
    const bool read = c.result == InfoBlockRead::kRead;
    // What was taken is the device's own, never a changed or unsent byte.
    EXPECT_EQ(info.productCode, read ? 0x07200001u : 0u);
    EXPECT_EQ(info.canUpdate, read ? 1 : 0);
    EXPECT_EQ(std::string(info.productId.data(), 16),
              read ? "QOR-720KX       " : std::string(16, ' '));
    EXPECT_EQ(info.regions[kRegionCardIf].end, read ? 0x7FFFFu : kVersionAbsent);
  }
  g_clock = &devices_.Clock();
}

// A device that programs answers every command but the status read busy: its information
// is not read, for a reason other than a failure.
TEST_F(DeviceLayerTest, AProgrammingDeviceIsBusyNotUnreadable) {
  QorDeviceConfig config = At(0);
  config.programmingTime = std::chrono::seconds(5);
  emulator::QorDevice& device = OpenOne(config);
  ASSERT_TRUE(WriteRom(0, 0xFFFF, 0, *image_, progress_));
  // Makes sure that the busy answer below comes from running programming; with a device already
  // finished the test would prove nothing.
  ASSERT_TRUE(device.IsProgramming());
  DeviceInfo info{};
  EXPECT_EQ(ReadDeviceInfoBlock(info), InfoBlockRead::kBusy);
  EXPECT_EQ(info.canUpdate, 0);
  // ReadDeviceInfo has just true and false, so busy and failed look the same through it;
  // ReadDeviceInfoBlock is the call that tells them apart.
  EXPECT_FALSE(ReadDeviceInfo(info));
  // The status read is still answered during programming, and the sleeps between the polls carry
  // the clock over the 5 seconds, so the block can be read afterwards.
  EXPECT_EQ(WaitForDevice(0, 10000), WaitResult::kFinished);
  EXPECT_EQ(ReadDeviceInfoBlock(info), InfoBlockRead::kRead);
}

// A device that changes an uninterpreted word of both blocks on every read is still read,
// updated and waited for, each block read only twice.
TEST_F(DeviceLayerTest, ANoisyDeviceIsReadUpdatedAndWaitedFor) {
  QorDeviceConfig config = At(0);
  config.noisyBlocks = true;
  emulator::QorDevice& device = OpenOne(config);
  DeviceInfo info{};
  ASSERT_EQ(ReadDeviceInfoBlock(info), InfoBlockRead::kRead);
  EXPECT_EQ(info.productCode, 0x07200001u);
  // One pair was enough, so the changing word takes no part in the comparison; otherwise the pairs
  // would keep disagreeing.
  EXPECT_EQ(device.Occurrences(CommandKind::kInfoRead), 2u);

  for (std::size_t i = 0; i < image_->size(); ++i)
    (*image_)[i] = static_cast<std::uint8_t>(i * 3 + 1);
  ASSERT_TRUE(WriteRom(0x10000, 0x1FFFF, 0, *image_, progress_));
  EXPECT_EQ(WaitForDevice(0, 10000), WaitResult::kFinished);
  EXPECT_EQ(device.Occurrences(CommandKind::kStatusRead), 4u);  // two polls, two reads each
  EXPECT_TRUE(std::equal(image_->begin() + 0x10000, image_->begin() + 0x20000,
                         device.Rom().begin() + 0x10000));

  // A state word that changes between the two reads is still caught: that poll says "not
  // finished yet", although its first read says finished.
  ASSERT_TRUE(WriteRom(0x10000, 0x1FFFF, 0, *image_, progress_));
  // The device is finished before the wait begins, so an undisturbed wait would end with its first
  // poll.
  devices_.Clock().Advance(std::chrono::seconds(1));
  // The first wait used status reads 1 to 4. Read 6 is therefore the second read of the next poll;
  // its changed byte makes the pair disagree, and reads 7 and 8 of a further poll bring the total
  // to 8.
  device.InjectFault(FaultTrigger::Nth(CommandKind::kStatusRead, 6), Fault::FlipByte(0x04));
  EXPECT_EQ(WaitForDevice(0, 10000), WaitResult::kFinished);
  EXPECT_EQ(device.Occurrences(CommandKind::kStatusRead), 8u);
}

// The slot-explicit operations act on the slot they name, whichever one was opened.
TEST_F(DeviceLayerTest, SlotOperationsActOnTheNamedSlot) {
  emulator::QorDevice& first = devices_.Add(At(0), 1);
  emulator::QorDevice& second = devices_.Add(At(1), 2);
  devices_.Attach();
  // The slots follow the targets, so first is slot 0 and second is slot 1.
  ASSERT_EQ(OpenDevice(), 2);
  for (std::size_t i = 0; i < image_->size(); ++i)
    (*image_)[i] = static_cast<std::uint8_t>(i * 5 + 2);
  // Slot 1 is used because a function that ignored its argument and fell back to slot 0 would
  // still pass with 0.
  ASSERT_TRUE(WriteRomAt(1, 0x20000, 0x2FFFF, 0, *image_, progress_));
  EXPECT_EQ(WaitForDevice(1, 10000), WaitResult::kFinished);
  auto back = std::make_unique<RomImage>();
  back->fill(0x11);
  ASSERT_TRUE(ReadRomAt(1, 0x20000, 0x2FFFF, 0, *back, progress_));
  EXPECT_TRUE(
      std::equal(back->begin() + 0x20000, back->begin() + 0x30000, image_->begin() + 0x20000));
  EXPECT_TRUE(std::equal(second.Rom().begin() + 0x20000, second.Rom().begin() + 0x30000,
                         image_->begin() + 0x20000));
  // Checks both sides for the four kinds of command used above: none reached the unnamed device,
  // and the named one saw each kind.
  for (const CommandKind kind : {CommandKind::kRomWrite, CommandKind::kCommit,
                                 CommandKind::kStatusRead, CommandKind::kRomRead}) {
    EXPECT_EQ(first.Occurrences(kind), 0u);
    EXPECT_GT(second.Occurrences(kind), 0u);
  }
}

TEST_F(DeviceLayerTest, BusyWritesAreSentAgainOtherFailuresNot) {
  emulator::QorDevice& device = OpenOne();
  image_->fill(0x5A);
  device.InjectFault(FaultTrigger::Nth(CommandKind::kRomWrite, 1), Fault::Busy());
  device.InjectFault(FaultTrigger::Nth(CommandKind::kCommit, 1), Fault::Busy());
  EXPECT_TRUE(WriteRom(0, 0xFFFF, 0, *image_, progress_));
  // Two chunks make two writes, and the busy answer adds a third; in the same way the busy commit
  // is sent twice.
  EXPECT_EQ(device.Occurrences(CommandKind::kRomWrite), 3u);
  EXPECT_EQ(device.Occurrences(CommandKind::kCommit), 2u);
  EXPECT_TRUE(device.Commits().back().matched);
  devices_.Clock().Advance(std::chrono::seconds(1));

  // A unit attention may mean the device was reset and lost what it had staged.
  device.InjectFault(FaultTrigger::Nth(CommandKind::kRomWrite, 4),
                     Fault::CheckCondition(6, 0x29, 0));
  // The fourth write is the first chunk of this call. The counts stay at 4 and 2, so it was
  // neither sent again nor followed by a commit.
  EXPECT_FALSE(WriteRom(0, 0xFFFF, 0, *image_, progress_));
  EXPECT_EQ(device.Occurrences(CommandKind::kRomWrite), 4u);
  EXPECT_EQ(device.Occurrences(CommandKind::kCommit), 2u);
}

// BlockLast gives the last address of the block an address lies in, without wrapping at the top of
// the address space. WholeBlocksFitImage widens the range to whole blocks before it compares:
// 0x100 to 0x800FF fits a base of 0x100 as it stands, but its first block starts at 0, below the
// base. A start above the end is refused here, whereas WriteRom accepts it as empty.
TEST(BlockRanges, WholeBlocksOfAFileRange) {
  EXPECT_EQ(BlockLast(0x10000), 0x1FFFFu);
  EXPECT_EQ(BlockLast(0xFFFFFFFF), 0xFFFFFFFFu);
  struct Case {
    std::uint32_t start, end, base;
    bool fits;
  };
  const Case cases[] = {
      {0, 0x7FFFF, 0, true},
      {0x100, 0x1FF, 0, true},
      {0, 0x10000, 0, true},           // the block of 0x10000 is taken in
      {0, 0x70000, 0, true},           // its block ends at 0x7FFFF
      {0x100, 0x800FF, 0x100, false},  // a base off a block boundary
      {0x80000, 0xFFFFF, 0x80000, true},
      {0x7FFF0000, 0x7FFFFFFF, 0x7FF80000, true},
      {0xFFFF0001, 0xFFFFFFFF, 0xFFF80000, true},  // the last block of the address space
      {0x10000, 0x0FFFF, 0, false},
      {0x0, 0x0FFFF, 0x10000, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WholeBlocksFitImage(c.start, c.end, c.base), c.fits)
        << std::hex << c.start << "-" << c.end << "@" << c.base;
  }
}

TEST_F(DeviceLayerTest, WaitCompleteTakesCurrentEqualToExpectedAsDone) {
  // A device that never sets its finished bit but counts to the end.
  emulator::QorDevice& device = OpenOne();
  ASSERT_TRUE(WriteRom(0, 0xFFFF, 0, *image_, progress_));
  // Takes the finished bit out of every status read, so the wait can end just through the second
  // condition, the current count having reached the expected one.
  device.InjectFault(FaultTrigger::From(CommandKind::kStatusRead, 1), Fault::NeverFinish());
  // Lets the programming run to its end first, so that the two counts are equal at the first poll.
  devices_.Clock().Advance(std::chrono::seconds(1));
  EXPECT_TRUE(WaitComplete(10000, progress_));
}

// --- A whole download, change and update on one emulated device

TEST_F(DeviceLayerTest, DownloadChangeUpdateAndVerify) {
  emulator::QorDevice& device = OpenOne();
  std::vector<std::uint8_t> original(0x80000);
  // Mixes in the next higher address byte, so neighbouring runs of 256 bytes differ and data put
  // at a wrong offset shows.
  for (std::size_t i = 0; i < original.size(); ++i)
    original[i] = static_cast<std::uint8_t>(i ^ (i >> 8));
  // Sets the emulated ROM directly, without a command, so the download below has known contents to
  // find.
  ASSERT_TRUE(device.WriteRom(0, original));

  DeviceInfo info{};
  ASSERT_TRUE(ReadDeviceInfo(info));
  RomFileHeader header{};
  ASSERT_TRUE(BuildRomHeader(info, header));
  // The range comes from the header built out of the device's information, and the same header is
  // stored with the file, so the restore further down writes exactly what was read here.
  ASSERT_TRUE(ReadRom(header.imageStart, header.imageEnd, header.imageBase, *image_, progress_));
  const auto file = std::filesystem::temp_directory_path() / "qor720kx-test-backup.zfw";
  ASSERT_EQ(SaveRomFile(file, header, *image_, progress_), 0);

  (*image_)[0x12345] ^= 0xFF;
  // The changed byte 0x12345 lies in this block, so writing the one block is enough to bring the
  // change to the device.
  ASSERT_TRUE(WriteRom(0x10000, 0x1FFFF, 0, *image_, progress_));
  // Needed before the next read, because the device answers reads busy while it programs.
  ASSERT_TRUE(WaitComplete(10000, progress_));
  // Wipes the buffer, so the comparison below sees what came from the device and not what was left
  // from the write.
  image_->fill(0xFF);
  ASSERT_TRUE(ReadRom(header.imageStart, header.imageEnd, header.imageBase, *image_, progress_));
  EXPECT_EQ((*image_)[0x12345], original[0x12345] ^ 0xFF);
  RomFileHeader readBack{};
  // The image now differs from the saved file in the one changed byte, and -6 is the answer for
  // that; 0 would mean they are equal.
  EXPECT_EQ(CompareRomFile(file, readBack, *image_, progress_), -6);

  // Restoring the backup brings the device back to its original ROM.
  RomFileHeader loaded{};
  ASSERT_EQ(LoadRomFile(file, loaded, *image_, progress_), 0);
  ASSERT_TRUE(WriteRom(loaded.imageStart, loaded.imageEnd, loaded.imageBase, *image_, progress_));
  ASSERT_TRUE(WaitComplete(10000, progress_));
  image_->fill(0xFF);
  ASSERT_TRUE(ReadRom(loaded.imageStart, loaded.imageEnd, loaded.imageBase, *image_, progress_));
  EXPECT_EQ(CompareRomFile(file, readBack, *image_, progress_), 0);
  // Compares with the emulated ROM itself, so the result does not rest on ReadRom and
  // CompareRomFile alone.
  EXPECT_TRUE(std::equal(original.begin(), original.end(), device.Rom().begin()));
  // Covers the chunks and the commits of both updates: the volume has to stay locked over the
  // whole sequence, not just when the device is opened.
  for (const auto& w : device.WriteBufferArrivals()) {
    EXPECT_TRUE(w.volumeLocked);
  }
  EXPECT_TRUE(device.Violations().empty());
  std::filesystem::remove(file);
}

}  // namespace
