// Where the system says the attached QOR devices sit: their SCSI addresses and nodes.
#pragma once

#include <string>
#include <vector>

struct DiskPlace {
  std::string address;  // "H:C:T:L"
  std::string node;     // "/dev/sgN"
};

// The places of the disks whose INQUIRY strings (as the system reports them) are `vendor`
// and `product`, in the order the pass-through library sorts its devices (by address).
// Empty where the system does not tell.
std::vector<DiskPlace> DevicePlaces(const std::string& vendor, const std::string& product);

// Their addresses alone.
std::vector<std::string> DeviceAddresses(const std::string& vendor, const std::string& product);
