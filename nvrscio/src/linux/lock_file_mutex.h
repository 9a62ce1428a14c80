// Named cross-process mutexes as lock files: flock() on a file in one directory that only
// root (and a group an administrator names) may write. The kernel drops the lock of a
// holder that dies, so a mutex abandoned by a crashed process is free again for the next
// taker.
//
// A user without access to the directory's files (the desktop user the udev rule gives the
// device to) has no lock file; the device's own lock (a flock on its node, see
// LinuxPlatform) then guards the device alone. A directory or file that anyone else could
// have made, removed or opened is never used: it could be held or swapped by a user
// without access to the device.
#pragma once

#include <string>
#include <utility>

namespace nvr::linux_sg {

inline constexpr const char* kDefaultLockDirectory = "/run/lock/nvrscio";

// What Open gives besides a descriptor.
inline constexpr int kNoLockFile = -1;  // none: the name does not fit, or (without create) missing
inline constexpr int kDeviceLockOnly = -2;  // this user has no usable lock file for it

class LockFileMutexes {
 public:
  explicit LockFileMutexes(std::string directory) : directory_(std::move(directory)) {}

  // A descriptor of the mutex's lock file, kDeviceLockOnly, or kNoLockFile. With `create`
  // the file (and, as root, the directory) is made when missing; without, a missing file
  // gives kNoLockFile.
  int Open(const char* mutexName, bool create) const;
  // Without waiting; a kDeviceLockOnly mutex is always taken.
  static bool TryTake(int fd);
  static void Release(int fd);

  const std::string& directory() const { return directory_; }

 private:
  std::string directory_;
};

}  // namespace nvr::linux_sg
