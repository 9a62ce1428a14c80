// ROM contents and ROM image files (.zfw) for the default emulated QOR-720KX: a 512 KiB
// ROM at address 0, BIOS 0x00000-0x0FFFF and card I/F 0x10000-0x7FFFF, both version 1.00.
#pragma once

#include <cstdint>
#include <string>

namespace cli_test {

inline constexpr std::uint32_t kRomSize = 0x80000;

// The device's ROM before each run, and the body of the file an update writes.
std::uint8_t OldByte(std::uint32_t address);
std::uint8_t NewByte(std::uint32_t address);

// A whole ROM of `byte(address)`.
std::string Rom(std::uint8_t (*byte)(std::uint32_t));

// `value` little-endian at `at`.
void Put32(std::string& bytes, std::size_t at, std::uint32_t value);

// A ROM image file for the default QOR-720KX: `rom`'s bytes start..end (inclusive), `rom`
// holding the device's addresses from `base` on.
std::string ZfwFile(const std::string& rom, std::uint32_t start, std::uint32_t end,
                    std::uint32_t base = 0);

}  // namespace cli_test
