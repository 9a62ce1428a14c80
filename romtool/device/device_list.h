// Every supported device attached, and the one a --device selector names.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "device_places.h"
#include "place_pairing.h"
#include "qor720kx.h"

struct AttachedDevice {
  const SupportedModel* model = nullptr;
  std::int32_t slot = 0;  // in its model's scan; -1 when no slot is surely this device
  std::string address;    // "H:C:T:L", empty when the system does not tell
  std::string node;       // "/dev/sgN", likewise
  bool busy = false;      // another process holds it: not read
  bool used = false;      // the one this process works on
  bool looked = false;    // its information block was asked for
  InfoBlockRead infoRead = InfoBlockRead::kFailed;
  DeviceInfo info{};
  // How the system's place stands against the scan's slots.
  Pairing pairing = Pairing::kCertain;
  SilentCause silent = SilentCause::kFailed;  // when kSilent: why the scan did not take it
  bool addressAnswers = true;
};

// The name of a device's hold: its place where the system tells it (the same in every
// process, whatever order their searches found the devices in), else its model and slot.
std::string HoldNameOf(const AttachedDevice& device);

// Every supported device attached, model by model in the order of the search, each model's
// in the library's order. Each one's information block is read while this process holds
// the device; one that another process holds is listed as busy and not read. Leaves the
// library's device table empty. The device this process holds as `heldHere` (its
// HoldNameOf) is read as well. Without `readInformation`, only the scans' INQUIRY is
// sent: the places and models alone.
std::vector<AttachedDevice> ListAttachedDevices(const std::string& heldHere = "",
                                                bool readInformation = true);

// Where the system tells places: every supported device's place, model by model, each
// model's in the library's order, without a device command (so without a slot, slot -1).
// Empty where the system tells none.
std::vector<AttachedDevice> ListPlacedDevices();

// The devices of `model` after its scan took `count` of them: one per place of `places`
// (the system's, in any order) in the library's order, each paired with its slot by
// `held` (NodesHeldOpen's answer for them in that order) and each silent one's cause asked
// of `probe`; where the system shows no places, one per slot.
std::vector<AttachedDevice> DevicesOfScan(
    const SupportedModel& model, const std::vector<DiskPlace>& places, std::int32_t count,
    const std::function<std::optional<std::vector<bool>>(const std::vector<DiskPlace>&)>& held,
    const std::function<SilentCause(const DiskPlace&)>& probe);

// The index in `devices` of the one `selector` names: a SCSI address "H:C:T:L", a node
// "/dev/sgN" (or "sgN"), or the index that `list` prints. Nothing when none matches.
std::optional<std::size_t> FindDevice(const std::vector<AttachedDevice>& devices,
                                      const std::string& selector);
