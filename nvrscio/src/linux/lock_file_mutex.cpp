#include "linux/lock_file_mutex.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "linux/sg_io.h"

namespace nvr::linux_sg {

namespace {

// Sticky and writable by all, like /tmp: every user can add lock files, none can remove
// another's.
constexpr mode_t kDirectoryMode = 01777;
constexpr mode_t kFileMode = 0666;

int OpenDirectory(const std::string& path, bool create) {
  const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  int fd = ::open(path.c_str(), flags);
  if (fd >= 0 || !create || errno != ENOENT) return fd;
  if (::mkdir(path.c_str(), kDirectoryMode) == 0) {
    ::chmod(path.c_str(), kDirectoryMode);  // past the umask
  } else if (errno != EEXIST) {
    return -1;
  }
  return ::open(path.c_str(), flags);
}

}  // namespace

int LockFileMutexes::Open(const char* mutexName, bool create) const {
  const auto fileName = LockFileName(mutexName);
  if (!fileName) return -1;
  const int dir = OpenDirectory(directory_, create);
  if (dir < 0) return -1;
  // flock needs no write access, so read-only lets every user open a file another made.
  const int flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC;
  int fd = ::openat(dir, fileName->c_str(), flags);
  if (fd < 0 && create && errno == ENOENT) {
    fd = ::openat(dir, fileName->c_str(), flags | O_CREAT | O_EXCL, kFileMode);
    if (fd >= 0) {
      ::fchmod(fd, kFileMode);  // past the umask
    } else if (errno == EEXIST) {
      fd = ::openat(dir, fileName->c_str(), flags);
    }
  }
  ::close(dir);
  return fd;
}

bool LockFileMutexes::TryTake(int fd) {
  return ::flock(fd, LOCK_EX | LOCK_NB) == 0;
}

void LockFileMutexes::Release(int fd) {
  ::flock(fd, LOCK_UN);
}

}  // namespace nvr::linux_sg
