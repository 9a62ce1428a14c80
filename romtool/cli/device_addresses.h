// Where the system says the attached QOR devices sit: their SCSI addresses, for listing.
#pragma once

#include <string>
#include <vector>

// The "H:C:T:L" addresses of the disks whose INQUIRY strings (as the system reports them)
// are `vendor` and `product`, in the order the pass-through library sorts its devices.
// Empty where the system does not tell.
std::vector<std::string> DeviceAddresses(const std::string& vendor, const std::string& product);
