// The device's two 128-byte blocks, decoded apart from any I/O: bytes in, records out.
// The device layer reads the blocks; these functions say what they mean.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "fwdef.h"

inline constexpr std::size_t kDeviceBlockSize = 128;
using DeviceBlock = std::span<const std::uint8_t, kDeviceBlockSize>;

// "Q720" read as a little-endian word: the first word of a usable information block.
inline constexpr std::uint32_t kInfoBlockMagic = 0x30323751;

// Sets `info` to what it holds before any block was read: every region absent, a blank
// identity (spaces), the three flags clear. `productCode` is left as it is.
void ResetDeviceInfo(DeviceInfo& info);

// Fills `info` from an information block, over the values ResetDeviceInfo leaves: the
// identity always; with the magic also regions 0 and 2 (the block gives the first address
// after each region: the end is that minus 1, wrapping), the product code, and all three
// flags from the update bit (0x20) of the flag word. Returns whether the magic matched.
bool DecodeInfoBlock(DeviceBlock block, DeviceInfo& info);

// What a status block says about programming.
enum class DeviceState {
  kBusy,      // not finished yet
  kFinished,  // the state's finished bit, or a non-zero current value equal to the expected
  kFailed,    // a failure bit (0x30000) of the state, which wins over a finished bit
};
DeviceState DecodeStatusBlock(DeviceBlock block);

// Whether two reads of a block say the same: they are compared over what the decoder takes
// from them, so that a device may change the bytes nobody interprets (a counter, a progress
// field) from one read to the next. Information blocks: whether the magic matched and every
// field of the record decoded from each. Status blocks: the expected, state and current words.
bool SameInfoBlock(DeviceBlock first, DeviceBlock second);
bool SameStatusBlock(DeviceBlock first, DeviceBlock second);

// Reads a little-endian 32-bit word.
inline std::uint32_t Le32(const std::uint8_t* at) {
  return std::uint32_t{at[0]} | (std::uint32_t{at[1]} << 8) | (std::uint32_t{at[2]} << 16) |
         (std::uint32_t{at[3]} << 24);
}
