// The Windows platform: drive n is \\.\Physicaldrive<n>; commands go through SPTI
// (IOCTL_SCSI_PASS_THROUGH_DIRECT); the volume is locked and dismounted with the file
// system controls; named mutexes are the system's own. Handles are the system's handles.
#pragma once

#include "nvr/platform.h"

namespace nvr::spti {

class WindowsPlatform final : public Platform {
 public:
  bool CheckPlatform() override;
  Handle OpenDrive(int n) override;
  bool QueryScsiAddress(Handle drive, ScsiAddress& address) override;
  PassThroughOutcome PassThrough(Handle drive, PassThroughRequest& request) override;
  bool LockVolume(Handle drive) override;
  void DismountVolume(Handle drive) override;
  bool UnlockVolume(Handle drive) override;
  Handle OpenNamedMutex(const char* name) override;
  Handle CreateNamedMutex(const char* name) override;
  bool TryTakeMutex(Handle mutex) override;
  void ReleaseMutex(Handle mutex) override;
  void CloseHandle(Handle handle) override;
  void SleepMs(std::uint32_t milliseconds) override;
};

}  // namespace nvr::spti
