// The backend table and the seven core exports. Every export reaches the backend only
// through the table, so an export whose entry is empty answers as without a backend.
#include <cstring>

#include "nvr/library.h"

namespace nvr {

DeviceTable g_deviceTable{};
BackendTable g_backend{};

namespace {

Platform* g_platform = nullptr;

constexpr std::uint32_t kVersionFirst = 0x00100000;
constexpr std::uint32_t kVersionSecond = 1;

DeviceSlot* SlotAt(std::int32_t index) {
  // Unsigned, so that negative indices are out of range too.
  if (static_cast<std::uint32_t>(index) >= g_deviceTable.slotCount) return nullptr;
  return &g_deviceTable.slots[index];
}

std::int32_t ShutdownEntry() {
  CloseAllSlots();
  return 1;
}

std::int32_t FreeEntry() {
  CloseAllSlots();
  return 1;
}

std::uint8_t* GetCdbEntry(std::int32_t index) {
  DeviceSlot* slot = SlotAt(index);
  return slot ? slot->passThrough.Cdb : nullptr;
}

std::int32_t ExecuteEntry(std::int32_t index, std::uint32_t direction, std::uint32_t cdbLength,
                          void* data, std::uint32_t dataLength) {
  DeviceSlot* slot = SlotAt(index);
  if (!slot) return ResultInvalidRequest;
  return ExecutePassThrough(slot, direction, cdbLength, data, dataLength);
}

std::int32_t LockEntry(std::int32_t index) {
  DeviceSlot* slot = SlotAt(index);
  return slot ? LockSlotVolume(slot) : 0;
}

std::int32_t UnlockEntry(std::int32_t index) {
  DeviceSlot* slot = SlotAt(index);
  return slot ? UnlockSlotVolume(slot) : 0;
}

}  // namespace

Platform& CurrentPlatform() {
  return *g_platform;
}

void AttachBackend(Platform& platform) {
  g_platform = &platform;
  if (!platform.CheckPlatform()) return;
  g_backend.shutdown = ShutdownEntry;
  g_backend.scan = ScanDevices;
  g_backend.free = FreeEntry;
  g_backend.getCdb = GetCdbEntry;
  g_backend.execute = ExecuteEntry;
  g_backend.lock = LockEntry;
  g_backend.unlock = UnlockEntry;
  g_backend.backendInstalled = 1;
}

void DetachBackend() {
  if (!g_backend.shutdown) return;
  g_backend.backendInstalled = 0;
  g_backend.shutdown();
}

void ResetLibraryState() {
  g_backend = BackendTable{};
  g_deviceTable = DeviceTable{};
  g_platform = nullptr;
}

}  // namespace nvr

using nvr::g_backend;

extern "C" {

NVRSCIO_API std::int32_t NVRSCIO_CALL NvrScGetVersion(std::uint32_t* first, std::uint32_t* second) {
  if (first) *first = nvr::kVersionFirst;
  if (second) *second = nvr::kVersionSecond;
  return static_cast<std::int32_t>(g_backend.backendInstalled);
}

NVRSCIO_API std::int32_t NVRSCIO_CALL NvrScFree(void) {
  if (!g_backend.free) return 0;
  return g_backend.free();
}

NVRSCIO_API std::int32_t NVRSCIO_CALL NvrScScan(InquiryTest test, const char* qualifier) {
  if (!g_backend.scan) return ResultInvalidRequest;
  return g_backend.scan(test, qualifier);
}

NVRSCIO_API std::uint8_t* NVRSCIO_CALL NvrScGetCdb(std::int32_t slot) {
  if (!g_backend.getCdb) return nullptr;
  return g_backend.getCdb(slot);
}

NVRSCIO_API std::int32_t NVRSCIO_CALL NvrScExecCmd(std::int32_t slot, std::int32_t direction,
                                                   const std::uint8_t* cdb, std::int32_t cdbLength,
                                                   void* data, std::int32_t dataLength) {
  if (!g_backend.execute) return ResultInvalidRequest;
  std::uint8_t* area = g_backend.getCdb(slot);
  if (!area) return ResultInvalidRequest;
  // The area holds 16 bytes; a longer CDB, or none at all, is refused before anything is
  // copied. The CDB is stored before the remaining checks, so a refused call still leaves it.
  const auto length = static_cast<std::uint32_t>(cdbLength);
  if (length > nvr::kCdbAreaSize) return ResultInvalidRequest;
  if (!cdb && length > 0) return ResultInvalidRequest;
  if (cdb != area && length > 0) std::memmove(area, cdb, length);
  return g_backend.execute(slot, static_cast<std::uint32_t>(direction), length, data,
                           static_cast<std::uint32_t>(dataLength));
}

NVRSCIO_API std::int32_t NVRSCIO_CALL NvrScLock(std::int32_t slot) {
  if (!g_backend.lock) return ResultInvalidRequest;
  return g_backend.lock(slot);
}

NVRSCIO_API std::int32_t NVRSCIO_CALL NvrScUnlock(std::int32_t slot) {
  if (!g_backend.unlock) return ResultInvalidRequest;
  return g_backend.unlock(slot);
}

}  // extern "C"
