// The device's information and status blocks: DecodeInfoBlock (after ResetDeviceInfo, as a
// read does) and DecodeStatusBlock on blocks from the input, checked field by field against
// the block layouts read here from the raw little-endian words.
//
// SameInfoBlock and SameStatusBlock are checked against the fields each layout says are taken.
//
// Input: the information block, then the status block, 128 bytes each; a shorter input is
// padded with zeros. Then a second read of each, 128 bytes each; where the input ends, the
// second reads are the first ones.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "device_blocks.h"
#include "fwdef.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

std::uint32_t Word(const std::uint8_t* bytes) {
  return std::uint32_t{bytes[0]} | std::uint32_t{bytes[1]} << 8 | std::uint32_t{bytes[2]} << 16 |
         std::uint32_t{bytes[3]} << 24;
}

bool Absent(const RomRegion& region) {
  return region.version == kVersionAbsent && region.start == kVersionAbsent &&
         region.end == kVersionAbsent;
}

void CheckInfo(const std::uint8_t* block) {
  constexpr std::uint32_t kEarlierCode = 0xC0DE1234;
  DeviceInfo info;
  std::memset(&info, 0x5A, sizeof info);
  info.productCode = kEarlierCode;
  ResetDeviceInfo(info);
  Check(info.productCode == kEarlierCode);
  for (const RomRegion& region : info.regions) Check(Absent(region));
  Check(std::memcmp(info.vendorId.data(), "        ", 8) == 0);
  Check(std::memcmp(info.productId.data(), "                ", 16) == 0);
  Check(info.canUpdate == 0 && info.waitAfterWrite == 0 && info.verifyAfterUpdate == 0);

  const bool magic = Word(block) == 0x30323751;  // "Q720"
  Check(DecodeInfoBlock(DeviceBlock(block, kDeviceBlockSize), info) == magic);
  // The identity comes from the block whether or not the magic matched.
  Check(std::memcmp(info.vendorId.data(), block + 0x20, 8) == 0);
  Check(std::memcmp(info.productId.data(), block + 0x28, 16) == 0);
  // Regions 1, 3 and 4 are never filled.
  Check(Absent(info.regions[1]) && Absent(info.regions[3]) && Absent(info.regions[4]));
  if (!magic) {
    Check(info.productCode == kEarlierCode);
    Check(Absent(info.regions[kRegionBios]) && Absent(info.regions[kRegionCardIf]));
    Check(info.canUpdate == 0 && info.waitAfterWrite == 0 && info.verifyAfterUpdate == 0);
    return;
  }
  Check(info.productCode == Word(block + 0x0C));
  const RomRegion& bios = info.regions[kRegionBios];
  Check(bios.version == Word(block + 0x04) && bios.start == Word(block + 0x38) &&
        bios.end == Word(block + 0x3C) - 1u);
  const RomRegion& cardIf = info.regions[kRegionCardIf];
  Check(cardIf.version == Word(block + 0x10) && cardIf.start == Word(block + 0x40) &&
        cardIf.end == Word(block + 0x44) - 1u);
  const std::uint8_t update = (Word(block + 0x08) & 0x20) != 0 ? 1 : 0;
  Check(info.canUpdate == update && info.waitAfterWrite == update &&
        info.verifyAfterUpdate == update);
}

void CheckStatus(const std::uint8_t* block) {
  const std::uint32_t expected = Word(block), state = Word(block + 4), current = Word(block + 8);
  DeviceState want = DeviceState::kBusy;
  if ((state & 0x30000) != 0) {
    want = DeviceState::kFailed;  // before the finished bit
  } else if ((state & 1) != 0 || (current != 0 && current == expected)) {
    want = DeviceState::kFinished;
  }
  Check(DecodeStatusBlock(DeviceBlock(block, kDeviceBlockSize)) == want);
}

bool SameBytes(const std::uint8_t* a, const std::uint8_t* b, std::size_t from, std::size_t to) {
  return std::memcmp(a + from, b + from, to - from) == 0;
}

void CheckSameInfo(const std::uint8_t* first, const std::uint8_t* second) {
  const bool magic = Word(first) == 0x30323751;
  bool same = magic == (Word(second) == 0x30323751) && SameBytes(first, second, 0x20, 0x38);
  if (same && magic) {
    same = SameBytes(first, second, 0x04, 0x08) && SameBytes(first, second, 0x0C, 0x14) &&
           SameBytes(first, second, 0x38, 0x48) &&
           ((Word(first + 0x08) ^ Word(second + 0x08)) & 0x20) == 0;
  }
  const DeviceBlock a(first, kDeviceBlockSize), b(second, kDeviceBlockSize);
  Check(SameInfoBlock(a, b) == same);
  Check(SameInfoBlock(b, a) == same);
}

void CheckSameStatus(const std::uint8_t* first, const std::uint8_t* second) {
  const DeviceBlock a(first, kDeviceBlockSize), b(second, kDeviceBlockSize);
  Check(SameStatusBlock(a, b) == SameBytes(first, second, 0x00, 0x0C));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::array<std::uint8_t, 4 * kDeviceBlockSize> blocks{};
  std::memcpy(blocks.data(), data, size < blocks.size() ? size : blocks.size());
  const std::size_t firstReads = 2 * kDeviceBlockSize;
  if (size < blocks.size()) {
    const std::size_t given = size > firstReads ? size - firstReads : 0;
    std::memcpy(blocks.data() + firstReads + given, blocks.data() + given, firstReads - given);
  }
  CheckInfo(blocks.data());
  CheckStatus(blocks.data() + kDeviceBlockSize);
  CheckSameInfo(blocks.data(), blocks.data() + firstReads);
  CheckSameStatus(blocks.data() + kDeviceBlockSize, blocks.data() + firstReads + kDeviceBlockSize);
  return 0;
}
