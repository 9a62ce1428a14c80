// The core exports, command execution and the volume lock on the emulated platform.
#include <functional>

#include "library_fixture.h"

namespace nvrtest {
namespace {

using ::testing::ElementsAreArray;

// Runs the exported functions against the emulated platform and checks both the value the caller
// gets and what reached the platform: requests, lock and dismount counts, sleeps and open handles.
// Nearly every test adds devices, attaches and scans, then calls exports by slot index. Devices
// have to be added before the scan that should find them. Scripted answers are queued after it,
// because the scan's INQUIRY would otherwise use up the first one. The attached backend and the
// slot table belong to the library, not to a test, so the fixture's destructor detaches and resets
// them.
constexpr std::uint8_t kTestUnitReady[6] = {0, 0, 0, 0, 0, 0};

// Every export that takes a slot, called on slot 0 with harmless arguments.
std::vector<std::pair<const char*, std::function<std::int32_t()>>> SlotExports() {
  // Static storage lets the captureless lambdas use these arrays after SlotExports has returned.
  static std::uint8_t buffer[512];
  static std::uint32_t words[2];
  return {
      {"NvrScExecCmd", [] { return NvrScExecCmd(0, 0, kTestUnitReady, 6, nullptr, 0); }},
      {"NvrScLock", [] { return NvrScLock(0); }},
      {"NvrScUnlock", [] { return NvrScUnlock(0); }},
      {"NvrScTestUnitReady", [] { return NvrScTestUnitReady(0); }},
      {"NvrScRezeroUnit", [] { return NvrScRezeroUnit(0); }},
      {"NvrScRequestSense", [] { return NvrScRequestSense(0, 18, buffer); }},
      {"NvrScRead6", [] { return NvrScRead6(0, 0, 1, buffer, 512); }},
      {"NvrScWrite6", [] { return NvrScWrite6(0, 0, 1, buffer, 512); }},
      {"NvrScInquiry", [] { return NvrScInquiry(0, 36, buffer); }},
      {"NvrScStartStopUnit", [] { return NvrScStartStopUnit(0, 0, 1); }},
      {"NvrScPreventAllowMediaRemoval", [] { return NvrScPreventAllowMediaRemoval(0, 1); }},
      {"NvrScReadCapacity", [] { return NvrScReadCapacity(0, 0, words); }},
      {"NvrScRead10", [] { return NvrScRead10(0, 0, 1, buffer, 512); }},
      {"NvrScWrite10", [] { return NvrScWrite10(0, 0, 1, buffer, 512); }},
      {"NvrScReadBuffer", [] { return NvrScReadBuffer(0, 2, 4, 0x1000, buffer, 128); }},
      {"NvrScWriteBuffer", [] { return NvrScWriteBuffer(0, 5, 0, 0, buffer, 2); }},
      {"NvrScRead12", [] { return NvrScRead12(0, 0, 1, buffer, 512); }},
      {"NvrScWrite12", [] { return NvrScWrite12(0, 0, 1, buffer, 512); }},
  };
}

TEST_F(LibraryTest, WithoutBackendEveryExportGivesItsUninstalledAnswer) {
  AddDevice(1);
  // The never-attached pass has to come first, as nothing detaches between the two passes.
  for (bool attachedOnUnsupportedPlatform : {false, true}) {
    SCOPED_TRACE(attachedOnUnsupportedPlatform ? "attached, platform check failed"
                                               : "never attached");
    if (attachedOnUnsupportedPlatform) {
      platform_.SetSupported(false);
      Attach();
    }
    // Zeroed in each pass, so the version words must be written anew even when the return value 0
    // says that no backend is installed.
    std::uint32_t first = 0, second = 0;
    EXPECT_EQ(NvrScGetVersion(&first, &second), 0);
    EXPECT_EQ(first, 0x00100000u);
    EXPECT_EQ(second, 1u);
    EXPECT_EQ(NvrScScan(nullptr, "QOR-MTX"), ResultInvalidRequest);
    EXPECT_EQ(NvrScGetCdb(0), nullptr);
    EXPECT_EQ(NvrScFree(), 0);
    for (const auto& [name, call] : SlotExports()) {
      EXPECT_EQ(call(), ResultInvalidRequest) << name;
    }
    // Drive 1 exists and could be opened, so empty lists show that the exports refuse before they
    // touch the platform.
    EXPECT_TRUE(platform_.openedDrives().empty());
    EXPECT_TRUE(platform_.requests().empty());
  }
}

TEST_F(LibraryTest, GetVersionReportsTheBackendAndWritesOnlyTheWordsGiven) {
  Attach();
  EXPECT_EQ(NvrScGetVersion(nullptr, nullptr), 1);
  // Starts at a value other than the expected 1, so a call that skips the write is noticed.
  std::uint32_t second = 7;
  EXPECT_EQ(NvrScGetVersion(nullptr, &second), 1);
  EXPECT_EQ(second, 1u);
}

TEST_F(LibraryTest, ExecCmdChecksItsArgumentsAtTheirBoundaries) {
  AddDevice(1);
  AttachAndScan(1);
  // One byte more than the longest accepted transfer, so that even the refused 65537-byte row has
  // real memory behind it.
  std::uint8_t data[0x10001] = {};
  struct Case {
    const char* what;
    std::int32_t direction, cdbLength, dataLength;
    bool nullBuffer, sent;
  };
  // The rows fix these limits: a CDB of 6 to 16 bytes and, for directions 1 to 3, a buffer that is
  // not null with 2 to 0x10000 bytes. Under direction 0 neither buffer nor length is checked, so
  // 0x20000 bytes with a null buffer is still sent.
  const Case cases[] = {
      {"CDB length 5", 0, 5, 0, true, false},
      {"CDB length 6", 0, 6, 0, true, true},
      {"CDB length 16", 0, 16, 0, true, true},
      {"CDB length 17 (does not fit the area)", 0, 17, 0, true, false},
      {"CDB length -1", 0, -1, 0, true, false},
      {"in, 1 byte", 1, 6, 1, false, false},
      {"in, 2 bytes", 1, 6, 2, false, true},
      {"in, 65536 bytes", 1, 6, 0x10000, false, true},
      {"in, 65537 bytes", 1, 6, 0x10001, false, false},
      {"in, negative length", 1, 6, -2, false, false},
      {"in, no buffer", 1, 6, 512, true, false},
      {"out, no buffer", 2, 6, 512, true, false},
      {"out, 0 bytes", 2, 6, 0, false, false},
      {"direction 3, 1 byte", 3, 6, 1, false, false},
      {"direction 3, no buffer", 3, 6, 2, true, false},
      {"direction 3, 2 bytes", 3, 6, 2, false, true},
      {"direction 0x100 counts as none", 0x100, 6, 0, true, true},
      {"none, anything goes", 0, 6, 0x20000, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Compared as a difference, because the scan's INQUIRY and the rows already sent are in the
    // same list.
    const std::size_t before = platform_.requests().size();
    const std::uint8_t cdb[17] = {0x00};
    const std::int32_t result =
        NvrScExecCmd(0, c.direction, cdb, c.cdbLength, c.nullBuffer ? nullptr : data, c.dataLength);
    EXPECT_EQ(platform_.requests().size() - before, c.sent ? 1u : 0u);
    if (c.sent) {
      EXPECT_EQ(result, 0);
    } else {
      EXPECT_EQ(result, ResultInvalidRequest);
    }
  }
}

TEST_F(LibraryTest, ExecCmdRefusesABadSlotIndexAndANullCdb) {
  AddDevice(1);
  AttachAndScan(1);
  // One device was found, so only slot 0 is filled. The index is signed, so a negative one has to
  // be refused as well.
  for (std::int32_t slot : {1, 31, 32, -1}) {
    EXPECT_EQ(NvrScExecCmd(slot, 0, kTestUnitReady, 6, nullptr, 0), ResultInvalidRequest) << slot;
  }
  EXPECT_EQ(NvrScExecCmd(0, 0, nullptr, 6, nullptr, 0), ResultInvalidRequest);
  EXPECT_EQ(platform_.requests().size(), 1u);  // the scan's INQUIRY only
}

TEST_F(LibraryTest, RequestRecordCarriesTheAddressDirectionAndLimits) {
  // Port, path, target and LUN all differ, so a swapped field in the request record would show.
  AddDevice(1, Address(3, 1, 7, 2));
  AttachAndScan(1);
  std::uint8_t data[64];
  struct Case {
    std::int32_t direction;
    std::uint8_t dataIn;
  };
  // Bits above the low byte of the direction have no effect: 0x101 acts as 1 and gives DataIn 1,
  // 0x202 acts as 2 and gives DataIn 0. Directions 0 and 3 both give 2, the unspecified direction.
  for (const Case c :
       {Case{0, 2}, Case{1, 1}, Case{2, 0}, Case{3, 2}, Case{0x101, 1}, Case{0x202, 0}}) {
    SCOPED_TRACE(c.direction);
    const std::uint8_t cdb[10] = {0x3C, 2, 4};
    ASSERT_EQ(NvrScExecCmd(0, c.direction, cdb, 10, data, sizeof data), 0);
    const nvr::PassThroughRequest& r = platform_.requests().back().request;
    EXPECT_EQ(r.Length, 44);
    EXPECT_EQ(r.PathId, 1);
    EXPECT_EQ(r.TargetId, 7);
    EXPECT_EQ(r.Lun, 2);
    EXPECT_EQ(r.CdbLength, 10);
    EXPECT_EQ(r.SenseInfoLength, 24);
    EXPECT_EQ(r.DataIn, c.dataIn);
    EXPECT_EQ(r.DataTransferLength, sizeof data);
    // The caller's own pointer, not a copy: the data moves directly to or from this buffer.
    EXPECT_EQ(r.DataBuffer, data);
    EXPECT_EQ(r.TimeOutValue, 120u);
    // Counted from the start of the record, so the sense bytes land in the senseArea that travels
    // with it.
    EXPECT_EQ(r.SenseInfoOffset, offsetof(nvr::PassThroughRequest, senseArea));
    EXPECT_THAT(platform_.requests().back().cdb, ElementsAreArray(cdb));
    // The mutex must be owned while the request is out, or another process using the same name
    // could send a command in between.
    EXPECT_TRUE(platform_.requests().back().mutexHeld);
  }
}

ScsiResult WithStatus(std::uint8_t status) {
  ScsiResult r;
  r.status = status;
  return r;
}

ScsiResult Transport(ScsiResult::Transport transport) {
  ScsiResult r;
  r.transport = transport;
  return r;
}

// Descriptor format keeps key, ASC and ASCQ in bytes 1 to 3, where fixed format has them in bytes
// 2, 12 and 13. A reader that ignores the response code 0x72 would pick up the wrong bytes.
ScsiResult DescriptorSense(std::uint8_t key, std::uint8_t asc, std::uint8_t ascq) {
  ScsiResult r = WithStatus(emulator::scsi_status::kCheckCondition);
  r.sense[0] = 0x72;
  r.sense[1] = key;
  r.sense[2] = asc;
  r.sense[3] = ascq;
  r.senseLength = 8;
  return r;
}

TEST_F(LibraryTest, ResultCodesComeFromSenseDataAndFailuresNeverReadAsSuccess) {
  ScriptedTarget& device = AddDevice(1);
  AttachAndScan(1);
  struct Case {
    const char* what;
    ScsiResult answer;
    std::int32_t expected;
  };
  // A code is ASC, ASCQ, a zero byte and the key, from high to low: 17/01 with key 1 gives
  // 0x17010001. Sense 2/04/07 becomes ResultBusy instead of 0x04070002. An ASC of 0x80 or more
  // sets the sign bit, so the sign alone does not tell a sense code from other results. Without
  // sense the status decides: 0x08 and 0x28 are busy, 0x04 is success, 0x02 and 0x18 are failures.
  const Case cases[] = {
      {"good", ScsiResult::Good(), 0},
      {"illegal request 24/00", ScsiResult::CheckCondition(5, 0x24, 0x00), 0x24000005},
      {"unit attention 28/00", ScsiResult::CheckCondition(6, 0x28, 0x00), 0x28000006},
      {"not ready 04/07 is busy", ScsiResult::CheckCondition(2, 0x04, 0x07), ResultBusy},
      {"high ASC", ScsiResult::CheckCondition(0x0B, 0x80, 0x01),
       static_cast<std::int32_t>(0x8001000B)},
      {"descriptor-format sense", DescriptorSense(3, 0x11, 0x00), 0x11000003},
      {"good with recovered-error sense",
       [] {
         // CheckCondition fills in the sense; resetting the status then leaves a GOOD answer that
         // still carries sense, and the sense must win.
         ScsiResult r = ScsiResult::CheckCondition(1, 0x17, 0x01);
         r.status = 0;
         return r;
       }(),
       0x17010001},
      {"check condition without sense", WithStatus(0x02), ResultPassThroughFailed},
      {"busy status without sense", WithStatus(0x08), ResultBusy},
      {"task set full without sense", WithStatus(0x28), ResultBusy},
      {"reservation conflict without sense", WithStatus(0x18), ResultPassThroughFailed},
      {"condition met", WithStatus(0x04), 0},
      {"transport lost it", Transport(ScsiResult::Transport::kHostFailure),
       ResultPassThroughFailed},
      {"request failed", Transport(ScsiResult::Transport::kRequestFailed), ResultPassThroughFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each row queues one answer and sends one command, so the script is empty again before the
    // next row.
    device.Then(c.answer);
    EXPECT_EQ(NvrScTestUnitReady(0), c.expected);
  }
  // A failed request leaves the slot usable.
  EXPECT_EQ(NvrScTestUnitReady(0), 0);
}

TEST_F(LibraryTest, SenseAreaIsClearedBeforeEachRequest) {
  ScriptedTarget& device = AddDevice(1);
  AttachAndScan(1);
  device.Then(ScsiResult::CheckCondition(5, 0x24, 0));
  ASSERT_EQ(NvrScTestUnitReady(0), 0x24000005);
  // This answer is GOOD and brings no sense. Since sense counts even under GOOD status, bytes left
  // from the first command would give 0x24000005 again.
  EXPECT_EQ(NvrScTestUnitReady(0), 0);
}

TEST_F(LibraryTest, CdbAreaIsFilledBeforeTheChecksAndNeverCleared) {
  AddDevice(1);
  AddDevice(2, Address(0, 0, 1, 0));
  AttachAndScan(2);
  std::uint8_t* area0 = NvrScGetCdb(0);
  std::uint8_t* area1 = NvrScGetCdb(1);
  ASSERT_NE(area0, nullptr);
  ASSERT_NE(area1, nullptr);
  EXPECT_EQ(NvrScGetCdb(2), nullptr);

  const std::uint8_t twelve[12] = {0xA8, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
  std::uint8_t data[512];
  ASSERT_EQ(NvrScExecCmd(0, 1, twelve, 12, data, sizeof data), 0);
  // Too short to be sent, but it fits the area, so it is copied before the length check refuses
  // it.
  const std::uint8_t five[5] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
  EXPECT_EQ(NvrScExecCmd(0, 0, five, 5, nullptr, 0), ResultInvalidRequest);
  // The five new bytes replace the front; from index 5 on, the earlier 12-byte CDB is still there.
  const std::uint8_t afterRefusal[12] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 5, 6, 7, 8, 9, 10, 11};
  EXPECT_THAT(std::vector<std::uint8_t>(area0, area0 + 12), ElementsAreArray(afterRefusal));

  // Nothing is copied for an index out of range or a CDB too long for the area.
  std::uint8_t before1[16];
  std::memcpy(before1, area1, 16);
  const std::uint8_t seventeen[17] = {0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55,
                                      0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55};
  // Length 6 would be valid, so only the slot index can be the reason for this refusal; in the
  // next call only the length can be.
  EXPECT_EQ(NvrScExecCmd(2, 0, seventeen, 6, nullptr, 0), ResultInvalidRequest);
  EXPECT_EQ(NvrScExecCmd(1, 0, seventeen, 17, nullptr, 0), ResultInvalidRequest);
  EXPECT_EQ(std::memcmp(before1, area1, 16), 0);
  EXPECT_EQ(area0[0], 0xEE);

  // The area itself may be filled in place and passed as the CDB.
  std::memcpy(area1, kTestUnitReady, 6);
  const std::size_t sent = platform_.requests().size();
  // Source and destination are the same memory here, so the copy into the area must leave the
  // bytes as they are.
  EXPECT_EQ(NvrScExecCmd(1, 0, area1, 6, nullptr, 0), 0);
  ASSERT_EQ(platform_.requests().size(), sent + 1);
  EXPECT_THAT(platform_.requests().back().cdb, ElementsAreArray(kTestUnitReady));
}

TEST_F(LibraryTest, MutexHeldElsewhereAnswersBusyAtOnceAndSendsNothing) {
  AddDevice(1);
  AttachAndScan(1);
  const std::size_t sent = platform_.requests().size();
  // The name holds the string given to NvrScScan and the slot index, so this blocks slot 0 alone.
  platform_.HoldMutexElsewhere("mutexSptiIo/QOR-MTX/Device0");
  EXPECT_EQ(NvrScTestUnitReady(0), ResultBusy);
  EXPECT_EQ(platform_.requests().size(), sent);
  // A command does not wait for the mutex; the caller decides whether to try again.
  EXPECT_EQ(platform_.SleptMs(), 0u);
  platform_.HoldMutexElsewhere("mutexSptiIo/QOR-MTX/Device0", false);
  EXPECT_EQ(NvrScTestUnitReady(0), 0);
  EXPECT_EQ(platform_.requests().size(), sent + 1);
}

TEST_F(LibraryTest, LockCountsRequestsAndKeepsItsStateOnRefusal) {
  AddDevice(1);
  AttachAndScan(1);
  EXPECT_EQ(NvrScUnlock(0), 1);  // not locked: no request
  EXPECT_EQ(platform_.UnlockRequests(1), 0);

  EXPECT_EQ(NvrScLock(0), 1);
  // Locking a locked slot succeeds from the remembered state, so the counts below stay at one lock
  // request and one dismount.
  EXPECT_EQ(NvrScLock(0), 1);
  EXPECT_EQ(platform_.LockRequests(1), 1);
  EXPECT_EQ(platform_.Dismounts(1), 1);
  EXPECT_TRUE(platform_.VolumeLocked(1));

  // A refused unlock must leave the slot marked as locked. Otherwise the next NvrScUnlock would
  // return 1 without a request and the volume would stay locked.
  platform_.Drive(1).unlockRefused = true;
  EXPECT_EQ(NvrScUnlock(0), 0);
  EXPECT_TRUE(platform_.VolumeLocked(1));
  platform_.Drive(1).unlockRefused = false;
  EXPECT_EQ(NvrScUnlock(0), 1);
  EXPECT_FALSE(platform_.VolumeLocked(1));
  // One refused and one accepted request; the unlock at the start of the test sent none.
  EXPECT_EQ(platform_.UnlockRequests(1), 2);

  platform_.Drive(1).lockRefused = true;
  EXPECT_EQ(NvrScLock(0), 0);
  EXPECT_EQ(NvrScUnlock(0), 1);  // still unlocked: no request
  EXPECT_EQ(platform_.UnlockRequests(1), 2);
  // Still the one from the first lock: a refused lock must not dismount the volume.
  EXPECT_EQ(platform_.Dismounts(1), 1);

  EXPECT_EQ(NvrScLock(1), 0);
  EXPECT_EQ(NvrScLock(-1), 0);
  // A slot that is not there gives 0, unlike an existing slot that is merely unlocked, which gives
  // 1.
  EXPECT_EQ(NvrScUnlock(1), 0);
}

TEST_F(LibraryTest, FreeUnlocksAndClosesEverySlot) {
  AddDevice(1);
  AddDevice(2, Address(0, 0, 1, 0));
  AttachAndScan(2);
  ASSERT_EQ(NvrScLock(1), 1);
  // Two handles for each of the two devices: the drive and its named mutex.
  EXPECT_EQ(platform_.OpenHandleCount(), 4);
  EXPECT_EQ(NvrScFree(), 1);
  // Slot 1 is drive 2, the only one locked, so exactly one unlock request is due.
  EXPECT_EQ(platform_.UnlockRequests(2), 1);
  EXPECT_EQ(platform_.OpenHandleCount(), 0);
  EXPECT_EQ(NvrScGetCdb(0), nullptr);
  EXPECT_EQ(NvrScTestUnitReady(0), ResultInvalidRequest);
  // With a backend attached the answer is 1 even when there is nothing to free; 0 means that no
  // backend is attached.
  EXPECT_EQ(NvrScFree(), 1);  // empty table
}

TEST_F(LibraryTest, UnloadingUnlocksAndClosesEverything) {
  AddDevice(1);
  AttachAndScan(1);
  ASSERT_EQ(NvrScLock(0), 1);
  // Detaching has to free the slots itself, as no NvrScFree came before. The fixture's destructor
  // detaches once more, so a second call must do no harm.
  nvr::DetachBackend();
  EXPECT_EQ(platform_.UnlockRequests(1), 1);
  EXPECT_EQ(platform_.OpenHandleCount(), 0);
  EXPECT_EQ(NvrScGetVersion(nullptr, nullptr), 0);
}

}  // namespace
}  // namespace nvrtest
