// Definitions shared by the units of romtool: the records that cross between the device
// layer, the ROM image file operations and the main window, their constants, and the
// progress interface. Nothing here depends on a window toolkit or an operating system.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <type_traits>

// The device information and the ROM image file are little-endian, and the records below
// are read and written as they lie in memory. A big-endian host would need explicit
// conversion at every place a record meets a file or the device.
static_assert(std::endian::native == std::endian::little,
              "romtool reads and writes its records in host byte order");

// ---------------------------------------------------------------------------------------
// ROM image buffer

// Size of the program's image buffer: byte i stands for ROM address imageBase + i.
inline constexpr std::uint32_t kRomImageSize = 0x80000;

// The program's one image buffer. The main window owns a single instance for the whole
// run; the device and file operations take it by reference, so a buffer of the wrong size
// cannot be passed and nothing is allocated per operation.
using RomImage = std::array<std::uint8_t, kRomImageSize>;

// ---------------------------------------------------------------------------------------
// Regions and device information

// Number of region entries in `DeviceInfo` and `RomFileHeader`.
inline constexpr int kRegionCount = 5;

// Region indexes that the device fills: the BIOS and the card interface.
inline constexpr int kRegionBios = 0;
inline constexpr int kRegionCardIf = 2;

// A `RomRegion::version` of this value marks a region as absent.
inline constexpr std::uint32_t kVersionAbsent = 0xFFFFFFFF;

// One firmware region of the ROM. Stored unchanged (12 bytes) in the ROM image file header.
struct RomRegion {
  std::uint32_t version;  // digits in bits 16-19, 8-11, 0-3; kVersionAbsent: no region
  std::uint32_t start;    // first ROM address
  std::uint32_t end;      // last ROM address, inclusive
};
static_assert(sizeof(RomRegion) == 12);
static_assert(offsetof(RomRegion, version) == 0);
static_assert(offsetof(RomRegion, start) == 4);
static_assert(offsetof(RomRegion, end) == 8);

// The device's identity, regions and the flags that steer the update flow. Flags are one
// byte each and count as set only when they hold 1.
struct DeviceInfo {
  std::uint32_t productCode;
  std::array<char, 8> vendorId;    // no terminator
  std::array<char, 16> productId;  // no terminator
  std::array<RomRegion, kRegionCount> regions;
  std::uint8_t canUpdate;
  std::uint8_t waitAfterWrite;
  std::uint8_t verifyAfterUpdate;
};
static_assert(std::is_trivially_copyable_v<DeviceInfo> && std::is_standard_layout_v<DeviceInfo>);
static_assert(offsetof(DeviceInfo, productCode) == 0);
static_assert(offsetof(DeviceInfo, vendorId) == 4);
static_assert(offsetof(DeviceInfo, productId) == 12);
static_assert(offsetof(DeviceInfo, regions) == 28);
static_assert(offsetof(DeviceInfo, canUpdate) == 88);
static_assert(offsetof(DeviceInfo, waitAfterWrite) == 89);
static_assert(offsetof(DeviceInfo, verifyAfterUpdate) == 90);
static_assert(sizeof(DeviceInfo) == 92);

// ---------------------------------------------------------------------------------------
// ROM image file (".zfw")

// "0RVN" read as a little-endian word.
inline constexpr std::uint32_t kRomFileMagic = 0x4E565230;
// The header version that BuildRomHeader writes; never tested on reading.
inline constexpr std::uint32_t kRomHeaderVersion = 0x00010000;
// The last word of a header that BuildRomHeader writes; never tested on reading.
inline constexpr std::uint32_t kRomHeaderEndMark = 0xFFFFFFFF;
inline constexpr std::size_t kRomFileHeaderSize = 256;
// Largest imageEnd - imageBase that keeps a file's body inside the image buffer.
inline constexpr std::uint32_t kRomImageLastIndex = kRomImageSize - 1;

// `RomFileHeader::regionMask` bit of each region index. Region 4 takes bit 15, not bit 4.
inline constexpr std::array<std::uint32_t, kRegionCount> kRegionMaskBits = {0x0001, 0x0002, 0x0004,
                                                                            0x0008, 0x8000};

// The 256-byte header at the start of a ROM image file, followed by the body: the ROM
// bytes imageStart..imageEnd (inclusive), which belong at image index address - imageBase.
struct RomFileHeader {
  std::uint32_t fileMagic;          // kRomFileMagic
  std::uint32_t headerVersion;      // kRomHeaderVersion
  std::uint32_t regionMask;         // kRegionMaskBits of the present regions
  std::uint32_t lastRegionVersion;  // version of the highest-numbered present region
  std::array<char, 8> vendorId;     // as DeviceInfo::vendorId of the intended device
  std::array<char, 16> productId;   // as DeviceInfo::productId of the intended device
  std::uint32_t imageStart;         // first ROM address in the body
  std::uint32_t imageEnd;           // last ROM address in the body, inclusive
  std::uint32_t imageBase;          // ROM address of image byte 0 while the file is in use
  std::array<RomRegion, kRegionCount> regions;  // absent: 12 bytes of 0xFF
  std::array<std::uint8_t, 140> reserved;       // zero
  std::uint32_t endMark;                        // kRomHeaderEndMark
};
static_assert(std::is_trivially_copyable_v<RomFileHeader> &&
              std::is_standard_layout_v<RomFileHeader>);
static_assert(offsetof(RomFileHeader, fileMagic) == 0);
static_assert(offsetof(RomFileHeader, headerVersion) == 4);
static_assert(offsetof(RomFileHeader, regionMask) == 8);
static_assert(offsetof(RomFileHeader, lastRegionVersion) == 12);
static_assert(offsetof(RomFileHeader, vendorId) == 16);
static_assert(offsetof(RomFileHeader, productId) == 24);
static_assert(offsetof(RomFileHeader, imageStart) == 40);
static_assert(offsetof(RomFileHeader, imageEnd) == 44);
static_assert(offsetof(RomFileHeader, imageBase) == 48);
static_assert(offsetof(RomFileHeader, regions) == 52);
static_assert(offsetof(RomFileHeader, reserved) == 112);
static_assert(offsetof(RomFileHeader, endMark) == 252);
static_assert(sizeof(RomFileHeader) == kRomFileHeaderSize);

// Results of LoadRomFile, SaveRomFile and CompareRomFile.
inline constexpr std::int32_t kRomFileOk = 0;
// The file cannot be opened (load, compare) or created (save).
inline constexpr std::int32_t kRomFileOpenFailed = -1;
// The transfer was complete, but closing the file failed.
inline constexpr std::int32_t kRomFileCloseFailed = -2;
// A read failed, or the file ended before its header or body did.
inline constexpr std::int32_t kRomFileReadFailed = -3;
// A write failed or stored fewer bytes than asked.
inline constexpr std::int32_t kRomFileWriteFailed = -4;
// The header read from the file is not valid.
inline constexpr std::int32_t kRomFileBadHeader = -5;
// A body byte differs from the image.
inline constexpr std::int32_t kRomFileMismatch = -6;

// ---------------------------------------------------------------------------------------
// Progress

// The progress bar that long device and file operations drive. The window's bar, a
// terminal bar and test doubles implement it.
class ProgressBar {
 public:
  virtual ~ProgressBar() = default;
  virtual void SetPosition(int position) = 0;
  virtual void SetMin(int min) = 0;
  virtual void SetMax(int max) = 0;
  // Moves the position on by `count`.
  virtual void StepBy(int count) = 0;

 protected:
  ProgressBar() = default;
  ProgressBar(const ProgressBar&) = default;
  ProgressBar& operator=(const ProgressBar&) = default;
};
