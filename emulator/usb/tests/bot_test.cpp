// Bulk-Only framing: CBWs laid out byte by byte here, CSWs read back byte by byte, and the
// data-phase rules for every combination of what the host and the CDB expect, first on
// their own, then with the real device model behind them.
#include "bot.h"

#include <gtest/gtest.h>

#include <string>

namespace emulator::usb {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Lays the packet out from its fields without using the encoder under test. A full packet is 4 + 4
// + 4 + 1 + 1 + 1 + 16 = 31 bytes. cdbLength is given apart from cdb, so that a test can claim a
// length that does not fit the bytes, such as 0 or 17.
Bytes Cbw(std::uint32_t tag, std::uint32_t length, std::uint8_t flags, std::uint8_t lun,
          const Bytes& cdb, std::uint8_t cdbLength) {
  Bytes p = {0x55, 0x53, 0x42, 0x43};
  // Tag and length go out least significant byte first: 0xA1B2C3D4 becomes D4 C3 B2 A1. Shifting
  // keeps the result independent of the byte order of the machine running the tests.
  for (const std::uint32_t v : {tag, length}) {
    for (int i = 0; i < 4; ++i) p.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  p.push_back(flags);
  p.push_back(lun);
  // Written unmasked, so that a value with reserved bits set, such as 0x26, reaches the decoder as
  // it is.
  p.push_back(cdbLength);
  // The CDB field is always 16 bytes wide: a shorter CDB is padded with zeros and bytes past the
  // sixteenth are dropped. Bytes between cdbLength and 16 keep what the caller gave, which lets a
  // test put garbage there.
  for (std::size_t i = 0; i < 16; ++i) p.push_back(i < cdb.size() ? cdb[i] : 0);
  return p;
}

// Follows the fields through DecodeCbw once for data-in and once for data-out, then tries the
// longest CDB the field can hold.
TEST(Cbw, DecodesTagLengthDirectionAndTheCdbItsLengthNames) {
  const Bytes inquiry = {0x12, 0, 0, 0, 36, 0};
  const auto block = DecodeCbw(Cbw(0xA1B2C3D4, 36, 0x80, 0, inquiry, 6));
  // ASSERT rather than EXPECT, because the lines after it dereference the optional.
  ASSERT_TRUE(block);
  EXPECT_EQ(block->tag, 0xA1B2C3D4u);
  EXPECT_EQ(block->dataLength, 36u);
  EXPECT_TRUE(block->dataIn);
  // The decoded CDB has the 6 bytes its length names, not the 16 of the field. The padding must
  // not reach the device as part of the command.
  EXPECT_EQ(block->cdb, inquiry);

  const Bytes write10 = {0x2A, 0, 0, 0, 0, 9, 0, 0, 1, 0, 0xEE, 0xEE};  // bytes past 10 ignored
  const auto out = DecodeCbw(Cbw(7, 512, 0x00, 0, write10, 10));
  ASSERT_TRUE(out);
  EXPECT_FALSE(out->dataIn);
  // Twelve bytes went in and ten come out: the two 0xEE bytes lie inside the field but beyond the
  // stated length.
  EXPECT_EQ(out->cdb, Bytes(write10.begin(), write10.begin() + 10));

  // 16 is the upper bound of the CDB length; the value just above it, 17, is among the refused
  // cases of the next test.
  EXPECT_TRUE(DecodeCbw(Cbw(1, 0, 0, 0, Bytes(16, 0xAB), 16)));
}

// Apart from the empty packet, each case spoils one property of a packet that would otherwise
// decode, so a case that is wrongly accepted points at the one check that let it through.
TEST(Cbw, RefusesWhatIsNotValidOrNotMeaningful) {
  const Bytes tur = {0, 0, 0, 0, 0, 0};
  // 32 bytes, of which the first 31 form a valid packet. The length has to match exactly; a
  // decoder that only asked for at least 31 bytes would accept this one.
  Bytes longer = Cbw(1, 0, 0, 0, tur, 6);
  longer.push_back(0);
  Bytes badSignature = Cbw(1, 0, 0, 0, tur, 6);
  // Changes only the last signature byte, 0x43 to 0x44, so a comparison of fewer than all four
  // bytes would miss it.
  badSignature[3] = 0x44;
  Bytes shorter = Cbw(1, 0, 0, 0, tur, 6);
  shorter.pop_back();
  // The cases with reserved bits catch a decoder that masks instead of refusing: 0x10 would become
  // LUN 0, and 0x26 & 0x1F would become a plausible CDB length of 6. LUN 1 is refused because
  // there is a single unit, which matches the 0 that qor-usb answers to GET MAX LUN.
  const struct {
    const char* name;
    Bytes packet;
  } cases[] = {
      {"Empty", {}},
      {"OneByteShort", shorter},
      {"OneByteLong", longer},
      {"Signature", badSignature},
      {"ReservedFlagBit", Cbw(1, 0, 0x40, 0, tur, 6)},
      {"SecondLun", Cbw(1, 0, 0, 1, tur, 6)},
      {"ReservedLunBits", Cbw(1, 0, 0, 0x10, tur, 6)},
      {"NoCdb", Cbw(1, 0, 0, 0, tur, 0)},
      {"CdbOf17", Cbw(1, 0, 0, 0, tur, 17)},
      {"ReservedLengthBits", Cbw(1, 0, 0, 0, tur, 0x26)},
  };
  for (const auto& c : cases) {
    // The name is streamed because EXPECT lets the loop go on after a failure, and the message
    // would not otherwise tell which case it was.
    EXPECT_FALSE(DecodeCbw(c.packet)) << c.name;
  }
}

// Compares the encoder's bytes with the layout built by hand instead of passing them to DecodeCbw.
// An error made alike in encoder and decoder, such as a swapped field, would survive a round trip
// but not this.
TEST(Cbw, TheHostsEncodingDecodesToItself) {
  CommandBlock block;
  block.tag = 0x01020304;
  block.dataLength = 0x10000;
  block.dataIn = true;
  // READ(10) of 0x80 blocks: 128 * 512 = 65536 = 0x10000, the data length above. The CDB length
  // byte, 10, has to come from the size of this vector, as the block has no field set for it here.
  block.cdb = {0x28, 0, 0, 0, 0, 0, 0, 0, 0x80, 0};
  const auto packet = EncodeCbw(block);
  EXPECT_EQ(Bytes(packet.begin(), packet.end()), Cbw(0x01020304, 0x10000, 0x80, 0, block.cdb, 10));
}

// The status wrapper is 4 + 4 + 4 + 1 = 13 bytes. The values chosen have differing bytes, so that
// a wrong byte order or two exchanged fields cannot pass unnoticed.
TEST(Csw, IsSignatureTagResidueAndStatusLeastSignificantByteFirst) {
  const auto packet = EncodeCsw({0x12345678, 0x1FE, CswStatus::kFailed});
  EXPECT_EQ(Bytes(packet.begin(), packet.end()),
            (Bytes{0x55, 0x53, 0x42, 0x53, 0x78, 0x56, 0x34, 0x12, 0xFE, 0x01, 0, 0, 0x01}));
  // Here the round trip is checked too, since the bytes themselves have just been compared with a
  // fixed layout.
  EXPECT_EQ(DecodeCsw(packet), (CommandStatus{0x12345678, 0x1FE, CswStatus::kFailed}));
  Bytes undefined(packet.begin(), packet.end());
  // Offset 12 is the status byte, the last of the thirteen. 3 is none of passed (0), failed (1)
  // and phase error (2), so the whole packet is refused rather than given some default status.
  undefined[12] = 3;
  EXPECT_FALSE(DecodeCsw(undefined));
  // Twelve bytes: a packet without its status byte must not decode either.
  EXPECT_FALSE(DecodeCsw(Bytes(packet.begin(), packet.end() - 1)));
}

// Directions are named from the host's side, as USB does: in is from device to host.
constexpr auto kIn = DataDirection::FromDevice;
constexpr auto kOut = DataDirection::ToDevice;

// Makes the host's half of a case. The single CDB byte is only a filler, because the tests using
// this pass the data phase the CDB announces separately. The tag 42 is what DataPhases later looks
// for in the status.
CommandBlock Block(std::uint32_t length, bool in) {
  CommandBlock b;
  b.tag = 42;
  b.dataLength = length;
  b.dataIn = in;
  b.cdb = {0};
  return b;
}

// One row of the table below: the first fields are the inputs, those from buffer on the expected
// results. Rows are filled by position, so adding or moving a field means changing all of them.
struct PhaseCase {
  const char* name;
  CommandBlock block;
  // What the CDB calls for. An empty optional means that the device cannot tell, as for an unknown
  // opcode; that is different from kNoData, a known command that moves nothing.
  std::optional<CdbDataPhase> announced;
  // In the rows below this reads as: whether the transport worked, whether the command succeeded,
  // and how many bytes the device sent or took.
  DeviceAnswer answer;
  // For a host reading data, the larger of its own length and the announced one: 512 against 1024
  // gives 1024, so that an excess can be noticed. For a host sending data, the host's length, and
  // 0 whenever the host expects no data.
  std::size_t buffer;  // what PlanData gives the device
  std::size_t send;
  // Set when the device sends fewer bytes than the host waits for: without the halt the host would
  // keep waiting for the rest. 1024 of 2048 is a whole number of packets, so no short packet would
  // end the transfer there.
  bool stallIn;
  // False in all rows, since the buffer for data-out holds the host's full length and nothing is
  // left to refuse. The test of the size limit is where it becomes true.
  bool stallOut;
  // The host's length less what was really moved: 96 - 18 = 78 for data-in, 1024 - 512 = 512 for
  // data-out.
  std::uint32_t residue;
  // A phase error outranks the command's own result. It is expected when the directions conflict,
  // when the transport failed, or when the device has or wants more than the host's length. A host
  // length below the announced one is no error in itself for data-in: 36 against an announced 255
  // passes if the device has just 36 bytes.
  CswStatus status;
};

class DataPhases : public ::testing::TestWithParam<PhaseCase> {};

// Takes the two steps qor-usb takes around a command, PlanData before it and Complete after it,
// with a prepared answer in place of a device. The same plan has to go into both.
TEST_P(DataPhases, SendStallAndReportWhatTheHostAndTheDeviceAgreeOn) {
  const PhaseCase& c = GetParam();
  const DataPlan plan = PlanData(c.block, c.announced);
  // Holds even where host and CDB disagree: the command is still run, and the disagreement appears
  // only in the completion. Only an oversized data phase keeps a command from the device.
  EXPECT_TRUE(plan.run);
  EXPECT_EQ(plan.bufferLength, c.buffer);
  const Completion done = Complete(c.block, c.announced, plan, c.answer);
  EXPECT_EQ(done.sendLength, c.send);
  EXPECT_EQ(done.stallIn, c.stallIn);
  EXPECT_EQ(done.stallOut, c.stallOut);
  // The host matches a status to its command by the tag, so it must come back unchanged, in error
  // cases too.
  EXPECT_EQ(done.status.tag, 42u);
  EXPECT_EQ(done.status.residue, c.residue);
  EXPECT_EQ(done.status.status, c.status);
}

const CdbDataPhase kNoData{DataDirection::None, 0};

// The rows go by what the host expects: no data, data-in, data-out, and last a failed transport in
// both directions. The direction flag means nothing when the length is 0, which is why two of the
// rows without data set it. The lambda at the end turns the row's name into the test's name, so
// names must be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(HostAndDevice, DataPhases,
                         ::testing::Values(PhaseCase{"NoneNone",
                                                     Block(0, false),
                                                     kNoData,
                                                     {true, true, 0},
                                                     0,
                                                     0,
                                                     false,
                                                     false,
                                                     0,
                                                     CswStatus::kPassed},
                                           PhaseCase{"NoneNoneFailed",
                                                     Block(0, true),
                                                     kNoData,
                                                     {true, false, 0},
                                                     0,
                                                     0,
                                                     false,
                                                     false,
                                                     0,
                                                     CswStatus::kFailed},
                                           PhaseCase{"UnknownOpcodeNoData",
                                                     Block(0, false),
                                                     std::nullopt,
                                                     {true, false, 0},
                                                     0,
                                                     0,
                                                     false,
                                                     false,
                                                     0,
                                                     CswStatus::kFailed},
                                           PhaseCase{"NoneButDeviceSends",
                                                     Block(0, false),
                                                     CdbDataPhase{kIn, 36},
                                                     {true, false, 0},
                                                     0,
                                                     0,
                                                     false,
                                                     false,
                                                     0,
                                                     CswStatus::kPhaseError},
                                           PhaseCase{"NoneButDeviceReceives",
                                                     Block(0, true),
                                                     CdbDataPhase{kOut, 2},
                                                     {true, false, 0},
                                                     0,
                                                     0,
                                                     false,
                                                     false,
                                                     0,
                                                     CswStatus::kPhaseError},
                                           PhaseCase{"InButDeviceHasNoData",
                                                     Block(512, true),
                                                     kNoData,
                                                     {true, true, 0},
                                                     512,
                                                     0,
                                                     true,
                                                     false,
                                                     512,
                                                     CswStatus::kPassed},
                                           PhaseCase{"InMoreThanTheDeviceHas",
                                                     Block(96, true),
                                                     CdbDataPhase{kIn, 96},
                                                     {true, true, 18},
                                                     96,
                                                     18,
                                                     true,
                                                     false,
                                                     78,
                                                     CswStatus::kPassed},
                                           PhaseCase{"InShortByWholePackets",
                                                     Block(2048, true),
                                                     CdbDataPhase{kIn, 2048},
                                                     {true, true, 1024},
                                                     2048,
                                                     1024,
                                                     true,
                                                     false,
                                                     1024,
                                                     CswStatus::kPassed},
                                           PhaseCase{"InExactly",
                                                     Block(36, true),
                                                     CdbDataPhase{kIn, 36},
                                                     {true, true, 36},
                                                     36,
                                                     36,
                                                     false,
                                                     false,
                                                     0,
                                                     CswStatus::kPassed},
                                           PhaseCase{"InFailedMovesNothing",
                                                     Block(512, true),
                                                     CdbDataPhase{kIn, 512},
                                                     {true, false, 0},
                                                     512,
                                                     0,
                                                     true,
                                                     false,
                                                     512,
                                                     CswStatus::kFailed},
                                           PhaseCase{"InLessThanTheDeviceSends",
                                                     Block(512, true),
                                                     CdbDataPhase{kIn, 1024},
                                                     {true, true, 1024},
                                                     1024,
                                                     512,
                                                     false,
                                                     false,
                                                     0,
                                                     CswStatus::kPhaseError},
                                           PhaseCase{"InLessThanTheCdbButAllTheDeviceHas",
                                                     Block(36, true),
                                                     CdbDataPhase{kIn, 255},
                                                     {true, true, 36},
                                                     255,
                                                     36,
                                                     false,
                                                     false,
                                                     0,
                                                     CswStatus::kPassed},
                                           PhaseCase{"InButDeviceReceives",
                                                     Block(512, true),
                                                     CdbDataPhase{kOut, 512},
                                                     {true, false, 0},
                                                     512,
                                                     0,
                                                     true,
                                                     false,
                                                     512,
                                                     CswStatus::kPhaseError},
                                           PhaseCase{"OutButDeviceTakesNothing",
                                                     Block(512, false),
                                                     kNoData,
                                                     {true, true, 0},
                                                     512,
                                                     0,
                                                     false,
                                                     false,
                                                     512,
                                                     CswStatus::kPassed},
                                           PhaseCase{"OutButDeviceSends",
                                                     Block(512, false),
                                                     CdbDataPhase{kIn, 512},
                                                     {true, false, 0},
                                                     512,
                                                     0,
                                                     false,
                                                     false,
                                                     512,
                                                     CswStatus::kPhaseError},
                                           PhaseCase{"OutMoreThanTheDeviceTakes",
                                                     Block(1024, false),
                                                     CdbDataPhase{kOut, 512},
                                                     {true, true, 512},
                                                     1024,
                                                     0,
                                                     false,
                                                     false,
                                                     512,
                                                     CswStatus::kPassed},
                                           PhaseCase{"OutExactly",
                                                     Block(2, false),
                                                     CdbDataPhase{kOut, 2},
                                                     {true, true, 2},
                                                     2,
                                                     0,
                                                     false,
                                                     false,
                                                     0,
                                                     CswStatus::kPassed},
                                           PhaseCase{"OutLessThanTheDeviceWants",
                                                     Block(256, false),
                                                     CdbDataPhase{kOut, 512},
                                                     {true, false, 0},
                                                     256,
                                                     0,
                                                     false,
                                                     false,
                                                     256,
                                                     CswStatus::kPhaseError},
                                           PhaseCase{"InTransportFailed",
                                                     Block(128, true),
                                                     CdbDataPhase{kIn, 128},
                                                     {false, false, 0},
                                                     128,
                                                     0,
                                                     true,
                                                     false,
                                                     128,
                                                     CswStatus::kPhaseError},
                                           PhaseCase{"OutTransportFailed",
                                                     Block(128, false),
                                                     CdbDataPhase{kOut, 128},
                                                     {false, false, 0},
                                                     128,
                                                     0,
                                                     false,
                                                     false,
                                                     128,
                                                     CswStatus::kPhaseError}),
                         [](const auto& info) { return std::string(info.param.name); });

// Checks the one ground on which a command is refused before the device sees it. qor-usb reads no
// data-out for such a plan, so the size a host announces never turns into a buffer of that size.
TEST(DataPlan, ADataPhaseBeyondTheLimitIsRefusedUnseenWithAPhaseError) {
  for (const bool in : {true, false}) {
    SCOPED_TRACE(in);
    const CommandBlock block = Block(kMaxDataPhase + 1, in);
    // Host and CDB agree on direction and length here, which leaves the size, one byte over the
    // limit, as the only cause of the refusal.
    const CdbDataPhase announced{in ? kIn : kOut, kMaxDataPhase + 1};
    const DataPlan plan = PlanData(block, announced);
    EXPECT_FALSE(plan.run);
    // No device has answered, so the answer is a default one. The completion must follow from
    // plan.run being false.
    const Completion done = Complete(block, announced, plan, {});
    // The endpoint of the host's own direction is stalled, for data-out as well: the host's bytes
    // have not been read, and the halt is what ends its transfer.
    EXPECT_EQ(done.stallIn, in);
    EXPECT_EQ(done.stallOut, !in);
    EXPECT_EQ(done.sendLength, 0u);
    EXPECT_EQ(done.status.status, CswStatus::kPhaseError);
    // Nothing was moved, so the residue is the whole announced length.
    EXPECT_EQ(done.status.residue, kMaxDataPhase + 1);
  }
  // A CDB asking for more than the limit leaves room for the limit alone.
  EXPECT_EQ(PlanData(Block(512, true), CdbDataPhase{kIn, 0xFFFFFFFFull}).bufferLength,
            kMaxDataPhase);
}

// The real device behind the framing, as qor-usb sets it up.
struct UsbDevice {
  // Uses the clock member to build the device, which relies on the clock being declared first:
  // members are initialised in the order of their declaration.
  UsbDevice() : device(Config(), clock) {}
  static QorDeviceConfig Config() {
    QorDeviceConfig config;
    // 8192 blocks of 512 bytes are 4 MiB, with addresses 0 to 0x1FFF. The tests below choose their
    // addresses by this bound.
    config.blockCount = 8192;
    config.medium = MediumContents::kFatPartition;
    // A status wrapper has no room for sense data, so a failed command's sense has to stay in the
    // device until REQUEST SENSE fetches it.
    config.autosense = false;
    return config;
  }
  // Goes through the same sequence as the server's ServeCommand, without endpoints: nothing is
  // stalled or sent, and the returned Exchange tells what would be. dataOut is passed on as given,
  // so the caller has to supply as many bytes as the length says.
  Exchange Run(std::uint32_t length, bool in, Bytes cdb, Bytes dataOut = {}) {
    CommandBlock block;
    block.tag = 9;
    block.dataLength = length;
    block.dataIn = in;
    block.cdb = std::move(cdb);
    // Asked of the block's CDB, as the parameter has been moved from. The answer goes both to the
    // plan and to RunCommand, so that the two judge the command by the same expectation.
    const auto announced = device.ExpectedDataPhase(block.cdb);
    return RunCommand(device, block, announced, PlanData(block, announced), std::move(dataOut));
  }
  // Must stay ahead of the device, whose constructor takes it. Being declared first, it is also
  // destroyed last.
  ManualClock clock;
  QorDevice device;
};

// The two commands belong together and need the same device: the second reads the sense that the
// failure of the first has left behind.
TEST(WithTheDevice, AFailedReadThenTheSenseTheHostFetchesForIt) {
  UsbDevice u;
  // READ(10) of one block at 0x2000, which is 8192, the first address past the end of the medium.
  const Exchange read = u.Run(512, true, {0x28, 0, 0, 0, 0x20, 0, 0, 0, 1, 0});
  EXPECT_TRUE(read.dataIn.empty());
  // The host waits for 512 bytes and none come, so the halt ends its data phase before the status
  // is sent.
  EXPECT_TRUE(read.completion.stallIn);
  EXPECT_EQ(read.completion.status.status, CswStatus::kFailed);
  EXPECT_EQ(read.completion.status.residue, 512u);

  // REQUEST SENSE with room for 96 bytes. The device has 18, so even this successful command ends
  // with a stall and a residue of 96 - 18 = 78.
  const Exchange sense = u.Run(96, true, {0x03, 0, 0, 0, 96, 0});
  ASSERT_EQ(sense.dataIn.size(), 18u);
  // Byte 2 holds the sense key, here ILLEGAL REQUEST, and byte 12 the additional code, here a
  // logical block address out of range.
  EXPECT_EQ(sense.dataIn[2], 0x05);
  EXPECT_EQ(sense.dataIn[12], 0x21);
  EXPECT_TRUE(sense.completion.stallIn);
  EXPECT_EQ(sense.completion.status.residue, 78u);
  EXPECT_EQ(sense.completion.status.status, CswStatus::kPassed);
}

TEST(WithTheDevice, TheFirstBlockIsThePartitionTable) {
  UsbDevice u;
  const Exchange read = u.Run(512, true, {0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0});
  ASSERT_EQ(read.dataIn.size(), 512u);
  // The last two bytes of a master boot record, 0x55 0xAA, by which a host recognises the
  // partition table.
  EXPECT_EQ(read.dataIn[510], 0x55);
  EXPECT_EQ(read.dataIn[511], 0xAA);
  // All 512 bytes were sent, so there is nothing to cut short; a stall here would be an error of
  // the framing.
  EXPECT_FALSE(read.completion.stallIn);
  EXPECT_EQ(read.completion.status, (CommandStatus{9, 0, CswStatus::kPassed}));
}

TEST(WithTheDevice, AWriteArrivesOnTheMediumAndAShortTransferFaultStallsWithItsResidue) {
  UsbDevice u;
  Bytes block(512);
  // Neighbouring bytes differ, and values wrap at 256: byte 86 is 258 - 256 = 2. Shifted or
  // repeated data would therefore not compare equal.
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<std::uint8_t>(i * 3);
  // WRITE(10) of one block at 0x1000, in the middle of the medium.
  const Exchange write = u.Run(512, false, {0x2A, 0, 0, 0, 0x10, 0, 0, 0, 1, 0}, block);
  EXPECT_EQ(write.completion.status, (CommandStatus{9, 0, CswStatus::kPassed}));
  // Looks at the medium directly rather than by a read command, so that the write is checked
  // without relying on the read path.
  EXPECT_EQ(u.device.MediumBlocks(0x1000, 1), block);

  // The second command of this kind is the read below, as the write above counts as the first. Any
  // command added between them would take the fault instead.
  u.device.InjectFault(FaultTrigger::Nth(CommandKind::kOther, 2), Fault::ShortTransfer(100));
  const Exchange read = u.Run(512, true, {0x28, 0, 0, 0, 0x10, 0, 0, 0, 1, 0});
  EXPECT_EQ(read.dataIn, Bytes(block.begin(), block.begin() + 100));
  EXPECT_TRUE(read.completion.stallIn);
  // 512 - 100 = 412: the fault shortens the data, and the framing reports the gap as it would for
  // any device with less to send.
  EXPECT_EQ(read.completion.status.residue, 412u);
}

TEST(WithTheDevice, ATransportFaultIsAPhaseErrorAndASlowOneCarriesItsLatency) {
  UsbDevice u;
  // Both faults are set in advance and told apart by their count: the first INQUIRY is lost, the
  // second is slow.
  u.device.InjectFault(FaultTrigger::Nth(CommandKind::kInquiry, 1), Fault::HostFailure());
  u.device.InjectFault(FaultTrigger::Nth(CommandKind::kInquiry, 2),
                       Fault::Slow(std::chrono::milliseconds(1500)));
  const Exchange lost = u.Run(36, true, {0x12, 0, 0, 0, 36, 0});
  // Not kFailed: that would tell the host that the device had judged the command and that there is
  // sense to fetch.
  EXPECT_EQ(lost.completion.status.status, CswStatus::kPhaseError);
  EXPECT_TRUE(lost.dataIn.empty());
  const Exchange slow = u.Run(36, true, {0x12, 0, 0, 0, 36, 0});
  // The latency is only reported, not waited for, so the test takes no 1.5 seconds. In qor-usb,
  // ServeCommand waits it out before sending data, and a reset during that time drops the answer.
  EXPECT_EQ(slow.latency, std::chrono::milliseconds(1500));
  EXPECT_EQ(slow.dataIn.size(), 36u);
  EXPECT_EQ(slow.completion.status.status, CswStatus::kPassed);
}

}  // namespace
}  // namespace emulator::usb
