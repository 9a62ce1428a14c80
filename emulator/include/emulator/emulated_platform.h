// nvrscio's platform seam in one process, over emulated SCSI targets: drives, their
// addresses, volume locks and named mutexes are scripted, time comes from a ManualClock,
// and everything the library asks for is recorded.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "emulator/scsi_target.h"
#include "nvr/platform.h"

namespace emulator {

struct EmulatedDrive {
  ScsiTarget* target = nullptr;             // answers the drive's commands; not owned
  std::optional<nvr::ScsiAddress> address;  // nothing: the address query fails
  bool opens = true;                        // false: the drive exists but cannot be opened
  bool lockRefused = false;                 // the system refuses to lock the volume
  bool unlockRefused = false;
};

class EmulatedPlatform : public nvr::Platform {
 public:
  explicit EmulatedPlatform(ManualClock& clock) : clock_(clock) {}

  // Scripting.
  void SetSupported(bool supported) { supported_ = supported; }
  void AddDrive(int n, EmulatedDrive drive) { drives_[n] = drive; }
  EmulatedDrive& Drive(int n) { return drives_.at(n); }
  void RemoveDrive(int n) { drives_.erase(n); }
  // Another process holds (or gives back) the named mutex.
  void HoldMutexElsewhere(const std::string& name, bool held = true);
  void RefuseMutexCreation(const std::string& name) { refusedMutexes_.insert(name); }

  // What the library did.
  struct Request {
    int drive;
    nvr::PassThroughRequest request;  // as handed to the platform, before the answer
    std::vector<std::uint8_t> cdb;
    bool mutexHeld;  // whether the slot's mutex was held while it was sent
  };
  const std::vector<Request>& requests() const { return requests_; }
  const std::vector<int>& openedDrives() const { return openedDrives_; }
  const std::vector<std::string>& createdMutexes() const { return createdMutexes_; }
  // Every name the library asked to open, in order.
  const std::vector<std::string>& openedMutexNames() const { return openedMutexNames_; }
  int OpenHandleCount() const { return static_cast<int>(handles_.size()); }
  // The drives the library holds open now, in drive order.
  std::vector<int> OpenDrives() const;
  int LockRequests(int n) const { return Count(lockRequests_, n); }
  int UnlockRequests(int n) const { return Count(unlockRequests_, n); }
  int Dismounts(int n) const { return Count(dismounts_, n); }
  bool VolumeLocked(int n) const { return lockedVolumes_.count(n) != 0; }
  std::uint64_t SleptMs() const { return sleptMs_; }

  // The seam.
  bool CheckPlatform() override { return supported_; }
  nvr::Handle OpenDrive(int n) override;
  bool QueryScsiAddress(nvr::Handle drive, nvr::ScsiAddress& address) override;
  nvr::PassThroughOutcome PassThrough(nvr::Handle drive, nvr::PassThroughRequest& request) override;
  bool LockVolume(nvr::Handle drive) override;
  void DismountVolume(nvr::Handle drive) override;
  bool UnlockVolume(nvr::Handle drive) override;
  nvr::Handle OpenNamedMutex(const char* name) override;
  nvr::Handle CreateNamedMutex(const char* name) override;
  bool TryTakeMutex(nvr::Handle mutex) override;
  void ReleaseMutex(nvr::Handle mutex) override;
  void CloseHandle(nvr::Handle handle) override;
  void SleepMs(std::uint32_t milliseconds) override;

 protected:
  struct HandleInfo {
    bool isDrive;
    int drive;         // drives
    std::string name;  // mutexes
  };
  nvr::Handle NewHandle(HandleInfo info);
  const HandleInfo* Find(nvr::Handle handle) const;
  int DriveOf(nvr::Handle handle) const;

 private:
  static int Count(const std::map<int, int>& counts, int n) {
    auto it = counts.find(n);
    return it == counts.end() ? 0 : it->second;
  }
  struct MutexState {
    bool heldElsewhere = false;
    bool taken = false;
  };

  ManualClock& clock_;
  bool supported_ = true;
  std::map<int, EmulatedDrive> drives_;
  std::map<std::string, MutexState> mutexes_;
  std::set<std::string> refusedMutexes_;
  std::map<nvr::Handle, HandleInfo> handles_;
  nvr::Handle nextHandle_ = 0x100;
  std::set<int> lockedVolumes_;
  std::map<int, int> lockRequests_, unlockRequests_, dismounts_;
  std::vector<Request> requests_;
  std::vector<int> openedDrives_;
  std::vector<std::string> createdMutexes_;
  std::vector<std::string> openedMutexNames_;
  std::uint64_t sleptMs_ = 0;
  const std::string* currentMutex_ = nullptr;
};

}  // namespace emulator
