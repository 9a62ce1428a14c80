// Named cross-process mutexes as lock files: flock() on a file in one directory that every
// user can write. The kernel drops the lock of a holder that dies, so a mutex abandoned by
// a crashed process is free again for the next taker.
#pragma once

#include <string>
#include <utility>

namespace nvr::linux_sg {

inline constexpr const char* kDefaultLockDirectory = "/run/lock/nvrscio";

class LockFileMutexes {
 public:
  explicit LockFileMutexes(std::string directory) : directory_(std::move(directory)) {}

  // A descriptor of the mutex's lock file, or -1. With `create` the directory and the file
  // are made when missing; without, a missing file gives -1.
  int Open(const char* mutexName, bool create) const;
  static bool TryTake(int fd);
  static void Release(int fd);

  const std::string& directory() const { return directory_; }

 private:
  std::string directory_;
};

}  // namespace nvr::linux_sg
