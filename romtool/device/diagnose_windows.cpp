/*
 * Answers the same probes through the C runtime and Win32, with errno for files and system error
 * codes for drives; groups and lock table keys come back empty.
 */
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cerrno>

#include "diagnose.h"
#include "diagnose_system.h"

namespace diagnose {

NoDeviceReason FindWhyNoDevice(const DiagnoseSystem& system) {
  return FindWhyNoDeviceOnWindows(system);
}

namespace detail {

int SystemOpen(const std::string& path, int flags) {
  const int fd = ::_open(path.c_str(), flags);
  if (fd < 0) return errno;
  ::_close(fd);
  return 0;
}

int SystemAccess(const std::string& path, int mode) {
  // _access takes only modes 0, 2, 4 and 6, so an execute bit is cleared first; where X_OK is 0
  // the mask changes nothing.
  return ::_access(path.c_str(), mode & ~X_OK) == 0 ? 0 : errno;
}

unsigned long SystemOpenDrive(int n) {
  const std::string path = "\\\\.\\PhysicalDrive" + std::to_string(n);
  const HANDLE handle =
      ::CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, 0, nullptr);
  // A failed CreateFileA returns INVALID_HANDLE_VALUE, not null, so a null test would miss it.
  if (handle == INVALID_HANDLE_VALUE) return ::GetLastError();
  ::CloseHandle(handle);
  return 0;
}

std::string GroupOf(const std::string& path) {
  (void)path;
  return {};
}

std::string LockTableKey(const std::string&) {
  return {};
}

}  // namespace detail

}  // namespace diagnose
