// The device's information and status blocks, decoded from bytes alone.
#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "device_blocks.h"

namespace {

using Block = std::array<std::uint8_t, kDeviceBlockSize>;

// Stores the value low byte first, so 0x00010002 becomes 02 00 01 00. The index is unchecked:
// offset + 3 must stay below kDeviceBlockSize.
void Put32(Block& block, std::size_t offset, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) block[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// Builds the baseline block that the tests then alter word by word; bytes not set here stay zero.
Block InfoBlock(std::uint32_t magic, std::uint32_t flags) {
  Block block{};
  Put32(block, 0x00, magic);
  Put32(block, 0x04, 0x00010002);  // region 0 version
  Put32(block, 0x08, flags);
  Put32(block, 0x0C, 0x07200001);  // product code
  Put32(block, 0x10, 0x00010100);  // region 2 version
  // The identity fields have fixed widths, padded with spaces. The lengths 8 and 16 leave out the
  // literals' terminating zero, which would otherwise spill into the next field.
  std::memcpy(block.data() + 0x20, "NAVIR   ", 8);
  std::memcpy(block.data() + 0x28, "QOR-720KX       ", 16);
  Put32(block, 0x38, 0x00000);
  // This limit is exclusive: 0x10000 decodes to a last address of 0xFFFF.
  Put32(block, 0x3C, 0x10000);
  Put32(block, 0x40, 0x10000);
  Put32(block, 0x44, 0x80000);
  return block;
}

TEST(InfoBlock, MagicFlagWordAndRegionFields) {
  struct Case {
    const char* what;
    std::uint32_t magic, flags, biosLimit;
    bool magicMatches;
    std::uint8_t flag;
    std::uint32_t biosEnd;
  };
  // The decoded end is the limit minus one in 32 bits, so 0 gives 0xFFFFFFFF. Without the magic,
  // the end keeps the kVersionAbsent left by the reset.
  const Case cases[] = {
      {"update bit", kInfoBlockMagic, 0x20, 0x10000, true, 1, 0xFFFF},
      {"every bit but the update bit", kInfoBlockMagic, ~0x20u, 0x10000, true, 0, 0xFFFF},
      {"end field 0x80000", kInfoBlockMagic, 0x20, 0x80000, true, 1, 0x7FFFF},
      {"end field 0 wraps", kInfoBlockMagic, 0x20, 0, true, 1, 0xFFFFFFFF},
      {"wrong magic", 0x30323752, 0x20, 0x10000, false, 0, kVersionAbsent},
      {"magic bytes in the other order", 0x51373230, 0x20, 0x10000, false, 0, kVersionAbsent},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Block block = InfoBlock(c.magic, c.flags);
    Put32(block, 0x3C, c.biosLimit);
    DeviceInfo info{};
    // Set before the reset to show that neither the reset nor a decode without the magic touches
    // the product code: 0x1234 must survive both.
    info.productCode = 0x1234;
    ResetDeviceInfo(info);
    EXPECT_EQ(DecodeInfoBlock(DeviceBlock(block), info), c.magicMatches);
    // The identity comes from the block whatever its magic.
    EXPECT_EQ(std::string(info.vendorId.data(), 8), "NAVIR   ");
    EXPECT_EQ(std::string(info.productId.data(), 16), "QOR-720KX       ");
    // All three settings follow the single bit 0x20 and stay 0 when the magic is wrong.
    EXPECT_EQ(info.canUpdate, c.flag);
    EXPECT_EQ(info.waitAfterWrite, c.flag);
    EXPECT_EQ(info.verifyAfterUpdate, c.flag);
    EXPECT_EQ(info.regions[kRegionBios].end, c.biosEnd);
    EXPECT_EQ(info.productCode, c.magicMatches ? 0x07200001u : 0x1234u);
    EXPECT_EQ(info.regions[kRegionCardIf].version, c.magicMatches ? 0x00010100u : kVersionAbsent);
    // These regions stay absent even when the magic matches.
    for (const int absent : {1, 3, 4}) {
      EXPECT_EQ(info.regions[absent].version, kVersionAbsent);
    }
  }
}

TEST(StatusBlock, StateBitsAndCounters) {
  struct Case {
    const char* what;
    std::uint32_t expected, state, current;
    DeviceState result;
  };
  // A failure bit outranks the finished bit, and equal counters mean finished only when they are
  // not 0. 0xFFFCFFFE sets every bit except 0, 16 and 17, the three that decide.
  const Case cases[] = {
      {"nothing yet", 0, 0, 0, DeviceState::kBusy},
      {"finished bit", 0, 0x1, 0, DeviceState::kFinished},
      {"first failure bit", 0, 0x10000, 0, DeviceState::kFailed},
      {"second failure bit", 0, 0x20000, 0, DeviceState::kFailed},
      {"failure wins over finished", 0, 0x10001, 0, DeviceState::kFailed},
      {"counter reached", 5, 0, 5, DeviceState::kFinished},
      {"counter on its way", 5, 0, 4, DeviceState::kBusy},
      {"both counters 0 is not done", 0, 0, 0, DeviceState::kBusy},
      {"other state bits say nothing", 0, 0xFFFCFFFE, 0, DeviceState::kBusy},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Block block{};
    Put32(block, 0x00, c.expected);
    Put32(block, 0x04, c.state);
    Put32(block, 0x08, c.current);
    EXPECT_EQ(DecodeStatusBlock(DeviceBlock(block)), c.result);
  }
}

// Two reads of a block are alike when they differ only in bytes the decoder does not take:
// every byte is changed in turn.
TEST(InfoBlock, TwoReadsAreComparedOverWhatIsDecoded) {
  // Byte 0x08 holds the update bit; the flag word's other bytes are not taken.
  const auto taken = [](std::size_t i, bool magic) {
    if (i >= 0x20 && i < 0x38) return true;  // the identity, always
    // With the magic, this adds 0x00-0x08, 0x0C-0x13 and the region bounds at 0x38-0x47.
    return magic && ((i < 0x14 && (i < 0x09 || i > 0x0B)) || (i >= 0x38 && i < 0x48));
  };
  for (const bool magic : {true, false}) {
    SCOPED_TRACE(magic ? "with the magic" : "without the magic");
    const Block block = InfoBlock(magic ? kInfoBlockMagic : 0x30323752, 0x20);
    EXPECT_TRUE(SameInfoBlock(DeviceBlock(block), DeviceBlock(block)));
    for (std::size_t i = 0; i < kDeviceBlockSize; ++i) {
      Block changed = block;
      // Inverting the whole byte guarantees that the update bit changes at 0x08: 0x20 becomes
      // 0xDF.
      changed[i] ^= 0xFF;
      EXPECT_EQ(SameInfoBlock(DeviceBlock(block), DeviceBlock(changed)), !taken(i, magic)) << i;
      // The comparison must be symmetric, also when only one of the two reads carries the magic.
      EXPECT_EQ(SameInfoBlock(DeviceBlock(changed), DeviceBlock(block)), !taken(i, magic)) << i;
    }
  }
  // Of the flag word only the update bit is taken.
  Block otherFlags = InfoBlock(kInfoBlockMagic, 0x20);
  // The update bit stays set here while every other flag bit changes, which the byte loop cannot
  // show because it flips them together.
  Put32(otherFlags, 0x08, ~0u);
  EXPECT_TRUE(
      SameInfoBlock(DeviceBlock(InfoBlock(kInfoBlockMagic, 0x20)), DeviceBlock(otherFlags)));
}

TEST(StatusBlock, TwoReadsAreComparedOverTheThreeWords) {
  Block block{};
  Put32(block, 0x00, 0x10000);
  Put32(block, 0x04, 0x1);
  Put32(block, 0x08, 0x10000);
  for (std::size_t i = 0; i < kDeviceBlockSize; ++i) {
    Block changed = block;
    // Unlike the info block, every bit of the three words counts: at 0x05 this flips state bit 8,
    // which decoding ignores, yet the reads must differ.
    changed[i] ^= 0x01;
    EXPECT_EQ(SameStatusBlock(DeviceBlock(block), DeviceBlock(changed)), i >= 0x0C) << i;
  }
}

}  // namespace
