// Where the system says the attached QOR devices sit: their SCSI addresses and nodes, and
// what the system can tell of each beside the pass-through library.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "inquiry_answer.h"

struct DiskPlace {
  std::string address;  // "H:C:T:L"
  std::string node;     // "/dev/sgN"
  // Whether the address query the library makes answers for this device; one that does not
  // is kept by the library with an all-zero address, after every device with one.
  bool addressAnswers = true;
};

// The places of the disks whose INQUIRY identification (as the system reports it) the
// supported model `product` of `vendor` recognises, by the same bytes as the library's
// scan. Empty where the system does not tell.
std::vector<DiskPlace> DevicePlaces(const std::string& vendor, const std::string& product);

// Whether this system tells the places at all: where it does, a model without places has
// no device attached, and its scan (which may wait on a busy device) is not needed.
bool SystemTellsPlaces();

// Their addresses alone.
std::vector<std::string> DeviceAddresses(const std::string& vendor, const std::string& product);

// For each of `places`, whether this process holds its node open: after a scan, the ones
// the library took. Nothing where the system cannot tell.
std::optional<std::vector<bool>> NodesHeldOpen(const std::vector<DiskPlace>& places);

// Why the device at `place` did not answer the library's INQUIRY: one INQUIRY of its own,
// without retries.
SilentCause ProbeSilentDevice(const DiskPlace& place);
