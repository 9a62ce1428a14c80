/*
 * Computes SHA-256 digests of byte spans and loaded ROM images, and compares them as text.
 * ParseSha256 normalises a typed digest to lowercase so that CheckFileDigest's exact comparison
 * can work. A digest that could not be made is an empty string or nullopt.
 */
#include "file_digest.h"

#include <bit>
#include <cstring>
#include <fstream>
#include <vector>

namespace {

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

char Lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

std::string Sha256Of(std::span<const std::uint8_t> bytes) {
  Sha256 digest;
  digest.Update(bytes);
  return digest.Finish().value_or("");
}

std::optional<std::string> ParseSha256(std::string_view text) {
  if (text.size() != 64) return std::nullopt;
  std::string lower;
  lower.reserve(text.size());
  for (const char c : text) {
    if (!IsHexDigit(c)) return std::nullopt;
    lower.push_back(Lower(c));
  }
  return lower;
}

std::optional<std::string> Sha256OfLoadedRomFile(const RomFileHeader& header, const RomImage& image,
                                                 std::span<const std::uint8_t> rest) {
  // The header's bytes as the file has them: little-endian fields, as the struct is laid out
  // on every system this runs on.
  static_assert(std::endian::native == std::endian::little);
  std::uint8_t headerBytes[sizeof header];
  std::memcpy(headerBytes, &header, sizeof header);
  const std::uint32_t first = header.imageStart - header.imageBase;
  // Inclusive end, widened before the +1 so a full 32-bit range cannot wrap to 0: base 0x80000,
  // start 0x90000, end 0x9FFFF give first 0x10000, length 0x10000.
  const std::uint64_t length = std::uint64_t{header.imageEnd} - header.imageStart + 1;
  // Rejects wrapped subtractions above before either value is used as an offset.
  if (header.imageBase > header.imageStart || header.imageStart > header.imageEnd ||
      first + length > image.size()) {
    return std::nullopt;
  }
  Sha256 digest;
  // Order matters: header, image, then rest must follow the file's layout.
  digest.Update(headerBytes);
  digest.Update(std::span(image.data() + first, static_cast<std::size_t>(length)));
  digest.Update(rest);
  return digest.Finish();
}

DigestCheck CheckFileDigest(std::string_view expected, std::string_view actual) {
  DigestCheck check;
  check.expected = std::string(expected);
  check.actual = std::string(actual);
  // Empty expected accepts anything; otherwise an empty actual never matches.
  check.matches = expected.empty() || (!actual.empty() && expected == actual);
  return check;
}
