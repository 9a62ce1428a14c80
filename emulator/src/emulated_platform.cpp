/*
 * Plays the operating system towards the nvr library: it gives out handles for drives and named
 * mutexes and turns pass-through requests into commands for a drive's ScsiTarget. Calls that take
 * a handle look it up in one table first, which yields a drive number or a mutex name. Volume
 * locks are kept by drive number and passed along with a command, so a lock must be taken before
 * the command that depends on it. Command latency and sleeps both advance the same clock. Opens,
 * requests and lock attempts are recorded as they arrive, including ones that then fail.
 */
#include "emulator/emulated_platform.h"

#include <algorithm>
#include <cstring>
#include <span>

namespace emulator {

namespace {

// With a direction code that is neither in nor out, the length decides: 0 means no data phase,
// anything else is passed on as Unspecified for the target to judge.
DataDirection DirectionOf(const nvr::PassThroughRequest& request) {
  switch (request.DataIn) {
    case nvr::kDataIn:
      return DataDirection::FromDevice;
    case nvr::kDataOut:
      return DataDirection::ToDevice;
    default:
      return request.DataTransferLength == 0 ? DataDirection::None : DataDirection::Unspecified;
  }
}

}  // namespace

// The lookup creates a missing entry, so even held = false makes the name exist and OpenNamedMutex
// succeed for it.
void EmulatedPlatform::HoldMutexElsewhere(const std::string& name, bool held) {
  mutexes_[name].heldElsewhere = held;
}

nvr::Handle EmulatedPlatform::NewHandle(HandleInfo info) {
  const nvr::Handle handle = nextHandle_++;
  handles_.emplace(handle, std::move(info));
  return handle;
}

const EmulatedPlatform::HandleInfo* EmulatedPlatform::Find(nvr::Handle handle) const {
  auto it = handles_.find(handle);
  return it == handles_.end() ? nullptr : &it->second;
}

// Gives -1 for an unknown handle and for a mutex handle, so callers need just the one test for a
// negative number.
int EmulatedPlatform::DriveOf(nvr::Handle handle) const {
  const HandleInfo* info = Find(handle);
  return info && info->isDrive ? info->drive : -1;
}

nvr::Handle EmulatedPlatform::OpenDrive(int n) {
  openedDrives_.push_back(n);
  auto it = drives_.find(n);
  if (it == drives_.end() || !it->second.opens) return nvr::kInvalidHandle;
  return NewHandle({true, n, {}});
}

bool EmulatedPlatform::QueryScsiAddress(nvr::Handle drive, nvr::ScsiAddress& address) {
  const int n = DriveOf(drive);
  if (n < 0 || !drives_.at(n).address) return false;
  address = *drives_.at(n).address;
  address.Length = sizeof(nvr::ScsiAddress);
  return true;
}

nvr::PassThroughOutcome EmulatedPlatform::PassThrough(nvr::Handle drive,
                                                      nvr::PassThroughRequest& request) {
  const int n = DriveOf(drive);
  if (n < 0) return nvr::PassThroughOutcome::kRequestFailed;
  // Clipped to the array, so that neither the recorded copy nor the span below reads past Cdb.
  const std::size_t cdbLength = std::min<std::size_t>(request.CdbLength, sizeof request.Cdb);
  bool mutexHeld = currentMutex_ != nullptr;
  requests_.push_back(
      {n, request, std::vector<std::uint8_t>(request.Cdb, request.Cdb + cdbLength), mutexHeld});

  ScsiTarget* target = drives_.at(n).target;
  if (!target) return nvr::PassThroughOutcome::kRequestFailed;
  ScsiCommand command;
  command.cdb = std::span<const std::uint8_t>(request.Cdb, cdbLength);
  command.direction = DirectionOf(request);
  // The span covers the caller's own buffer, so data-in lands there directly with no copy back
  // afterwards.
  if (request.DataBuffer && request.DataTransferLength > 0) {
    command.data = std::span<std::uint8_t>(static_cast<std::uint8_t*>(request.DataBuffer),
                                           request.DataTransferLength);
  }
  command.volumeLocked = lockedVolumes_.count(n) != 0;
  const ScsiResult result = target->Execute(command);
  // Time is charged before the outcome is examined, so a failed command costs its latency too.
  // Both failure returns leave ScsiStatus and the sense area untouched.
  clock_.Advance(result.latency);
  switch (result.transport) {
    case ScsiResult::Transport::kRequestFailed:
      return nvr::PassThroughOutcome::kRequestFailed;
    case ScsiResult::Transport::kHostFailure:
      return nvr::PassThroughOutcome::kTransportFailed;
    case ScsiResult::Transport::kDelivered:
      break;
  }
  request.ScsiStatus = result.status;
  // The smallest of what the target supplied, what the caller asked for and what the area holds.
  const std::size_t senseLength = std::min<std::size_t>(
      {result.senseLength, request.SenseInfoLength, sizeof request.senseArea});
  std::memcpy(request.senseArea, result.sense.data(), senseLength);
  return nvr::PassThroughOutcome::kCompleted;
}

bool EmulatedPlatform::LockVolume(nvr::Handle drive) {
  const int n = DriveOf(drive);
  if (n < 0) return false;
  ++lockRequests_[n];
  if (drives_.at(n).lockRefused) return false;
  lockedVolumes_.insert(n);
  return true;
}

// A dismount is just counted; it leaves the lock as it was.
void EmulatedPlatform::DismountVolume(nvr::Handle drive) {
  const int n = DriveOf(drive);
  if (n >= 0) ++dismounts_[n];
}

bool EmulatedPlatform::UnlockVolume(nvr::Handle drive) {
  const int n = DriveOf(drive);
  if (n < 0) return false;
  ++unlockRequests_[n];
  // A refused unlock keeps the volume locked, until the drive's handle is closed.
  if (drives_.at(n).unlockRefused) return false;
  lockedVolumes_.erase(n);
  return true;
}

nvr::Handle EmulatedPlatform::OpenNamedMutex(const char* name) {
  openedMutexNames_.push_back(name);
  if (mutexes_.count(name) == 0) return nvr::kNullHandle;
  return NewHandle({false, -1, name});
}

nvr::Handle EmulatedPlatform::CreateNamedMutex(const char* name) {
  if (refusedMutexes_.count(name) != 0) return nvr::kNullHandle;
  // An existing entry keeps its state, so creating a mutex that is held elsewhere does not free
  // it.
  mutexes_.try_emplace(name);
  createdMutexes_.push_back(name);
  return NewHandle({false, -1, name});
}

bool EmulatedPlatform::TryTakeMutex(nvr::Handle mutex) {
  const HandleInfo* info = Find(mutex);
  if (!info || info->isDrive) return false;
  MutexState& state = mutexes_.at(info->name);
  // Fails at once instead of waiting, and a second take fails even through the same handle.
  if (state.heldElsewhere || state.taken) return false;
  state.taken = true;
  currentMutex_ = &info->name;
  return true;
}

void EmulatedPlatform::ReleaseMutex(nvr::Handle mutex) {
  const HandleInfo* info = Find(mutex);
  if (!info || info->isDrive) return;
  mutexes_.at(info->name).taken = false;
  currentMutex_ = nullptr;
}

void EmulatedPlatform::CloseHandle(nvr::Handle handle) {
  const HandleInfo* info = Find(handle);
  if (info && info->isDrive) lockedVolumes_.erase(info->drive);  // the system unlocks on close
  // Erased last, because info points into this entry.
  handles_.erase(handle);
}

void EmulatedPlatform::SleepMs(std::uint32_t milliseconds) {
  sleptMs_ += milliseconds;
  clock_.Advance(std::chrono::milliseconds(milliseconds));
}

std::vector<int> EmulatedPlatform::OpenDrives() const {
  // The set merges several handles to one drive and puts the numbers in ascending order.
  std::set<int> open;
  for (const auto& [handle, info] : handles_) {
    if (info.isDrive) open.insert(info.drive);
  }
  return {open.begin(), open.end()};
}

}  // namespace emulator
