#include "device_list.h"

#include "device_hold.h"
#include "device_places.h"
#include "scsiio.h"

std::string HoldNameOf(const AttachedDevice& device) {
  if (!device.address.empty()) return std::string(kMutexQualifier) + "/address/" + device.address;
  return DeviceNameOf(device.model->product, device.slot);
}

std::vector<AttachedDevice> ListAttachedDevices(const std::string& heldHere, bool readInformation) {
  std::vector<AttachedDevice> devices;
  std::uint32_t first = 0, second = 0;
  if (NvrScGetVersion(&first, &second) == 0) return devices;
  for (const SupportedModel& model : kModels) {
    const std::int32_t count = NvrScScan(model.test, kMutexQualifier);
    const std::vector<DiskPlace> places = DevicePlaces(kSupportedVendor, model.product);
    for (std::int32_t slot = 0; slot < count; ++slot) {
      AttachedDevice device;
      device.model = &model;
      device.slot = slot;
      if (places.size() == static_cast<std::size_t>(count)) {
        device.address = places[static_cast<std::size_t>(slot)].address;
        device.node = places[static_cast<std::size_t>(slot)].node;
      }
      const std::string name = HoldNameOf(device);
      device.used = name == heldHere;
      if (readInformation) {
        DeviceHold hold(name);
        device.busy = !device.used && !hold.TryAcquire();
        device.looked = !device.busy;
        if (device.looked) device.infoRead = ReadDeviceInfoBlockAt(slot, device.info);
      }
      devices.push_back(device);
    }
  }
  NvrScFree();
  return devices;
}

std::optional<std::size_t> FindDevice(const std::vector<AttachedDevice>& devices,
                                      const std::string& selector) {
  for (std::size_t i = 0; i < devices.size(); ++i) {
    const AttachedDevice& d = devices[i];
    if ((!d.address.empty() && selector == d.address) ||
        (!d.node.empty() && (selector == d.node || "/dev/" + selector == d.node)) ||
        selector == std::to_string(i)) {
      return i;
    }
  }
  return std::nullopt;
}
