// The erase range as an operator types it: two hexadecimal address texts and the tests they
// must pass, in their order, with the message of each.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The value of an address text: one or more hexadecimal digits and nothing else (no
// sign, prefix or blank), at most 0xFFFFFFFF; leading zeros are allowed.
std::optional<std::uint32_t> ParseAddressText(const std::string& text);

struct EraseRangeCheck {
  // The message of the first test that failed; empty when the range is valid.
  std::string_view problem;
  // Each address once its text passed its own tests (start also when the end failed).
  std::optional<std::uint32_t> start, end;
};

// Tests the start text (empty, not an address), then the end text (the same), then that
// the end lies above the start.
EraseRangeCheck CheckEraseRange(const std::string& startText, const std::string& endText);
