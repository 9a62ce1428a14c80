#include "windows/windows_platform.h"

#include "windows/spti.h"
#include "windows/win32.h"

namespace nvr::spti {

namespace {

HANDLE ToSystem(Handle handle) {
  return reinterpret_cast<HANDLE>(handle);
}

Handle FromSystem(HANDLE handle) {
  return reinterpret_cast<Handle>(handle);
}

// A file-system control with neither input nor output.
bool VolumeControl(Handle drive, DWORD code) {
  DWORD returned = 0;
  return ::DeviceIoControl(ToSystem(drive), code, nullptr, 0, nullptr, 0, &returned, nullptr) != 0;
}

}  // namespace

bool WindowsPlatform::CheckPlatform() {
  static_assert(sizeof(OSVERSIONINFOA) == 148);
  OSVERSIONINFOA info{};
  info.dwOSVersionInfoSize = sizeof info;
  const bool queried = ::GetVersionExA(&info) != 0;
  return SupportsPassThrough(queried, info.dwPlatformId);
}

Handle WindowsPlatform::OpenDrive(int n) {
  char path[kDrivePathSize];
  FormatDrivePath(n, path);
  // INVALID_HANDLE_VALUE is the seam's kInvalidHandle, which the caller tests for.
  return FromSystem(::CreateFileA(path, GENERIC_READ | GENERIC_WRITE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                                  nullptr));
}

bool WindowsPlatform::QueryScsiAddress(Handle drive, ScsiAddress& address) {
  SCSI_ADDRESS system{};
  static_assert(sizeof system == sizeof address);
  DWORD returned = 0;
  if (!::DeviceIoControl(ToSystem(drive), IOCTL_SCSI_GET_ADDRESS, nullptr, 0, &system,
                         sizeof system, &returned, nullptr)) {
    return false;
  }
  address.Length = system.Length;
  address.PortNumber = system.PortNumber;
  address.PathId = system.PathId;
  address.TargetId = system.TargetId;
  address.Lun = system.Lun;
  return true;
}

PassThroughOutcome WindowsPlatform::PassThrough(Handle drive, PassThroughRequest& request) {
  DirectRequest record;
  FillDirectRequest(request, record);
  DWORD returned = 0;
  const bool succeeded =
      ::DeviceIoControl(ToSystem(drive), IOCTL_SCSI_PASS_THROUGH_DIRECT, &record, sizeof record,
                        &record, sizeof record, &returned, nullptr) != 0;
  return ReadDirectAnswer(succeeded, record, request);
}

bool WindowsPlatform::LockVolume(Handle drive) {
  return VolumeControl(drive, FSCTL_LOCK_VOLUME);
}

void WindowsPlatform::DismountVolume(Handle drive) {
  VolumeControl(drive, FSCTL_DISMOUNT_VOLUME);
}

bool WindowsPlatform::UnlockVolume(Handle drive) {
  return VolumeControl(drive, FSCTL_UNLOCK_VOLUME);
}

Handle WindowsPlatform::OpenNamedMutex(const char* name) {
  return FromSystem(::OpenMutexA(MUTEX_ALL_ACCESS, FALSE, name));
}

Handle WindowsPlatform::CreateNamedMutex(const char* name) {
  return FromSystem(::CreateMutexA(nullptr, FALSE, name));
}

bool WindowsPlatform::TryTakeMutex(Handle mutex) {
  return MutexObtained(::WaitForSingleObject(ToSystem(mutex), 0));
}

void WindowsPlatform::ReleaseMutex(Handle mutex) {
  ::ReleaseMutex(ToSystem(mutex));
}

void WindowsPlatform::CloseHandle(Handle handle) {
  ::CloseHandle(ToSystem(handle));
}

void WindowsPlatform::SleepMs(std::uint32_t milliseconds) {
  ::Sleep(milliseconds);
}

}  // namespace nvr::spti
