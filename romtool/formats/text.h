// Small text conversions that the window, the terminal and the tools share.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

// Eight upper-case hexadecimal digits with leading zeros ("%8.8X").
std::string Hex8(std::uint32_t value);

// The text of a fixed-width field: the field without its trailing spaces, up to the first
// NUL. Leading and inner spaces stay.
std::string TrimField(std::span<const char> field);

// File names travel as UTF-8 text: a path from such a text, and a path's text ("?" for a
// Windows name that is not valid UTF-16).
std::filesystem::path PathOfUtf8(const std::string& text);
std::string Utf8OfPath(const std::filesystem::path& path);

// `name` (a file name, a mount point, a value typed on the command line, a text of the
// device's) as a terminal may show it: every control character (C0, DEL and, encoded or as a
// lone byte, C1) and every byte that is not part of UTF-8 written as \xNN (C1 characters as
// \u00NN), so that no name moves the cursor, starts an escape sequence or breaks a line.
// Everything else stays as it is.
std::string ShownName(std::string_view name);
