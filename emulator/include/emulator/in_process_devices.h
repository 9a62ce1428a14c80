// QOR devices attached to nvrscio inside one process: the real library logic, on the
// emulated platform, talking to device models that share one ManualClock. One instance at
// a time: it attaches the library's backend and gives it back when destroyed.
#pragma once

#include <memory>
#include <vector>

#include "emulator/emulated_platform.h"
#include "emulator/qor_device.h"

namespace emulator {

class InProcessDevices {
 public:
  InProcessDevices();
  ~InProcessDevices();
  InProcessDevices(const InProcessDevices&) = delete;
  InProcessDevices& operator=(const InProcessDevices&) = delete;

  // A device on physical drive n (1 to 31), at the address its config gives.
  QorDevice& Add(const QorDeviceConfig& config, int drive);
  // Attaches the library's backend to the platform (as loading the library does).
  void Attach();

  EmulatedPlatform& Platform() { return platform_; }
  ManualClock& Clock() { return clock_; }
  QorDevice& Device(std::size_t i) { return *devices_.at(i); }

 private:
  ManualClock clock_;
  EmulatedPlatform platform_;
  std::vector<std::unique_ptr<QorDevice>> devices_;
};

}  // namespace emulator
