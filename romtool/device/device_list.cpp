/*
 * Joins two views of the attached devices: the places the system tells and the slots the library's
 * scan hands out. Where places are told, one scan covers all models and the places are paired with
 * its slots together; elsewhere each model is scanned by itself and gives one entry per slot.
 * Information is read by slot number, so it must happen after the scan that gave the slot and
 * before the device table is freed.
 */
#include "device_list.h"

#include <algorithm>

#include "device_hold.h"
#include "device_places.h"
#include "scsiio.h"

namespace {

// A device at its place, paired with the library's slot; a silent one with why.
AttachedDevice PairedDevice(const SupportedModel& model, const DiskPlace& place,
                            const PlacePairing& pairing,
                            const std::function<SilentCause(const DiskPlace&)>& probe) {
  AttachedDevice device;
  device.model = &model;
  device.address = place.address;
  device.node = place.node;
  device.addressAnswers = place.addressAnswers;
  device.pairing = pairing.pairing;
  device.slot = pairing.slot;
  // The probe sends a command of its own, so it is kept for devices the scan did not take.
  if (device.pairing == Pairing::kSilent) device.silent = probe(place);
  return device;
}

}  // namespace

std::string HoldNameOf(const AttachedDevice& device) {
  if (!device.address.empty()) return std::string(kMutexQualifier) + "/address/" + device.address;
  return DeviceNameOf(device.model->product, device.slot);
}

std::vector<AttachedDevice> ListAttachedDevices(const std::string& heldHere, bool readInformation) {
  std::vector<AttachedDevice> devices;
  std::uint32_t first = 0, second = 0;
  if (NvrScGetVersion(&first, &second) == 0) return devices;
  const auto add = [&](AttachedDevice device) {
    const std::string name = HoldNameOf(device);
    // The caller's own hold is recognised by name alone, so `heldHere` must be exactly what
    // HoldNameOf() gives for that device.
    device.used = name == heldHere;
    // Only a device surely in its slot is read: another's information would be shown.
    if (readInformation && device.pairing == Pairing::kCertain) {
      DeviceHold hold(name, device.node);
      // The device in use skips TryAcquire(): a second hold object fails even within one process,
      // and the device would be listed as busy. Any hold taken here ends with this block, after
      // the read.
      device.busy = !device.used && !hold.TryAcquire();
      device.looked = !device.busy;
      if (device.looked) device.infoRead = ReadDeviceInfoBlockAt(device.slot, device.info);
    }
    devices.push_back(device);
  };
  if (SystemTellsPlaces()) {
    // The places tell each device's model: one scan takes every model's devices, and each
    // is paired with its slot among all of them.
    std::vector<std::pair<DiskPlace, const SupportedModel*>> placed;
    for (const SupportedModel& model : kModels) {
      for (const DiskPlace& place : DevicePlaces(kSupportedVendor, model.product)) {
        placed.emplace_back(place, &model);
      }
    }
    // PairPlaces() works on the places of all models in the library's order, so the models' groups
    // are merged here. Places that compare equal keep the order of kModels.
    std::stable_sort(placed.begin(), placed.end(), [](const auto& a, const auto& b) {
      return BeforeInLibraryOrder(a.first, b.first);
    });
    // The same index i stands for one device in `placed`, `places` and `pairing`; none of them may
    // be reordered by itself after this.
    std::vector<DiskPlace> places;
    for (const auto& [place, model] : placed) places.push_back(place);
    if (!places.empty()) {
      const std::int32_t count = NvrScScan(MatchSupported, kMutexQualifier);
      const std::vector<PlacePairing> pairing = PairPlaces(places, count, NodesHeldOpen(places));
      // Listed model by model, as the session lists them.
      for (const SupportedModel& model : kModels) {
        for (std::size_t i = 0; i < places.size(); ++i) {
          if (placed[i].second != &model) continue;
          add(PairedDevice(model, places[i], pairing[i], ProbeSilentDevice));
        }
      }
    }
  } else {
    for (const SupportedModel& model : kModels) {
      // Slots count within this model's scan, so its devices are added, and read if wanted, before
      // the next model is scanned.
      const std::int32_t count = NvrScScan(model.test, kMutexQualifier);
      for (const AttachedDevice& device :
           DevicesOfScan(model, {}, count, NodesHeldOpen, ProbeSilentDevice)) {
        add(device);
      }
    }
  }
  NvrScFree();
  return devices;
}

std::vector<AttachedDevice> ListPlacedDevices() {
  std::vector<AttachedDevice> devices;
  for (const SupportedModel& model : kModels) {
    for (const DiskPlace& place : InLibraryOrder(DevicePlaces(kSupportedVendor, model.product))) {
      AttachedDevice device;
      device.model = &model;
      device.slot = -1;
      device.pairing = Pairing::kNotScanned;
      device.address = place.address;
      device.node = place.node;
      device.addressAnswers = place.addressAnswers;
      devices.push_back(device);
    }
  }
  return devices;
}

std::vector<AttachedDevice> DevicesOfScan(
    const SupportedModel& model, const std::vector<DiskPlace>& places, std::int32_t count,
    const std::function<std::optional<std::vector<bool>>(const std::vector<DiskPlace>&)>& held,
    const std::function<SilentCause(const DiskPlace&)>& probe) {
  std::vector<AttachedDevice> devices;
  // Without places there is nothing to pair: a count of 2 gives slots 0 and 1, with the default
  // pairing kCertain, and neither `held` nor `probe` is called. A count of 0 or less gives an
  // empty list.
  if (places.empty()) {
    for (std::int32_t slot = 0; slot < count; ++slot) {
      AttachedDevice device;
      device.model = &model;
      device.slot = slot;
      devices.push_back(device);
    }
    return devices;
  }
  const std::vector<DiskPlace> ordered = InLibraryOrder(places);
  const std::vector<PlacePairing> pairing = PairPlaces(ordered, count, held(ordered));
  for (std::size_t i = 0; i < ordered.size(); ++i) {
    devices.push_back(PairedDevice(model, ordered[i], pairing[i], probe));
  }
  return devices;
}

std::optional<std::size_t> FindDevice(const std::vector<AttachedDevice>& devices,
                                      const std::string& selector) {
  for (std::size_t i = 0; i < devices.size(); ++i) {
    const AttachedDevice& d = devices[i];
    // Empty addresses and nodes are passed over, so an empty selector matches nothing. The index
    // must be written as std::to_string() writes it: "1" matches, "01" does not. The first match
    // wins.
    if ((!d.address.empty() && selector == d.address) ||
        (!d.node.empty() && (selector == d.node || "/dev/" + selector == d.node)) ||
        selector == std::to_string(i)) {
      return i;
    }
  }
  return std::nullopt;
}
