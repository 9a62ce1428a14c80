// The Linux platform's pieces that need no device: the sg_io_hdr of a request, how its
// answer turns into a result code, and lock-file names.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "linux/linux_platform.h"
#include "linux/sg_io.h"
#include "nvr/library.h"

namespace {

using nvr::PassThroughOutcome;
using nvr::PassThroughRequest;

// Checks how a request becomes an sg_io_hdr, how a finished one becomes a result code, how mutex
// names become file names, and how a scan treats a node it cannot open. The answer test follows
// the real order: fill the header, write what the driver would return into it and the sense area,
// classify, then compose. ComposeResult reads the request's status and sense, so it comes after
// ClassifySgIo. The scan test replaces the open function and reads back the calls recorded in
// static members, which it must clear first.
PassThroughRequest Request(std::uint8_t dataIn, std::uint32_t length, void* buffer) {
  PassThroughRequest r{};
  r.CdbLength = 10;
  r.Cdb[0] = 0x3C;
  r.SenseInfoLength = 24;
  r.DataIn = dataIn;
  r.DataTransferLength = length;
  r.DataBuffer = buffer;
  r.TimeOutValue = 120;
  return r;
}

TEST(LinuxSgIo, HeaderFollowsTheRequest) {
  std::uint8_t data[512];
  struct Case {
    std::uint8_t dataIn;
    std::uint32_t length;
    int direction;
  };
  // An unspecified direction depends on the length: with 512 bytes it is passed on as unknown,
  // with 0 bytes it becomes no transfer at all.
  const Case cases[] = {
      {nvr::kDataIn, 512, SG_DXFER_FROM_DEV},
      {nvr::kDataOut, 512, SG_DXFER_TO_DEV},
      {nvr::kDataUnspecified, 512, SG_DXFER_UNKNOWN},
      {nvr::kDataUnspecified, 0, SG_DXFER_NONE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.dataIn));
    PassThroughRequest request = Request(c.dataIn, c.length, data);
    std::memset(request.senseArea, 0xAA, sizeof request.senseArea);
    // Left uninitialised, so the zeros expected below for iovec_count and flags have to be written
    // by FillSgIoHeader.
    sg_io_hdr_t header;
    nvr::linux_sg::FillSgIoHeader(request, header);
    EXPECT_EQ(header.interface_id, 'S');
    EXPECT_EQ(header.dxfer_direction, c.direction);
    EXPECT_EQ(header.cmd_len, 10);
    EXPECT_EQ(header.cmdp, request.Cdb);
    EXPECT_EQ(header.dxfer_len, c.length);
    EXPECT_EQ(header.dxferp, data);  // direct: the caller's buffer
    EXPECT_EQ(header.mx_sb_len, 24);
    // Points into the request itself, so the request must stay alive and in place until the ioctl
    // has returned.
    EXPECT_EQ(header.sbp, request.senseArea);
    // The request counts seconds and sg counts milliseconds: 120 becomes 120000.
    EXPECT_EQ(header.timeout, 120000u);
    EXPECT_EQ(header.iovec_count, 0);
    EXPECT_EQ(header.flags, 0u);
  }
}

TEST(LinuxSgIo, AnswersMapToResultCodes) {
  struct Case {
    const char* what;
    int ioctlResult;
    std::uint8_t status, host, driver;
    std::vector<std::uint8_t> sense;
    std::int32_t expected;
  };
  // Fixed format: key in byte 2, ASC in byte 12, ASCQ in byte 13, so this composes to 0x24000005.
  const std::vector<std::uint8_t> illegal = {0x70, 0, 0x05, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x24, 0x00};
  const std::vector<std::uint8_t> inProgress = {0x70, 0, 0x02, 0, 0, 0,    0,
                                                10,   0, 0,    0, 0, 0x04, 0x07};
  const std::vector<std::uint8_t> descriptor = {0x72, 0x06, 0x29, 0x00};
  // Key, ASC and ASCQ 0; only the incorrect-length flag set.
  const std::vector<std::uint8_t> lengthOnly = {0xF0, 0, 0x20, 0, 0, 0, 0, 10};
  const std::vector<std::uint8_t> noErrorDescriptor = {0x72, 0x00, 0x00, 0x00};
  // A failed ioctl, a host error or a driver error outranks any sense data, which may not belong
  // to a completed command. Driver status 0x08 only says that sense is present, while 0x28 has
  // further bits set and counts as an error. Sense that names no error leaves the decision to the
  // status: failure for 0x02, busy for 0x08, success for 0x00.
  const Case cases[] = {
      {"good", 0, 0x00, 0, 0, {}, 0},
      {"ioctl failed", -1, 0x00, 0, 0, {}, ResultPassThroughFailed},
      {"check condition with sense", 0, 0x02, 0, 0x08, illegal, 0x24000005},
      {"device busy via sense", 0, 0x02, 0, 0x08, inProgress, ResultBusy},
      {"descriptor sense", 0, 0x02, 0, 0x08, descriptor, 0x29000006},
      {"check condition, no sense", 0, 0x02, 0, 0, {}, ResultPassThroughFailed},
      {"check condition, sense names no error", 0, 0x02, 0, 0x08, lengthOnly,
       ResultPassThroughFailed},
      {"check condition, descriptor names no error", 0, 0x02, 0, 0x08, noErrorDescriptor,
       ResultPassThroughFailed},
      {"busy status, sense names no error", 0, 0x08, 0, 0x08, lengthOnly, ResultBusy},
      {"good status with informational sense", 0, 0x00, 0, 0x08, lengthOnly, 0},
      {"busy status", 0, 0x08, 0, 0, {}, ResultBusy},
      {"task set full", 0, 0x28, 0, 0, {}, ResultBusy},
      {"no connect", 0, 0x00, 0x01, 0, {}, ResultPassThroughFailed},
      {"time out", 0, 0x00, 0x03, 0, {}, ResultPassThroughFailed},
      {"host error despite sense", 0, 0x02, 0x07, 0x08, illegal, ResultPassThroughFailed},
      {"driver time out", 0, 0x00, 0, 0x06, {}, ResultPassThroughFailed},
      {"driver error with sense bit", 0, 0x02, 0, 0x28, illegal, ResultPassThroughFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::uint8_t data[8];
    PassThroughRequest request = Request(nvr::kDataIn, sizeof data, data);
    sg_io_hdr_t header;
    nvr::linux_sg::FillSgIoHeader(request, header);
    // Written after FillSgIoHeader, as the driver's answer would be, so that filling the header
    // cannot overwrite it.
    header.status = c.status;
    header.host_status = c.host;
    header.driver_status = c.driver;
    // The driver would store the sense through header.sbp, which points at this same array.
    std::copy(c.sense.begin(), c.sense.end(), request.senseArea);
    header.sb_len_wr = static_cast<unsigned char>(c.sense.size());
    const PassThroughOutcome outcome = nvr::linux_sg::ClassifySgIo(c.ioctlResult, header, request);
    EXPECT_EQ(nvr::ComposeResult(outcome, request.ScsiStatus, request.senseArea), c.expected);
  }
}

std::string Repeat(const std::string& piece, int times) {
  std::string s;
  for (int i = 0; i < times; ++i) s += piece;
  return s;
}

TEST(LinuxSgIo, LockFileNamesStayInTheirDirectory) {
  struct Case {
    std::string mutexName;
    std::optional<std::string> fileName;
  };
  // Letters, digits, '_', '.' and '-' stay; other bytes become '%' and two uppercase hex digits.
  // '%' is escaped too, so that two different names cannot give the same file. The limit of 255
  // bytes applies to the result: 85 slashes give 3 * 85 = 255 and fit, 86 give 258 and are
  // refused. Empty, "." and ".." are refused because they name no file of their own.
  const Case cases[] = {
      {"mutexSptiIo/QOR-MTX/Device0", "mutexSptiIo%2FQOR-MTX%2FDevice0"},
      {"mutexSptiIo/../../etc/Device1", "mutexSptiIo%2F..%2F..%2Fetc%2FDevice1"},
      {"a b%c\\d", "a%20b%25c%5Cd"},
      {std::string("x\x01\xff", 3), "x%01%FF"},
      {"with_under.dot-dash", "with_under.dot-dash"},
      {"..", std::nullopt},
      {".", std::nullopt},
      {"", std::nullopt},
      {std::string(255, 'a'), std::string(255, 'a')},
      {std::string(256, 'a'), std::nullopt},
      {std::string(85, '/'), Repeat("%2F", 85)},  // 255 bytes
      {std::string(86, '/'), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mutexName);
    EXPECT_EQ(nvr::linux_sg::LockFileName(c.mutexName), c.fileName);
    if (const auto name = nvr::linux_sg::LockFileName(c.mutexName)) {
      EXPECT_EQ(name->find('/'), std::string::npos);
    }
  }
}

// The sg driver's open() as another process holding /dev/sg0 with O_EXCL leaves it: every
// other open waits until the holder closes, unless it asks O_NONBLOCK, which gets EBUSY.
// The other nodes do not exist. Records every open.
struct HeldSgNodes {
  struct Open {
    std::string path;
    int flags;
  };
  // Static because OpenNode is handed over as a plain function, with no object to keep the record
  // in.
  static inline std::vector<Open> opens;
  static inline bool wouldHaveWaited = false;

  // Fails on every path, so no descriptor is handed out and a scan finds no device.
  static int OpenNode(const char* path, int flags) {
    opens.push_back({path, flags});
    if (std::string(path) != "/dev/sg0") {
      errno = ENOENT;
      return -1;
    }
    if ((flags & O_NONBLOCK) == 0) wouldHaveWaited = true;  // the real driver never returns
    // A blocking open returns an error here instead of hanging the test; wouldHaveWaited keeps the
    // evidence.
    errno = (flags & O_NONBLOCK) != 0 ? EBUSY : EINTR;
    return -1;
  }
};

TEST(LinuxPlatform, ScanPassesANodeAnotherProcessHoldsExclusivelyWithoutWaiting) {
  HeldSgNodes::opens.clear();
  HeldSgNodes::wouldHaveWaited = false;
  // A writable array, because mkdtemp replaces the X characters in place.
  char pattern[] = "/tmp/nvrscio-locks-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  {
    nvr::linux_sg::LinuxPlatform platform(std::string(pattern) + "/nvrscio", HeldSgNodes::OpenNode);
    nvr::AttachBackend(platform);
    EXPECT_EQ(NvrScScan(nullptr, "QOR-MTX"), 0);
    // Detached while the platform still exists, since AttachBackend was given a reference to it.
    // The inner block then destroys the platform before its directory is removed.
    nvr::DetachBackend();
    nvr::ResetLibraryState();
  }
  std::filesystem::remove_all(pattern);
  EXPECT_FALSE(HeldSgNodes::wouldHaveWaited);
  // One open for each node from sg0 to sg30, so the EBUSY on the first is neither retried nor ends
  // the scan.
  ASSERT_EQ(HeldSgNodes::opens.size(), 31u);  // the scan went on past the held node
  EXPECT_EQ(HeldSgNodes::opens.front().path, "/dev/sg0");
  EXPECT_EQ(HeldSgNodes::opens.back().path, "/dev/sg30");
  for (const auto& open : HeldSgNodes::opens) {
    SCOPED_TRACE(open.path);
    EXPECT_EQ(open.flags & O_ACCMODE, O_RDWR);
    EXPECT_NE(open.flags & O_NONBLOCK, 0);
    // Keeps the descriptor from being inherited by programs that the process starts.
    EXPECT_NE(open.flags & O_CLOEXEC, 0);
  }
}

}  // namespace
