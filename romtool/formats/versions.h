// Version words, product names and the device's other labels as the program shows them.
#pragma once

#include <array>
#include <cstdint>
#include <string>

inline constexpr const char* kUnknownVersion = "?.??";
// The product's labels before a device is read, and the update label of a device that
// takes updates.
inline constexpr const char* kNoProductText = "製品が見つかりません";
inline constexpr const char* kNoUpdateText = "更新はできません";
inline constexpr const char* kCanUpdateText = "更新が可能です.";

// Text of a 16-byte product identification: the bytes up to the first NUL, without
// trailing spaces.
std::string TrimProductName(const std::array<char, 16>& field);

// The three low nibbles read as a three-digit number: 0x00010203 → 123.
int VersionValue(std::uint32_t version);

// "%1.2f" of the three low nibbles read as a three-digit number: 0x00010203 → "1.23".
std::string FormatVersion(std::uint32_t version, const std::string& decimalSeparator = ".");

// FormatVersion, or kUnknownVersion for an absent region's version.
std::string VersionTextOrUnknown(std::uint32_t version, const std::string& decimalSeparator = ".");
