// Small text conversions that the window, the terminal and the tools share.
#pragma once

#include <cstdint>
#include <span>
#include <string>

// Eight upper-case hexadecimal digits with leading zeros ("%8.8X").
std::string Hex8(std::uint32_t value);

// The text of a fixed-width field: the field without its trailing spaces, up to the first
// NUL. Leading and inner spaces stay.
std::string TrimField(std::span<const char> field);
