/*
 * Turns packed version words and fixed-width name fields into display text; FormatVersion splits
 * VersionValue's number back into whole and fraction.
 */
#include "versions.h"

#include <cstdio>

#include "fwdef.h"
#include "text.h"

std::string TrimProductName(const std::array<char, 16>& field) {
  return TrimField(field);
}

int VersionValue(std::uint32_t version) {
  // A nibble above 9 carries into the next digit: 0x00010A03 gives 100 + 100 + 3 = 203, shown as
  // "2.03".
  return static_cast<int>(((version >> 16) & 0xF) * 100 + ((version >> 8) & 0xF) * 10 +
                          (version & 0xF));
}

std::string FormatVersion(std::uint32_t version, const std::string& decimalSeparator) {
  const auto n = static_cast<std::uint32_t>(VersionValue(version));
  char fraction[3];
  std::snprintf(fraction, sizeof fraction, "%02u", n % 100);
  return std::to_string(n / 100) + decimalSeparator + fraction;
}

std::string VersionTextOrUnknown(std::uint32_t version, const std::string& decimalSeparator) {
  return version == kVersionAbsent ? kUnknownVersion : FormatVersion(version, decimalSeparator);
}
