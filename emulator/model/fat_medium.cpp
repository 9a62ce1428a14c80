#include "emulator/fat_medium.h"

#include <stdexcept>

namespace emulator {
namespace {

constexpr std::uint32_t kAlignedStart = 2048;  // 1 MiB
constexpr std::uint32_t kMaxFat12Clusters = 4084;
constexpr std::uint32_t kMaxFat16Clusters = 65524;
constexpr std::uint32_t kMinClusters = 16;
constexpr std::uint8_t kMediaFixedDisk = 0xF8;
constexpr std::uint32_t kSectorsPerTrack = 63;
constexpr std::uint32_t kHeads = 255;

using Sector = std::vector<std::uint8_t>;

void Put16(Sector& s, std::size_t at, std::uint32_t v) {
  s[at] = static_cast<std::uint8_t>(v);
  s[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
void Put32(Sector& s, std::size_t at, std::uint32_t v) {
  Put16(s, at, v & 0xFFFF);
  Put16(s, at + 2, v >> 16);
}
// Space-padded or cut to `width`, byte by byte (clear of GCC 12's -O3 -Wstringop false
// positives on bounded copies).
void PutField(Sector& s, std::size_t at, std::string_view text, std::size_t width) {
  for (std::size_t i = 0; i < width; ++i) {
    s[at + i] = i < text.size() ? static_cast<std::uint8_t>(text[i]) : ' ';
  }
}

// A cylinder/head/sector address as the MBR carries it; addresses past what CHS reaches
// take the customary maximum.
void PutChs(Sector& s, std::size_t at, std::uint32_t lba) {
  const std::uint32_t cylinder = lba / (kHeads * kSectorsPerTrack);
  if (cylinder > 1023) {
    s[at] = 0xFE;
    s[at + 1] = 0xFF;
    s[at + 2] = 0xFF;
    return;
  }
  const std::uint32_t head = lba / kSectorsPerTrack % kHeads;
  const std::uint32_t sector = lba % kSectorsPerTrack + 1;
  s[at] = static_cast<std::uint8_t>(head);
  s[at + 1] = static_cast<std::uint8_t>((sector & 0x3F) | ((cylinder >> 2) & 0xC0));
  s[at + 2] = static_cast<std::uint8_t>(cylinder);
}

std::uint8_t PartitionType(const FatGeometry& g) {
  if (g.fatBits == 12) return 0x01;
  return g.partitionBlocks < 0x10000 ? 0x04 : 0x06;
}

Sector MasterBootRecord(const FatGeometry& g, std::uint32_t diskSignature) {
  Sector s(kFatSectorSize, 0);
  Put32(s, 440, diskSignature);
  const std::size_t entry = 446;
  s[entry] = 0x00;  // not bootable
  PutChs(s, entry + 1, g.partitionStart);
  s[entry + 4] = PartitionType(g);
  PutChs(s, entry + 5, g.partitionStart + g.partitionBlocks - 1);
  Put32(s, entry + 8, g.partitionStart);
  Put32(s, entry + 12, g.partitionBlocks);
  s[510] = 0x55;
  s[511] = 0xAA;
  return s;
}

Sector BootSector(const FatGeometry& g, std::string_view label, std::uint32_t volumeId) {
  Sector s(kFatSectorSize, 0);
  s[0] = 0xEB;  // a jump over the parameter block, as every FAT boot sector starts
  s[1] = 0x3C;
  s[2] = 0x90;
  PutField(s, 3, "QOR-EMU", 8);
  Put16(s, 11, kFatSectorSize);
  s[13] = static_cast<std::uint8_t>(g.sectorsPerCluster);
  Put16(s, 14, g.reservedSectors);
  s[16] = static_cast<std::uint8_t>(g.fatCount);
  Put16(s, 17, g.rootEntries);
  Put16(s, 19, g.partitionBlocks < 0x10000 ? g.partitionBlocks : 0);
  s[21] = kMediaFixedDisk;
  Put16(s, 22, g.fatSectors);
  Put16(s, 24, kSectorsPerTrack);
  Put16(s, 26, kHeads);
  Put32(s, 28, g.partitionStart);  // hidden sectors: those before the partition
  Put32(s, 32, g.partitionBlocks < 0x10000 ? 0 : g.partitionBlocks);
  s[36] = 0x80;  // drive number: a fixed disk
  s[38] = 0x29;  // extended boot signature: the next three fields are valid
  Put32(s, 39, volumeId);
  PutField(s, 43, label, 11);
  PutField(s, 54, g.fatBits == 12 ? "FAT12" : "FAT16", 8);
  s[510] = 0x55;
  s[511] = 0xAA;
  return s;
}

// The first sector of a FAT: entry 0 carries the media byte, entry 1 the end-of-chain mark
// (with FAT16's clean-shutdown and no-error bits set); every cluster is free.
Sector FirstFatSector(const FatGeometry& g) {
  Sector s(kFatSectorSize, 0);
  s[0] = kMediaFixedDisk;
  s[1] = 0xFF;
  s[2] = 0xFF;
  if (g.fatBits == 16) s[3] = 0xFF;
  return s;
}

Sector RootDirectory(std::string_view label) {
  Sector s(kFatSectorSize, 0);
  PutField(s, 0, label, 11);
  s[11] = 0x08;  // attribute: volume label
  return s;
}

}  // namespace

std::optional<FatGeometry> PlanFatPartition(std::uint32_t diskBlocks) {
  FatGeometry g;
  g.partitionStart = diskBlocks >= 2 * kAlignedStart ? kAlignedStart : 1;
  if (diskBlocks <= g.partitionStart) return std::nullopt;
  g.partitionBlocks = diskBlocks - g.partitionStart;
  g.rootSectors = g.rootEntries * 32 / kFatSectorSize;
  const std::uint32_t fixed = g.reservedSectors + g.rootSectors;
  for (std::uint32_t spc = 1; spc <= 128; spc *= 2) {
    g.sectorsPerCluster = spc;
    // The FATs and the clusters they describe share the space: the smallest FAT that covers
    // every cluster left beside the FATs.
    auto clustersBeside = [&](std::uint32_t fat) -> std::optional<std::uint32_t> {
      const std::uint64_t used = std::uint64_t{fixed} + std::uint64_t{g.fatCount} * fat;
      if (used >= g.partitionBlocks) return std::nullopt;
      return static_cast<std::uint32_t>((g.partitionBlocks - used) / spc);
    };
    auto covers = [&](std::uint32_t fat, std::uint32_t clusters) {
      const unsigned bits = clusters <= kMaxFat12Clusters ? 12 : 16;
      const std::uint64_t fatBytes = ((std::uint64_t{clusters} + 2) * bits + 7) / 8;
      return fatBytes <= std::uint64_t{fat} * kFatSectorSize;
    };
    std::uint32_t fat = 1;
    while (true) {
      const auto clusters = clustersBeside(fat);
      if (!clusters) return std::nullopt;
      if (covers(fat, *clusters)) break;
      ++fat;
    }
    g.fatSectors = fat;
    g.clusters = *clustersBeside(fat);
    g.fatBits = g.clusters <= kMaxFat12Clusters ? 12 : 16;
    if (g.clusters < kMinClusters) return std::nullopt;
    if (g.clusters <= kMaxFat16Clusters) return g;
  }
  return std::nullopt;
}

std::vector<MediumBlock> FormatFatDisk(std::uint32_t diskBlocks, std::string_view label,
                                       std::uint32_t volumeId) {
  const std::optional<FatGeometry> plan = PlanFatPartition(diskBlocks);
  if (!plan) {
    throw std::invalid_argument("a FAT partition needs a larger medium than " +
                                std::to_string(diskBlocks) + " blocks");
  }
  const FatGeometry& g = *plan;
  std::vector<MediumBlock> blocks;
  blocks.push_back({0, MasterBootRecord(g, volumeId)});
  blocks.push_back({g.partitionStart, BootSector(g, label, volumeId)});
  for (std::uint32_t fat = 0; fat < g.fatCount; ++fat) {
    blocks.push_back({g.FirstFatSector() + fat * g.fatSectors, FirstFatSector(g)});
  }
  blocks.push_back({g.FirstRootSector(), RootDirectory(label)});
  return blocks;
}

}  // namespace emulator
