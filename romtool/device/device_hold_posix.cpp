#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "device_hold.h"

bool DeviceHold::TryAcquire() {
  if (count_ > 0) return ++count_, true;
  const std::string& directory = DeviceHoldDirectory();
  if (::mkdir(directory.c_str(), 01777) == 0) ::chmod(directory.c_str(), 01777);
  const std::string path = directory + "/romtool-operation-" + EncodedDeviceName(device_) + ".lock";
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) ::fchmod(fd, 0666);  // past the umask
  }
  if (fd < 0) return false;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return false;
  }
  fd_ = fd;
  count_ = 1;
  return true;
}

void DeviceHold::Release() {
  if (count_ == 0 || --count_ > 0) return;
  ::close(fd_);  // drops the flock
  fd_ = -1;
}
