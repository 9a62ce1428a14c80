/*
 * Owns the emulated devices and their platform; Attach makes that platform the library's backend,
 * and destruction detaches it before resetting the library's state.
 */
#include "emulator/in_process_devices.h"

#include "nvr/library.h"

namespace emulator {

InProcessDevices::InProcessDevices() : platform_(clock_) {}

InProcessDevices::~InProcessDevices() {
  nvr::DetachBackend();
  nvr::ResetLibraryState();
}

QorDevice& InProcessDevices::Add(const QorDeviceConfig& config, int drive) {
  devices_.push_back(std::make_unique<QorDevice>(config, clock_));
  EmulatedDrive emulated;
  emulated.target = devices_.back().get();
  if (!config.addressQueryFails) {
    // The address query carries the port in one byte, so 300 is reported as 44, while the device
    // receives its config uncut.
    emulated.address =
        nvr::ScsiAddress{8, static_cast<std::uint8_t>(config.address.port), config.address.path,
                         config.address.target, config.address.lun};
  }
  platform_.AddDrive(drive, emulated);
  return *devices_.back();
}

void InProcessDevices::Attach() {
  nvr::AttachBackend(platform_);
}

}  // namespace emulator
