// The Windows platform: drive n is \\.\Physicaldrive<n>; commands go through SPTI
// (IOCTL_SCSI_PASS_THROUGH_DIRECT), through an aligned buffer of the library's own when the
// adapter cannot take the caller's; the volume lock locks and dismounts every volume that
// lies on the drive's disk; named mutexes are the system's own. Drive and mutex handles are
// the system's handles.
#pragma once

#include <cstddef>

#include "nvr/platform.h"
#include "windows/system_calls.h"

namespace nvr::spti {

// The system object a mutex name stands for, written into `object`: run elevated, in the
// global namespace ("Global\\" before the name), where only administrators and the system
// make objects, so that unelevated code of the same session cannot make or hold a mutex
// first; otherwise the name itself. False when it does not fit the system's names.
inline constexpr std::size_t kMutexObjectNameSize = 260;  // MAX_PATH, with its NUL
bool MutexObjectName(const char* name, char (&object)[kMutexObjectNameSize]);

// Fixed tables, so nothing is allocated: at most this many open drives, each with at most
// this many volumes locked.
inline constexpr int kMaxDrives = 32;
inline constexpr int kMaxVolumesPerDrive = 16;

class WindowsPlatform final : public Platform {
 public:
  // `system` answers the drive and volume calls (tests give a recording one); null means
  // the system itself.
  explicit WindowsPlatform(SystemCalls* system = nullptr)
      : system_(system ? *system : SystemCallsOfTheSystem()) {}

  bool CheckPlatform() override;
  Handle OpenDrive(int n) override;
  bool QueryScsiAddress(Handle drive, ScsiAddress& address) override;
  PassThroughOutcome PassThrough(Handle drive, PassThroughRequest& request) override;
  bool LockVolume(Handle drive) override;
  void DismountVolume(Handle drive) override;
  bool UnlockVolume(Handle drive) override;
  bool MutexNameFits(const char* name) override;
  Handle OpenNamedMutex(const char* name) override;
  Handle CreateNamedMutex(const char* name) override;
  bool TryTakeMutex(Handle mutex) override;
  void ReleaseMutex(Handle mutex) override;
  void CloseHandle(Handle handle) override;
  void SleepMs(std::uint32_t milliseconds) override;

 private:
  // What the platform keeps of an open drive.
  struct Drive {
    HANDLE handle = nullptr;  // null: the entry is free
    DWORD alignmentMask = 0;  // what the adapter needs of a data buffer's address
    int lockedVolumes = 0;
    HANDLE volumes[kMaxVolumesPerDrive] = {};
  };

  Drive* Find(HANDLE handle);
  // Unlocks and closes the drive's locked volumes from the last; false when one refused
  // (it and those before it stay locked).
  bool ReleaseVolumes(Drive& drive);

  SystemCalls& system_;
  Drive drives_[kMaxDrives];
};

}  // namespace nvr::spti
