/*
 * Converts text between UTF-8 and UTF-16 and builds on that the forms the Win32 calls need. Both
 * converters read one character at a time, replace what is malformed with U+FFFD and go on, so
 * they have no failure result. The filter, extension and command-line functions cut their input
 * first and pass the pieces through these converters. Nothing is kept between calls.
 */
#include "wide_text.h"

#include <windows.h>
// windows.h first: shellapi.h builds on it.
#include <shellapi.h>

#include <cstdint>

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Above U+FFFF the value less 0x10000 has 20 bits, split into two halves of ten. U+1F600 leaves
// 0xF600, which gives D83D and DE00.
void AppendUtf16(std::wstring& out, char32_t c) {
  if (c < 0x10000) {
    out.push_back(static_cast<wchar_t>(c));
  } else {
    c -= 0x10000;
    out.push_back(static_cast<wchar_t>(0xD800 + (c >> 10)));
    out.push_back(static_cast<wchar_t>(0xDC00 + (c & 0x3FF)));
  }
}

// The lead byte holds the top bits and each following byte six more: U+30D5 becomes E3 83 95.
// Surrogates are not tested here, so callers must replace them first.
void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

}  // namespace

std::wstring Utf16OfUtf8(std::string_view text) {
  std::wstring out;
  // Enough for any input: no byte gives more than one UTF-16 unit, and four bytes give two.
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    int length = 0;
    char32_t c = 0;
    char32_t least = 0;
    // C0, C1 and F5 to FF cannot start a valid sequence, nor can a continuation byte. They match
    // no branch and leave length at 0, which marks them invalid.
    if (lead < 0x80) {
      length = 1;
      c = lead;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
      c = lead & 0x1F;
      least = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      c = lead & 0x0F;
      least = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      c = lead & 0x07;
      least = 0x10000;
    }
    bool valid = length > 0 && i + static_cast<std::size_t>(length) <= text.size();
    for (int k = 1; valid && k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + static_cast<std::size_t>(k)]);
      if ((next & 0xC0) != 0x80) {
        valid = false;
      } else {
        c = (c << 6) | (next & 0x3F);
      }
    }
    // The bit pattern alone is not enough. E0 80 AF decodes to 0x2F, below the 0x800 that three
    // bytes must reach, and ED A0 80 decodes to the surrogate 0xD800.
    if (valid && (c < least || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))) valid = false;
    if (!valid) {
      out.push_back(static_cast<wchar_t>(kReplacement));
      // Moves on one byte, not the whole length, so a good character after a broken sequence is
      // kept: E3 81 61 gives two U+FFFD and then "a".
      ++i;
      continue;
    }
    AppendUtf16(out, c);
    i += static_cast<std::size_t>(length);
  }
  return out;
}

std::string Utf8OfUtf16(std::wstring_view text) {
  std::string out;
  // A single unit takes at most three bytes, and a surrogate pair four for its two units.
  out.reserve(text.size() * 3);
  std::size_t i = 0;
  while (i < text.size()) {
    const auto unit = static_cast<char32_t>(static_cast<std::uint16_t>(text[i]));
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < text.size()) {
      const auto low = static_cast<char32_t>(static_cast<std::uint16_t>(text[i + 1]));
      if (low >= 0xDC00 && low <= 0xDFFF) {
        // D83D DE00 gives 0x10000 + 0xF400 + 0x200, which is 0x1F600.
        AppendUtf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
        i += 2;
        continue;
      }
    }
    AppendUtf8(out, unit >= 0xD800 && unit <= 0xDFFF ? kReplacement : unit);
    ++i;
  }
  return out;
}

std::wstring FileDialogFilter(std::string_view filter) {
  std::wstring out;
  std::vector<std::string_view> parts;
  while (true) {
    const std::size_t bar = filter.find('|');
    parts.push_back(filter.substr(0, bar));
    if (bar == std::string_view::npos) break;
    filter.remove_prefix(bar + 1);
  }
  // Takes the parts in pairs. "A|*.a|B" has three parts, so the loop ends before the unpaired "B".
  for (std::size_t i = 0; i + 1 < parts.size(); i += 2) {
    out += Utf16OfUtf8(parts[i]);
    out.push_back(L'\0');
    out += Utf16OfUtf8(parts[i + 1]);
    out.push_back(L'\0');
  }
  // An empty filter gets only this NUL. The result holds inner NULs, so its length must not be
  // measured as that of a C string.
  out.push_back(L'\0');
  return out;
}

std::wstring DefaultExtension(std::string_view extension) {
  if (!extension.empty() && extension.front() == '.') extension.remove_prefix(1);
  return Utf16OfUtf8(extension);
}

// The first entry is the program's path and is skipped. An empty result can also mean that the
// split failed.
std::vector<std::string> CommandLineArguments(const wchar_t* commandLine) {
  std::vector<std::string> arguments;
  int count = 0;
  wchar_t** argv = CommandLineToArgvW(commandLine, &count);
  if (argv == nullptr) return arguments;
  for (int i = 1; i < count; ++i) arguments.push_back(Utf8OfUtf16(argv[i]));
  // The array and its strings are one block from CommandLineToArgvW, freed once the arguments have
  // been copied out as UTF-8.
  LocalFree(argv);
  return arguments;
}
