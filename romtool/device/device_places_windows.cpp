#include "device_places.h"

// Windows gives no SCSI generic nodes or sysfs: the places are not known here.
std::vector<DiskPlace> DevicePlaces(const std::string&, const std::string&) {
  return {};
}

bool SystemTellsPlaces() {
  return false;
}

std::vector<std::string> DeviceAddresses(const std::string&, const std::string&) {
  return {};
}

std::optional<std::vector<bool>> NodesHeldOpen(const std::vector<DiskPlace>&) {
  return std::nullopt;
}

SilentCause ProbeSilentDevice(const DiskPlace&) {
  return SilentCause::kFailed;
}
