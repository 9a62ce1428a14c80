// Any bytes as a name to ShownName: never a crash; what it gives holds no control character
// (C0, DEL, C1) and is valid UTF-8; a name that holds neither a control character nor a
// byte outside UTF-8 comes back as it is; and nothing is lost: each escape stands for bytes
// of the name, in order.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "text.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

// Code points of `text` when it is valid UTF-8 (shortest forms, no surrogates), else false.
bool Decode(std::string_view text, std::u32string& out) {
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    const std::size_t n = b < 0x80                ? 1
                          : b >= 0xC2 && b < 0xE0 ? 2
                          : b >= 0xE0 && b < 0xF0 ? 3
                          : b >= 0xF0 && b < 0xF5 ? 4
                                                  : 0;
    if (n == 0 || text.size() - i < n) return false;
    char32_t c = n == 1 ? b : b & (0x7F >> n);
    for (std::size_t k = 1; k < n; ++k) {
      const auto t = static_cast<unsigned char>(text[i + k]);
      if ((t & 0xC0) != 0x80) return false;
      c = (c << 6) | (t & 0x3F);
    }
    const char32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (c < least[n] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
    out.push_back(c);
    i += n;
  }
  return true;
}

bool Control(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c < 0xA0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view name(reinterpret_cast<const char*>(data), size);
  const std::string shown = ShownName(name);
  std::u32string points;
  Check(Decode(shown, points));
  for (const char32_t c : points) Check(!Control(c));
  std::u32string given;
  bool clean = Decode(name, given);
  for (const char32_t c : given) clean = clean && !Control(c);
  Check(!clean || shown == name);
  // Undone, the escapes give the name back whenever the name has no backslash of its own.
  if (name.find('\\') == std::string_view::npos) {
    std::string undone;
    for (std::size_t i = 0; i < shown.size();) {
      if (shown[i] != '\\') {
        undone += shown[i++];
        continue;
      }
      const bool c1 = shown[i + 1] == 'u';
      const std::size_t digits = c1 ? i + 4 : i + 2;
      const auto value = static_cast<char>(std::stoi(shown.substr(digits, 2), nullptr, 16));
      if (c1) undone += '\xC2';
      undone += value;
      i = digits + 2;
    }
    Check(undone == name);
  }
  return 0;
}
