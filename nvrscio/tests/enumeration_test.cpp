// Scanning on the emulated platform: order, sort keys, mutex names, retries and skips.
#include "library_fixture.h"

namespace nvrtest {
namespace {

using ::testing::ElementsAre;

// Scans emulated drives and checks the outcome from three sides: the count NvrScScan returns, the
// library's global slot table, and the platform's record of opened drives, mutex names, sleeps and
// open handles. Drives, scripted answers and held mutexes are set up before the scan that is to
// meet them. The callbacks are the tests a scan applies to a drive's INQUIRY data. The table
// outlives a scan, so tests that loop over cases reset the library between them. Reading drive
// numbers in slot order shows both which drives were kept and how they were sorted.
std::vector<std::int32_t> SlotDrives() {
  std::vector<std::int32_t> drives;
  for (std::uint32_t i = 0; i < nvr::g_deviceTable.slotCount; ++i) {
    drives.push_back(nvr::g_deviceTable.slots[i].driveNumber);
  }
  return drives;
}

// Compares a prefix of the product field, which starts at byte 16 and has no NUL. Returning -1
// here and 1 in Only508 shows that both values accept a drive; 0 rejects it.
std::int32_t NVRSCIO_CALL Only720(const std::uint8_t* inquiry) {
  return std::memcmp(inquiry + 16, "QOR-720KX", 9) == 0 ? -1 : 0;
}

std::int32_t NVRSCIO_CALL Only508(const std::uint8_t* inquiry) {
  return std::memcmp(inquiry + 16, "QOR-508", 7) == 0 ? 1 : 0;
}

// Global because the callback is a plain function that receives nothing but the INQUIRY data.
std::string g_seenVendor;

std::int32_t NVRSCIO_CALL RememberVendor(const std::uint8_t* inquiry) {
  // The vendor field is 8 bytes padded with spaces, without a NUL, so the length is given.
  g_seenVendor.assign(reinterpret_cast<const char*>(inquiry + 8), 8);
  return 1;
}

TEST_F(LibraryTest, NullQualifierEmptiesTheTableAndOpensNothing) {
  AddDevice(1);
  AttachAndScan(1);
  // Gives the emptying scan a locked volume to release, which the unlock count below confirms.
  ASSERT_EQ(NvrScLock(0), 1);
  const std::size_t opened = platform_.openedDrives().size();
  EXPECT_EQ(NvrScScan(nullptr, nullptr), 0);
  EXPECT_EQ(platform_.openedDrives().size(), opened);
  EXPECT_EQ(platform_.UnlockRequests(1), 1);
  EXPECT_EQ(platform_.OpenHandleCount(), 0);
  EXPECT_EQ(NvrScGetCdb(0), nullptr);
}

TEST_F(LibraryTest, ScanWalksDrivesOneTo31AndNeverDriveZero) {
  AddDevice(0);
  AttachAndScan(0);
  std::vector<int> expected;
  for (int n = 1; n <= 31; ++n) expected.push_back(n);
  // Drives that do not exist are recorded too: the list shows attempts to open, not successes.
  EXPECT_EQ(platform_.openedDrives(), expected);
}

// The limit is set by the longest name a scan can give, ending "/Device30": 12 + 238 + 9 = 259
// characters, 260 with the NUL. With 239 the name for Device0 would still fit, yet the scan is
// refused before it opens a drive.
TEST_F(LibraryTest, QualifierThatCannotMakeAMutexNameOpensNothing) {
  AddDevice(1);
  Attach();
  EXPECT_EQ(NvrScScan(nullptr, std::string(238, 'q').c_str()), 1);
  EXPECT_EQ(platform_.openedMutexNames().back(),
            "mutexSptiIo/" + std::string(238, 'q') + "/Device0");
  const std::size_t opened = platform_.openedDrives().size();
  EXPECT_EQ(NvrScScan(nullptr, std::string(239, 'q').c_str()), 0);
  EXPECT_EQ(platform_.openedDrives().size(), opened);
  // The refused scan also dropped the slot that the first one filled.
  EXPECT_EQ(platform_.OpenHandleCount(), 0);
}

TEST_F(LibraryTest, SlotsAreSortedByAddressWhateverTheirDriveNumbers) {
  struct Device {
    int drive;
    // Empty for a drive that gives no address; it sorts after even 9, 9, 9, 9.
    std::optional<nvr::ScsiAddress> address;
  };
  struct Case {
    const char* what;
    std::vector<Device> devices;
    std::vector<std::int32_t> order;
  };
  // In the last row 0x80 would come first if bytes were compared as signed, being -128.
  const Case cases[] = {
      {"port before target", {{3, Address(2, 0, 0, 0)}, {5, Address(1, 0, 3, 0)}}, {5, 3}},
      {"no address sorts last",
       {{1, std::nullopt}, {2, Address(9, 9, 9, 9)}, {3, Address(0, 0, 0, 0)}},
       {3, 2, 1}},
      {"path, then target, then lun",
       {{1, Address(0, 1, 0, 0)},
        {2, Address(0, 0, 1, 0)},
        {3, Address(0, 0, 0, 1)},
        {4, Address(0, 0, 0, 0)}},
       {4, 3, 2, 1}},
      {"bytes compare unsigned",
       {{1, Address(0x80, 0, 0, 0)}, {2, Address(0x01, 0, 0, 0)}},
       {2, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const Device& d : c.devices) AddDevice(d.drive, d.address);
    Attach();
    ASSERT_EQ(NvrScScan(nullptr, "QOR-MTX"), static_cast<std::int32_t>(c.order.size()));
    EXPECT_EQ(SlotDrives(), c.order);
    // The record travels with its address.
    const auto& slot0 = nvr::g_deviceTable.slots[0];
    for (const Device& d : c.devices) {
      if (d.drive != c.order[0]) continue;
      const nvr::ScsiAddress expected = d.address.value_or(nvr::ScsiAddress{});
      EXPECT_EQ(std::memcmp(&slot0.scsiAddress, &expected, sizeof expected), 0);
    }
    nvr::DetachBackend();
    nvr::ResetLibraryState();
    // Later cases reuse the drive numbers; a leftover drive 4 would turn up in the two-drive case
    // that follows.
    for (const Device& d : c.devices) platform_.RemoveDrive(d.drive);
  }
}

TEST_F(LibraryTest, MutexNamesFollowTheAcceptanceIndex) {
  AddDevice(2, Address(0, 0, 5, 0));
  AddDevice(4, Address(0, 0, 0, 0), "OTHER DISK");
  AddDevice(7, Address(0, 0, 1, 0));
  Attach();
  // Drive 2 takes index 0; drive 4 opens Device1 and is rejected; drive 7 then opens Device1
  // again.
  ASSERT_EQ(NvrScScan(Only720, "QOR-MTX"), 2);
  // The rejected drive 4 gave its index back, so drive 7 is named like it was.
  EXPECT_THAT(platform_.openedMutexNames(),
              ElementsAre("mutexSptiIo/QOR-MTX/Device0", "mutexSptiIo/QOR-MTX/Device1",
                          "mutexSptiIo/QOR-MTX/Device1"));
  // Sorted by address: drive 7 (target 1) first, though it was accepted second.
  EXPECT_EQ(SlotDrives(), (std::vector<std::int32_t>{7, 2}));
  EXPECT_EQ(platform_.OpenHandleCount(), 4);  // the rejected drive keeps nothing open
  // Device1 belongs to drive 7, which sits in slot 0: sorting moves the slot but not the mutex
  // name.
  platform_.HoldMutexElsewhere("mutexSptiIo/QOR-MTX/Device1");
  EXPECT_EQ(NvrScTestUnitReady(0), ResultBusy);
  EXPECT_EQ(NvrScTestUnitReady(1), 0);
}

TEST_F(LibraryTest, InquiryCarriesTheLunAndTheTestSeesItsData) {
  ScriptedTarget& device = AddDevice(1, Address(0, 0, 0, 3));
  Attach();
  ASSERT_EQ(NvrScScan(RememberVendor, "QOR-MTX"), 1);
  EXPECT_EQ(g_seenVendor, "NAVIR   ");
  ASSERT_EQ(device.received().size(), 1u);
  // LUN 3 goes in the top three bits of byte 1: 3 << 5 = 0x60.
  EXPECT_THAT(device.received()[0].cdb, ElementsAre(0x12, 0x60, 0, 0, 36, 0));
  EXPECT_EQ(device.received()[0].direction, DataDirection::FromDevice);
  EXPECT_EQ(device.received()[0].length, 36u);
}

TEST_F(LibraryTest, BusyInquiryIsTriedSixteenTimesAMinuteApart) {
  struct Case {
    int busyAnswers;
    bool accepted;
  };
  for (const Case c : {Case{15, true}, Case{16, false}}) {
    SCOPED_TRACE(c.busyAnswers);
    ScriptedTarget& device = AddDevice(1);
    device.ThenBusy(c.busyAnswers);
    Attach();
    // The sleep counter runs on across cases, so only the difference counts.
    const std::uint64_t slept = platform_.SleptMs();
    EXPECT_EQ(NvrScScan(nullptr, "QOR-MTX"), c.accepted ? 1 : 0);
    EXPECT_EQ(device.InquiryCount(), c.accepted ? c.busyAnswers + 1 : 16);
    // One second follows each busy answer, the sixteenth included: 16 busy answers cost 16000 ms
    // although no further try is made.
    EXPECT_EQ(platform_.SleptMs() - slept, 1000u * c.busyAnswers);
    EXPECT_EQ(platform_.OpenHandleCount(), c.accepted ? 2 : 0);
    nvr::DetachBackend();
    nvr::ResetLibraryState();
  }
}

TEST_F(LibraryTest, MutexHeldThroughoutSkipsTheDriveAndTheNextMeetsTheSameName) {
  ScriptedTarget& first = AddDevice(1);
  ScriptedTarget& second = AddDevice(2);
  ScriptedTarget& third = AddDevice(3);
  platform_.HoldMutexElsewhere("mutexSptiIo/QOR-MTX/Device0");
  Attach();
  // Each drive meets the same held name, so nothing reaches any; 16 seconds each pass.
  EXPECT_EQ(NvrScScan(nullptr, "QOR-MTX"), 0);
  EXPECT_EQ(first.received().size() + second.received().size() + third.received().size(), 0u);
  EXPECT_EQ(platform_.SleptMs(), 3u * 16 * 1000);
  // One entry per drive, though the mutex was tried for 16 seconds: the retries do not open the
  // name again.
  EXPECT_THAT(platform_.openedMutexNames(),
              ElementsAre("mutexSptiIo/QOR-MTX/Device0", "mutexSptiIo/QOR-MTX/Device0",
                          "mutexSptiIo/QOR-MTX/Device0"));
  EXPECT_EQ(platform_.OpenHandleCount(), 0);
}

TEST_F(LibraryTest, DrivesThatFailAreSkippedWithNothingLeftOpen) {
  AddDevice(1).Then(ScsiResult::CheckCondition(5, 0x24, 0));  // INQUIRY fails
  AddDevice(2);
  platform_.Drive(2).opens = false;
  AddDevice(3, std::nullopt);  // no address: kept
  AddDevice(4, Address(0, 0, 4, 0));
  // Only a drive that comes after one acceptance asks for this name, so drive 3, still at index 0,
  // is not affected.
  platform_.RefuseMutexCreation("mutexSptiIo/QOR-MTX/Device1");
  AddDevice(5, Address(0, 0, 5, 0)).Then(ScsiResult{ScsiResult::Transport::kHostFailure});
  Attach();
  // Drive 3 takes Device0; drive 4 cannot get Device1; drive 5's INQUIRY is lost.
  EXPECT_EQ(NvrScScan(nullptr, "QOR-MTX"), 1);
  EXPECT_EQ(SlotDrives(), (std::vector<std::int32_t>{3}));
  EXPECT_EQ(nvr::g_deviceTable.slots[0].scsiAddress.Length, 0u);
  // A kept drive holds two handles, the drive's and its mutex's.
  EXPECT_EQ(platform_.OpenHandleCount(), 2);
}

TEST_F(LibraryTest, EachScanKeepsOnlyWhatItsOwnTestAccepts) {
  AddDevice(1, Address(0, 0, 1, 0), "QOR-720KX");
  AddDevice(2, Address(0, 0, 2, 0), "QOR-508");
  AddDevice(3, Address(0, 0, 3, 0), "QOR-508");
  Attach();
  EXPECT_EQ(NvrScScan(Only720, "QOR-MTX"), 1);
  EXPECT_EQ(NvrScScan(Only508, "QOR-MTX"), 2);
  EXPECT_EQ(SlotDrives(), (std::vector<std::int32_t>{2, 3}));
  // Two kept drives with two handles each; drive 1's pair from the first scan is closed.
  EXPECT_EQ(platform_.OpenHandleCount(), 4);
}

}  // namespace
}  // namespace nvrtest
