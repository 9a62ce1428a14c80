#include "qor720kx.h"

#include <chrono>
#include <cstring>
#include <thread>

#include "device_blocks.h"

namespace {

// Vendor protocol on READ BUFFER / WRITE BUFFER.
constexpr std::uint32_t kModeData = 2;
constexpr std::uint32_t kModeDownload = 4;
constexpr std::uint32_t kModeDownloadAndSave = 5;
constexpr std::uint32_t kBlockBuffer = 4;
constexpr std::uint32_t kInfoOffset = 0x1000;
constexpr std::uint32_t kStatusOffset = 0x1080;
constexpr std::uint32_t kChunk = 0x8000;
constexpr std::uint64_t kTransferBlock = 0x10000;
constexpr std::uint32_t kPollMs = 100;

// A read is taken only when two reads into buffers prefilled with these two patterns
// agree: the library reports no residual count, so a byte the device did not send would
// otherwise pass for data. A byte the device really sent is the same both times. Blocks are
// compared over the bytes their decoders take, ROM chunks over every byte.
constexpr std::uint8_t kFirstFill = 0x00;
constexpr std::uint8_t kSecondFill = 0xFF;
// How often a read is tried before it counts as failed, when the device answers "ask
// again" (busy, unit attention) or two reads disagree; the pause between tries.
constexpr int kReadAttempts = 4;
constexpr int kWriteAttempts = 4;
constexpr std::uint32_t kRetryPauseMs = 100;

// The layer's own two block buffers; only the information read and the wait use them.
std::uint8_t g_infoBlock[kDeviceBlockSize];
std::uint8_t g_statusBlock[kDeviceBlockSize];
// The second read of every read, compared with the first.
std::uint8_t g_secondRead[kChunk];

// The device the operations without a slot act on.
std::int32_t g_slot = kDeviceSlot;

void SystemSleep(std::uint32_t milliseconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

SleepFunction g_sleep = SystemSleep;

// A unit attention (sense key 6), which a device reports once after a reset or a change:
// the command was not taken, ask again.
bool IsUnitAttention(std::int32_t result) {
  constexpr std::int32_t kUnitAttention = 6;
  return result != ResultPassThroughFailed && (result & 0xFFFF) == kUnitAttention;
}

enum class ReadResult {
  kRead,      // two reads agreed
  kFailed,    // a command failed
  kBusy,      // answered busy: the device, or another process holding the slot's mutex
  kAskAgain,  // a unit attention, or two reads that disagreed
};

// Whether the two reads of `length` bytes say the same.
using SameReads = bool (*)(const std::uint8_t* first, const std::uint8_t* second,
                           std::uint32_t length);

bool SameBytes(const std::uint8_t* first, const std::uint8_t* second, std::uint32_t length) {
  return std::memcmp(first, second, length) == 0;
}

bool SameInfoReads(const std::uint8_t* first, const std::uint8_t* second, std::uint32_t) {
  return SameInfoBlock(DeviceBlock(first, kDeviceBlockSize), DeviceBlock(second, kDeviceBlockSize));
}

bool SameStatusReads(const std::uint8_t* first, const std::uint8_t* second, std::uint32_t) {
  return SameStatusBlock(DeviceBlock(first, kDeviceBlockSize),
                         DeviceBlock(second, kDeviceBlockSize));
}

// One consistent read of `length` bytes into `data`: two reads that `same` finds alike.
ReadResult ReadTwice(std::int32_t slot, std::uint32_t bufferId, std::uint32_t offset,
                     std::uint8_t* data, std::uint32_t length, SameReads same) {
  std::memset(data, kFirstFill, length);
  std::int32_t r = NvrScReadBuffer(slot, kModeData, bufferId, offset, data, length);
  if (r == 0) {
    std::memset(g_secondRead, kSecondFill, length);
    r = NvrScReadBuffer(slot, kModeData, bufferId, offset, g_secondRead, length);
  }
  if (r == ResultBusy) return ReadResult::kBusy;
  if (r != 0) return IsUnitAttention(r) ? ReadResult::kAskAgain : ReadResult::kFailed;
  return same(data, g_secondRead, length) ? ReadResult::kRead : ReadResult::kAskAgain;
}

// A consistent read, tried again a few times while the device asks for it: kRead, kFailed
// for a failed command or when no two reads agreed, kBusy when every try was answered busy.
ReadResult ReadConsistently(std::int32_t slot, std::uint32_t bufferId, std::uint32_t offset,
                            std::uint8_t* data, std::uint32_t length, SameReads same) {
  bool everyTryBusy = true;
  for (int attempt = 1;; ++attempt) {
    const ReadResult result = ReadTwice(slot, bufferId, offset, data, length, same);
    if (result == ReadResult::kRead || result == ReadResult::kFailed) return result;
    everyTryBusy = everyTryBusy && result == ReadResult::kBusy;
    if (attempt == kReadAttempts) return everyTryBusy ? ReadResult::kBusy : ReadResult::kFailed;
    g_sleep(kRetryPauseMs);
  }
}

// One WRITE BUFFER, sent again while another process holds the slot's mutex or the device
// is busy: in both cases nothing was taken.
std::int32_t WriteBuffer(std::int32_t slot, std::uint32_t mode, std::uint32_t bufferId,
                         std::uint32_t offset, std::uint8_t* data, std::uint32_t length) {
  for (int attempt = 1;; ++attempt) {
    const std::int32_t r = NvrScWriteBuffer(slot, mode, bufferId, offset, data, length);
    if (r != ResultBusy || attempt == kWriteAttempts) return r;
    g_sleep(kRetryPauseMs);
  }
}

// The whole 64 KiB blocks around start..end, with the progress bar set to count their
// chunks; nothing when a chunk would fall outside the image (the bar is then untouched).
struct TransferRange {
  std::uint64_t bottom;
  std::uint64_t top;
};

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

std::uint8_t* ImageAt(RomImage& image, std::uint64_t address, std::uint32_t base) {
  return image.data() + (address - base);
}

}  // namespace

std::int32_t OpenDevice() {
  std::uint32_t first = 0, second = 0;
  if (NvrScGetVersion(&first, &second) == 0) return 0;
  std::int32_t count = NvrScScan(MatchQor720kx, kMutexQualifier);
  if (count == 0) count = NvrScScan(MatchQor508, kMutexQualifier);
  g_slot = kDeviceSlot;
  if (count > 0) NvrScLock(g_slot);
  return count;
}

std::string DeviceNameOf(const char* product, std::int32_t slot) {
  return std::string(kMutexQualifier) + "/" + product + "/slot" + std::to_string(slot);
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

bool ReadDeviceInfo(DeviceInfo& info) {
  const InfoBlockRead read = ReadDeviceInfoBlock(info);
  return read == InfoBlockRead::kRead || read == InfoBlockRead::kWrongMagic;
}

InfoBlockRead ReadDeviceInfoBlock(DeviceInfo& info) {
  return ReadDeviceInfoBlockAt(g_slot, info);
}

InfoBlockRead ReadDeviceInfoBlockAt(std::int32_t slot, DeviceInfo& info) {
  ResetDeviceInfo(info);
  const ReadResult read = ReadConsistently(slot, kBlockBuffer, kInfoOffset, g_infoBlock,
                                           kDeviceBlockSize, SameInfoReads);
  if (read == ReadResult::kBusy) return InfoBlockRead::kBusy;
  if (read != ReadResult::kRead) return InfoBlockRead::kFailed;
  return DecodeInfoBlock(DeviceBlock(g_infoBlock), info) ? InfoBlockRead::kRead
                                                         : InfoBlockRead::kWrongMagic;
}

bool ReadRom(std::uint32_t start, std::uint32_t end, std::uint32_t base, RomImage& image,
             ProgressBar& progressBar) {
  return ReadRomAt(g_slot, start, end, base, image, progressBar);
}

bool WriteRom(std::uint32_t start, std::uint32_t end, std::uint32_t base, RomImage& image,
              ProgressBar& progressBar) {
  return WriteRomAt(g_slot, start, end, base, image, progressBar);
}

bool ReadRomAt(std::int32_t slot, std::uint32_t start, std::uint32_t end, std::uint32_t base,
               RomImage& image, ProgressBar& progressBar) {
  TransferRange range;
  if (!SetUpTransfer(start, end, base, progressBar, range)) return false;
  for (std::uint64_t a = range.bottom; a < range.top; a += kChunk) {
    // Reads address the ROM through buffer id (A >> 24) + 0xA0.
    const std::uint32_t bufferId = ((a >> 24) + 0xA0) & 0xFF;
    if (ReadConsistently(slot, bufferId, a & 0xFFFFFF, ImageAt(image, a, base), kChunk,
                         SameBytes) != ReadResult::kRead) {
      return false;
    }
    progressBar.StepBy(1);
  }
  return true;
}

bool WriteRomAt(std::int32_t slot, std::uint32_t start, std::uint32_t end, std::uint32_t base,
                RomImage& image, ProgressBar& progressBar) {
  TransferRange range;
  if (!SetUpTransfer(start, end, base, progressBar, range)) return false;
  std::uint8_t checksum = 0;
  for (std::uint64_t a = range.bottom; a < range.top; a += kChunk) {
    std::uint8_t* chunk = ImageAt(image, a, base);
    for (std::uint32_t i = 0; i < kChunk; ++i)
      checksum = static_cast<std::uint8_t>(checksum + chunk[i]);
    const std::uint32_t bufferId = (a >> 24) & 0xFF;
    if (WriteBuffer(slot, kModeDownload, bufferId, a & 0xFFFFFF, chunk, kChunk) != 0) return false;
    progressBar.StepBy(1);
  }
  std::uint8_t checksumList[2] = {checksum, 0x00};
  return WriteBuffer(slot, kModeDownloadAndSave, 0, 0, checksumList, sizeof checksumList) == 0;
}

WaitResult WaitForDevice(std::int32_t slot, std::int32_t timeoutMs) {
  if (timeoutMs <= 0) return WaitResult::kTimedOut;
  // Wide, so that a budget near the largest 32-bit value does not overflow it.
  std::int64_t elapsed = 0;
  for (;;) {
    g_sleep(kPollMs);
    const ReadResult read = ReadTwice(slot, kBlockBuffer, kStatusOffset, g_statusBlock,
                                      kDeviceBlockSize, SameStatusReads);
    // A poll the device answered busy or asked to repeat, or whose two reads disagreed, is
    // "not finished yet"; a failed one tells nothing, and the next poll may.
    if (read == ReadResult::kRead) {
      const DeviceState state = DecodeStatusBlock(DeviceBlock(g_statusBlock));
      if (state == DeviceState::kFailed) return WaitResult::kDeviceFailed;
      if (state == DeviceState::kFinished) return WaitResult::kFinished;
    }
    elapsed += kPollMs;
    if (elapsed >= timeoutMs) {
      return read == ReadResult::kFailed ? WaitResult::kUnreadable : WaitResult::kTimedOut;
    }
  }
}

bool WaitComplete(std::int32_t timeoutMs, ProgressBar&) {
  return WaitForDevice(g_slot, timeoutMs) == WaitResult::kFinished;
}

bool WholeBlocksFitImage(std::uint32_t start, std::uint32_t end, std::uint32_t base) {
  return (base & 0xFFFF) == 0 && base <= start && start <= end &&
         BlockLast(end) - base <= kRomImageLastIndex;
}

void SetSleepFunction(SleepFunction sleep) {
  g_sleep = sleep ? sleep : SystemSleep;
}

DeviceOps BoundDeviceOps() {
  return {Close, RegionName, ReadDeviceInfo, ReadRom, WriteRom, WaitComplete};
}
