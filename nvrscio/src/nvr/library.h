// The library's state and logic behind the exports, shared by the exports, the platform
// loaders and the tests.
#pragma once

#include <cstdint>

#include "nvr/platform.h"
#include "nvrscio.h"

namespace nvr {

inline constexpr std::uint32_t kSlotCapacity = 32;
inline constexpr std::uint32_t kInquiryLength = 36;
inline constexpr std::uint32_t kMaxDataLength = 0x10000;
inline constexpr std::uint32_t kMinDataLength = 2;
inline constexpr std::uint32_t kMinCdbLength = 6;
inline constexpr std::uint32_t kCdbAreaSize = 16;
inline constexpr int kLastDriveNumber = 31;
inline constexpr int kInquiryTries = 16;
inline constexpr std::uint32_t kBusyRetryMs = 1000;
// "mutexSptiIo/" + qualifier + "/Device31" + NUL must fit.
inline constexpr std::uint32_t kMutexNameSize = 260;
inline constexpr std::uint32_t kMaxQualifierLength = 238;

struct DeviceSlot {
  std::int32_t driveNumber;
  std::uint32_t volumeLocked;
  Handle deviceHandle;
  Handle mutexHandle;
  ScsiAddress scsiAddress;
  std::uint8_t inquiryData[96];
  PassThroughRequest passThrough;
};

struct DeviceTable {
  DeviceSlot slots[kSlotCapacity];
  std::uint32_t slotCount;
};

// The operations the exports reach; all null until AttachBackend fills them.
struct BackendTable {
  std::int32_t (*shutdown)();
  std::int32_t (*scan)(InquiryTest test, const char* qualifier);
  std::int32_t (*free)();
  std::uint8_t* (*getCdb)(std::int32_t slot);
  std::int32_t (*execute)(std::int32_t slot, std::uint32_t direction, std::uint32_t cdbLength,
                          void* data, std::uint32_t dataLength);
  std::int32_t (*lock)(std::int32_t slot);
  std::int32_t (*unlock)(std::int32_t slot);
  std::uint32_t backendInstalled;
};

extern DeviceTable g_deviceTable;
extern BackendTable g_backend;

// Runs when the library is loaded: installs the backend on `platform` when its check passes.
void AttachBackend(Platform& platform);
// Runs when the library is unloaded: unlocks and closes every slot.
void DetachBackend();
// Returns the library to its state before any attach. For tests that load it many times
// within one process.
void ResetLibraryState();

Platform& CurrentPlatform();

// Command execution and volume locking on one slot.
std::int32_t ExecutePassThrough(DeviceSlot* slot, std::uint32_t direction, std::uint32_t cdbLength,
                                void* data, std::uint32_t dataLength);
std::int32_t LockSlotVolume(DeviceSlot* slot);
std::int32_t UnlockSlotVolume(DeviceSlot* slot);
void CloseAllSlots();

// The result code of a request that the platform issued: composed from the sense data, or
// from the outcome and status when there is no sense data.
std::int32_t ComposeResult(PassThroughOutcome outcome, std::uint8_t scsiStatus,
                           const std::uint8_t (&senseArea)[kSenseAreaSize]);

// Enumeration.
std::int32_t ScanDevices(InquiryTest test, const char* qualifier);
bool OpenSlot(InquiryTest test, const char* qualifier, DeviceSlot* slot, int n);
Handle OpenSlotMutex(const char* qualifier, std::uint32_t index);
// Writes the mutex name of slot index `index` into `name`; false when it does not fit.
bool FormatMutexName(const char* qualifier, std::uint32_t index, char (&name)[kMutexNameSize]);
// Whether every mutex name a scan with `qualifier` can give fits, in the library's buffer
// and on the platform.
bool QualifierNamesMutexes(const char* qualifier);
// Negative when a sorts before b, positive after, 0 when equal.
int CompareSlots(const DeviceSlot& a, const DeviceSlot& b);

}  // namespace nvr
