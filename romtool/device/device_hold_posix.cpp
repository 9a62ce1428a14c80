#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "device_hold.h"

namespace {

// The hold's lock file, under the rules of the library's own: in a directory only root (or
// this user, for one of its own) may write, reached without a link, a regular file with no
// other name, owned by root or the directory's owner, closed to others, and never widened
// unless just made here. -1 when there is none this process may use.
int OpenLockFile(const std::string& directory, const std::string& name) {
  const int dir = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) return -1;
  struct stat dirStat;
  if (::fstat(dir, &dirStat) != 0 || (dirStat.st_uid != 0 && dirStat.st_uid != ::geteuid()) ||
      (dirStat.st_mode & S_IWOTH) != 0) {
    ::close(dir);
    return -1;
  }
  // O_NONBLOCK: a FIFO put in its place cannot stop open().
  const int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  int fd = ::openat(dir, name.c_str(), flags);
  if (fd < 0 && errno == ENOENT) {
    fd = ::openat(dir, name.c_str(), flags | O_CREAT | O_EXCL, 0640);
    if (fd >= 0) ::fchmod(fd, 0640);  // ours, just made: past the umask
    if (fd < 0 && errno == EEXIST) fd = ::openat(dir, name.c_str(), flags);
  }
  ::close(dir);
  struct stat st;
  if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 ||
                  (st.st_uid != 0 && st.st_uid != dirStat.st_uid) || (st.st_mode & S_IRWXO) != 0)) {
    ::close(fd);
    fd = -1;
  }
  return fd;
}

// An open-file lock on the device's node: apart from the library's flock of the same node
// for each command, and taken only by who may open the node. -1 when the node cannot be
// opened; -2 when another process holds it.
int LockNode(const std::string& node) {
  const int fd = ::open(node.c_str(), O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return -1;
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  if (::fcntl(fd, F_OFD_SETLK, &lock) != 0) {
    ::close(fd);
    return -2;
  }
  return fd;
}

}  // namespace

bool DeviceHold::TryAcquire() {
  if (count_ > 0) return ++count_, true;
  const int nodeFd = node_.empty() ? -1 : LockNode(node_);
  if (nodeFd == -2) return false;
  const int fd = OpenLockFile(DeviceHoldDirectory(),
                              "romtool-operation-" + EncodedDeviceName(device_) + ".lock");
  // Held by either lock; both where both can be had, so that a copy that knows the device
  // only by name meets this one too.
  const bool taken = fd >= 0 ? ::flock(fd, LOCK_EX | LOCK_NB) == 0 : nodeFd >= 0;
  if (!taken) {
    if (fd >= 0) ::close(fd);
    if (nodeFd >= 0) ::close(nodeFd);
    return false;
  }
  fd_ = fd;
  nodeFd_ = nodeFd;
  count_ = 1;
  return true;
}

void DeviceHold::Release() {
  if (count_ == 0 || --count_ > 0) return;
  // Closing drops the locks.
  if (fd_ >= 0) ::close(fd_);
  if (nodeFd_ >= 0) ::close(nodeFd_);
  fd_ = -1;
  nodeFd_ = -1;
}
