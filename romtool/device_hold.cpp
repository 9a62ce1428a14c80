#include "device_hold.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <mutex>
#include <set>

namespace {

// Beside the library's per-command mutexes: sticky and writable by all, so that every
// user's copy of the program can take a hold and none can delete another's lock file.
std::string g_directory = "/run/lock/nvrscio";

// The device name with every byte that could leave the directory or the name space spelt
// as %XX.
std::string Encoded(const std::string& device) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string name;
  for (const char c : device) {
    const auto byte = static_cast<unsigned char>(c);
    const bool plain = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                       (byte >= '0' && byte <= '9') || byte == '-' || byte == '_' || byte == '.';
    if (plain) {
      name += c;
    } else {
      name += '%';
      name += kHex[byte >> 4];
      name += kHex[byte & 0xF];
    }
  }
  return name;
}

}  // namespace

void SetDeviceHoldDirectory(std::string directory) {
  g_directory = std::move(directory);
}

DeviceHold::DeviceHold(std::string device) : device_(std::move(device)) {}

DeviceHold::~DeviceHold() {
  if (count_ > 0) {
    count_ = 1;
    Release();
  }
}

#if defined(_WIN32)

namespace {

// Names held by this process: a Windows mutex is taken again by the thread that owns it,
// where a second hold of the same device must fail, as a second flock does.
std::set<std::string>& HeldHere() {
  static std::set<std::string> held;
  return held;
}
std::mutex g_heldHereLock;

}  // namespace

bool DeviceHold::TryAcquire() {
  if (count_ > 0) return ++count_, true;
  const std::string name = "Global\\romtool-operation-" + Encoded(device_);
  const std::lock_guard<std::mutex> lock(g_heldHereLock);
  if (HeldHere().count(name)) return false;
  HANDLE mutex = CreateMutexA(nullptr, FALSE, name.c_str());
  if (mutex == nullptr) return false;
  const DWORD wait = WaitForSingleObject(mutex, 0);
  // An abandoned hold is free: its holder ended.
  if (wait != WAIT_OBJECT_0 && wait != WAIT_ABANDONED) {
    CloseHandle(mutex);
    return false;
  }
  mutex_ = mutex;
  count_ = 1;
  HeldHere().insert(name);
  return true;
}

void DeviceHold::Release() {
  if (count_ == 0 || --count_ > 0) return;
  {
    const std::lock_guard<std::mutex> lock(g_heldHereLock);
    HeldHere().erase("Global\\romtool-operation-" + Encoded(device_));
  }
  ReleaseMutex(static_cast<HANDLE>(mutex_));
  CloseHandle(static_cast<HANDLE>(mutex_));
  mutex_ = nullptr;
}

#else

bool DeviceHold::TryAcquire() {
  if (count_ > 0) return ++count_, true;
  if (::mkdir(g_directory.c_str(), 01777) == 0) ::chmod(g_directory.c_str(), 01777);
  const std::string path = g_directory + "/romtool-operation-" + Encoded(device_) + ".lock";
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

#endif
