// The harness's device and fault options, parsed from text such as
//   --device model=508,address=1:0:3:0,base=0x80000,bios=1.20@0x80000-0x8FFFF,update=0
//   --fault device=0,kind=rom-write,at=2,type=check:3/0C/00
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "emulator/qor_device.h"

namespace emulator {

inline constexpr int kMaxVolumesPerDevice = 8;
// The largest ROM a device may have: what one buffer's 24-bit offsets reach. The program's
// images are 512 KiB; anything far beyond is no device, only memory taken at start.
inline constexpr std::uint32_t kMaxRomSize = 0x1000000;

struct DeviceOption {
  QorDeviceConfig config;
  std::optional<int> sgIndex;  // default: the device's position
  bool addressGiven = false;   // else the first free 0:0:T:0
  std::string romFile;         // loaded at start when it exists, saved at the end
  // How the Linux host presents the device's disk (the Windows host ignores these):
  bool heldElsewhere = false;  // another program holds the disk: O_EXCL opens get EBUSY
  std::string mountPoint;      // its partition is mounted there (and O_EXCL gets EBUSY)
  // How the Windows host presents the device's disk (the Linux harness ignores these):
  int volumes = 1;                  // volumes that lie on the disk
  bool lastVolumeBusy = false;      // the last of them is in use and refuses the lock
  std::uint32_t alignmentMask = 0;  // the adapter's AlignmentMask for data buffers
};

struct FaultOption {
  std::size_t device = 0;
  FaultTrigger trigger;
  Fault fault;
};

// Each throws std::invalid_argument with a message for the user.
DeviceOption ParseDeviceOption(const std::string& text);
FaultOption ParseFaultOption(const std::string& text);
// "1.23" → 0x00010203; "absent" → 0xFFFFFFFF.
std::uint32_t ParseVersion(const std::string& text);

// The text for --help.
extern const char* const kDeviceOptionHelp;
extern const char* const kFaultOptionHelp;

// One line per command: device, client, kind, CDB, direction, length, lock, answer.
std::string FormatCommand(std::size_t device, const ReceivedCommand& command);

}  // namespace emulator
