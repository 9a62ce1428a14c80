// The ROM file header apart from any file: DecodeRomFileHeader on the input's bytes, then
// CheckRomFileHeader against the four tests in their order, computed here from the raw
// little-endian words.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>

#include "fwdef.h"
#include "romfile.h"

namespace {

// Aborting, unlike assert, still works under NDEBUG, and libFuzzer saves the input as a crash.
void Check(bool condition) {
  if (!condition) std::abort();
}

// Each byte is widened before its shift, so a top byte of 0x80 or more never reaches a signed
// int's sign bit. Bytes 78 56 34 12 give 0x12345678 on any host.
std::uint32_t Word(const std::uint8_t* bytes) {
  return std::uint32_t{bytes[0]} | std::uint32_t{bytes[1]} << 8 | std::uint32_t{bytes[2]} << 16 |
         std::uint32_t{bytes[3]} << 24;
}

// Reads up to byte 51, so the caller must have checked the size first. With several faults the
// earliest test wins.
RomHeaderProblem Expected(const std::uint8_t* bytes) {
  const std::uint32_t start = Word(bytes + 40), end = Word(bytes + 44), base = Word(bytes + 48);
  if (Word(bytes) != kRomFileMagic) return RomHeaderProblem::kBadMagic;
  if (!(start < end)) return RomHeaderProblem::kEmptyRange;
  if (base > start) return RomHeaderProblem::kBaseAboveStart;
  // The tests above leave base <= start < end, so this cannot wrap. Base 0 with end 0x7FFFF
  // passes; end 0x80000 does not.
  if (end - base > 0x7FFFF) return RomHeaderProblem::kBeyondImage;
  return RomHeaderProblem::kNone;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  RomFileHeader header;
  // A non-zero pattern exposes a refused decode that still wrote some field, even a zero.
  std::memset(&header, 0xA5, sizeof header);
  RomFileHeader untouched = header;
  const bool decoded = DecodeRomFileHeader(std::span<const std::uint8_t>(data, size), header);
  Check(decoded == (size >= kRomFileHeaderSize));
  if (!decoded) {
    Check(std::memcmp(&header, &untouched, sizeof header) == 0);
    return 0;
  }
  // Every field as the file holds it, little-endian.
  Check(header.fileMagic == Word(data) && header.headerVersion == Word(data + 4));
  Check(header.regionMask == Word(data + 8) && header.lastRegionVersion == Word(data + 12));
  Check(std::memcmp(header.vendorId.data(), data + 16, 8) == 0);
  Check(std::memcmp(header.productId.data(), data + 24, 16) == 0);
  Check(header.imageStart == Word(data + 40) && header.imageEnd == Word(data + 44) &&
        header.imageBase == Word(data + 48));
  for (int i = 0; i < kRegionCount; ++i) {
    // Entries take 12 bytes each, the second starting at 64; five end at 112, where the reserved
    // bytes begin.
    const std::uint8_t* entry = data + 52 + 12 * i;
    Check(header.regions[i].version == Word(entry) && header.regions[i].start == Word(entry + 4) &&
          header.regions[i].end == Word(entry + 8));
  }
  Check(std::memcmp(header.reserved.data(), data + 112, 140) == 0);
  Check(header.endMark == Word(data + 252));

  const RomHeaderProblem problem = CheckRomFileHeader(header);
  Check(problem == Expected(data));
  const char* text = DescribeRomHeaderProblem(problem);
  // The length test comes first, as length - 1 would wrap for an empty text.
  Check(text != nullptr && std::strlen(text) > 0 && text[std::strlen(text) - 1] != '.');
  return 0;
}
