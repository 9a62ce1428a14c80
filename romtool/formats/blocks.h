// The ROM is written in whole 64 KiB blocks: the one rule for which blocks hold a range.
#pragma once

#include <cstdint>

inline constexpr std::uint32_t kBlockSize = 0x10000;

// Whole blocks [bottom, top) as 64-bit addresses, so that the top of the last block of the
// 32-bit address space is 2^32.
struct BlockSpan {
  std::uint64_t bottom = 0;
  std::uint64_t top = 0;

  constexpr bool empty() const { return top <= bottom; }
  constexpr bool Holds(std::uint64_t address) const { return bottom <= address && address < top; }
  friend bool operator==(const BlockSpan&, const BlockSpan&) = default;
};

// The blocks that hold every byte of first..last, both inclusive.
constexpr BlockSpan BlocksHolding(std::uint32_t first, std::uint32_t last) {
  if (last < first) return {};
  return {first & ~std::uint64_t{kBlockSize - 1}, (std::uint64_t{last} | (kBlockSize - 1)) + 1};
}

// The smallest span holding both.
constexpr BlockSpan Union(BlockSpan a, BlockSpan b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  return {a.bottom < b.bottom ? a.bottom : b.bottom, a.top > b.top ? a.top : b.top};
}

// What both hold.
constexpr BlockSpan Intersection(BlockSpan a, BlockSpan b) {
  const BlockSpan both{a.bottom > b.bottom ? a.bottom : b.bottom, a.top < b.top ? a.top : b.top};
  return both.empty() ? BlockSpan{} : both;
}
