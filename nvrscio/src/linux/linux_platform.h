// The Linux platform: drive n is the SCSI generic node /dev/sg{n-1}; commands go through
// SG_IO; the volume lock is an exclusive open of the whole-disk block node with flock();
// named mutexes are lock files.
#pragma once

#include <string>
#include <utility>

#include "linux/lock_file_mutex.h"
#include "nvr/platform.h"

namespace nvr::linux_sg {

// Opens a device node as open(2) does: a descriptor, or -1 with errno set.
using OpenNode = int (*)(const char* path, int flags);

class LinuxPlatform final : public Platform {
 public:
  // `openNode` stands in for open(2) on the sg and block nodes (tests give one that acts as
  // the drivers do); null means open(2).
  explicit LinuxPlatform(std::string lockDirectory = kDefaultLockDirectory,
                         OpenNode openNode = nullptr)
      : mutexes_(std::move(lockDirectory)), openNode_(openNode ? openNode : SystemOpen) {}

  bool CheckPlatform() override { return true; }
  Handle OpenDrive(int n) override;
  bool QueryScsiAddress(Handle drive, ScsiAddress& address) override;
  PassThroughOutcome PassThrough(Handle drive, PassThroughRequest& request) override;
  bool LockVolume(Handle drive) override;
  void DismountVolume(Handle drive) override;
  bool UnlockVolume(Handle drive) override;
  bool MutexNameFits(const char* name) override;
  Handle OpenNamedMutex(const char* name) override;
  Handle CreateNamedMutex(const char* name) override;
  bool TryTakeMutex(Handle mutex) override;
  void ReleaseMutex(Handle mutex) override;
  void CloseHandle(Handle handle) override;
  void SleepMs(std::uint32_t milliseconds) override;

 private:
  // What a handle stands for. Handles index a fixed table, so nothing is allocated.
  struct Entry {
    enum class Kind { kFree, kDrive, kMutex } kind = Kind::kFree;
    int fd = -1;
    int sgIndex = -1;  // drives: K of /dev/sgK
    int lockFd = -1;   // drives: the block node held while the volume is locked
  };
  static constexpr int kEntries = 96;

  Handle Add(Entry entry);
  Entry* Find(Handle handle, Entry::Kind kind);
  Handle OpenMutex(const char* name, bool create);
  static int SystemOpen(const char* path, int flags);

  LockFileMutexes mutexes_;
  OpenNode openNode_;
  Entry entries_[kEntries];
};

// The whole-disk block node of /dev/sgK, from sysfs ("/dev/sdb"), or empty.
std::string BlockNodeOf(int sgIndex);

}  // namespace nvr::linux_sg
