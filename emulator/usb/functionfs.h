// The FunctionFS side of a USB mass-storage function, as pure functions: the descriptor and
// string blobs written to ep0, the events read from it, and what a class request on ep0
// asks of the device.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace emulator::usb {

// One interface (mass storage, SCSI transparent command set, Bulk-Only) with a bulk-in
// endpoint and then a bulk-out endpoint, at full and high speed. FunctionFS names their
// files after that order: ep1 (in) and ep2 (out).
std::vector<std::uint8_t> MassStorageDescriptors();
// The interface's name, in US English.
std::vector<std::uint8_t> MassStorageStrings();

inline constexpr const char* kBulkInFile = "ep1";
inline constexpr const char* kBulkOutFile = "ep2";

enum class EventType : std::uint8_t {
  kBind = 0,
  kUnbind = 1,
  kEnable = 2,
  kDisable = 3,
  kSetup = 4,
  kSuspend = 5,
  kResume = 6,
};

struct SetupPacket {
  std::uint8_t requestType = 0;
  std::uint8_t request = 0;
  std::uint16_t value = 0;
  std::uint16_t index = 0;
  std::uint16_t length = 0;
  bool DeviceToHost() const { return (requestType & 0x80) != 0; }
};

struct Event {
  std::uint8_t type = 0;  // an EventType, or a number a newer kernel may add
  SetupPacket setup;      // for kSetup
};

inline constexpr std::size_t kEventLength = 12;

// The events in what one read of ep0 returned: whole 12-byte records, a partial one at the
// end ignored.
std::vector<Event> ParseEvents(std::span<const std::uint8_t> bytes);

enum class ControlAction : std::uint8_t {
  kGetMaxLun,  // answer one byte: the highest LUN, 0
  kReset,      // Bulk-Only Mass Storage Reset: drop the command in flight, acknowledge
  kStall,      // not a request of this function: stall ep0
};

// What a SETUP that reaches the function asks (FunctionFS has mapped wIndex to the
// function's own interface number, 0).
ControlAction ClassRequest(const SetupPacket& setup);

}  // namespace emulator::usb
