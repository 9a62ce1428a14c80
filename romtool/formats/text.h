// Small text conversions that the window, the terminal and the tools share.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

// Eight upper-case hexadecimal digits with leading zeros ("%8.8X").
std::string Hex8(std::uint32_t value);

// The text of a fixed-width field: the field without its trailing spaces, up to the first
// NUL. Leading and inner spaces stay.
std::string TrimField(std::span<const char> field);

// File names travel as UTF-8 text: a path from such a text, and a path's text ("?" for a
// Windows name that is not valid UTF-16).
std::filesystem::path PathOfUtf8(const std::string& text);
std::string Utf8OfPath(const std::filesystem::path& path);
