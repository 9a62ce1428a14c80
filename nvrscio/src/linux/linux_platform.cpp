#include "linux/linux_platform.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <scsi/sg.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "linux/sg_io.h"

namespace nvr::linux_sg {

int LinuxPlatform::SystemOpen(const char* path, int flags) {
  return ::open(path, flags);
}

Handle LinuxPlatform::Add(Entry entry) {
  for (int i = 0; i < kEntries; ++i) {
    if (entries_[i].kind == Entry::Kind::kFree) {
      entries_[i] = entry;
      return i + 1;
    }
  }
  return kNullHandle;
}

LinuxPlatform::Entry* LinuxPlatform::Find(Handle handle, Entry::Kind kind) {
  if (handle < 1 || handle > kEntries) return nullptr;
  Entry& entry = entries_[handle - 1];
  return entry.kind == kind ? &entry : nullptr;
}

Handle LinuxPlatform::OpenDrive(int n) {
  if (n < 1) return kNullHandle;
  const std::string path = "/dev/sg" + std::to_string(n - 1);
  // sg nodes take every command from whoever may write to them; no raw-I/O capability.
  // Without O_NONBLOCK, open() waits for as long as another process holds the node with
  // O_EXCL; with it, that is EBUSY: a drive that cannot be opened now. SG_IO stays
  // synchronous either way.
  const int fd = openNode_(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return kNullHandle;
  const Handle handle = Add({Entry::Kind::kDrive, fd, n - 1, -1});
  if (handle == kNullHandle) ::close(fd);
  return handle;
}

bool LinuxPlatform::QueryScsiAddress(Handle drive, ScsiAddress& address) {
  Entry* entry = Find(drive, Entry::Kind::kDrive);
  if (!entry) return false;
  sg_scsi_id id{};
  if (::ioctl(entry->fd, SG_GET_SCSI_ID, &id) < 0) return false;
  address.Length = sizeof(ScsiAddress);
  address.PortNumber = static_cast<std::uint8_t>(id.host_no);
  address.PathId = static_cast<std::uint8_t>(id.channel);
  address.TargetId = static_cast<std::uint8_t>(id.scsi_id);
  address.Lun = static_cast<std::uint8_t>(id.lun);
  return true;
}

PassThroughOutcome LinuxPlatform::PassThrough(Handle drive, PassThroughRequest& request) {
  Entry* entry = Find(drive, Entry::Kind::kDrive);
  if (!entry) return PassThroughOutcome::kRequestFailed;
  // The device's own lock, for one request: only users who may open the node can hold it,
  // so it excludes every other program on this device whatever lock files it could use.
  // Held by another: answered as a device answers a command it cannot take now (BUSY, no
  // sense), and nothing is sent.
  if (::flock(entry->fd, LOCK_EX | LOCK_NB) != 0) {
    request.ScsiStatus = kScsiStatusBusy;
    return PassThroughOutcome::kCompleted;
  }
  sg_io_hdr_t header;
  FillSgIoHeader(request, header);
  const int result = ::ioctl(entry->fd, SG_IO, &header);
  ::flock(entry->fd, LOCK_UN);
  return ClassifySgIo(result, header, request);
}

std::string BlockNodeOf(int sgIndex) {
  const std::string dir = "/sys/class/scsi_generic/sg" + std::to_string(sgIndex) + "/device/block";
  DIR* d = ::opendir(dir.c_str());
  if (!d) return {};
  std::string node;
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    node = std::string("/dev/") + e->d_name;
    break;
  }
  ::closedir(d);
  return node;
}

bool LinuxPlatform::LockVolume(Handle drive) {
  Entry* entry = Find(drive, Entry::Kind::kDrive);
  if (!entry || entry->lockFd >= 0) return entry != nullptr;
  const std::string node = BlockNodeOf(entry->sgIndex);
  if (node.empty()) {
    // A SCSI device that the disk driver never took has no disk to keep anyone off (as a
    // Windows disk without volumes needs no lock); one that sysfs does not show is unknown.
    const std::string device =
        "/sys/class/scsi_generic/sg" + std::to_string(entry->sgIndex) + "/device";
    return ::access(device.c_str(), F_OK) == 0 && ::access((device + "/block").c_str(), F_OK) != 0;
  }
  // O_EXCL on a block device fails while anything is mounted from it; the flock is the
  // udev convention that keeps other tools off the disk.
  const int fd = openNode_(node.c_str(), O_RDONLY | O_EXCL | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return false;
  }
  entry->lockFd = fd;
  return true;
}

void LinuxPlatform::DismountVolume(Handle drive) {
  Entry* entry = Find(drive, Entry::Kind::kDrive);
  if (entry && entry->lockFd >= 0) ::ioctl(entry->lockFd, BLKFLSBUF, 0);
}

bool LinuxPlatform::UnlockVolume(Handle drive) {
  Entry* entry = Find(drive, Entry::Kind::kDrive);
  if (!entry) return false;
  if (entry->lockFd >= 0) ::close(entry->lockFd);
  entry->lockFd = -1;
  return true;
}

Handle LinuxPlatform::OpenMutex(const char* name, bool create) {
  const int fd = mutexes_.Open(name, create);
  if (fd == kNoLockFile) return kNullHandle;
  const Handle handle = Add({Entry::Kind::kMutex, fd, -1, -1});
  if (handle == kNullHandle && fd >= 0) ::close(fd);
  return handle;
}

bool LinuxPlatform::MutexNameFits(const char* name) {
  return LockFileName(name).has_value();
}

Handle LinuxPlatform::OpenNamedMutex(const char* name) {
  return OpenMutex(name, false);
}

Handle LinuxPlatform::CreateNamedMutex(const char* name) {
  return OpenMutex(name, true);
}

bool LinuxPlatform::TryTakeMutex(Handle mutex) {
  Entry* entry = Find(mutex, Entry::Kind::kMutex);
  return entry && LockFileMutexes::TryTake(entry->fd);
}

void LinuxPlatform::ReleaseMutex(Handle mutex) {
  if (Entry* entry = Find(mutex, Entry::Kind::kMutex)) LockFileMutexes::Release(entry->fd);
}

void LinuxPlatform::CloseHandle(Handle handle) {
  if (handle < 1 || handle > kEntries) return;
  Entry& entry = entries_[handle - 1];
  if (entry.kind == Entry::Kind::kFree) return;
  if (entry.lockFd >= 0) ::close(entry.lockFd);
  if (entry.fd >= 0) ::close(entry.fd);
  entry = Entry{};
}

void LinuxPlatform::SleepMs(std::uint32_t milliseconds) {
  timespec wait{static_cast<time_t>(milliseconds / 1000),
                static_cast<long>(milliseconds % 1000) * 1000000L};
  while (::nanosleep(&wait, &wait) != 0 && errno == EINTR) {
  }
}

}  // namespace nvr::linux_sg
