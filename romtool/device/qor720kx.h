// The device access layer: recognition of the QOR-720KX and QOR-508, the connection through
// the pass-through library, and the device operations the main window reaches through
// DeviceOps. It shows nothing: every outcome is a return value. The operations without a
// slot act on the device OpenDevice opened (slot 0 of the first model found); those with
// one act on the slot they are given.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "device_blocks.h"
#include "fwdef.h"
#include "models.h"
#include "scsiio.h"

// Scans for the QOR-720KX, else for the QOR-508, and locks the first device's volume.
// Returns how many devices of the model found are now in the library's table; 0 without a
// pass-through backend or without a device. The operations without a slot then act on
// slot 0. (The program's own device session chooses among the devices and passes slots.)
std::int32_t OpenDevice();

// A device's name from its model and its slot in that model's scan: the same in every
// process that found the same devices in the same order.
std::string DeviceNameOf(const char* product, std::int32_t slot);

// Releases every device of the library's table. True when the library had a backend.
bool Close();

// "BIOS " for region 0, "カードI/F " for region 2, else empty.
void RegionName(std::int32_t index, std::string& name);

// Reads the device's information block into `info`. False when the block was not read
// (failed or busy); `info` then holds its reset values (absent regions, blank identity, flags
// clear). A read counts only when two reads of the block decode alike.
bool ReadDeviceInfo(DeviceInfo& info);

// ReadDeviceInfo, telling also whether the block carried its magic (without it, only the
// identity was taken and the flags say nothing about the device) and why it was not read:
// kBusy when every try was answered busy (a device that is programming answers so), kFailed
// for a failed command or reads that never agreed. Neither kFailed nor kBusy fills `info`.
enum class InfoBlockRead { kRead, kWrongMagic, kFailed, kBusy };
InfoBlockRead ReadDeviceInfoBlock(DeviceInfo& info);

// Move the ROM range start..end (whole 64 KiB blocks around it, 32 KiB at a time) between
// the device and `image`, whose byte i stands for ROM address base + i. The progress bar
// counts chunks. A range that would put a chunk outside `image` is refused: false, nothing
// sent, the bar untouched. WriteRom ends with the checksum commit.
// An `end` on the first byte of a block does not take that block in: callers that mean
// every byte up to `end` pass BlockLast(end).
// Every chunk is read twice and taken only when both reads agree byte for byte; a chunk the
// device answers busy or with a unit attention, or whose reads disagree, is read again a
// few times. A chunk or commit refused as busy (nothing taken) is sent again a few times.
bool ReadRom(std::uint32_t start, std::uint32_t end, std::uint32_t base, RomImage& image,
             ProgressBar& progressBar);
bool WriteRom(std::uint32_t start, std::uint32_t end, std::uint32_t base, RomImage& image,
              ProgressBar& progressBar);
// The same on a given slot of the library's table.
bool ReadRomAt(std::int32_t slot, std::uint32_t start, std::uint32_t end, std::uint32_t base,
               RomImage& image, ProgressBar& progressBar);
bool WriteRomAt(std::int32_t slot, std::uint32_t start, std::uint32_t end, std::uint32_t base,
                RomImage& image, ProgressBar& progressBar);

// How a wait for the device to finish programming ended.
enum class WaitResult {
  kFinished,      // the device reported completion
  kDeviceFailed,  // the device reported a failure of programming
  kTimedOut,      // the budget ran out while the device said "not finished yet"
  kUnreadable,    // the budget ran out and the last poll failed: the device's state is unknown
};

// Polls the status of the device on `slot` every 100 ms, for about `timeoutMs`, until it
// reports completion or failure. A poll answered busy or with a unit attention, or whose two
// reads disagree, says "not finished yet"; a poll whose command failed says nothing and is
// polled again all the same. When the budget runs out, the last poll decides: kUnreadable
// when it failed, else kTimedOut. A budget of 0 or less polls nothing: kTimedOut.
WaitResult WaitForDevice(std::int32_t slot, std::int32_t timeoutMs);

// WaitForDevice on the opened device: true exactly when it finished. `progressBar` is left
// alone.
bool WaitComplete(std::int32_t timeoutMs, ProgressBar& progressBar);

// The last address of the 64 KiB block that holds `address`.
constexpr std::uint32_t BlockLast(std::uint32_t address) {
  return address | 0xFFFF;
}

// Whether start..end, widened to the whole 64 KiB blocks that hold it (BlockLast(end)
// included), lies inside an image whose byte 0 stands for `base`, with `base` itself on a
// block boundary: the condition for moving a file's range in whole blocks.
bool WholeBlocksFitImage(std::uint32_t start, std::uint32_t end, std::uint32_t base);

// ReadDeviceInfoBlock for a given slot of the library's table (the terminal lists every
// device this way).
InfoBlockRead ReadDeviceInfoBlockAt(std::int32_t slot, DeviceInfo& info);

// How the waits and the pauses between tries sleep: the system's sleep unless replaced (tests
// advance their clock).
using SleepFunction = void (*)(std::uint32_t milliseconds);
void SetSleepFunction(SleepFunction sleep);

// The device operations the main window calls once a device is open. Every entry is empty
// (before a device is found, or when none is) or bound: see BindDeviceOps.
struct DeviceOps {
  bool (*Close)() = nullptr;
  void (*RegionName)(std::int32_t index, std::string& name) = nullptr;
  bool (*ReadDeviceInfo)(DeviceInfo& info) = nullptr;
  bool (*ReadRom)(std::uint32_t start, std::uint32_t end, std::uint32_t base, RomImage& image,
                  ProgressBar& progressBar) = nullptr;
  bool (*WriteRom)(std::uint32_t start, std::uint32_t end, std::uint32_t base, RomImage& image,
                   ProgressBar& progressBar) = nullptr;
  bool (*WaitComplete)(std::int32_t timeoutMs, ProgressBar& progressBar) = nullptr;
};

// All six entries bound to this layer's operations at once.
DeviceOps BoundDeviceOps();
