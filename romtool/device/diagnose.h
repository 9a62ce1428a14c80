// Why a device search found nothing, and what of a device's disk is mounted: what the
// system shows beside the pass-through library, whose answers cannot carry a reason.
//
// Everything the functions read goes through DiagnoseSystem, whose roots and calls tests
// replace with a tree of their own.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace diagnose {

// What the functions read of the system. The defaults are the system itself.
struct DiagnoseSystem {
  std::string devRoot = "/dev";
  std::string sysRoot = "/sys";
  std::string mountInfo = "/proc/self/mountinfo";
  // The pass-through library's directory of named mutexes.
  std::string lockDirectory = "/run/lock/nvrscio";
  // The file system types the kernel knows, "nodev" before those not kept on a block device.
  std::string fileSystems = "/proc/filesystems";
  // The system's table of file locks and their holders.
  std::string lockTable = "/proc/locks";
  // Opens `path` with open(2)'s `flags` and closes it again: 0, or the errno of the failure.
  std::function<int(const std::string& path, int flags)> tryOpen;
  // access(2) of `path` for `mode` (R_OK, W_OK, X_OK): 0, or the errno of the failure.
  std::function<int(const std::string& path, int mode)> tryAccess;
  // Windows: opens physical drive n (0 to 31) as the library does, and closes it again:
  // 0, or the system's error code (GetLastError).
  std::function<unsigned long(int n)> tryOpenDrive;
  // Whether a device with these INQUIRY strings (as sysfs shows them, trailing blanks
  // removed) is one the program looks for. Default: the supported models (kModels).
  std::function<bool(const std::string& vendor, const std::string& model)> isSupported;

  // The system's own calls for every member left empty.
  DiagnoseSystem WithDefaults() const;
};

enum class NoDeviceCause {
  // Nothing explains it: no supported device is attached (or none the system shows).
  kNoDevice,
  // Linux: a supported device's SCSI generic node exists but this user may not open it.
  kNodePermission,
  // Linux: a supported device's node is held exclusively (O_EXCL) by another process.
  kNodeBusy,
  // Linux: a supported device is attached but has no SCSI generic node (the sg driver is
  // not loaded); path is its SCSI address "H:C:T:L".
  kNoGenericNode,
  // Linux: another process holds a lock of a supported device (its node's or a lock
  // file's), so the search skipped it; path is the locked file.
  kLockHeld,
  // Windows: there are drives, and every one refused this process (access denied).
  kAdministratorRights,
};

struct NoDeviceReason {
  NoDeviceCause cause = NoDeviceCause::kNoDevice;
  // The node, directory or address concerned (the first, when several nodes are); empty
  // for kNoDevice and kAdministratorRights.
  std::string path;
  // Every node concerned, for kNodePermission and kNodeBusy.
  std::vector<std::string> paths;
  // One or more lines of English for the user: what is wrong, where, and the remedy.
  std::string message;
};

// One lock of the system's lock table: the file as "MAJOR:MINOR:INODE" (hex device
// numbers, as /proc/locks writes them) and the holder's process id, -1 where the table does
// not tell (a lock of an open file description).
struct HeldLock {
  std::string file;
  long long pid = -1;

  bool operator==(const HeldLock&) const = default;
};

// The granted locks of a /proc/locks text; waiters ("->") and lines it cannot read are left
// out.
std::vector<HeldLock> ParseLockTable(std::string_view text);

// Run after a search that found no device: finds why, in this order: supported devices'
// nodes that this user may not open, a lock of a supported device (its node's, or a lock
// file's in the mutex directory) that another process holds, supported devices' nodes held
// open by another process, supported devices without a node; on Windows, drives that all
// refused access. kNoDevice when none of these holds.
NoDeviceReason FindWhyNoDevice(const DiagnoseSystem& system = {});
// The two platforms' checks, each usable anywhere (FindWhyNoDevice runs the one of the
// system it was built for).
NoDeviceReason FindWhyNoDeviceOnLinux(const DiagnoseSystem& system = {});
NoDeviceReason FindWhyNoDeviceOnWindows(const DiagnoseSystem& system = {});

struct MountedVolume {
  std::string device;      // "/dev/sdb1", as the disk and its partitions are named
  std::string mountPoint;  // "/media/user/QOR"

  bool operator==(const MountedVolume&) const = default;
};

struct DiskMounts {
  // Whether the disk behind the node or address was found; when not, mounts is empty and
  // nothing can be said.
  bool diskFound = false;
  std::string disk;  // "/dev/sdb"
  // Every mount of the whole disk, of its partitions and of what is built on them (a
  // device-mapper volume, say), in the order of the mount table.
  std::vector<MountedVolume> mounts;
};

// The mounts of the disk behind `device`: a SCSI generic node ("/dev/sg1" or "sg1") or a
// SCSI address "H:C:T:L" ("0:0:0:0"). Linux reads sysfs and the mount table; elsewhere
// the disk is never found.
DiskMounts MountPointsOf(const std::string& device, const DiagnoseSystem& system = {});

}  // namespace diagnose
