/*
 * Finds the supported devices through the pass-through library and lets a user pick one of them.
 * ListAttachedDevices scans model by model, joins each slot with the place the system reports for
 * it, and reads the information block if asked. The position in the resulting vector is the index
 * that DeviceLine and DeviceEntry show and that FindDevice accepts, so a selector must be resolved
 * against the same list that was shown.
 */
#include "device_list.h"

#include "MainForm.h"
#include "device_addresses.h"
#include "device_hold.h"
#include "scsiio.h"
#include "text.h"

namespace {

std::string VersionText(std::uint32_t version) {
  return version == kVersionAbsent ? "?.??" : FormatVersion(version);
}

}  // namespace

std::vector<AttachedDevice> ListAttachedDevices(const std::string& heldHere, bool readInformation) {
  std::vector<AttachedDevice> devices;
  std::uint32_t first = 0, second = 0;
  // A return of 0 ends the search with an empty list, before any scan and without the call to
  // NvrScFree.
  if (NvrScGetVersion(&first, &second) == 0) return devices;
  for (const SupportedModel& model : kModels) {
    const std::int32_t count = NvrScScan(model.test, kMutexQualifier);
    const std::vector<DiskPlace> places = DevicePlaces("NAVIR", model.product);
    // Slots start again at 0 for each model, while the vector runs on across models: with two
    // devices of the first model, slot 0 of the second has index 2.
    for (std::int32_t slot = 0; slot < count; ++slot) {
      AttachedDevice device;
      device.model = &model;
      device.slot = slot;
      // Places are matched to slots by position alone, which only works when both lists have the
      // same length. With 3 slots and 2 places, no device of this model gets an address or node.
      if (places.size() == static_cast<std::size_t>(count)) {
        device.address = places[static_cast<std::size_t>(slot)].address;
        device.node = places[static_cast<std::size_t>(slot)].node;
      }
      const std::string name = DeviceNameOf(model.product, slot);
      device.used = name == heldHere;
      if (readInformation) {
        // The hold lives to the end of this block, so it spans the read below.
        DeviceHold hold(name);
        // The device this process already holds is not acquired a second time: it counts as used,
        // not busy, and is still read.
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
    // Accepts the address, the node with or without "/dev/", or the index, so "sg3" finds
    // "/dev/sg3". The first device that matches in any of these ways wins, and the comparison is
    // exact: "01" is not index 1.
    if ((!d.address.empty() && selector == d.address) ||
        (!d.node.empty() && (selector == d.node || "/dev/" + selector == d.node)) ||
        selector == std::to_string(i)) {
      return i;
    }
  }
  return std::nullopt;
}

std::string DeviceLine(const AttachedDevice& d, std::size_t index) {
  // Unknown places show as question marks, so the model name stays the fourth column.
  std::string line = "  " + std::to_string(index) + "  " +
                     (d.address.empty() ? std::string("?:?:?:?") : d.address) + "  " +
                     (d.node.empty() ? std::string("?") : d.node) + "  " + d.model->product;
  if (d.busy) {
    line += "  (in use by another process)";
  } else if (!d.looked) {
    // Only the places were asked for.
  } else if (d.infoRead == InfoBlockRead::kFailed) {
    line += "  (information not readable)";
  } else {
    line += "  製品コード " + Hex8(d.info.productCode) + "  BIOS " +
            VersionText(d.info.regions[kRegionBios].version) + "  カードI/F " +
            VersionText(d.info.regions[kRegionCardIf].version) +
            (d.info.canUpdate == 1 ? "  更新が可能です." : "  更新はできません");
  }
  return d.used ? line + "  (used)" : line;
}

Json DeviceEntry(const AttachedDevice& d, std::size_t index) {
  Json entry = {{"index", index},
                {"model", d.model->product},
                {"slot", d.slot},
                {"address", d.address.empty() ? Json(nullptr) : Json(d.address)},
                {"node", d.node.empty() ? Json(nullptr) : Json(d.node)},
                {"busy", d.busy},
                {"used", d.used},
                {"informationRead", d.looked && d.infoRead == InfoBlockRead::kRead}};
  if (d.looked && d.infoRead != InfoBlockRead::kFailed) {
    entry["productCode"] = Hex8(d.info.productCode);
    entry["biosVersion"] = VersionText(d.info.regions[kRegionBios].version);
    entry["cardIfVersion"] = VersionText(d.info.regions[kRegionCardIf].version);
    entry["canUpdate"] = d.info.canUpdate == 1;
  }
  return entry;
}
