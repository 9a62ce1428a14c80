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

// Gives a directory or lock file that this process owns its mode, past the umask and past
// whatever its creator left; one of another owner stays as it is. The owner of the
// directory could still remove any lock file in it, so root takes over a directory a user
// made (the system makes it at boot, owned by root, where the package is installed).
void EnsureMode(int fd, mode_t mode, bool rootOwns) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return;
  const bool root = ::geteuid() == 0;
  if (rootOwns && root && st.st_uid != 0) (void)!::fchown(fd, 0, 0);
  if ((st.st_mode & 07777) != mode && (root || st.st_uid == ::geteuid())) ::fchmod(fd, mode);
}

int OpenDirectory(const std::string& path, bool create) {
  const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  int fd = ::open(path.c_str(), flags);
  if (fd < 0 && create && errno == ENOENT) {
    if (::mkdir(path.c_str(), kDirectoryMode) != 0 && errno != EEXIST) return -1;
    fd = ::open(path.c_str(), flags);
  }
  if (fd >= 0) EnsureMode(fd, kDirectoryMode, true);
  return fd;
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
    if (fd < 0 && errno == EEXIST) fd = ::openat(dir, fileName->c_str(), flags);
  }
  if (fd >= 0) EnsureMode(fd, kFileMode, false);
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
