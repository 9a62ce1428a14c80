// What a host's disk driver asks of the device beside the firmware tool's own commands: mode
// pages, cache flushes, the sense of a failed command fetched with REQUEST SENSE, and that
// none of it shifts the counting of the vendor commands that faults are armed on.
#include <string>

#include "device_test_support.h"

namespace emulator::test {
namespace {

using std::chrono::milliseconds;
using test::PrintTo;

// Byte 1 bit 3 (DBD) asks for an answer without the block descriptor. The page byte holds the page
// control in its top two bits and the page code in the low six, so 0x80 | 0x3F asks for the
// default values of all pages. The allocation length is a single byte, which caps the answer at
// 255 bytes.
Bytes ModeSense6(std::uint8_t pageByte, std::uint8_t allocation, bool dbd = false) {
  return {0x1A, static_cast<std::uint8_t>(dbd ? 0x08 : 0), pageByte, 0, allocation, 0};
}
// The same request with a two-byte allocation length in bytes 7 and 8, high byte first. The
// answer's header is 8 bytes here instead of 4, so the offsets of everything behind it move.
Bytes ModeSense10(std::uint8_t pageByte, std::uint16_t allocation, bool dbd = false) {
  return {0x5A,
          static_cast<std::uint8_t>(dbd ? 0x08 : 0),
          pageByte,
          0,
          0,
          0,
          0,
          B(allocation, 8),
          B(allocation, 0),
          0};
}
Bytes RequestSense(std::uint8_t allocation) {
  return {0x03, 0, 0, 0, allocation, 0};
}
// The count in bytes 7 and 8 is in blocks, not bytes: with 512-byte blocks, Read10(0, 8) announces
// 4096 bytes, and the caller's buffer has to match that.
Bytes Read10(std::uint32_t lba, std::uint16_t blocks) {
  return {0x28, 0, B(lba, 24), B(lba, 16), B(lba, 8), B(lba, 0), 0, B(blocks, 8), B(blocks, 0), 0};
}

// The two sizes say where the parts of the answer lie: the header comes first, then the descriptor
// if there is one, then the caching page at header + descriptor.
struct ModeCase {
  const char* name;
  Bytes cdb;
  std::size_t header;      // 4 for MODE SENSE(6), 8 for (10)
  std::size_t descriptor;  // block descriptor bytes
};

class ModeSense : public ::testing::TestWithParam<ModeCase> {};

TEST_P(ModeSense, GivesTheCachingPageWithTheWriteCacheOffAndNoWriteProtect) {
  const ModeCase& c = GetParam();
  QorDeviceConfig config;
  config.blockCount = 8192;
  TestDevice t(config);
  // The buffer is as long as the 255 bytes that the CDBs allocate, so the residual gives the true
  // length of the answer.
  Bytes data(255, 0xEE);
  const ScsiResult result = t.In(c.cdb, data);
  ASSERT_EQ(result.status, scsi_status::kGood) << SenseOf(result);

  // The caching page takes 20 bytes: 2 of page header and the 0x12 = 18 that its length byte
  // announces. AllPages6 gives 4 + 8 + 20 = 32 bytes and a residual of 223;
  // CachingPage10WithoutDescriptor gives 8 + 20 = 28 and a residual of 227.
  const std::size_t total = c.header + c.descriptor + 20;
  ASSERT_EQ(result.residual, 255 - total);
  if (c.header == 4) {
    EXPECT_EQ(data[0], total - 1);  // the length counts what follows it
    EXPECT_EQ(data[2] & 0x80, 0) << "write protected";
    EXPECT_EQ(data[3], c.descriptor);
  } else {
    // The length field of the long header is two bytes wide and does not count itself, hence total
    // - 2 where the short header has total - 1.
    EXPECT_EQ((data[0] << 8) | data[1], static_cast<int>(total - 2));
    EXPECT_EQ(data[3] & 0x80, 0) << "write protected";
    EXPECT_EQ((data[6] << 8) | data[7], static_cast<int>(c.descriptor));
  }
  if (c.descriptor) {
    const std::size_t d = c.header;
    EXPECT_EQ(Bytes(data.begin() + d, data.begin() + d + 8),
              (Bytes{0x00, 0x00, 0x20, 0x00, 0x00, 0x00, 0x02, 0x00}));  // 8192 blocks of 512
  }
  const std::size_t page = c.header + c.descriptor;
  EXPECT_EQ(data[page], 0x08);
  EXPECT_EQ(data[page + 1], 0x12);
  // 0x05 covers bit 2, WCE, and bit 0, RCD. In the changeable-values case the same bits form a
  // mask, where clear means that the host cannot change them.
  EXPECT_EQ(data[page + 2] & 0x05, 0) << "WCE and RCD must be clear";
  EXPECT_TRUE(t.device.Violations().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Pages, ModeSense,
    ::testing::Values(ModeCase{"AllPages6", ModeSense6(0x3F, 255), 4, 8},
                      ModeCase{"CachingPage6WithoutDescriptor", ModeSense6(0x08, 255, true), 4, 0},
                      ModeCase{"AllPages10", ModeSense10(0x3F, 255), 8, 8},
                      ModeCase{"CachingPage10WithoutDescriptor", ModeSense10(0x08, 255, true), 8,
                               0},
                      ModeCase{"DefaultValues6", ModeSense6(0x80 | 0x3F, 255), 4, 8},
                      ModeCase{"ChangeableValues10", ModeSense10(0x40 | 0x08, 255), 8, 8}),
    [](const auto& info) { return std::string(info.param.name); });

// Four bytes hold just the MODE SENSE(6) header. Its first byte still reads 31, the length of the
// uncut answer less that byte, so a driver can learn from a short request how much to allocate for
// the next one.
TEST(ModeSenseAllocation, AShortAllocationCarriesTheHeaderWithTheWholeLength) {
  TestDevice t;
  Bytes data(4, 0xEE);
  const ScsiResult result = t.In(ModeSense6(0x3F, 4), data);
  ASSERT_EQ(result.status, scsi_status::kGood);
  EXPECT_EQ(result.residual, 0u);
  EXPECT_EQ(data, (Bytes{4 + 8 + 20 - 1, 0, 0, 8}));
}

// A start and count of zero mean everything from block 0 to the end. The second CDB starts at
// 0x07FE = 2046 and covers two blocks, so it stops right before LBA 2048, which the ReadPastEnd
// case below finds out of range.
TEST(SynchronizeCache, PassesForTheWholeMediumAndAnyRangeInIt) {
  TestDevice t;
  for (const Bytes& cdb :
       {Bytes{0x35, 0, 0, 0, 0, 0, 0, 0, 0, 0}, Bytes{0x35, 0, 0, 0, 0x07, 0xFE, 0, 0, 2, 0}}) {
    EXPECT_EQ(t.NoData(cdb).status, scsi_status::kGood);
  }
  EXPECT_TRUE(t.device.Violations().empty());
}

// The expectation comes from the CDB alone, without running the command. An empty optional means
// that the device cannot tell, as for an unknown opcode or a CDB too short for its opcode. That
// differs from a known command without data, which gives None and length 0.
TEST(DataPhase, IsWhatTheCdbAnnouncesAsTheDeviceReadsIt) {
  const struct {
    const char* name;
    Bytes cdb;
    std::optional<CdbDataPhase> phase;
  } cases[] = {
      {"ModeSense6", ModeSense6(0x3F, 192), CdbDataPhase{DataDirection::FromDevice, 192}},
      {"ModeSense10", ModeSense10(0x3F, 0x1234), CdbDataPhase{DataDirection::FromDevice, 0x1234}},
      {"Read10", Read10(0, 8), CdbDataPhase{DataDirection::FromDevice, 8 * 512}},
      {"Write10", {0x2A, 0, 0, 0, 0, 0, 0, 0, 2, 0}, CdbDataPhase{DataDirection::ToDevice, 1024}},
      {"RequestSense", RequestSense(96), CdbDataPhase{DataDirection::FromDevice, 96}},
      {"Commit", WriteBufferCdb(5, 0, 0, 2), CdbDataPhase{DataDirection::ToDevice, 2}},
      {"TestUnitReady", {0, 0, 0, 0, 0, 0}, CdbDataPhase{DataDirection::None, 0}},
      {"SynchronizeCache", {0x35, 0, 0, 0, 0, 0, 0, 0, 0, 0}, CdbDataPhase{DataDirection::None, 0}},
      {"UnknownOpcode", {0x4D, 0, 0, 0, 0, 0, 0, 0, 0x10, 0}, std::nullopt},
      {"ShortCdb", {0x28, 0, 0, 0, 0, 0}, std::nullopt},
      {"Empty", {}, std::nullopt},
  };
  TestDevice t;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto phase = t.device.ExpectedDataPhase(c.cdb);
    // This has to stop the test on a mismatch: the lines below dereference c.phase after checking
    // just the device's own answer.
    ASSERT_EQ(phase.has_value(), c.phase.has_value());
    if (!phase) continue;
    EXPECT_EQ(phase->direction, c.phase->direction);
    EXPECT_EQ(phase->length, c.phase->length);
  }
}

// A Bulk-Only host: no sense comes with the status, the driver asks for it with 96 bytes.
QorDeviceConfig WithoutAutosense() {
  QorDeviceConfig config;
  config.autosense = false;
  return config;
}

// Reads the sense the device has kept, and thereby uses it up: a second call right after gives
// zeros. In fixed format the key is the low half of byte 2, and the additional code and its
// qualifier are bytes 12 and 13.
Sense Fetched(TestDevice& t, ScsiResult* result = nullptr) {
  Bytes sense(96, 0xEE);
  const ScsiResult r = t.In(RequestSense(96), sense);
  // These are EXPECT checks because the fatal ASSERT ones return without a value and do not
  // compile in a function that returns a Sense.
  EXPECT_EQ(r.status, scsi_status::kGood);
  EXPECT_EQ(r.residual, 96u - 18u) << "fixed-format sense is 18 bytes";
  if (result) *result = r;
  return {static_cast<std::uint8_t>(sense[2] & 0x0F), sense[12], sense[13]};
}

TEST(SenseWithoutAutosense, RequestSenseGivesTheFailedCommandsSenseOnceThenNoSense) {
  struct Failure {
    const char* name;
    Bytes cdb;
    DataDirection direction;
    std::size_t length;
    Sense sense;
  };
  // LBA 2048 is the first block past the end, giving 0x21. The opcode 0x4D is not known, giving
  // 0x20, and a page that is not offered counts as an invalid field in the CDB, giving 0x24.
  const Failure failures[] = {
      {"ReadPastEnd", Read10(2048, 1), DataDirection::FromDevice, 512, {0x05, 0x21, 0x00}},
      {"UnknownOpcode", {0x4D, 0, 0, 0, 0, 0, 0, 0, 0, 0}, DataDirection::None, 0, {5, 0x20, 0}},
      {"UnofferedModePage", ModeSense6(0x1C, 192), DataDirection::FromDevice, 192, {5, 0x24, 0}},
  };
  for (const Failure& f : failures) {
    SCOPED_TRACE(f.name);
    // A fresh device for each case keeps the sense of one failure from standing in for that of the
    // next.
    TestDevice t(WithoutAutosense());
    Bytes data(f.length, 0);
    ASSERT_EQ(t.Run(f.cdb, f.direction, data).status, scsi_status::kCheckCondition);
    EXPECT_EQ(Fetched(t), f.sense);
    EXPECT_EQ(Fetched(t), (Sense{0, 0, 0})) << "the sense is handed over once";
  }
}

// The kept sense belongs to the latest command, so a driver must fetch it before sending anything
// else. Here a TEST UNIT READY that passes wipes out the range error of the read.
TEST(SenseWithoutAutosense, ACommandThatPassesReplacesTheSenseOfTheOneBefore) {
  TestDevice t(WithoutAutosense());
  Bytes data(512);
  ASSERT_EQ(t.In(Read10(4096, 1), data).status, scsi_status::kCheckCondition);
  ASSERT_EQ(t.NoData({0, 0, 0, 0, 0, 0}).status, scsi_status::kGood);
  EXPECT_EQ(Fetched(t), (Sense{0, 0, 0}));
}

// An injected error takes the same way as the device's own: without autosense it is kept and
// handed over on request.
TEST(SenseWithoutAutosense, AnInjectedCheckConditionIsWhatRequestSenseReports) {
  TestDevice t(WithoutAutosense());
  t.device.InjectFault(FaultTrigger::Nth(CommandKind::kRomWrite, 1),
                       Fault::CheckCondition(0x03, 0x0C, 0x02));
  ASSERT_EQ(t.WriteChunk(0, Bytes(16, 1)).status, scsi_status::kCheckCondition);
  EXPECT_EQ(Fetched(t), (Sense{0x03, 0x0C, 0x02}));
}

TEST(SenseWithoutAutosense, WhileProgrammingTheKernelsPollGetsNotReadyAndItsSense) {
  TestDevice t(WithoutAutosense());
  // The chunk is all zeros, so its sum is 0 and Commit(0) matches it. The commit returns at once,
  // and the programming lasts until the test's clock has moved far enough.
  ASSERT_EQ(t.WriteChunk(0, Bytes(0x8000, 0)).status, scsi_status::kGood);
  ASSERT_EQ(t.Commit(0).status, scsi_status::kGood);
  const ScsiResult poll = t.NoData({0, 0, 0, 0, 0, 0});
  ASSERT_EQ(poll.status, scsi_status::kCheckCondition);
  EXPECT_EQ(Fetched(t), (Sense{0x02, 0x04, 0x07}));
  // Asked again with nothing kept: the progress of the programming.
  t.clock.Advance(milliseconds(100));
  Bytes sense(96, 0);
  ASSERT_EQ(t.In(RequestSense(96), sense).status, scsi_status::kGood);
  EXPECT_EQ(sense[12], 0x04);
  // Bit 0x80 marks the progress in the next two bytes as valid. It counts in parts of 65536, so
  // 0x8000 means half done.
  EXPECT_EQ(sense[15], 0x80);
  EXPECT_EQ((sense[16] << 8) | sense[17], 0x8000);
}

// With autosense the sense has already travelled with the failed command, so there is nothing left
// to fetch.
TEST(SenseWithAutosense, NothingIsKeptForALaterRequestSense) {
  TestDevice t;
  Bytes data(512);
  ASSERT_EQ(t.In(Read10(4096, 1), data).status, scsi_status::kCheckCondition);
  EXPECT_EQ(Fetched(t), (Sense{0, 0, 0}));
}

// What the kernel sends around the firmware tool's commands: on each open and close of the
// disk, its probe, and its polling.
void KernelTraffic(TestDevice& t) {
  // The results are ignored, since these commands matter here for being counted. There are eight,
  // a number that FaultCounting relies on, so a command added or removed here changes its total.
  Bytes data(192);
  t.NoData({0, 0, 0, 0, 0, 0});
  // PREVENT ALLOW MEDIUM REMOVAL: byte 4 set to 1 locks the medium on open, and the 0 in the last
  // command releases it on close.
  t.NoData({0x1E, 0, 0, 0, 1, 0});
  t.In(ModeSense6(0x3F, 192), data);
  Bytes capacity(8);
  t.In({0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, capacity);
  Bytes block(512);
  t.In(Read10(0, 1), block);
  Bytes sense(96);
  t.In(RequestSense(96), sense);
  t.NoData({0x35, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  t.NoData({0x1E, 0, 0, 0, 0, 0});
}

// Both faults are armed for the second command of their kind. Eight foreign commands run between
// the writes and between the status reads; if these were counted as vendor commands, the fault
// would strike too early.
TEST(FaultCounting, TheKernelsCommandsAreOtherAndShiftNoVendorCount) {
  TestDevice t(WithoutAutosense());
  t.device.InjectFault(FaultTrigger::Nth(CommandKind::kRomWrite, 2), Fault::HostFailure());
  t.device.InjectFault(FaultTrigger::Nth(CommandKind::kStatusRead, 2), Fault::Busy());
  KernelTraffic(t);
  EXPECT_EQ(t.WriteChunk(0, Bytes(16, 1)).status, scsi_status::kGood);
  KernelTraffic(t);
  EXPECT_EQ(t.WriteChunk(16, Bytes(16, 1)).transport, ScsiResult::Transport::kHostFailure);
  KernelTraffic(t);
  EXPECT_EQ(t.WriteChunk(32, Bytes(16, 1)).status, scsi_status::kGood);

  Bytes block(128);
  EXPECT_EQ(t.In(StatusReadCdb(), block).status, scsi_status::kGood);
  KernelTraffic(t);
  const ScsiResult second = t.In(StatusReadCdb(), block);
  EXPECT_EQ(SenseOf(second), (Sense{0x02, 0x04, 0x07}));

  // The write that the fault answered counts as well, making three. The four rounds of kernel
  // traffic come to 32 commands of the kind kOther.
  EXPECT_EQ(t.device.Occurrences(CommandKind::kRomWrite), 3u);
  EXPECT_EQ(t.device.Occurrences(CommandKind::kStatusRead), 2u);
  EXPECT_EQ(t.device.Occurrences(CommandKind::kOther), 4u * 8u);
  EXPECT_EQ(t.device.Occurrences(CommandKind::kInquiry), 0u);
}

}  // namespace
}  // namespace emulator::test
