// The Windows platform's pieces that need no device: the drive path, the SPTI record of a
// request, how its answer turns into a result code, and what the system's answers mean.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "nvr/library.h"
#include "windows/spti.h"

namespace {

using nvr::PassThroughOutcome;
using nvr::PassThroughRequest;
using nvr::spti::DirectRequest;

// A request as the library writes it before sending a command.
PassThroughRequest Request(std::uint8_t dataIn, std::uint32_t length, void* buffer) {
  // Value-initialised, so the fields not assigned below, such as ScsiStatus, start as zero;
  // ReadDirectAnswer has to bring the status in later.
  PassThroughRequest r{};
  r.Length = 44;
  // Path, target and unit get three different numbers, so a mix-up between them in
  // FillDirectRequest would fail the record test.
  r.PathId = 1;
  r.TargetId = 2;
  r.Lun = 3;
  r.CdbLength = 10;
  // The whole array is filled, past the ten bytes that CdbLength announces, and each byte differs
  // from its neighbours. A short or shifted copy therefore shows in the comparison of the complete
  // Cdb.
  for (std::size_t i = 0; i < sizeof r.Cdb; ++i) r.Cdb[i] = static_cast<std::uint8_t>(0xA0 + i);
  r.SenseInfoLength = nvr::kSenseInfoLength;
  r.DataIn = dataIn;
  r.DataTransferLength = length;
  r.DataBuffer = buffer;
  r.TimeOutValue = nvr::kTimeOutSeconds;
  // This offset counts from the start of PassThroughRequest. It means nothing inside a
  // DirectRequest, so the record test expects FillDirectRequest to put its own offset there.
  r.SenseInfoOffset = offsetof(PassThroughRequest, senseArea);
  return r;
}

TEST(WindowsSpti, DrivePathsNameThePhysicalDrive) {
  // The numbers cover one and two digits, with 9 and 10 on either side of the step. With the C++
  // escapes undone, the first path reads \\.\Physicaldrive1.
  const std::pair<int, std::string> cases[] = {
      {1, "\\\\.\\Physicaldrive1"},
      {9, "\\\\.\\Physicaldrive9"},
      {10, "\\\\.\\Physicaldrive10"},
      {31, "\\\\.\\Physicaldrive31"},
  };
  for (const auto& [n, expected] : cases) {
    char path[nvr::spti::kDrivePathSize];
    // No byte of the buffer is zero beforehand, so the string below ends in the right place only
    // if FormatDrivePath writes the terminator itself.
    std::memset(path, 'x', sizeof path);
    nvr::spti::FormatDrivePath(n, path);
    EXPECT_EQ(std::string(path), expected);
  }
}

TEST(WindowsSpti, RecordFollowsTheRequestInEachDirection) {
  std::uint8_t data[512];
  struct Case {
    std::uint8_t dataIn;
    std::uint32_t length;
    void* buffer;
    UCHAR expected;
  };
  // Besides the three directions, the table has a command without data (length 0, null buffer) and
  // a length of 0x10000, which would turn into 0 if it were ever squeezed through 16 bits.
  const Case cases[] = {
      {nvr::kDataIn, 512, data, SCSI_IOCTL_DATA_IN},
      {nvr::kDataOut, 512, data, SCSI_IOCTL_DATA_OUT},
      {nvr::kDataUnspecified, 512, data, SCSI_IOCTL_DATA_UNSPECIFIED},
      {nvr::kDataUnspecified, 0, nullptr, SCSI_IOCTL_DATA_UNSPECIFIED},
      {nvr::kDataIn, 0x10000, data, SCSI_IOCTL_DATA_IN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.dataIn));
    SCOPED_TRACE(c.length);
    const PassThroughRequest request = Request(c.dataIn, c.length, c.buffer);
    DirectRequest record;
    std::memset(&record, 0xEE, sizeof record);  // whatever was on the stack before
    // After the 0xEE fill, the zero status and zero sense bytes expected below can only come from
    // this call.
    nvr::spti::FillDirectRequest(request, record);
    const SCSI_PASS_THROUGH_DIRECT& h = record.header;
    // Length must be the size of the system's own structure, which differs between 32-bit and
    // 64-bit builds; the 44 in the request is not carried over.
    EXPECT_EQ(h.Length, sizeof(SCSI_PASS_THROUGH_DIRECT));
    EXPECT_EQ(h.ScsiStatus, 0);
    EXPECT_EQ(h.PathId, 1);
    EXPECT_EQ(h.TargetId, 2);
    EXPECT_EQ(h.Lun, 3);
    EXPECT_EQ(h.CdbLength, 10);
    EXPECT_EQ(h.SenseInfoLength, 24);
    EXPECT_EQ(h.DataIn, c.expected);
    EXPECT_EQ(h.DataTransferLength, c.length);
    EXPECT_EQ(h.TimeOutValue, 120u);
    EXPECT_EQ(h.DataBuffer, c.buffer);  // direct: the caller's buffer, no copy
    EXPECT_EQ(h.SenseInfoOffset, offsetof(DirectRequest, sense));
    // Compares all bytes of the system's Cdb array, so those beyond CdbLength have to be copied as
    // well.
    EXPECT_EQ(0, std::memcmp(h.Cdb, request.Cdb, sizeof h.Cdb));
    EXPECT_TRUE(std::all_of(std::begin(record.sense), std::end(record.sense),
                            [](UCHAR b) { return b == 0; }));
  }
}

TEST(WindowsSpti, SenseAreaLiesAfterTheSystemRecord) {
  // The system writes sense data at SenseInfoOffset from the start of the buffer, up to
  // SenseInfoLength bytes: all of it must land inside the record's sense area.
  EXPECT_GE(offsetof(DirectRequest, sense), sizeof(SCSI_PASS_THROUGH_DIRECT));
  EXPECT_LE(offsetof(DirectRequest, sense) + nvr::kSenseInfoLength, sizeof(DirectRequest));
  // The buffer handed to the system is read as a SCSI_PASS_THROUGH_DIRECT from its first byte, and
  // SenseInfoOffset counts from there too, so nothing may stand before the header.
  EXPECT_EQ(offsetof(DirectRequest, header), 0u);
  // Catches a structure packing that would move the pointer off its natural alignment and away
  // from where the system looks for it.
  EXPECT_EQ(offsetof(SCSI_PASS_THROUGH_DIRECT, DataBuffer) % alignof(void*), 0u);

  // A longer sense length than the area holds is cut to the area.
  PassThroughRequest request = Request(nvr::kDataIn, 0, nullptr);
  request.SenseInfoLength = 200;
  DirectRequest record;
  nvr::spti::FillDirectRequest(request, record);
  EXPECT_EQ(record.header.SenseInfoLength, sizeof record.sense);
}

TEST(WindowsSpti, AnswersMapToResultCodes) {
  struct Case {
    const char* what;
    bool succeeded;
    std::uint8_t status;
    std::vector<std::uint8_t> sense;
    std::int32_t expected;
  };
  // Fixed-format sense: the key is in byte 2, the additional code in byte 12 and its qualifier in
  // byte 13. Here key 0x05 and code 0x24 give 0x24000005: the code goes to the top byte, the key
  // to the lowest.
  const std::vector<std::uint8_t> illegal = {0x70, 0, 0x05, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x24, 0x00};
  const std::vector<std::uint8_t> reset = {0x70, 0, 0x06, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x28, 0x00};
  // Key 0x02 with 0x04/0x07 says an operation is in progress, so it becomes ResultBusy instead of
  // a number built from the sense bytes.
  const std::vector<std::uint8_t> inProgress = {0x70, 0, 0x02, 0, 0, 0,    0,
                                                10,   0, 0,    0, 0, 0x04, 0x07};
  // Descriptor format, marked by 0x72, has the key in byte 1 and the additional code in byte 2,
  // hence 0x29000006. Reading it at the fixed-format positions would find zeros.
  const std::vector<std::uint8_t> descriptor = {0x72, 0x06, 0x29, 0x00};
  // A failed call outranks whatever status and sense the record holds. After a call that
  // succeeded, the two busy statuses need no sense to give ResultBusy, while a check condition
  // without sense counts as a failed pass-through.
  const Case cases[] = {
      {"good", true, 0x00, {}, 0},
      {"condition met", true, 0x04, {}, 0},
      {"I/O control failed", false, 0x00, {}, ResultPassThroughFailed},
      {"I/O control failed, stale sense", false, 0x02, illegal, ResultPassThroughFailed},
      {"check condition, illegal request", true, 0x02, illegal, 0x24000005},
      {"check condition, unit attention", true, 0x02, reset, 0x28000006},
      {"device busy via sense", true, 0x02, inProgress, ResultBusy},
      {"descriptor sense", true, 0x02, descriptor, 0x29000006},
      {"check condition, no sense", true, 0x02, {}, ResultPassThroughFailed},
      {"reservation conflict, no sense", true, 0x18, {}, ResultPassThroughFailed},
      {"busy status", true, 0x08, {}, ResultBusy},
      {"task set full", true, 0x28, {}, ResultBusy},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::uint8_t data[8];
    PassThroughRequest request = Request(nvr::kDataIn, sizeof data, data);
    DirectRequest record;
    // Clears the sense area, so the short sense lists copied in below are followed by zeros and an
    // empty list means no sense at all.
    nvr::spti::FillDirectRequest(request, record);
    // What the system leaves in the buffer.
    record.header.ScsiStatus = c.status;
    std::copy(c.sense.begin(), c.sense.end(), record.sense);
    const PassThroughOutcome outcome = nvr::spti::ReadDirectAnswer(c.succeeded, record, request);
    EXPECT_EQ(outcome,
              c.succeeded ? PassThroughOutcome::kCompleted : PassThroughOutcome::kRequestFailed);
    // The status and sense in the request are checked only after a successful call; after a failed
    // one, the outcome alone has to lead to the expected result.
    if (c.succeeded) {
      EXPECT_EQ(request.ScsiStatus, c.status);
      EXPECT_TRUE(std::equal(c.sense.begin(), c.sense.end(), request.senseArea));
    }
    EXPECT_EQ(nvr::ComposeResult(outcome, request.ScsiStatus, request.senseArea), c.expected);
  }
}

TEST(WindowsSpti, OnlyTheNtFamilyRunsTheBackend) {
  struct Case {
    bool queried;
    DWORD platformId;
    bool expected;
  };
  // In the last row the version query itself failed, so the platform number must not count even
  // though it names NT.
  const Case cases[] = {
      {true, VER_PLATFORM_WIN32_NT, true},
      {true, VER_PLATFORM_WIN32_WINDOWS, false},
      {true, VER_PLATFORM_WIN32s, false},
      {false, VER_PLATFORM_WIN32_NT, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(nvr::spti::SupportsPassThrough(c.queried, c.platformId), c.expected)
        << c.queried << " " << c.platformId;
  }
}

TEST(WindowsSpti, AnAbandonedMutexIsOwnedLikeAFreeOne) {
  struct Case {
    DWORD waitResult;
    bool obtained;
  };
  // WAIT_ABANDONED means the previous owner ended without releasing, and Windows has passed
  // ownership to the waiter. Treating it as a failure would leave the mutex owned with nobody set
  // to release it.
  const Case cases[] = {
      {WAIT_OBJECT_0, true},
      {WAIT_ABANDONED, true},
      {WAIT_TIMEOUT, false},
      {WAIT_FAILED, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(nvr::spti::MutexObtained(c.waitResult), c.obtained) << c.waitResult;
  }
}

}  // namespace
