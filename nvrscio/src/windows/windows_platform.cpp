#include "windows/windows_platform.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "nvr/library.h"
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

// The aligned buffers that requests go through when the adapter cannot take the caller's:
// one per open drive, as large as one command's data, page-aligned, which satisfies every
// mask up to 4095.
constexpr DWORD kBounceAlignment = 4096;
constexpr DWORD kMaxTransferLength = kMaxDataLength;
// The disks one volume may span, as far as the lock looks.
constexpr DWORD kMaxVolumeExtents = 8;
alignas(kBounceAlignment) unsigned char g_bounce[kMaxDrives][kMaxTransferLength];

// A file-system control with neither input nor output.
bool VolumeControl(SystemCalls& system, HANDLE volume, DWORD code) {
  DWORD returned = 0;
  return system.DeviceIoControl(volume, code, nullptr, 0, nullptr, 0, &returned) != 0;
}

// The adapter's AlignmentMask for the drive, or 0 (any address) when the system does not say.
DWORD QueryAlignmentMask(SystemCalls& system, HANDLE drive) {
  STORAGE_PROPERTY_QUERY query{};
  query.PropertyId = StorageAdapterProperty;
  query.QueryType = PropertyStandardQuery;
  STORAGE_ADAPTER_DESCRIPTOR adapter{};
  DWORD returned = 0;
  if (!system.DeviceIoControl(drive, IOCTL_STORAGE_QUERY_PROPERTY, &query, sizeof query, &adapter,
                              sizeof adapter, &returned) ||
      returned <
          offsetof(STORAGE_ADAPTER_DESCRIPTOR, AlignmentMask) + sizeof adapter.AlignmentMask) {
    return 0;
  }
  return adapter.AlignmentMask;
}

// Whether the volume open as `volume` has an extent on disk `disk`.
bool VolumeOnDisk(SystemCalls& system, HANDLE volume, DWORD disk) {
  // Room for a volume spanning several disks.
  struct {
    VOLUME_DISK_EXTENTS extents;
    DISK_EXTENT more[kMaxVolumeExtents - 1];
  } answer{};
  DWORD returned = 0;
  if (!system.DeviceIoControl(volume, IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, nullptr, 0, &answer,
                              sizeof answer, &returned)) {
    return false;
  }
  // The extents after the first lie beyond the one-element array the structure declares:
  // read from the answer's bytes, never by indexing that array past its end (which an
  // optimizer may take to mean only the first extent is read; GCC does on i686).
  const auto* bytes = reinterpret_cast<const unsigned char*>(&answer);
  const DWORD count = answer.extents.NumberOfDiskExtents;
  for (DWORD i = 0; i < count && i < kMaxVolumeExtents; ++i) {
    DISK_EXTENT extent;
    std::memcpy(&extent, bytes + offsetof(VOLUME_DISK_EXTENTS, Extents) + i * sizeof(DISK_EXTENT),
                sizeof extent);
    if (extent.DiskNumber == disk) return true;
  }
  return false;
}

}  // namespace

WindowsPlatform::Drive* WindowsPlatform::Find(HANDLE handle) {
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return nullptr;
  for (Drive& drive : drives_) {
    if (drive.handle == handle) return &drive;
  }
  return nullptr;
}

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
  const HANDLE handle = system_.CreateFile(path, GENERIC_READ | GENERIC_WRITE,
                                           FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING);
  // INVALID_HANDLE_VALUE is the seam's kInvalidHandle, which the caller tests for.
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return FromSystem(handle);
  Drive* drive = nullptr;
  for (Drive& d : drives_) {
    if (d.handle == nullptr) {
      drive = &d;
      break;
    }
  }
  if (!drive) {
    system_.CloseHandle(handle);
    return kInvalidHandle;
  }
  *drive = Drive{};
  drive->handle = handle;
  drive->alignmentMask = QueryAlignmentMask(system_, handle);
  return FromSystem(handle);
}

bool WindowsPlatform::QueryScsiAddress(Handle drive, ScsiAddress& address) {
  SCSI_ADDRESS system{};
  static_assert(sizeof system == sizeof address);
  DWORD returned = 0;
  if (!system_.DeviceIoControl(ToSystem(drive), IOCTL_SCSI_GET_ADDRESS, nullptr, 0, &system,
                               sizeof system, &returned)) {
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
  Drive* open = Find(ToSystem(drive));
  DirectRequest record;
  FillDirectRequest(request, record);

  // An adapter that needs more alignment than the caller's buffer has would refuse the
  // request: it goes through the drive's aligned buffer instead.
  unsigned char* bounce = nullptr;
  const DWORD length = request.DataTransferLength;
  if (open && request.DataBuffer && length > 0 &&
      (reinterpret_cast<std::uintptr_t>(request.DataBuffer) & open->alignmentMask) != 0) {
    if (open->alignmentMask >= kBounceAlignment || length > kMaxTransferLength) {
      return PassThroughOutcome::kRequestFailed;
    }
    bounce = g_bounce[open - drives_];
    if (request.DataIn != kDataIn) std::memcpy(bounce, request.DataBuffer, length);
    record.header.DataBuffer = bounce;
  }

  DWORD returned = 0;
  const bool succeeded =
      system_.DeviceIoControl(ToSystem(drive), IOCTL_SCSI_PASS_THROUGH_DIRECT, &record,
                              sizeof record, &record, sizeof record, &returned) != 0;
  if (bounce && succeeded && request.DataIn != kDataOut) {
    // The system leaves in DataTransferLength what actually moved.
    const DWORD moved =
        record.header.DataTransferLength < length ? record.header.DataTransferLength : length;
    std::memcpy(request.DataBuffer, bounce, moved);
  }
  return ReadDirectAnswer(succeeded, record, request);
}

bool WindowsPlatform::LockVolume(Handle handle) {
  Drive* drive = Find(ToSystem(handle));
  if (!drive) return false;
  if (drive->lockedVolumes > 0) return true;

  STORAGE_DEVICE_NUMBER number{};
  DWORD returned = 0;
  if (!system_.DeviceIoControl(drive->handle, IOCTL_STORAGE_GET_DEVICE_NUMBER, nullptr, 0, &number,
                               sizeof number, &returned)) {
    return false;
  }

  // FSCTL_LOCK_VOLUME works on volumes, not disks: lock each volume with an extent on this
  // disk, through a handle of its own that stays open while it is locked.
  char name[MAX_PATH];
  const HANDLE find = system_.FindFirstVolume(name, sizeof name);
  if (find == INVALID_HANDLE_VALUE) return true;  // no volumes at all: nothing to lock
  bool locked = true;
  do {
    // "\\?\Volume{...}\" names the root directory; without the backslash, the volume.
    const std::size_t length = std::strlen(name);
    if (length > 0 && name[length - 1] == '\\') name[length - 1] = '\0';
    const HANDLE volume = system_.CreateFile(name, GENERIC_READ | GENERIC_WRITE,
                                             FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING);
    if (volume == nullptr || volume == INVALID_HANDLE_VALUE) continue;  // no medium, say
    if (!VolumeOnDisk(system_, volume, number.DeviceNumber)) {
      system_.CloseHandle(volume);
      continue;
    }
    if (drive->lockedVolumes == kMaxVolumesPerDrive ||
        !VolumeControl(system_, volume, FSCTL_LOCK_VOLUME)) {
      system_.CloseHandle(volume);
      locked = false;
      break;
    }
    drive->volumes[drive->lockedVolumes++] = volume;
  } while (system_.FindNextVolume(find, name, sizeof name));
  system_.FindVolumeClose(find);

  // All or nothing: a volume that refused gives the others back.
  if (!locked) ReleaseVolumes(*drive);
  return locked;
}

void WindowsPlatform::DismountVolume(Handle handle) {
  Drive* drive = Find(ToSystem(handle));
  if (!drive) return;
  for (int i = 0; i < drive->lockedVolumes; ++i) {
    VolumeControl(system_, drive->volumes[i], FSCTL_DISMOUNT_VOLUME);
  }
}

bool WindowsPlatform::ReleaseVolumes(Drive& drive) {
  while (drive.lockedVolumes > 0) {
    const HANDLE volume = drive.volumes[drive.lockedVolumes - 1];
    if (!VolumeControl(system_, volume, FSCTL_UNLOCK_VOLUME)) return false;
    system_.CloseHandle(volume);
    drive.volumes[--drive.lockedVolumes] = nullptr;
  }
  return true;
}

bool WindowsPlatform::UnlockVolume(Handle handle) {
  Drive* drive = Find(ToSystem(handle));
  return drive && ReleaseVolumes(*drive);
}

namespace {

bool Elevated() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  const bool read =
      ::GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size) != 0;
  ::CloseHandle(token);
  return read && elevation.TokenIsElevated != 0;
}

}  // namespace

bool MutexObjectName(const char* name, char (&object)[kMutexObjectNameSize]) {
  static const bool global = Elevated();
  const char* const prefix = global ? "Global\\" : "";
  const std::size_t prefixLength = std::strlen(prefix), length = std::strlen(name);
  if (prefixLength + length >= kMutexObjectNameSize) return false;
  std::memcpy(object, prefix, prefixLength);
  std::memcpy(object + prefixLength, name, length + 1);
  return true;
}

bool WindowsPlatform::MutexNameFits(const char* name) {
  char object[kMutexObjectNameSize];
  return MutexObjectName(name, object);
}

Handle WindowsPlatform::OpenNamedMutex(const char* name) {
  char object[kMutexObjectNameSize];
  if (!MutexObjectName(name, object)) return kNullHandle;
  return FromSystem(::OpenMutexA(MUTEX_ALL_ACCESS, FALSE, object));
}

Handle WindowsPlatform::CreateNamedMutex(const char* name) {
  char object[kMutexObjectNameSize];
  if (!MutexObjectName(name, object)) return kNullHandle;
  return FromSystem(::CreateMutexA(nullptr, FALSE, object));
}

bool WindowsPlatform::TryTakeMutex(Handle mutex) {
  return MutexObtained(::WaitForSingleObject(ToSystem(mutex), 0));
}

void WindowsPlatform::ReleaseMutex(Handle mutex) {
  ::ReleaseMutex(ToSystem(mutex));
}

void WindowsPlatform::CloseHandle(Handle handle) {
  if (Drive* drive = Find(ToSystem(handle))) {
    // Closing the volumes' handles gives their locks back, whatever the unlock answered.
    ReleaseVolumes(*drive);
    for (int i = 0; i < drive->lockedVolumes; ++i) system_.CloseHandle(drive->volumes[i]);
    system_.CloseHandle(drive->handle);
    *drive = Drive{};
    return;
  }
  ::CloseHandle(ToSystem(handle));
}

void WindowsPlatform::SleepMs(std::uint32_t milliseconds) {
  ::Sleep(milliseconds);
}

}  // namespace nvr::spti
