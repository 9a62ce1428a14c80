/*
 * Turns raw blocks from the device into a DeviceInfo or a DeviceState, and tells whether two
 * blocks of one kind say the same. The decoders read little-endian words at fixed offsets and keep
 * no state. DecodeInfoBlock fills in only part of its record, so ResetDeviceInfo goes first, as
 * SameInfoBlock does before it compares two decoded records.
 */
#include "device_blocks.h"

#include <cstring>

namespace {

// Information block fields.
constexpr std::size_t kInfoBiosVersion = 0x04;
constexpr std::size_t kInfoFlags = 0x08;
constexpr std::size_t kInfoProductCode = 0x0C;
constexpr std::size_t kInfoCardIfVersion = 0x10;
constexpr std::size_t kInfoVendorId = 0x20;
constexpr std::size_t kInfoProductId = 0x28;
constexpr std::size_t kInfoBiosStart = 0x38;
constexpr std::size_t kInfoBiosLimit = 0x3C;
constexpr std::size_t kInfoCardIfStart = 0x40;
constexpr std::size_t kInfoCardIfLimit = 0x44;
constexpr std::uint32_t kFlagUpdate = 0x20;

// Status block fields.
constexpr std::size_t kStatusExpected = 0x00;
constexpr std::size_t kStatusState = 0x04;
constexpr std::size_t kStatusCurrent = 0x08;
constexpr std::uint32_t kStateFinished = 0x00001;
// A mask of two bits, 0x10000 and 0x20000; either one alone means failure.
constexpr std::uint32_t kStateFailed = 0x30000;
constexpr std::size_t kStatusWordsEnd = 0x0C;

bool SameRegion(const RomRegion& a, const RomRegion& b) {
  return a.version == b.version && a.start == b.start && a.end == b.end;
}

// Field by field: the record's padding is no part of what was read.
bool SameInfo(const DeviceInfo& a, const DeviceInfo& b) {
  for (int i = 0; i < kRegionCount; ++i) {
    if (!SameRegion(a.regions[i], b.regions[i])) return false;
  }
  return a.productCode == b.productCode && a.vendorId == b.vendorId && a.productId == b.productId &&
         a.canUpdate == b.canUpdate && a.waitAfterWrite == b.waitAfterWrite &&
         a.verifyAfterUpdate == b.verifyAfterUpdate;
}

}  // namespace

void ResetDeviceInfo(DeviceInfo& info) {
  for (RomRegion& region : info.regions) region = {kVersionAbsent, kVersionAbsent, kVersionAbsent};
  info.vendorId.fill(' ');
  info.productId.fill(' ');
  info.canUpdate = 0;
  info.waitAfterWrite = 0;
  info.verifyAfterUpdate = 0;
}

bool DecodeInfoBlock(DeviceBlock block, DeviceInfo& info) {
  const std::uint8_t* at = block.data();
  const bool magic = Le32(at) == kInfoBlockMagic;
  if (magic) {
    // The block holds an exclusive limit, the region an inclusive end: limit 0x20000 gives end
    // 0x1FFFF.
    info.regions[kRegionBios] = {Le32(at + kInfoBiosVersion), Le32(at + kInfoBiosStart),
                                 Le32(at + kInfoBiosLimit) - 1};
    info.regions[kRegionCardIf] = {Le32(at + kInfoCardIfVersion), Le32(at + kInfoCardIfStart),
                                   Le32(at + kInfoCardIfLimit) - 1};
    info.productCode = Le32(at + kInfoProductCode);
    const std::uint8_t update = (Le32(at + kInfoFlags) & kFlagUpdate) ? 1 : 0;
    info.canUpdate = update;
    info.waitAfterWrite = update;
    info.verifyAfterUpdate = update;
  }
  // Copied even without the magic, when the other fields keep what the caller had in them.
  std::memcpy(info.vendorId.data(), at + kInfoVendorId, info.vendorId.size());
  std::memcpy(info.productId.data(), at + kInfoProductId, info.productId.size());
  return magic;
}

DeviceState DecodeStatusBlock(DeviceBlock block) {
  const std::uint8_t* at = block.data();
  const std::uint32_t state = Le32(at + kStatusState);
  // Failure is tested first, so it wins over the finished bit: state 0x10001 is kFailed.
  if (state & kStateFailed) return DeviceState::kFailed;
  if (state & kStateFinished) return DeviceState::kFinished;
  const std::uint32_t current = Le32(at + kStatusCurrent);
  // Equal words also mean finished, but not when both are 0, so an all-zero block reads as busy.
  if (current != 0 && current == Le32(at + kStatusExpected)) return DeviceState::kFinished;
  return DeviceState::kBusy;
}

bool SameInfoBlock(DeviceBlock first, DeviceBlock second) {
  // The braces matter: neither ResetDeviceInfo nor a decode without the magic sets productCode,
  // which SameInfo compares.
  DeviceInfo a{}, b{};
  ResetDeviceInfo(a);
  ResetDeviceInfo(b);
  const bool magicA = DecodeInfoBlock(first, a);
  const bool magicB = DecodeInfoBlock(second, b);
  return magicA == magicB && SameInfo(a, b);
}

bool SameStatusBlock(DeviceBlock first, DeviceBlock second) {
  static_assert(kStatusExpected < kStatusWordsEnd && kStatusState < kStatusWordsEnd &&
                kStatusCurrent + 4 == kStatusWordsEnd);
  // Only the first 12 bytes count, the three words DecodeStatusBlock reads; later bytes may
  // differ.
  return std::memcmp(first.data(), second.data(), kStatusWordsEnd) == 0;
}
