// The standard command exports: the CDB, direction and data length each one sends, and the
// arguments each refuses.
#include <functional>

#include "library_fixture.h"

namespace nvrtest {
namespace {

using ::testing::ElementsAreArray;

// Runs the exported command functions against a scripted device on the emulated platform. In the
// first table a call must succeed and add one request to the device's record; in the second it
// must return ResultInvalidRequest and add none. The last test looks at what READ CAPACITY leaves
// in the caller's words. The device is added before the scan, because slot 0 answers only once a
// scan has accepted a drive. The calls share this buffer, as long as the largest transfer sent:
// 256 blocks of 256 bytes.
std::uint8_t g_buffer[0x10000];

struct BuilderCase {
  const char* what;
  // Held as a function so that the loop can count the device's requests before the call is made.
  std::function<std::int32_t()> call;
  std::vector<std::uint8_t> cdb;
  DataDirection direction;
  // In bytes, so block counts are multiplied out: WRITE(6) of 2 blocks of 512 gives 1024.
  std::size_t dataLength;
};

TEST_F(LibraryTest, EachBuilderSendsItsCdbDirectionAndLength) {
  // LUN 5 rather than 0, so that a request whose LUN was never filled in does not pass.
  ScriptedTarget& device = AddDevice(1, Address(0, 0, 0, 5));
  AttachAndScan(1);
  const auto In = DataDirection::FromDevice;
  const auto Out = DataDirection::ToDevice;
  const auto None = DataDirection::None;
  // Fields go high byte first: LBA 0x012345 becomes 01 23 45. START STOP UNIT cuts its arguments
  // to their fields, 0xFF to 0x1F and 0x102 to 0x02. READ(6) sends both 0 and 256 blocks as count
  // 0, yet the data length is 65536.
  const BuilderCase cases[] = {
      {"test unit ready", [] { return NvrScTestUnitReady(0); }, {0, 0, 0, 0, 0, 0}, None, 0},
      {"rezero unit", [] { return NvrScRezeroUnit(0); }, {1, 0, 0, 0, 0, 0}, None, 0},
      {"request sense 18",
       [] { return NvrScRequestSense(0, 18, g_buffer); },
       {3, 0, 0, 0, 18, 0},
       In,
       18},
      {"read(6) count 0 is 256 blocks",
       [] { return NvrScRead6(0, 0x012345, 0, g_buffer, 256); },
       {0x08, 0x01, 0x23, 0x45, 0, 0},
       In,
       65536},
      {"read(6) count 256 is sent as 0",
       [] { return NvrScRead6(0, 0x1FFFFF, 256, g_buffer, 256); },
       {0x08, 0x1F, 0xFF, 0xFF, 0, 0},
       In,
       65536},
      {"read(6) count 255",
       [] { return NvrScRead6(0, 7, 255, g_buffer, 256); },
       {0x08, 0, 0, 7, 0xFF, 0},
       In,
       65280},
      {"write(6)",
       [] { return NvrScWrite6(0, 0x10203, 2, g_buffer, 512); },
       {0x0A, 0x01, 0x02, 0x03, 2, 0},
       Out,
       1024},
      {"inquiry 36 (no LUN bits)",
       [] { return NvrScInquiry(0, 36, g_buffer); },
       {0x12, 0, 0, 0, 36, 0},
       In,
       36},
      {"start stop unit masks",
       [] { return NvrScStartStopUnit(0, 0xFF, 0x102); },
       {0x1B, 0x1F, 0, 0, 0x02, 0},
       None,
       0},
      {"prevent 1",
       [] { return NvrScPreventAllowMediaRemoval(0, 1); },
       {0x1E, 0, 0, 0, 1, 0},
       None,
       0},
      {"prevent 2 allows",
       [] { return NvrScPreventAllowMediaRemoval(0, 2); },
       {0x1E, 0, 0, 0, 0, 0},
       None,
       0},
      {"read capacity",
       [] { return NvrScReadCapacity(0, 0x12345678, reinterpret_cast<std::uint32_t*>(g_buffer)); },
       {0x25, 0, 0x12, 0x34, 0x56, 0x78, 0, 0, 0, 0},
       In,
       8},
      {"read(10)",
       [] { return NvrScRead10(0, 0x12345678, 2, g_buffer, 512); },
       {0x28, 0, 0x12, 0x34, 0x56, 0x78, 0, 0, 2, 0},
       In,
       1024},
      {"write(10) count 65535",
       [] { return NvrScWrite10(0, 1, 0xFFFF, g_buffer, 1); },
       {0x2A, 0, 0, 0, 0, 1, 0, 0xFF, 0xFF, 0},
       Out,
       65535},
      {"read buffer info block",
       [] { return NvrScReadBuffer(0, 2, 4, 0x1000, g_buffer, 128); },
       {0x3C, 0x02, 0x04, 0x00, 0x10, 0x00, 0x00, 0x00, 0x80, 0x00},
       In,
       128},
      {"read buffer mode not masked",
       [] { return NvrScReadBuffer(0, 0xE2, 0xA0, 0xFFFFFF, g_buffer, 2); },
       {0x3C, 0xE2, 0xA0, 0xFF, 0xFF, 0xFF, 0, 0, 2, 0},
       In,
       2},
      {"write buffer chunk",
       [] { return NvrScWriteBuffer(0, 4, 0x00, 0x018000, g_buffer, 0x8000); },
       {0x3B, 0x04, 0x00, 0x01, 0x80, 0x00, 0x00, 0x80, 0x00, 0},
       Out,
       0x8000},
      {"write buffer commit",
       [] { return NvrScWriteBuffer(0, 5, 0, 0, g_buffer, 2); },
       {0x3B, 0x05, 0, 0, 0, 0, 0, 0, 0x02, 0},
       Out,
       2},
      {"read(12)",
       [] { return NvrScRead12(0, 1, 0x10, g_buffer, 512); },
       {0xA8, 0, 0, 0, 0, 1, 0, 0, 0, 0x10, 0, 0},
       In,
       8192},
      {"write(12)",
       [] { return NvrScWrite12(0, 0xA1B2C3D4, 0x10, g_buffer, 2); },
       {0xAA, 0, 0xA1, 0xB2, 0xC3, 0xD4, 0, 0, 0, 0x10, 0, 0},
       Out,
       32},
  };
  for (const BuilderCase& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t before = device.received().size();
    EXPECT_EQ(c.call(), 0);
    // Ends the test on failure, since back() would then return an earlier row's request or the
    // scan's INQUIRY.
    ASSERT_EQ(device.received().size(), before + 1);
    const auto& got = device.received().back();
    EXPECT_THAT(got.cdb, ElementsAreArray(c.cdb));
    EXPECT_EQ(got.direction, c.direction);
    EXPECT_EQ(got.length, c.dataLength);
    EXPECT_EQ(platform_.requests().back().request.Lun, 5);  // the LUN travels in the request
  }
}

TEST_F(LibraryTest, BuildersRefuseArgumentsTheirFieldsCannotCarry) {
  ScriptedTarget& device = AddDevice(1);
  AttachAndScan(1);
  // 0x10001 * 0x10000 is 0x100010000, which 32 bits would cut to an acceptable 0x10000. READ(6)
  // count 0 means 256 blocks, so blocks of 512 make 131072 bytes, too many; READ(10) and READ(12)
  // refuse the count 0 itself. Slot 1 is bad because the scan filled only slot 0.
  const std::pair<const char*, std::function<std::int32_t()>> cases[] = {
      {"read(6) 256 blocks of 512", [] { return NvrScRead6(0, 0, 0, g_buffer, 512); }},
      {"read(6) count 257", [] { return NvrScRead6(0, 0, 257, g_buffer, 1); }},
      {"write(6) LBA of 22 bits", [] { return NvrScWrite6(0, 0x200000, 1, g_buffer, 512); }},
      {"read(10) count 65536", [] { return NvrScRead10(0, 0, 0x10000, g_buffer, 1); }},
      {"read(10) count 0", [] { return NvrScRead10(0, 0, 0, g_buffer, 512); }},
      {"read(12) count 0", [] { return NvrScRead12(0, 0, 0, g_buffer, 512); }},
      {"read(12) product wraps to 65536",
       [] { return NvrScRead12(0, 0, 0x10001, g_buffer, 0x10000); }},
      {"write(12) product wraps to 0",
       [] { return NvrScWrite12(0, 0, 0x10000, g_buffer, 0x10000); }},
      {"inquiry 256", [] { return NvrScInquiry(0, 256, g_buffer); }},
      {"request sense 300", [] { return NvrScRequestSense(0, 300, g_buffer); }},
      {"request sense 1", [] { return NvrScRequestSense(0, 1, g_buffer); }},
      {"read buffer offset of 25 bits",
       [] { return NvrScReadBuffer(0, 2, 0, 0x1000000, g_buffer, 2); }},
      {"write buffer 1 byte", [] { return NvrScWriteBuffer(0, 5, 0, 0, g_buffer, 1); }},
      {"write buffer 65537 bytes", [] { return NvrScWriteBuffer(0, 4, 0, 0, g_buffer, 0x10001); }},
      {"write buffer no buffer", [] { return NvrScWriteBuffer(0, 4, 0, 0, nullptr, 2); }},
      {"bad slot", [] { return NvrScTestUnitReady(1); }},
  };
  // One count serves the whole table: a single refused call that still reached the device would
  // raise it.
  const std::size_t before = device.received().size();
  for (const auto& [what, call] : cases) EXPECT_EQ(call(), ResultInvalidRequest) << what;
  EXPECT_EQ(device.received().size(), before);
}

TEST_F(LibraryTest, ReadCapacityConvertsOnlyOnSuccess) {
  ScriptedTarget& device = AddDevice(1);
  AttachAndScan(1);
  const std::vector<std::uint8_t> answer = {0x00, 0x03, 0xFF, 0xFF, 0x00, 0x00, 0x02, 0x00};
  // Queued after the scan, whose INQUIRY would otherwise take this answer.
  device.Then(ScsiResult::Good(), answer);
  std::uint32_t words[2] = {};
  ASSERT_EQ(NvrScReadCapacity(0, 0, words), 0);
  // The answer comes high byte first: 00 03 FF FF is the last block's address, 00 00 02 00 the
  // block size.
  EXPECT_EQ(words[0], 0x0003FFFFu);
  EXPECT_EQ(words[1], 512u);

  ScsiResult failed = ScsiResult::CheckCondition(2, 0x3A, 0);  // medium not present
  device.Then(failed, answer);
  std::uint32_t raw[2] = {};
  // Sense key 2 is in the lowest byte of the result, additional sense code 0x3A in the highest.
  EXPECT_EQ(NvrScReadCapacity(0, 0, raw), 0x3A000002);
  // Compared as bytes, because after a failure the words keep the device's byte order.
  EXPECT_EQ(std::memcmp(raw, answer.data(), 8), 0);
}

}  // namespace
}  // namespace nvrtest
