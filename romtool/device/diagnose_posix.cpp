/*
 * Answers the diagnosis's default probes with POSIX calls, reporting failures as errno values or
 * empty strings, and sends the search for a reason to the Linux check.
 */
#include <grp.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdio>

#include <cerrno>

#include "diagnose.h"
#include "diagnose_system.h"

namespace diagnose {

NoDeviceReason FindWhyNoDevice(const DiagnoseSystem& system) {
  return FindWhyNoDeviceOnLinux(system);
}

namespace detail {

int SystemOpen(const std::string& path, int flags) {
  const int fd = ::open(path.c_str(), flags);
  if (fd < 0) return errno;
  ::close(fd);
  return 0;
}

int SystemAccess(const std::string& path, int mode) {
  return ::access(path.c_str(), mode) == 0 ? 0 : errno;
}

unsigned long SystemOpenDrive(int n) {
  (void)n;
  // Every drive number reads as absent, not as refused.
  return kFileNotFound;
}

std::string GroupOf(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return {};
  if (const group* g = ::getgrgid(st.st_gid)) return g->gr_name;
  return std::to_string(st.st_gid);
}

std::string LockTableKey(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return {};
  char key[64];
  // Device numbers are hex with at least two digits, the inode decimal: major 8, minor 17, inode
  // 42 gives "08:11:42".
  std::snprintf(key, sizeof key, "%02x:%02x:%llu", ::major(st.st_dev), ::minor(st.st_dev),
                static_cast<unsigned long long>(st.st_ino));
  return key;
}

}  // namespace detail

}  // namespace diagnose
