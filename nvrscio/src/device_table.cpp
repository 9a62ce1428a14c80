// Command execution on a slot, the result codes, and the volume lock.
#include <cstddef>
#include <cstring>

#include "nvr/library.h"

namespace nvr {

namespace {

constexpr std::uint8_t kStatusGood = 0x00;
constexpr std::uint8_t kStatusConditionMet = 0x04;
constexpr std::uint8_t kStatusTaskSetFull = 0x28;

// ASC goes to bits 31-24, ASCQ to 23-16 and the key to 3-0: key 2, ASC 0x3A, ASCQ 0 give
// 0x3A000002. An ASC of 0x80 or more makes the result negative, so callers must compare with 0,
// not test the sign. The mask drops the flag bits that share the key's byte in fixed format.
std::int32_t Compose(std::uint8_t key, std::uint8_t asc, std::uint8_t ascq) {
  const std::uint32_t code =
      (std::uint32_t{asc} << 24) | (std::uint32_t{ascq} << 16) | (key & 0x0Fu);
  return static_cast<std::int32_t>(code);
}

bool SenseAreaClear(const std::uint8_t (&sense)[kSenseAreaSize]) {
  for (std::uint8_t byte : sense) {
    if (byte != 0) return false;
  }
  return true;
}

std::uint8_t DataInFor(std::uint8_t direction) {
  switch (direction) {
    case DirectionIn:
      return kDataIn;
    case DirectionOut:
      return kDataOut;
    default:
      return kDataUnspecified;
  }
}

bool HasHandle(const DeviceSlot* slot) {
  return slot && slot->deviceHandle != kNullHandle && slot->deviceHandle != kInvalidHandle;
}

}  // namespace

// The order matters: without a completed request, status and sense say nothing about the command,
// and sense data that names an error outranks the status because it tells more.
std::int32_t ComposeResult(PassThroughOutcome outcome, std::uint8_t scsiStatus,
                           const std::uint8_t (&sense)[kSenseAreaSize]) {
  if (outcome != PassThroughOutcome::kCompleted) return ResultPassThroughFailed;
  std::int32_t code = 0;
  if (!SenseAreaClear(sense)) {
    // The top bit is a validity flag and not part of the code: 0xF0 is 0x70, fixed format.
    const std::uint8_t responseCode = sense[0] & 0x7F;
    // Descriptor format keeps key, ASC and ASCQ in bytes 1 to 3.
    const bool descriptor = responseCode == 0x72 || responseCode == 0x73;
    code = descriptor ? Compose(sense[1], sense[2], sense[3])
                      : Compose(sense[2], sense[12], sense[13]);
  }
  if (code != 0) return code;
  // No sense data, or sense data that names no error (key, ASC and ASCQ all 0, say with
  // only the incorrect-length flag set): only the status tells. A request that did not end
  // GOOD must not read as success.
  switch (scsiStatus) {
    case kStatusGood:
    case kStatusConditionMet:
      return 0;
    case kScsiStatusBusy:
    case kStatusTaskSetFull:
      return ResultBusy;
    default:
      return ResultPassThroughFailed;
  }
}

// The CDB must already be in the slot's request, put there by NvrScExecCmd or OpenSlot; this fills
// in the other fields around it.
std::int32_t ExecutePassThrough(DeviceSlot* slot, std::uint32_t direction, std::uint32_t cdbLength,
                                void* data, std::uint32_t dataLength) {
  if (!slot || slot->deviceHandle == kNullHandle || slot->mutexHandle == kNullHandle) {
    return ResultInvalidRequest;
  }
  const auto cdbLength8 = static_cast<std::uint8_t>(cdbLength);
  const auto direction8 = static_cast<std::uint8_t>(direction);
  if (cdbLength8 < kMinCdbLength) return ResultInvalidRequest;
  // Every direction but DirectionNone needs a buffer and a length in range, even a value that
  // DataInFor maps to unspecified.
  if (direction8 != DirectionNone &&
      (dataLength < kMinDataLength || dataLength > kMaxDataLength || data == nullptr)) {
    return ResultInvalidRequest;
  }

  PassThroughRequest& request = slot->passThrough;
  request.Length = 44;
  request.PathId = slot->scsiAddress.PathId;
  request.TargetId = slot->scsiAddress.TargetId;
  request.Lun = slot->scsiAddress.Lun;
  request.CdbLength = cdbLength8;
  request.SenseInfoLength = kSenseInfoLength;
  request.DataIn = DataInFor(direction8);
  request.DataTransferLength = dataLength;
  request.TimeOutValue = kTimeOutSeconds;
  request.DataBuffer = data;
  request.SenseInfoOffset = offsetof(PassThroughRequest, senseArea);
  // The request is reused for each command on the slot; sense left from an earlier one would make
  // ComposeResult report an old error.
  std::memset(request.senseArea, 0, sizeof request.senseArea);

  Platform& platform = CurrentPlatform();
  // Does not wait: if the mutex is taken, nothing is sent and the caller may retry. It is held for
  // this one request only.
  if (!platform.TryTakeMutex(slot->mutexHandle)) return ResultBusy;
  const PassThroughOutcome outcome = platform.PassThrough(slot->deviceHandle, request);
  platform.ReleaseMutex(slot->mutexHandle);
  return ComposeResult(outcome, request.ScsiStatus, request.senseArea);
}

std::int32_t LockSlotVolume(DeviceSlot* slot) {
  if (!HasHandle(slot)) return 0;
  // Locks are not counted: after two calls, a single unlock releases the volume.
  if (slot->volumeLocked == 1) return 1;
  Platform& platform = CurrentPlatform();
  if (!platform.LockVolume(slot->deviceHandle)) return 0;
  // Recorded before the dismount, which reports no result and cannot undo the lock.
  slot->volumeLocked = 1;
  platform.DismountVolume(slot->deviceHandle);
  return 1;
}

std::int32_t UnlockSlotVolume(DeviceSlot* slot) {
  if (!HasHandle(slot)) return 0;
  if (slot->volumeLocked == 0) return 1;
  // On failure the flag stays 1, so a later call tries again.
  if (!CurrentPlatform().UnlockVolume(slot->deviceHandle)) return 0;
  slot->volumeLocked = 0;
  return 1;
}

void CloseAllSlots() {
  Platform& platform = CurrentPlatform();
  for (std::uint32_t i = 0; i < g_deviceTable.slotCount; ++i) {
    DeviceSlot& slot = g_deviceTable.slots[i];
    // Must come before the handles are closed, since unlocking works through the device handle.
    // Its result is ignored: the handles are closed either way.
    UnlockSlotVolume(&slot);
    if (slot.deviceHandle != kNullHandle) platform.CloseHandle(slot.deviceHandle);
    if (slot.mutexHandle != kNullHandle) platform.CloseHandle(slot.mutexHandle);
  }
  // With slotCount back at 0, a second call finds nothing to close and old slot numbers are
  // refused.
  g_deviceTable = DeviceTable{};
}

}  // namespace nvr
