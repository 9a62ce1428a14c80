// Finding the devices: drives 1 to 31 in order, each with its mutex and INQUIRY data,
// kept when the caller's test accepts them, then sorted by SCSI address.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "nvr/library.h"

namespace nvr {

namespace {

std::int32_t NVRSCIO_CALL AcceptAll(const std::uint8_t*) {
  return 1;
}

// For slots with both handles open. Clearing them keeps a later close from hitting a handle value
// that has since been given to something else.
void CloseSlotHandles(DeviceSlot* slot) {
  Platform& platform = CurrentPlatform();
  platform.CloseHandle(slot->deviceHandle);
  platform.CloseHandle(slot->mutexHandle);
  slot->deviceHandle = kNullHandle;
  slot->mutexHandle = kNullHandle;
}

}  // namespace

// Returns the number of devices kept. The old slots are closed first, so earlier slot numbers are
// void even when the qualifier is refused.
std::int32_t ScanDevices(InquiryTest test, const char* qualifier) {
  CloseAllSlots();
  // A qualifier that cannot make a mutex name opens nothing.
  if (!qualifier || !QualifierNamesMutexes(qualifier)) return 0;
  if (!test) test = AcceptAll;
  for (int n = 1; n <= kLastDriveNumber && g_deviceTable.slotCount < kSlotCapacity; ++n) {
    // A refused drive leaves slotCount alone, so the next one reuses its place and the table has
    // no gaps: if drives 1 and 3 pass and 2 does not, they fill slots 0 and 1.
    if (OpenSlot(test, qualifier, &g_deviceTable.slots[g_deviceTable.slotCount], n)) {
      ++g_deviceTable.slotCount;
    }
  }
  // Slots move whole, handles included. The mutex names were numbered before this, so a slot's
  // final index need not match the number in its mutex name.
  std::sort(g_deviceTable.slots, g_deviceTable.slots + g_deviceTable.slotCount,
            [](const DeviceSlot& a, const DeviceSlot& b) { return CompareSlots(a, b) < 0; });
  return static_cast<std::int32_t>(g_deviceTable.slotCount);
}

// On true both handles are open and belong to the slot; on false both are null.
bool OpenSlot(InquiryTest test, const char* qualifier, DeviceSlot* slot, int n) {
  Platform& platform = CurrentPlatform();
  *slot = DeviceSlot{};
  slot->deviceHandle = platform.OpenDrive(n);
  if (slot->deviceHandle == kNullHandle || slot->deviceHandle == kInvalidHandle) {
    slot->deviceHandle = kNullHandle;
    return false;
  }
  // Without an address the drive stays, with an all-zero address that sorts last.
  platform.QueryScsiAddress(slot->deviceHandle, slot->scsiAddress);

  slot->mutexHandle = OpenSlotMutex(qualifier, g_deviceTable.slotCount);
  // Only the drive is open at this point, so it is closed here and not by CloseSlotHandles, which
  // closes both.
  if (slot->mutexHandle == kNullHandle) {
    platform.CloseHandle(slot->deviceHandle);
    slot->deviceHandle = kNullHandle;
    return false;
  }

  for (int attempt = 0; attempt < kInquiryTries; ++attempt) {
    std::uint8_t* cdb = slot->passThrough.Cdb;
    std::memset(cdb, 0, kCdbAreaSize);
    cdb[0] = 0x12;
    // The LUN goes in the top three bits of byte 1: LUN 2 gives 0x40.
    cdb[1] = static_cast<std::uint8_t>(slot->scsiAddress.Lun << 5);
    cdb[4] = kInquiryLength;
    const std::int32_t result =
        ExecutePassThrough(slot, DirectionIn, 6, slot->inquiryData, kInquiryLength);
    if (result == 0) {
      if (test(slot->inquiryData) != 0) {
        slot->driveNumber = n;
        return true;
      }
      CloseSlotHandles(slot);
      return false;
    }
    // Only busy is worth another try; any other error drops the drive at once, and so does staying
    // busy through every try.
    if (result != ResultBusy) {
      CloseSlotHandles(slot);
      return false;
    }
    platform.SleepMs(kBusyRetryMs);
  }
  CloseSlotHandles(slot);
  return false;
}

bool FormatMutexName(const char* qualifier, std::uint32_t index, char (&name)[kMutexNameSize]) {
  const int length = std::snprintf(name, sizeof name, "mutexSptiIo/%s/Device%u", qualifier, index);
  // snprintf returns the length the full name needs, so a cut-off name shows as a length of at
  // least the array size; equality fails too, as the terminator needs a byte.
  return length >= 0 && static_cast<std::uint32_t>(length) < sizeof name;
}

// Checking the longest name once, up front, means no drive is lost halfway through a scan because
// its name is too long.
bool QualifierNamesMutexes(const char* qualifier) {
  if (std::strlen(qualifier) > kMaxQualifierLength) return false;
  // A scan of drives 1 to 31 gives indices 0 to 30; the two-digit ones are the longest.
  char name[kMutexNameSize];
  return FormatMutexName(qualifier, kLastDriveNumber - 1, name) &&
         CurrentPlatform().MutexNameFits(name);
}

Handle OpenSlotMutex(const char* qualifier, std::uint32_t index) {
  char name[kMutexNameSize];
  if (!FormatMutexName(qualifier, index, name)) return kNullHandle;
  Platform& platform = CurrentPlatform();
  // An existing mutex is preferred, so programs that use the same qualifier and index share one.
  const Handle existing = platform.OpenNamedMutex(name);
  if (existing != kNullHandle) return existing;
  return platform.CreateNamedMutex(name);
}

int CompareSlots(const DeviceSlot& a, const DeviceSlot& b) {
  const ScsiAddress& x = a.scsiAddress;
  const ScsiAddress& y = b.scsiAddress;
  // The larger Length comes first, the reverse of the other fields: an address that was never
  // filled in has Length 0 and so goes last.
  if (x.Length != y.Length) return x.Length > y.Length ? -1 : 1;
  if (x.PortNumber != y.PortNumber) return x.PortNumber < y.PortNumber ? -1 : 1;
  if (x.PathId != y.PathId) return x.PathId < y.PathId ? -1 : 1;
  if (x.TargetId != y.TargetId) return x.TargetId < y.TargetId ? -1 : 1;
  if (x.Lun != y.Lun) return x.Lun < y.Lun ? -1 : 1;
  return 0;
}

}  // namespace nvr
