// Every supported device attached, and the one a --device selector names.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "qor720kx.h"

struct AttachedDevice {
  const SupportedModel* model = nullptr;
  std::int32_t slot = 0;  // in its model's scan
  std::string address;    // "H:C:T:L", empty when the system does not tell
  std::string node;       // "/dev/sgN", likewise
  bool busy = false;      // another process holds it: not read
  bool used = false;      // the one this process works on
  bool looked = false;    // its information block was asked for
  InfoBlockRead infoRead = InfoBlockRead::kFailed;
  DeviceInfo info{};

  // The name of a device's hold: its place where the system tells it (the same in every
  // process, whatever order their searches found the devices in), else its model and slot.
  std::string HoldNameOf(const AttachedDevice& device);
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

// The index in `devices` of the one `selector` names: a SCSI address "H:C:T:L", a node
// "/dev/sgN" (or "sgN"), or the index that `list` prints. Nothing when none matches.
std::optional<std::size_t> FindDevice(const std::vector<AttachedDevice>& devices,
                                      const std::string& selector);
