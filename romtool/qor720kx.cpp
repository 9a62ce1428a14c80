/*
 * Finds a supported device and moves ROM contents between it and a memory image with READ BUFFER
 * and WRITE BUFFER commands. OpenDevice comes first, because it scans for the device and locks
 * kDeviceSlot, which the later commands address; Close ends the session. ReadRom and WriteRom
 * share SetUpTransfer, which rounds and checks the range before a command goes out. WriteRom
 * reports only that its commands were accepted, while WaitComplete polls the device's status block
 * for the outcome. The block buffers and the sleep function are shared globals without locking.
 */
#include "qor720kx.h"

#include <chrono>
#include <cstring>
#include <thread>

namespace {

constexpr char kVendor[8] = {'N', 'A', 'V', 'I', 'R', ' ', ' ', ' '};
constexpr char kProduct720[16] = {'Q', 'O', 'R', '-', '7', '2', '0', 'K',
                                  'X', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
// The padding blanks within the compared 14 bytes count too, so a longer model name that starts
// with "QOR-508" does not match.
constexpr char kProduct508[16] = {'Q', 'O', 'R', '-', '5', '0', '8', ' ',
                                  ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
// The last two bytes of the product identification are not compared.
constexpr std::size_t kProductCompared = 14;

// Vendor protocol on READ BUFFER / WRITE BUFFER.
constexpr std::uint32_t kModeData = 2;
constexpr std::uint32_t kModeDownload = 4;
constexpr std::uint32_t kModeDownloadAndSave = 5;
constexpr std::uint32_t kBlockBuffer = 4;
constexpr std::uint32_t kInfoOffset = 0x1000;
constexpr std::uint32_t kStatusOffset = 0x1080;
constexpr std::uint32_t kBlockLength = 128;
// Half of kTransferBlock, so a loop stepping by chunks from a block boundary lands exactly on the
// end of the range.
constexpr std::uint32_t kChunk = 0x8000;
constexpr std::uint64_t kTransferBlock = 0x10000;
constexpr std::uint32_t kInfoMagic = 0x30323751;  // "Q720"
constexpr std::uint32_t kFlagUpdate = 0x20;
constexpr std::uint32_t kStateFinished = 0x00001;
constexpr std::uint32_t kStateFailed = 0x30000;
constexpr std::uint32_t kPollMs = 100;

// The layer's own two block buffers; only ReadDeviceInfo and WaitComplete use them.
std::uint8_t g_infoBlock[kBlockLength];
std::uint8_t g_statusBlock[kBlockLength];

void SystemSleep(std::uint32_t milliseconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

SleepFunction g_sleep = SystemSleep;

// Returns -1 for a match and 0 otherwise. The vendor is read at byte 8 and the product at byte 16,
// so the inquiry data must hold at least 30 bytes.
std::int32_t Match(const std::uint8_t* inquiry, const char (&product)[16]) {
  if (std::memcmp(inquiry + 8, kVendor, sizeof kVendor) != 0) return 0;
  if (std::memcmp(inquiry + 16, product, kProductCompared) != 0) return 0;
  return -1;
}

// Assembles the word byte by byte, so neither host byte order nor alignment matters: 00 01 01 00
// gives 0x00010100.
std::uint32_t Le32(const std::uint8_t* at) {
  return std::uint32_t{at[0]} | (std::uint32_t{at[1]} << 8) | (std::uint32_t{at[2]} << 16) |
         (std::uint32_t{at[3]} << 24);
}

// The whole 64 KiB blocks around start..end, with the progress bar set to count their
// chunks; nothing when a chunk would fall outside the image (the bar is then untouched).
struct TransferRange {
  std::uint64_t bottom;
  // Exclusive, and 64 bits wide because rounding up an end of 0xFFFFFFFF gives 0x100000000.
  std::uint64_t top;
};

// For start 0x10000, end 0x7FFFF and base 0, the range becomes 0x10000 to 0x80000 and the bar runs
// from 2 to 16, one step for each of the 14 chunks.
bool SetUpTransfer(std::uint32_t start, std::uint32_t end, std::uint32_t base,
                   ProgressBar& progressBar, TransferRange& range) {
  if (end - base > kRomImageSize) return false;
  range.bottom = start & ~std::uint32_t{0xFFFF};
  range.top = (std::uint64_t{end} >> 16) << 16;
  if ((end & 0xFFFF) != 0) range.top += kTransferBlock;
  // A base that is not a multiple of 64 KiB, or a start below it, would move bytes outside
  // the image buffer.
  if (range.bottom < range.top &&
      (range.bottom < base || range.top - base > std::uint64_t{kRomImageSize})) {
    return false;
  }
  progressBar.SetPosition(0);
  progressBar.SetMin(static_cast<int>(range.bottom / kChunk));
  progressBar.SetMax(static_cast<int>(range.top / kChunk));
  return true;
}

// Valid only for addresses that SetUpTransfer has accepted with the same base.
std::uint8_t* ImageAt(RomImage& image, std::uint64_t address, std::uint32_t base) {
  return image.data() + (address - base);
}

}  // namespace

std::int32_t NVRSCIO_CALL MatchQor720kx(const std::uint8_t* inquiryData) {
  return Match(inquiryData, kProduct720);
}

std::int32_t NVRSCIO_CALL MatchQor508(const std::uint8_t* inquiryData) {
  return Match(inquiryData, kProduct508);
}

std::int32_t OpenDevice() {
  std::uint32_t first = 0, second = 0;
  if (NvrScGetVersion(&first, &second) == 0) return 0;
  std::int32_t count = NvrScScan(MatchQor720kx, kMutexQualifier);
  // The second model is tried only when the first scan returns exactly 0; a negative result goes
  // straight back to the caller, without a lock.
  if (count == 0) count = NvrScScan(MatchQor508, kMutexQualifier);
  if (count > 0) NvrScLock(kDeviceSlot);
  return count;
}

bool Close() {
  return NvrScFree() != 0;
}

void RegionName(std::int32_t index, std::string& name) {
  switch (index) {
    case kRegionBios:
      name = "BIOS ";
      break;
    case kRegionCardIf:
      name = "カードI/F ";
      break;
    default:
      name.clear();
      break;
  }
}

// The defaults are set before the command, so a failed read leaves absent regions, blank names and
// cleared flags.
bool ReadDeviceInfo(DeviceInfo& info) {
  for (RomRegion& region : info.regions) region = {kVersionAbsent, kVersionAbsent, kVersionAbsent};
  info.vendorId.fill(' ');
  info.productId.fill(' ');
  info.canUpdate = 0;
  info.waitAfterWrite = 0;
  info.verifyAfterUpdate = 0;
  if (NvrScReadBuffer(kDeviceSlot, kModeData, kBlockBuffer, kInfoOffset, g_infoBlock,
                      kBlockLength) != 0) {
    return false;
  }
  const std::uint8_t* block = g_infoBlock;
  if (Le32(block) == kInfoMagic) {
    // The device gives the first address after each region; the subtraction wraps.
    info.regions[kRegionBios] = {Le32(block + 0x04), Le32(block + 0x38), Le32(block + 0x3C) - 1};
    // A stored 0x80000 becomes the inclusive end 0x7FFFF, and a stored 0 becomes 0xFFFFFFFF.
    info.regions[kRegionCardIf] = {Le32(block + 0x10), Le32(block + 0x40), Le32(block + 0x44) - 1};
    info.productCode = Le32(block + 0x0C);
    if (Le32(block + 0x08) & kFlagUpdate) {
      info.canUpdate = 1;
      info.waitAfterWrite = 1;
      info.verifyAfterUpdate = 1;
    }
  }
  // The identity is taken even when the magic does not match, in which case the regions stay
  // absent and the call still succeeds.
  std::memcpy(info.vendorId.data(), block + 0x20, info.vendorId.size());
  std::memcpy(info.productId.data(), block + 0x28, info.productId.size());
  return true;
}

bool ReadRom(std::uint32_t start, std::uint32_t end, std::uint32_t base, RomImage& image,
             ProgressBar& progressBar) {
  TransferRange range;
  if (!SetUpTransfer(start, end, base, progressBar, range)) return false;
  for (std::uint64_t a = range.bottom; a < range.top; a += kChunk) {
    // Reads address the ROM through buffer id (A >> 24) + 0xA0.
    const std::uint32_t bufferId = ((a >> 24) + 0xA0) & 0xFF;
    // Address 0x01008000, for example, is read through buffer id 0xA1 at offset 0x008000. After a
    // failure the image keeps the chunks already read.
    if (NvrScReadBuffer(kDeviceSlot, kModeData, bufferId, a & 0xFFFFFF, ImageAt(image, a, base),
                        kChunk) != 0) {
      return false;
    }
    progressBar.StepBy(1);
  }
  return true;
}

// Sends whole 64 KiB blocks, so the image must also hold the right bytes around start..end where
// these are not block boundaries.
bool WriteRom(std::uint32_t start, std::uint32_t end, std::uint32_t base, RomImage& image,
              ProgressBar& progressBar) {
  TransferRange range;
  if (!SetUpTransfer(start, end, base, progressBar, range)) return false;
  std::uint8_t checksum = 0;
  for (std::uint64_t a = range.bottom; a < range.top; a += kChunk) {
    std::uint8_t* chunk = ImageAt(image, a, base);
    for (std::uint32_t i = 0; i < kChunk; ++i)
      checksum = static_cast<std::uint8_t>(checksum + chunk[i]);
    // Writes use the top address byte as it is, without the 0xA0 that reads add.
    const std::uint32_t bufferId = (a >> 24) & 0xFF;
    if (NvrScWriteBuffer(kDeviceSlot, kModeDownload, bufferId, a & 0xFFFFFF, chunk, kChunk) != 0) {
      return false;
    }
    progressBar.StepBy(1);
  }
  // The sum of all bytes sent, modulo 256, goes out with the save command. A rejected chunk
  // returns earlier, so the save is never requested for a partial download.
  std::uint8_t checksumList[2] = {checksum, 0x00};
  return NvrScWriteBuffer(kDeviceSlot, kModeDownloadAndSave, 0, 0, checksumList,
                          sizeof checksumList) == 0;
}

// Sleeps before each poll and counts only the sleeps, not the time the commands take. A timeout of
// 250 therefore allows three polls, at 100, 200 and 300.
bool WaitComplete(std::int32_t timeoutMs, ProgressBar&) {
  if (timeoutMs <= 0) return false;
  std::int32_t elapsed = 0;
  for (;;) {
    g_sleep(kPollMs);
    if (NvrScReadBuffer(kDeviceSlot, kModeData, kBlockBuffer, kStatusOffset, g_statusBlock,
                        kBlockLength) != 0) {
      return false;
    }
    const std::uint32_t expected = Le32(g_statusBlock);
    const std::uint32_t state = Le32(g_statusBlock + 0x04);
    const std::uint32_t current = Le32(g_statusBlock + 0x08);
    // Failure wins over a finished bit in the same answer.
    if (state & kStateFailed) return false;
    if (state & kStateFinished) return true;
    // Equal words also mean completion, but zero is excluded so that an all-zero status block
    // keeps the loop polling.
    if (current != 0 && current == expected) return true;
    elapsed += kPollMs;
    if (elapsed >= timeoutMs) return false;
  }
}

// A null function restores the real sleep.
void SetSleepFunction(SleepFunction sleep) {
  g_sleep = sleep ? sleep : SystemSleep;
}

// The order must follow the members of DeviceOps. ReadRom and WriteRom have the same signature, so
// swapping them would still compile.
DeviceOps BoundDeviceOps() {
  return {Close, RegionName, ReadDeviceInfo, ReadRom, WriteRom, WaitComplete};
}
