// Keeps other copies of the program off a device for the whole of an operation.
//
// The library guards each command with a per-device mutex, but an operation is a series
// of commands (chunks, commit, status polls, read-back): another process's commands must
// not land between them. A hold is a lock that every copy of the program names the same
// way for the same device, taken without waiting; it is released when its holder ends,
// however it ends.
#pragma once

#include <string>

class DeviceHold {
 public:
  // `device` names the device in the same way in every process (for example the scan's
  // model and slot); `node`, where the system tells it, is the device's own node: every
  // process that may use the device can lock it, and no other can.
  explicit DeviceHold(std::string device, std::string node = {});
  ~DeviceHold();
  DeviceHold(const DeviceHold&) = delete;
  DeviceHold& operator=(const DeviceHold&) = delete;

  // Takes the hold, or counts one more taking when this object holds it already. False
  // when another process holds it, or when the lock cannot be made.
  bool TryAcquire();
  // Gives back one taking; the last one releases the hold.
  void Release();
  bool held() const { return count_ > 0; }

 private:
  std::string device_;
  std::string node_;
  int count_ = 0;
#if defined(_WIN32)
  void* mutex_ = nullptr;
#else
  int fd_ = -1;
  int nodeFd_ = -1;
#endif
};

// Where the holds' lock files live: made by root (tmpfiles.d), so that no user can make,
// remove or replace another's; a user who may not make one there holds the device's node. Windows
// holds are named mutexes: there a directory other than the default gives them a name space of
// their own. Tests give each program its own, so that test programs running side by side never meet
// each other's holds.
inline constexpr const char* kDefaultHoldDirectory = "/run/lock/nvrscio";
void SetDeviceHoldDirectory(std::string directory);

// For the platform files: the lock files' directory, and a device name with every byte that
// could leave the directory or the name space spelt as %XX.
const std::string& DeviceHoldDirectory();
std::string EncodedDeviceName(const std::string& device);
