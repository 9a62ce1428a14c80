// The real libnvrscio.so, unmodified, against emulated devices through SG_IO.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <numeric>

#include "nvrscio.h"
#include "sgio_fixture.h"

namespace sgiotest {
namespace {

using emulator::CommandKind;
using emulator::Fault;
using emulator::FaultTrigger;
using ::testing::ElementsAre;

std::int32_t NVRSCIO_CALL IsNavir(const std::uint8_t* inquiry) {
  return std::memcmp(inquiry + 8, "NAVIR   ", 8) == 0;
}

std::uint32_t ProductCodeOf(std::int32_t slot) {
  std::uint8_t block[128] = {};
  EXPECT_EQ(NvrScReadBuffer(slot, 2, 4, 0x1000, block, sizeof block), 0);
  std::uint32_t code;
  std::memcpy(&code, block + 0x0C, 4);
  return code;
}

// Sends one 32 KiB chunk for ROM address `address`, commits it and waits for the device.
void WriteChunk(std::uint32_t address, std::vector<std::uint8_t>& chunk) {
  ASSERT_EQ(NvrScWriteBuffer(0, 4, address >> 24, address & 0xFFFFFF, chunk.data(), 0x8000), 0);
  std::uint8_t list[2] = {
      static_cast<std::uint8_t>(std::accumulate(chunk.begin(), chunk.end(), 0u)), 0};
  ASSERT_EQ(NvrScWriteBuffer(0, 5, 0, 0, list, 2), 0);
  for (int poll = 0; poll < 200; ++poll) {
    std::uint8_t status[128];
    ASSERT_EQ(NvrScReadBuffer(0, 2, 4, 0x1080, status, sizeof status), 0);
    std::uint32_t state;
    std::memcpy(&state, status + 4, 4);
    ASSERT_EQ(state & 0x30000, 0u);
    if (state & 1) return;
    usleep(10000);
  }
  FAIL() << "programming did not finish";
}

// --- Scan order across several devices, and two scans in one process.

TEST(Client, DISABLED_ScanOrder) {
  for (int scan = 0; scan < 2; ++scan) {
    ASSERT_EQ(NvrScScan(IsNavir, "QOR-MTX"), 3);
    EXPECT_EQ(ProductCodeOf(0), 1u);  // 0:0:1:0
    EXPECT_EQ(ProductCodeOf(1), 2u);  // 0:0:2:0
    EXPECT_EQ(ProductCodeOf(2), 3u);  // 1:0:0:0
    std::uint8_t block[128];
    EXPECT_EQ(NvrScReadBuffer(3, 2, 4, 0x1000, block, sizeof block), ResultInvalidRequest);
  }
}

TEST_F(SgIoTest, ScanSortsByAddressAndSkipsOtherDisks) {
  emulator::QorDeviceConfig other = Device(0, 0);
  other.model = emulator::QorModel::kCustom;
  AddDevice(other, 0);
  AddDevice(Device(0, 2, 2), 1);
  AddDevice(Device(0, 1, 1), 3);
  emulator::QorDeviceConfig lun = Device(1, 0, 3);
  lun.address.lun = 1;
  AddDevice(lun, 5);
  ASSERT_EQ(RunClient("ScanOrder"), 0);
  // The scan's INQUIRY, as the device saw it: the LUN in byte 1.
  EXPECT_THAT(devices_[3]->Commands().at(0).cdb, ElementsAre(0x12, 0x20, 0, 0, 36, 0));
  EXPECT_EQ(devices_[3]->Commands().at(0).dataLength, 36u);
  // The other maker's disk was asked and skipped: it got INQUIRYs only.
  for (const auto& c : devices_[0]->Commands()) EXPECT_EQ(c.kind, CommandKind::kInquiry);
  for (const auto& d : devices_) EXPECT_TRUE(d->Violations().empty());
}

// --- A testbed's mutexes are its own.

TEST(Client, DISABLED_ScanFindsOne) {
  ASSERT_EQ(NvrScScan(IsNavir, "QOR-MTX"), 1);
  EXPECT_EQ(NvrScTestUnitReady(0), 0);
}

TEST_F(SgIoTest, AMutexHeldOnTheMachineDoesNotReachTheTestbed) {
  // What a program on a real device would hold: slot 0's mutex in the machine's directory.
  ::mkdir("/run/lock/nvrscio", 01777);
  const std::string path = "/run/lock/nvrscio/mutexSptiIo%2FQOR-MTX%2FDevice0";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0666);
  ASSERT_GE(fd, 0);
  // Another run on this machine may hold it already: held either way.
  const bool mine = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  AddDevice(Device(0, 0), 0);
  // Met, the scan would retry for 16 seconds and then skip the device.
  EXPECT_EQ(RunClient("ScanFindsOne"), 0);
  if (mine) ::flock(fd, LOCK_UN);
  ::close(fd);
}

// --- READ/WRITE BUFFER round trip with the volume lock.

TEST(Client, DISABLED_RoundTrip) {
  ASSERT_EQ(NvrScScan(IsNavir, "QOR-MTX"), 1);
  ASSERT_EQ(NvrScLock(0), 1);
  std::vector<std::uint8_t> chunk(0x8000);
  for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<std::uint8_t>(i * 7 + 1);
  WriteChunk(0x18000, chunk);
  std::vector<std::uint8_t> back(0x8000);
  // Reads address the same ROM through buffer id (A >> 24) + 0xA0.
  ASSERT_EQ(NvrScReadBuffer(0, 2, 0xA0, 0x18000, back.data(), 0x8000), 0);
  EXPECT_EQ(back, chunk);
  ASSERT_EQ(NvrScUnlock(0), 1);
  WriteChunk(0x20000, chunk);
  EXPECT_EQ(NvrScFree(), 1);
}

TEST_F(SgIoTest, WritesRoundTripAndArriveUnderTheVolumeLock) {
  emulator::QorDevice& device = AddDevice(Device(0, 0), 0);
  ASSERT_EQ(RunClient("RoundTrip"), 0);
  std::vector<std::uint8_t> rom(0x8000);
  ASSERT_TRUE(device.ReadRom(0x18000, rom));
  for (std::size_t i = 0; i < rom.size(); ++i)
    ASSERT_EQ(rom[i], static_cast<std::uint8_t>(i * 7 + 1));
  const auto& writes = device.WriteBufferArrivals();
  ASSERT_EQ(writes.size(), 4u);
  EXPECT_TRUE(writes[0].volumeLocked);
  EXPECT_TRUE(writes[1].volumeLocked);
  EXPECT_FALSE(writes[2].volumeLocked);  // after the unlock
  EXPECT_FALSE(writes[3].volumeLocked);
  ASSERT_EQ(device.Commits().size(), 2u);
  EXPECT_TRUE(device.Commits()[0].matched);
  EXPECT_TRUE(device.Violations().empty());
}

TEST(Client, DISABLED_LockRefused) {
  ASSERT_EQ(NvrScScan(IsNavir, "QOR-MTX"), 1);
  EXPECT_EQ(NvrScLock(0), 0);
  EXPECT_EQ(NvrScUnlock(0), 1);  // never locked
}

TEST_F(SgIoTest, LockIsRefusedWhileAnotherHoldsTheDisk) {
  AddDevice(Device(0, 0), 0);
  const std::string disk = Testbed().RootDir() + "/dev/sda";
  const int fd = ::open(disk.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(RunClient("LockRefused"), 0);
  ::close(fd);
}

// --- Answers that are not success.

TEST(Client, DISABLED_ResultCodes) {
  ASSERT_EQ(NvrScScan(IsNavir, "QOR-MTX"), 1);
  EXPECT_EQ(NvrScTestUnitReady(0), 0x24000005);               // CHECK CONDITION 5/24/00
  EXPECT_EQ(NvrScTestUnitReady(0), ResultBusy);               // NOT READY 2/04/07
  EXPECT_EQ(NvrScTestUnitReady(0), ResultPassThroughFailed);  // lost on the transport
  EXPECT_EQ(NvrScTestUnitReady(0), ResultPassThroughFailed);  // the ioctl fails
  EXPECT_EQ(NvrScTestUnitReady(0), ResultPassThroughFailed);  // CHECK CONDITION, no sense
  EXPECT_EQ(NvrScTestUnitReady(0), ResultBusy);               // BUSY status, no sense
  EXPECT_EQ(NvrScTestUnitReady(0), ResultPassThroughFailed);  // CHECK CONDITION, 0/00/00
  EXPECT_EQ(NvrScTestUnitReady(0), 0);
  std::uint32_t capacity[2];
  ASSERT_EQ(NvrScReadCapacity(0, 0, capacity), 0);
  EXPECT_EQ(capacity[0], 2047u);
  EXPECT_EQ(capacity[1], 512u);
}

TEST_F(SgIoTest, SenseAndTransportFailuresBecomeResultCodes) {
  emulator::QorDevice& device = AddDevice(Device(0, 0), 0);
  const Fault faults[] = {Fault::CheckCondition(5, 0x24, 0),
                          Fault::Busy(),
                          Fault::HostFailure(),
                          Fault::RequestFailed(),
                          Fault::StatusOnly(0x02),
                          Fault::StatusOnly(0x08),
                          Fault::CheckCondition(0, 0, 0)};
  std::uint64_t n = 1;
  for (const Fault& f : faults) device.InjectFault(FaultTrigger::Nth(CommandKind::kOther, n++), f);
  EXPECT_EQ(RunClient("ResultCodes"), 0);
}

}  // namespace
}  // namespace sgiotest
