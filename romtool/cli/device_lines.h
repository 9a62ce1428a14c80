// How the terminal shows an attached device: a line, and a JSON entry.
#pragma once

#include <cstddef>
#include <string>

#include "device_list.h"
#include "json_output.h"

// One line for the terminal and one JSON entry for the device at `index`.
std::string DeviceLine(const AttachedDevice& device, std::size_t index);
Json DeviceEntry(const AttachedDevice& device, std::size_t index);
