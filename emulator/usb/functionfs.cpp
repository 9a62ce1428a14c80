/*
 * Writes the FunctionFS blobs by appending little-endian fields to a vector, and reads ep0 events
 * back with the same byte order. Both blobs reserve a length field at offset 4 that is filled in
 * at the end, when the size is known. The setup packet of an event from ParseEvents is what
 * ClassRequest judges, and whatever does not match a known request exactly becomes a stall. The
 * functions share no state.
 */
#include "functionfs.h"

#include <string_view>

namespace emulator::usb {
namespace {

// FunctionFS's blob headers and flags (linux/usb/functionfs.h), spelt out so that the
// layout is visible here and the pure part builds anywhere.
constexpr std::uint32_t kDescriptorsMagicV2 = 3;
constexpr std::uint32_t kStringsMagic = 2;
constexpr std::uint32_t kHasFullSpeed = 1;
constexpr std::uint32_t kHasHighSpeed = 2;

constexpr std::uint8_t kInterfaceDescriptor = 4;
constexpr std::uint8_t kEndpointDescriptor = 5;
constexpr std::uint8_t kClassMassStorage = 0x08;
constexpr std::uint8_t kSubclassScsi = 0x06;
constexpr std::uint8_t kProtocolBulkOnly = 0x50;
constexpr std::uint8_t kBulk = 0x02;
constexpr std::uint8_t kEndpointIn = 0x81;
constexpr std::uint8_t kEndpointOut = 0x02;

constexpr std::uint8_t kClassInterfaceOut = 0x21;  // class request to an interface, host to device
constexpr std::uint8_t kClassInterfaceIn = 0xA1;   // ... device to host
constexpr std::uint8_t kRequestReset = 0xFF;
constexpr std::uint8_t kRequestGetMaxLun = 0xFE;

void Le16(std::vector<std::uint8_t>& b, std::uint32_t v) {
  b.push_back(static_cast<std::uint8_t>(v));
  b.push_back(static_cast<std::uint8_t>(v >> 8));
}
void Le32(std::vector<std::uint8_t>& b, std::uint32_t v) {
  Le16(b, v & 0xFFFF);
  Le16(b, v >> 16);
}
void SetLe32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  for (std::size_t i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
std::uint16_t GetLe16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8);
}

void InterfaceAndEndpoints(std::vector<std::uint8_t>& b, std::uint16_t maxPacket) {
  // The final 1 is the index of the interface's string, the single one that MassStorageStrings
  // supplies.
  const std::uint8_t interface[] = {
      9, kInterfaceDescriptor, 0, 0, 2, kClassMassStorage, kSubclassScsi, kProtocolBulkOnly, 1};
  b.insert(b.end(), std::begin(interface), std::end(interface));
  for (const std::uint8_t address : {kEndpointIn, kEndpointOut}) {
    b.insert(b.end(), {7, kEndpointDescriptor, address, kBulk});
    Le16(b, maxPacket);
    b.push_back(0);  // bInterval: unused for bulk endpoints
  }
}

// One interface and two endpoints; this must match what InterfaceAndEndpoints appends, or the
// counts in the header would be wrong.
constexpr std::uint32_t kDescriptorsPerSpeed = 3;

}  // namespace

std::vector<std::uint8_t> MassStorageDescriptors() {
  std::vector<std::uint8_t> b;
  Le32(b, kDescriptorsMagicV2);
  Le32(b, 0);  // length, set below
  Le32(b, kHasFullSpeed | kHasHighSpeed);
  Le32(b, kDescriptorsPerSpeed);
  Le32(b, kDescriptorsPerSpeed);
  // The order follows the two counts above: full speed with 64-byte bulk packets, then high speed
  // with 512.
  InterfaceAndEndpoints(b, 64);
  InterfaceAndEndpoints(b, 512);
  // The length includes the header: 20 bytes plus 23 for each of the two speeds gives 66.
  SetLe32(b, 4, static_cast<std::uint32_t>(b.size()));
  return b;
}

std::vector<std::uint8_t> MassStorageStrings() {
  constexpr std::string_view kInterfaceName = "QOR mass storage";
  std::vector<std::uint8_t> b;
  Le32(b, kStringsMagic);
  Le32(b, 0);  // length, set below
  Le32(b, 1);  // strings per language
  Le32(b, 1);  // languages
  Le16(b, 0x0409);
  b.insert(b.end(), kInterfaceName.begin(), kInterfaceName.end());
  // The terminating zero is part of the blob and its length: 16 + 2 + 16 + 1 is 35.
  b.push_back(0);
  SetLe32(b, 4, static_cast<std::uint32_t>(b.size()));
  return b;
}

std::vector<Event> ParseEvents(std::span<const std::uint8_t> bytes) {
  std::vector<Event> events;
  // The whole record must fit before it is cut out, so 30 bytes give two events and the last 6 are
  // left.
  for (std::size_t at = 0; at + kEventLength <= bytes.size(); at += kEventLength) {
    const auto record = bytes.subspan(at, kEventLength);
    Event e;
    // The setup fields are filled for any event type, so check the type before using them.
    e.setup.requestType = record[0];
    e.setup.request = record[1];
    e.setup.value = GetLe16(record, 2);
    e.setup.index = GetLe16(record, 4);
    e.setup.length = GetLe16(record, 6);
    // Kept as a raw number, so a type without an EventType name still gets through.
    e.type = record[8];
    events.push_back(e);
  }
  return events;
}

ControlAction ClassRequest(const SetupPacket& s) {
  if (s.requestType == kClassInterfaceOut && s.request == kRequestReset && s.value == 0 &&
      s.index == 0 && s.length == 0) {
    return ControlAction::kReset;
  }
  // The length must be exactly 1; the same request asking for 2 bytes is stalled.
  if (s.requestType == kClassInterfaceIn && s.request == kRequestGetMaxLun && s.value == 0 &&
      s.index == 0 && s.length == 1) {
    return ControlAction::kGetMaxLun;
  }
  return ControlAction::kStall;
}

}  // namespace emulator::usb
