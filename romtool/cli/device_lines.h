// How the terminal shows an attached device: a line, and a JSON entry.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "device_list.h"
#include "json_output.h"

// Why a device that the system shows cannot be used: it did not answer the search, or its
// slot cannot be told. Only for a device whose pairing is not certain.
std::string PairingText(const AttachedDevice& device);
// The JSON name of a silent device's cause ("busy", "failed", "gone", "late").
std::string_view SilentCauseName(SilentCause cause);

// One line for the terminal and one JSON entry for the device at `index`.
std::string DeviceLine(const AttachedDevice& device, std::size_t index);
Json DeviceEntry(const AttachedDevice& device, std::size_t index);
