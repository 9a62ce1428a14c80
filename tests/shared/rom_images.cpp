/*
 * Builds test ROMs from a byte formula per address, and wraps a range of one in a 256-byte header
 * to make an image file.
 */
#include "rom_images.h"

namespace cli_test {

std::uint8_t OldByte(std::uint32_t a) {
  // Without the shifted term the pattern would repeat every 256 bytes; with it, address 0 gives 3
  // and 0x800 gives 4.
  return static_cast<std::uint8_t>(a * 7 + 3 + (a >> 11));
}

std::uint8_t NewByte(std::uint32_t a) {
  return static_cast<std::uint8_t>(a * 13 + 1 + (a >> 9));
}

std::string Rom(std::uint8_t (*byte)(std::uint32_t)) {
  std::string rom(kRomSize, '\0');
  for (std::uint32_t a = 0; a < kRomSize; ++a) rom[a] = static_cast<char>(byte(a));
  return rom;
}

void Put32(std::string& bytes, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>(value >> (8 * i));
}

std::string ZfwFile(const std::string& rom, std::uint32_t start, std::uint32_t end,
                    std::uint32_t base) {
  std::string header(256, '\0');
  header.replace(0, 4, "0RVN");
  Put32(header, 4, 0x00010000);
  Put32(header, 8, 0x0005);
  header.replace(16, 8, "NAVIR   ");
  header.replace(24, 16, "QOR-720KX       ");
  Put32(header, 40, start);
  Put32(header, 44, end);
  Put32(header, 48, base);
  // Five 12-byte entries start at 52. All are filled with FF, then the first and third (52 + 2 *
  // 12 = 76) get a version, first and last address.
  for (int region = 0; region < 5; ++region) {
    for (int k = 0; k < 12; ++k) header[52 + region * 12 + k] = '\xFF';
  }
  Put32(header, 52, 0x00010100);
  Put32(header, 56, 0x00000);
  Put32(header, 60, 0x0FFFF);
  Put32(header, 76, 0x00010100);
  Put32(header, 80, 0x10000);
  Put32(header, 84, 0x7FFFF);
  Put32(header, 252, 0xFFFFFFFF);
  // `end` is inclusive: 0x8000 to 0x27FFF appends 0x20000 bytes. `start` must not lie below
  // `base`.
  header.append(rom, start - base, end - start + 1);
  return header;
}

}  // namespace cli_test
