#include "linux/lock_file_mutex.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "linux/sg_io.h"

namespace nvr::linux_sg {

namespace {

// Made by root: everyone may look in, only root adds or removes. An administrator may give
// it a group with write access (see the README); its members then make lock files too.
constexpr mode_t kDirectoryMode = 0755;
// Lock files are for their owner and the directory's group: whoever else could open one
// could hold it against every user of the device.
constexpr mode_t kFileMode = 0640;

struct Directory {
  int fd = -1;
  struct stat st {};
};

// A directory nobody but its owner (root, or this user for a directory of its own) and its
// group may write, reached without a link.
bool Trusted(const struct stat& st) {
  return S_ISDIR(st.st_mode) && (st.st_uid == 0 || st.st_uid == ::geteuid()) &&
         (st.st_mode & S_IWOTH) == 0;
}

Directory OpenDirectory(const std::string& path, bool create) {
  const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  Directory dir;
  dir.fd = ::open(path.c_str(), flags);
  // Only root makes it: one made by a user would be that user's to empty.
  if (dir.fd < 0 && create && errno == ENOENT && ::geteuid() == 0 &&
      ::mkdir(path.c_str(), kDirectoryMode) == 0) {
    dir.fd = ::open(path.c_str(), flags);
    // Just made (mkdir applied the umask); a directory someone else made stays as it is.
    if (dir.fd >= 0) ::fchmod(dir.fd, kDirectoryMode);
  }
  if (dir.fd >= 0 && (::fstat(dir.fd, &dir.st) != 0 || !Trusted(dir.st))) {
    ::close(dir.fd);
    dir.fd = -1;
  }
  return dir;
}

// A lock file as its directory's rules allow: a regular file with no other name, owned by
// root or the directory's owner, or by a member of the directory's group where that group
// may write it, and closed to everyone else.
bool Trusted(const struct stat& st, const Directory& dir) {
  const bool owner = st.st_uid == 0 || st.st_uid == dir.st.st_uid ||
                     ((dir.st.st_mode & S_IWGRP) != 0 && st.st_gid == dir.st.st_gid);
  return S_ISREG(st.st_mode) && st.st_nlink == 1 && owner && (st.st_mode & S_IRWXO) == 0;
}

}  // namespace

int LockFileMutexes::Open(const char* mutexName, bool create) const {
  const auto fileName = LockFileName(mutexName);
  if (!fileName) return kNoLockFile;
  Directory dir = OpenDirectory(directory_, create);
  if (dir.fd < 0) return create ? kDeviceLockOnly : kNoLockFile;
  // flock needs no write access. O_NONBLOCK: a FIFO put in its place cannot stop open().
  const int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  int fd = ::openat(dir.fd, fileName->c_str(), flags);
  if (fd < 0 && create && errno == ENOENT) {
    fd = ::openat(dir.fd, fileName->c_str(), flags | O_CREAT | O_EXCL, kFileMode);
    if (fd >= 0) {
      // Ours alone, just made: past the umask, and in the directory's group.
      (void)!::fchown(fd, static_cast<uid_t>(-1), dir.st.st_gid);
      ::fchmod(fd, kFileMode);
    } else if (errno == EEXIST) {
      fd = ::openat(dir.fd, fileName->c_str(), flags);
    }
  }
  const bool missing = fd < 0 && errno == ENOENT;
  ::close(dir.fd);
  if (fd >= 0) {
    struct stat st;
    if (::fstat(fd, &st) == 0 && Trusted(st, dir)) return fd;
    ::close(fd);
    fd = -1;
  }
  if (!create && missing) return kNoLockFile;
  // Not ours to open, or not to be trusted: the device's own lock guards alone.
  return kDeviceLockOnly;
}

bool LockFileMutexes::TryTake(int fd) {
  return fd == kDeviceLockOnly || ::flock(fd, LOCK_EX | LOCK_NB) == 0;
}

void LockFileMutexes::Release(int fd) {
  if (fd >= 0) ::flock(fd, LOCK_UN);
}

}  // namespace nvr::linux_sg
