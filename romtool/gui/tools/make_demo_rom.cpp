// make-demo-rom: writes a sample firmware file for the emulated QOR-720KX (the harness's
// default device): vendor "NAVIR   ", product "QOR-720KX       ", BIOS 0x00000-0x0FFFF and
// card I/F 0x10000-0x7FFFF, both at version 1.10, the whole range in one image at base 0.
//
//   make-demo-rom FILE
#include <cstdio>
#include <cstring>
#include <memory>

#include "fwdef.h"
#include "progress.h"
#include "romfile.h"

namespace {

// A fixed-width identity field from text of exactly its width.
template <std::size_t N, std::size_t M>
void Copy(std::array<char, N>& field, const char (&text)[M]) {
  static_assert(M == N + 1, "the text must fill the field");
  std::memcpy(field.data(), text, N);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make-demo-rom FILE\n");
    return 2;
  }
  DeviceInfo info{};
  Copy(info.vendorId, "NAVIR   ");
  Copy(info.productId, "QOR-720KX       ");
  for (RomRegion& region : info.regions) region = {kVersionAbsent, kVersionAbsent, kVersionAbsent};
  constexpr std::uint32_t kVersion110 = 0x00010100;
  info.regions[kRegionBios] = {kVersion110, 0x00000, 0x0FFFF};
  info.regions[kRegionCardIf] = {kVersion110, 0x10000, 0x7FFFF};

  RomFileHeader header;
  if (!BuildRomHeader(info, header)) {
    std::fprintf(stderr, "make-demo-rom: no header for the sample device\n");
    return 1;
  }

  // A pattern that differs from an erased (0xFF) ROM everywhere, with a readable tag at
  // the start of each region.
  auto image = std::make_unique<RomImage>();
  for (std::uint32_t i = 0; i < kRomImageSize; ++i) {
    (*image)[i] = static_cast<std::uint8_t>((i * 7 + (i >> 8)) % 0xFF);
  }
  const char bios[] = "QOR-720KX BIOS 1.10 (sample)";
  const char cardIf[] = "QOR-720KX CARD I/F 1.10 (sample)";
  std::memcpy(image->data() + 0x00000, bios, sizeof bios);
  std::memcpy(image->data() + 0x10000, cardIf, sizeof cardIf);
  // The emulated device shows the version a region ends with ("QVER" and the word) in its
  // information block, so that after an update of the sample the window shows 1.10.
  for (const std::uint32_t regionEnd : {0x0FFFFu, 0x7FFFFu}) {
    std::uint8_t* mark = image->data() + regionEnd - 7;
    std::memcpy(mark, "QVER", 4);
    for (int k = 0; k < 4; ++k) mark[4 + k] = static_cast<std::uint8_t>(kVersion110 >> (8 * k));
  }

  NullProgress progress;
  if (SaveRomFile(argv[1], header, *image, progress) != kRomFileOk) {
    std::fprintf(stderr, "make-demo-rom: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
