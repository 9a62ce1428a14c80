// Any bytes as what qor-usb reads from USB: a CBW from bulk-out, a read of ep0's events, a
// CSW (the host's side), and a command whose CBW the input spells, run on an emulated device
// through the Bulk-Only data-phase rules.
// Checked:
//   - a CBW decodes exactly when it is 31 bytes with the signature, no reserved bit, LUN 0
//     and a CDB of 1 to 16 bytes, with every field as its bytes hold it, and encodes back to
//     the same bytes up to the CDB's end (zeros after it);
//   - a CSW decodes exactly when it is 13 bytes with the signature and a status of 0 to 2,
//     and encodes back to the same bytes;
//   - every whole 12-byte record is one event with the setup packet's fields as its bytes
//     hold them; a class request is a reset or GET MAX LUN exactly for their one spelling;
//   - a command sends no more than the host asked and than the device gave, stalls bulk-in
//     exactly when data-in ends short, reports a residue within the host's length (exactly
//     what was not moved unless a phase error), a phase error whenever the CBW's direction
//     contradicts the CDB's, and a data phase beyond the limit is refused unseen.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "bot.h"
#include "emulator/qor_device.h"
#include "functionfs.h"

namespace {

using namespace emulator;
using namespace emulator::usb;

void Check(bool condition) {
  if (!condition) std::abort();
}

std::uint32_t Le32(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
         static_cast<std::uint32_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

QorDevice& Device() {
  static ManualClock clock;
  static QorDevice device(
      [] {
        QorDeviceConfig config;
        config.programmingTime = std::chrono::milliseconds(0);
        config.blockCount = 8192;
        config.medium = MediumContents::kFatPartition;
        config.autosense = false;
        return config;
      }(),
      clock);
  return device;
}

void CheckCbw(std::span<const std::uint8_t> bytes) {
  const auto block = DecodeCbw(bytes);
  const bool meaningful = bytes.size() == kCbwLength && Le32(bytes, 0) == 0x43425355 &&
                          (bytes[12] & 0x7F) == 0 && bytes[13] == 0 && bytes[14] >= 1 &&
                          bytes[14] <= 16;
  Check(block.has_value() == meaningful);
  if (!block) return;
  Check(block->tag == Le32(bytes, 4));
  Check(block->dataLength == Le32(bytes, 8));
  Check(block->dataIn == ((bytes[12] & 0x80) != 0));
  Check(block->cdb.size() == bytes[14]);
  const auto packet = EncodeCbw(*block);
  for (std::size_t i = 0; i < kCbwLength; ++i) {
    Check(packet[i] == (i < 15u + bytes[14] ? bytes[i] : 0));
  }
}

void CheckCsw(std::span<const std::uint8_t> bytes) {
  const auto status = DecodeCsw(bytes);
  Check(status.has_value() ==
        (bytes.size() == kCswLength && Le32(bytes, 0) == 0x53425355 && bytes[12] <= 2));
  if (!status) return;
  const auto packet = EncodeCsw(*status);
  Check(std::vector<std::uint8_t>(packet.begin(), packet.end()) ==
        std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}

void CheckEvents(std::span<const std::uint8_t> bytes) {
  const std::vector<Event> events = ParseEvents(bytes);
  Check(events.size() == bytes.size() / kEventLength);
  for (std::size_t i = 0; i < events.size(); ++i) {
    const auto r = bytes.subspan(i * kEventLength, kEventLength);
    const SetupPacket& s = events[i].setup;
    Check(events[i].type == r[8]);
    Check(s.requestType == r[0] && s.request == r[1]);
    Check(s.value == (r[2] | r[3] << 8) && s.index == (r[4] | r[5] << 8) &&
          s.length == (r[6] | r[7] << 8));
    const ControlAction action = ClassRequest(s);
    const bool zeroFields = s.value == 0 && s.index == 0;
    Check((action == ControlAction::kReset) ==
          (zeroFields && s.requestType == 0x21 && s.request == 0xFF && s.length == 0));
    Check((action == ControlAction::kGetMaxLun) ==
          (zeroFields && s.requestType == 0xA1 && s.request == 0xFE && s.length == 1));
  }
}

// The input's first bytes: flags, a data length (kept small, or beyond the limit), a CDB
// length; then the CDB and the data-out bytes.
void CheckCommand(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 4) return;
  CommandBlock block;
  block.tag = 0x5A5A0000u | bytes[0];
  block.dataIn = (bytes[0] & 0x80) != 0;
  const bool huge = (bytes[0] & 0x40) != 0;
  block.dataLength = huge ? kMaxDataPhase + bytes[1] + 1u
                          : static_cast<std::uint32_t>(bytes[1] | (bytes[2] & 0x7F) << 8);
  const std::size_t cdbLength = 1 + bytes[3] % 16;
  const auto rest = bytes.subspan(4);
  block.cdb.assign(rest.begin(), rest.begin() + std::min(cdbLength, rest.size()));
  if (block.cdb.empty()) return;
  auto dataOut = rest.subspan(block.cdb.size());
  dataOut = dataOut.first(std::min<std::size_t>(dataOut.size(), block.dataLength));

  QorDevice& device = Device();
  const auto announced = device.ExpectedDataPhase(block.cdb);
  const DataPlan plan = PlanData(block, announced);
  Check(plan.run == !huge);
  const Exchange e = RunCommand(device, block, announced, plan,
                                std::vector<std::uint8_t>(dataOut.begin(), dataOut.end()));
  const Completion& c = e.completion;
  Check(c.status.tag == block.tag);
  Check(e.dataIn.size() == c.sendLength);
  Check(c.sendLength <= block.dataLength);
  Check(c.status.residue <= block.dataLength);
  const bool hostIn = block.dataLength > 0 && block.dataIn;
  const bool hostOut = block.dataLength > 0 && !block.dataIn;
  Check(!c.stallIn || hostIn);
  Check(!c.stallOut || hostOut);
  Check(c.sendLength == 0 || hostIn);
  if (hostIn) Check(c.stallIn == (c.sendLength < block.dataLength));
  if (hostIn && c.status.status != CswStatus::kPhaseError) {
    Check(c.status.residue == block.dataLength - c.sendLength);
  }
  const bool deviceIn =
      announced && announced->length > 0 && announced->direction == DataDirection::FromDevice;
  const bool deviceOut =
      announced && announced->length > 0 && announced->direction == DataDirection::ToDevice;
  if ((hostIn && deviceOut) || (hostOut && deviceIn) ||
      (block.dataLength == 0 && (deviceIn || deviceOut)) || huge) {
    Check(c.status.status == CswStatus::kPhaseError);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  CheckCbw(bytes);
  CheckCsw(bytes);
  CheckEvents(bytes);
  CheckCommand(bytes);
  Device().ClearRecord();
  return 0;
}
