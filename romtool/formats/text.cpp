#include "text.h"

#include <cstdio>

std::string Hex8(std::uint32_t value) {
  char text[9];
  std::snprintf(text, sizeof text, "%8.8X", static_cast<unsigned>(value));
  return text;
}

std::string TrimField(std::span<const char> field) {
  // Trailing spaces of the whole field first, then the cut at the first NUL: a field whose
  // last byte is not a space keeps the spaces before an inner NUL.
  std::size_t length = field.size();
  while (length > 0 && field[length - 1] == ' ') --length;
  std::size_t end = 0;
  while (end < length && field[end] != '\0') ++end;
  return std::string(field.data(), end);
}

std::filesystem::path PathOfUtf8(const std::string& text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

std::string Utf8OfPath(const std::filesystem::path& path) {
  try {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
  } catch (...) {
    return "?";
  }
}
