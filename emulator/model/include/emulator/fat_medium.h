// A freshly formatted disk, built in memory: an MBR partition table with one primary
// partition that holds an empty FAT12 or FAT16 file system (boot sector, two FATs and a root
// directory carrying the volume label), so that a host's kernel partitions and mounts the
// medium. Pure functions: only the blocks that are not all zeros are returned.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace emulator {

inline constexpr std::uint32_t kFatSectorSize = 512;

struct FatGeometry {
  std::uint32_t partitionStart = 0;   // LBA of the partition's boot sector
  std::uint32_t partitionBlocks = 0;  // sectors in the partition
  std::uint32_t sectorsPerCluster = 1;
  std::uint32_t reservedSectors = 1;  // the boot sector
  std::uint32_t fatCount = 2;
  std::uint32_t fatSectors = 0;  // sectors of one FAT
  std::uint32_t rootEntries = 512;
  std::uint32_t rootSectors = 32;
  std::uint32_t clusters = 0;  // data clusters, numbered from 2
  unsigned fatBits = 16;       // 12 or 16, as the cluster count decides

  std::uint32_t FirstFatSector() const { return partitionStart + reservedSectors; }
  std::uint32_t FirstRootSector() const { return FirstFatSector() + fatCount * fatSectors; }
  std::uint32_t FirstDataSector() const { return FirstRootSector() + rootSectors; }
};

// The layout for a disk of `diskBlocks` 512-byte sectors: the partition starts at 1 MiB when
// the disk has room for that alignment, else right after the MBR, and spans the rest; the
// smallest cluster that keeps the count within FAT16's range. nullopt when the disk is too
// small for a file system.
std::optional<FatGeometry> PlanFatPartition(std::uint32_t diskBlocks);

struct MediumBlock {
  std::uint32_t lba = 0;
  std::vector<std::uint8_t> bytes;  // kFatSectorSize bytes
};

// The non-zero sectors of the formatted disk, in ascending LBA order. `label` (upper case
// letters, digits, spaces and '-' are safe) is cut or space-padded to 11 bytes; `volumeId`
// is the file system's serial number, and also the MBR's disk signature. Throws
// std::invalid_argument when the disk is too small.
std::vector<MediumBlock> FormatFatDisk(std::uint32_t diskBlocks, std::string_view label,
                                       std::uint32_t volumeId);

}  // namespace emulator
