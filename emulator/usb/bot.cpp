/*
 * Takes a command from its wrapper packet to the status that answers it. DecodeCbw yields the
 * block, PlanData chooses the buffer's direction and size, and RunCommand executes the command and
 * hands the device's answer to Complete, which settles the bytes to send, the stalls, the residue
 * and the status. The host's announced length and direction govern the transfer; what the CDB asks
 * for serves to enlarge a data-in buffer and to detect disagreement. No state is kept between
 * calls.
 */
#include "bot.h"

#include <algorithm>

namespace emulator::usb {
namespace {

std::uint32_t Le32(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
         static_cast<std::uint32_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

template <std::size_t N>
void PutLe32(std::array<std::uint8_t, N>& b, std::size_t at, std::uint32_t v) {
  for (std::size_t i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

constexpr std::uint8_t kDirectionIn = 0x80;

// Host and device expectations are both reduced to these three values so that they can be compared
// directly.
enum class Way { kNone, kIn, kOut };

Way HostWay(const CommandBlock& block) {
  // The length is tested first because the direction bit means nothing without data.
  if (block.dataLength == 0) return Way::kNone;
  return block.dataIn ? Way::kIn : Way::kOut;
}

// What the CDB asks for; a command the device does not know moves nothing.
Way DeviceWay(const std::optional<CdbDataPhase>& announced) {
  if (!announced || announced->length == 0) return Way::kNone;
  // A direction that is neither in nor out counts as no data phase, even with a length.
  switch (announced->direction) {
    case DataDirection::FromDevice:
      return Way::kIn;
    case DataDirection::ToDevice:
      return Way::kOut;
    default:
      return Way::kNone;
  }
}

}  // namespace

std::optional<CommandBlock> DecodeCbw(std::span<const std::uint8_t> packet) {
  // The size test must come first: it keeps Le32 from reading beyond a short packet.
  if (packet.size() != kCbwLength || Le32(packet, 0) != kCbwSignature) return std::nullopt;
  const std::uint8_t flags = packet[12];
  const std::uint8_t lun = packet[13];
  const std::uint8_t length = packet[14];
  if ((flags & ~kDirectionIn) != 0 || lun != 0 || length == 0 || length > kMaxCdbLength) {
    return std::nullopt;
  }
  CommandBlock block;
  block.tag = Le32(packet, 4);
  block.dataLength = Le32(packet, 8);
  block.dataIn = (flags & kDirectionIn) != 0;
  block.lun = lun;
  // The 31-byte check covers this copy, as 15 + 16 is 31. Bytes after the stated CDB length are
  // dropped.
  block.cdb.assign(packet.begin() + 15, packet.begin() + 15 + length);
  return block;
}

std::array<std::uint8_t, kCbwLength> EncodeCbw(const CommandBlock& block) {
  std::array<std::uint8_t, kCbwLength> packet{};
  PutLe32(packet, 0, kCbwSignature);
  PutLe32(packet, 4, block.tag);
  PutLe32(packet, 8, block.dataLength);
  packet[12] = block.dataIn ? kDirectionIn : 0;
  packet[13] = block.lun;
  // A longer CDB is cut to 16 bytes, and the length byte states the cut length.
  const std::size_t length = std::min(block.cdb.size(), kMaxCdbLength);
  packet[14] = static_cast<std::uint8_t>(length);
  for (std::size_t i = 0; i < length; ++i) packet[15 + i] = block.cdb[i];
  return packet;
}

std::array<std::uint8_t, kCswLength> EncodeCsw(const CommandStatus& status) {
  std::array<std::uint8_t, kCswLength> packet{};
  PutLe32(packet, 0, kCswSignature);
  PutLe32(packet, 4, status.tag);
  PutLe32(packet, 8, status.residue);
  packet[12] = static_cast<std::uint8_t>(status.status);
  return packet;
}

std::optional<CommandStatus> DecodeCsw(std::span<const std::uint8_t> packet) {
  // Statuses above 2 are rejected here, before the cast to CswStatus.
  if (packet.size() != kCswLength || Le32(packet, 0) != kCswSignature || packet[12] > 2) {
    return std::nullopt;
  }
  return CommandStatus{Le32(packet, 4), Le32(packet, 8), static_cast<CswStatus>(packet[12])};
}

DataPlan PlanData(const CommandBlock& block, const std::optional<CdbDataPhase>& announced) {
  DataPlan plan;
  // Refused before a buffer of that size is allocated; a length of exactly kMaxDataPhase still
  // runs.
  if (block.dataLength > kMaxDataPhase) {
    plan.run = false;
    return plan;
  }
  switch (HostWay(block)) {
    case Way::kNone:
      break;
    case Way::kOut:
      plan.direction = DataDirection::ToDevice;
      plan.bufferLength = block.dataLength;
      break;
    case Way::kIn:
      plan.direction = DataDirection::FromDevice;
      plan.bufferLength = block.dataLength;
      // If the host takes 36 bytes and the CDB asks for 96, the device gets room for 96. When it
      // fills them, Complete sends 36 and sees from the 96 moved that the two sides disagree.
      if (DeviceWay(announced) == Way::kIn && announced->length > block.dataLength) {
        plan.bufferLength =
            static_cast<std::size_t>(std::min<std::uint64_t>(announced->length, kMaxDataPhase));
      }
      break;
  }
  return plan;
}

Completion Complete(const CommandBlock& block, const std::optional<CdbDataPhase>& announced,
                    const DataPlan& plan, const DeviceAnswer& answer) {
  Completion c;
  c.status.tag = block.tag;
  const Way host = HostWay(block);
  const Way device = DeviceWay(announced);
  const std::uint64_t deviceLength = announced ? announced->length : 0;

  if (!plan.run || !answer.delivered) {
    // Nothing the host can use: whatever it expected is not coming.
    c.stallIn = host == Way::kIn;
    // Data-out is stalled when the command was refused unrun. After a failed delivery the data had
    // already been handed to the device.
    c.stallOut = host == Way::kOut && !plan.run;
    c.status.residue = block.dataLength;
    c.status.status = CswStatus::kPhaseError;
    return c;
  }

  bool phaseError = false;
  std::size_t processed = 0;
  switch (host) {
    case Way::kNone:
      phaseError = device != Way::kNone;  // the device wanted a data phase the host has not
      break;
    case Way::kIn:
      // If the host expects 512 bytes and the device moves 36, then 36 are sent, bulk-in is
      // stalled and the residue is 476.
      c.sendLength = std::min<std::size_t>(answer.moved, block.dataLength);
      processed = c.sendLength;
      c.stallIn = c.sendLength < block.dataLength;
      // The device wanted to send more than the host takes, or to receive instead.
      phaseError = answer.moved > block.dataLength || device == Way::kOut;
      break;
    case Way::kOut:
      processed = std::min<std::size_t>(answer.moved, block.dataLength);
      // The device wanted more than the host sent, or to send instead.
      phaseError = device == Way::kIn || (device == Way::kOut && deviceLength > block.dataLength);
      break;
  }
  // processed is capped at dataLength in the cases above, so this cannot wrap below zero.
  c.status.residue = static_cast<std::uint32_t>(block.dataLength - processed);
  // A phase error outranks the device's own result, whether passed or failed.
  if (phaseError) {
    c.status.status = CswStatus::kPhaseError;
  } else {
    c.status.status = answer.passed ? CswStatus::kPassed : CswStatus::kFailed;
  }
  return c;
}

Exchange RunCommand(ScsiTarget& device, const CommandBlock& block,
                    const std::optional<CdbDataPhase>& announced, const DataPlan& plan,
                    std::vector<std::uint8_t> dataOut) {
  Exchange exchange;
  DeviceAnswer answer;
  if (plan.run) {
    // Data-out uses the bytes that arrived, which may be fewer than planned. Otherwise the buffer
    // is zero-filled, so bytes the device leaves alone are defined.
    std::vector<std::uint8_t> buffer = plan.direction == DataDirection::ToDevice
                                           ? std::move(dataOut)
                                           : std::vector<std::uint8_t>(plan.bufferLength, 0);
    ScsiCommand command;
    command.cdb = block.cdb;
    command.direction = plan.direction;
    command.data = buffer;
    const ScsiResult result = device.Execute(command);
    answer.delivered = result.transport == ScsiResult::Transport::kDelivered;
    answer.passed = result.status == scsi_status::kGood;
    // The residual is capped at the buffer size, since a larger one would wrap the unsigned
    // subtraction.
    answer.moved = buffer.size() - std::min<std::size_t>(result.residual, buffer.size());
    exchange.latency = result.latency;
    if (plan.direction == DataDirection::FromDevice) exchange.dataIn = std::move(buffer);
  }
  exchange.completion = Complete(block, announced, plan, answer);
  // Trims the enlarged buffer to what the host takes, 96 to 36 in the example above, and empties
  // it when the command failed to be delivered.
  exchange.dataIn.resize(exchange.completion.sendLength);
  return exchange;
}

}  // namespace emulator::usb
