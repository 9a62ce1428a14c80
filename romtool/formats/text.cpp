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

namespace {

// The length of the UTF-8 sequence at `text[i]`, or 0 when none starts there: overlong
// forms, surrogates and values past U+10FFFF are none.
std::size_t Utf8Length(std::string_view text, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  std::size_t length = 0;
  unsigned min = 0, value = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, min = 0x80, value = lead & 0x1Fu;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, min = 0x800, value = lead & 0x0Fu;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, min = 0x10000, value = lead & 0x07u;
  } else {
    return 0;
  }
  if (text.size() - i < length) return 0;
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    value = (value << 6) | (byte(i + k) & 0x3Fu);
  }
  if (value < min || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
  return length;
}

}  // namespace

std::string ShownName(std::string_view name) {
  std::string shown;
  shown.reserve(name.size());
  char escape[16];
  for (std::size_t i = 0; i < name.size();) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (c < 0x80) {
      if (c < 0x20 || c == 0x7F) {
        std::snprintf(escape, sizeof escape, "\\x%02X", c);
        shown += escape;
      } else {
        shown += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    const std::size_t length = Utf8Length(name, i);
    if (length == 0) {
      std::snprintf(escape, sizeof escape, "\\x%02X", c);
      shown += escape;
      ++i;
    } else if (length == 2 && c == 0xC2 && static_cast<unsigned char>(name[i + 1]) < 0xA0) {
      std::snprintf(escape, sizeof escape, "\\u00%02X", static_cast<unsigned char>(name[i + 1]));
      shown += escape;
      i += 2;
    } else {
      shown.append(name.substr(i, length));
      i += length;
    }
  }
  return shown;
}
