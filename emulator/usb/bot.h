// USB mass storage Bulk-Only Transport, the device's side, as pure functions: the 31-byte
// command block wrapper (CBW) decoded, the 13-byte command status wrapper (CSW) encoded, and
// what the device does with a command's data phase, from what the host announced in the CBW
// and what the CDB itself asks for (the thirteen cases of host and device expectations).
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "emulator/qor_device.h"

namespace emulator::usb {

inline constexpr std::size_t kCbwLength = 31;
inline constexpr std::size_t kCswLength = 13;
inline constexpr std::uint32_t kCbwSignature = 0x43425355;  // "USBC", little-endian
inline constexpr std::uint32_t kCswSignature = 0x53425355;  // "USBS"
inline constexpr std::size_t kMaxCdbLength = 16;
// The longest data phase the device takes part in. Hosts send far less (Linux: 120 KiB);
// anything longer is refused with a phase error rather than buffered.
inline constexpr std::uint32_t kMaxDataPhase = 16 * 1024 * 1024;

struct CommandBlock {
  std::uint32_t tag = 0;
  std::uint32_t dataLength = 0;  // dCBWDataTransferLength
  bool dataIn = false;           // direction bit; meaningless when dataLength is 0
  std::uint8_t lun = 0;
  std::vector<std::uint8_t> cdb;  // 1 to 16 bytes
};

// A CBW that is valid (31 bytes, the signature) and meaningful (reserved bits clear, LUN 0,
// the only one this device has, a CDB length from 1 to 16). nullopt for anything else:
// the device then stalls both bulk endpoints until the host's reset recovery.
std::optional<CommandBlock> DecodeCbw(std::span<const std::uint8_t> packet);
// The host's side, for tests and the fuzz target: the CDB padded with zeros to 16 bytes.
std::array<std::uint8_t, kCbwLength> EncodeCbw(const CommandBlock& block);

enum class CswStatus : std::uint8_t { kPassed = 0, kFailed = 1, kPhaseError = 2 };

struct CommandStatus {
  std::uint32_t tag = 0;
  std::uint32_t residue = 0;
  CswStatus status = CswStatus::kPassed;
  friend bool operator==(const CommandStatus&, const CommandStatus&) = default;
};

std::array<std::uint8_t, kCswLength> EncodeCsw(const CommandStatus& status);
// The host's side: nullopt unless 13 bytes with the signature and a defined status.
std::optional<CommandStatus> DecodeCsw(std::span<const std::uint8_t> packet);

// What the device sets up before it runs a command.
struct DataPlan {
  bool run = true;  // false: the command is refused unseen (a data phase beyond kMaxDataPhase)
  DataDirection direction = DataDirection::None;  // of the buffer the device is given
  // Data-out: the bytes read from the host (all it announced). Data-in: the room the device
  // may fill, which is what the host asked for, or what the CDB asks for when that is more,
  // so that a device wanting to send more than the host takes shows.
  std::size_t bufferLength = 0;
};

DataPlan PlanData(const CommandBlock& block, const std::optional<CdbDataPhase>& announced);

// How the device answered.
struct DeviceAnswer {
  bool delivered = true;  // false: the device's transport failed (no status to give)
  bool passed = true;     // SCSI status GOOD
  std::size_t moved = 0;  // bytes the device filled (data-in) or took (data-out)
};

// What goes back to the host after the device answered.
struct Completion {
  std::size_t sendLength = 0;  // data-in: the first bytes of the device's answer to send
  bool stallIn = false;        // halt bulk-in after the data: it ended short of the host's length
  bool stallOut = false;       // halt bulk-out: the data-out was not taken
  CommandStatus status;
};

Completion Complete(const CommandBlock& block, const std::optional<CdbDataPhase>& announced,
                    const DataPlan& plan, const DeviceAnswer& answer);

// One command on a device, between the data-out the host sent and what goes back.
struct Exchange {
  std::vector<std::uint8_t> dataIn;  // the bytes to send (Completion::sendLength of them)
  Completion completion;
  std::chrono::milliseconds latency{0};  // how long the device takes before it answers
};

// Runs `block` on `device` as `plan` says (see PlanData), with `dataOut` as the data the host
// sent for a data-out command (what arrived of it: the host may end early).
Exchange RunCommand(ScsiTarget& device, const CommandBlock& block,
                    const std::optional<CdbDataPhase>& announced, const DataPlan& plan,
                    std::vector<std::uint8_t> dataOut);

}  // namespace emulator::usb
