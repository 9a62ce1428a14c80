#include <windows.h>

#include <mutex>
#include <set>

#include "device_hold.h"

namespace {

// Names held by this process: a Windows mutex is taken again by the thread that owns it,
// where a second hold of the same device must fail, as a second flock does.
std::set<std::string>& HeldHere() {
  static std::set<std::string> held;
  return held;
}
std::mutex g_heldHereLock;

// The hold's mutex: the device's name, in the name space of a directory other than the
// default.
std::string MutexName(const std::string& device) {
  std::string name = "Global\\romtool-operation-";
  if (DeviceHoldDirectory() != kDefaultHoldDirectory) {
    name.append(EncodedDeviceName(DeviceHoldDirectory())).append("-");
  }
  return name.append(EncodedDeviceName(device));
}

}  // namespace

bool DeviceHold::TryAcquire() {
  if (count_ > 0) return ++count_, true;
  const std::string name = MutexName(device_);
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
    HeldHere().erase(MutexName(device_));
  }
  ReleaseMutex(static_cast<HANDLE>(mutex_));
  CloseHandle(static_cast<HANDLE>(mutex_));
  mutex_ = nullptr;
}
