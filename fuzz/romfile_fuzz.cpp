// ROM image files: LoadRomFile and CompareRomFile on a file holding the input, checked
// against the file format's rules computed here from the same bytes: the result code, the
// header record, every byte of the image buffer, and the progress bar's range and steps.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "fwdef.h"
#include "romfile.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

class RecordingProgress final : public ProgressBar {
 public:
  void SetPosition(int position) override { position_ = position; }
  void SetMin(int min) override { min_ = min; }
  void SetMax(int max) override { max_ = max; }
  void StepBy(int count) override { position_ += count; }
  int position_ = -1, min_ = -1, max_ = -1;
};

std::uint32_t Word(const std::uint8_t* bytes) {
  return std::uint32_t{bytes[0]} | std::uint32_t{bytes[1]} << 8 | std::uint32_t{bytes[2]} << 16 |
         std::uint32_t{bytes[3]} << 24;
}

// The progress steps after image indexes first .. first + count - 1 were handled.
int StepsOver(std::uint32_t first, std::uint32_t count) {
  return static_cast<int>((first + count) / 1024 - first / 1024);
}

// The input's file: one in memory per process, reached by name through /proc, rewritten
// for each input and gone with the process.
int g_file = -1;

const std::filesystem::path& FilePath() {
  static const std::filesystem::path path = [] {
    g_file = memfd_create("romfile_fuzz.zfw", MFD_CLOEXEC);
    Check(g_file >= 0);
    return std::filesystem::path("/proc/self/fd") / std::to_string(g_file);
  }();
  return path;
}

void WriteFile(const std::uint8_t* data, std::size_t size) {
  FilePath();
  Check(ftruncate(g_file, 0) == 0);
  Check(size == 0 || pwrite(g_file, data, size, 0) == static_cast<ssize_t>(size));
}

struct Expected {
  std::int32_t result;
  bool headerValid = false;
  std::uint32_t first = 0;   // image index of the first body byte
  std::uint32_t length = 0;  // body length the header gives
  std::uint32_t stored = 0;  // body bytes the file holds, at most length
};

Expected Rules(const std::uint8_t* data, std::size_t size) {
  if (size < kRomFileHeaderSize) return {kRomFileReadFailed};
  const std::uint32_t start = Word(data + 40), end = Word(data + 44), base = Word(data + 48);
  const bool valid =
      Word(data) == kRomFileMagic && start < end && base <= start && end - base <= 0x7FFFF;
  if (!valid) return {kRomFileBadHeader};
  Expected e{kRomFileOk, true, start - base, end - start + 1, 0};
  const std::size_t available = size - kRomFileHeaderSize;
  e.stored = static_cast<std::uint32_t>(std::min<std::size_t>(available, e.length));
  if (e.stored < e.length) e.result = kRomFileReadFailed;
  return e;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto image = std::make_unique<RomImage>();
  static const auto expectedImage = std::make_unique<RomImage>();
  WriteFile(data, size);
  const Expected e = Rules(data, size);

  // Load, over an image that holds something else beforehand.
  image->fill(0x5A);
  RomFileHeader header;
  std::memset(&header, 0xA5, sizeof header);
  RecordingProgress progress;
  Check(LoadRomFile(FilePath(), header, *image, progress) == e.result);
  expectedImage->fill(0xFF);
  if (e.headerValid) {
    std::memcpy(expectedImage->data() + e.first, data + kRomFileHeaderSize, e.stored);
  }
  Check(*image == *expectedImage);
  if (size >= kRomFileHeaderSize) Check(std::memcmp(&header, data, sizeof header) == 0);
  if (e.headerValid) {
    Check(progress.min_ == 0 && progress.max_ == static_cast<int>(e.length >> 10));
    Check(progress.position_ == StepsOver(e.first, e.stored));
  } else {
    Check(progress.min_ == -1 && progress.max_ == -1 && progress.position_ == -1);
  }

  // Compare with the image the rules give: equal as far as the file goes.
  std::memset(&header, 0xA5, sizeof header);
  RecordingProgress compared;
  Check(CompareRomFile(FilePath(), header, *expectedImage, compared) == e.result);
  if (size >= kRomFileHeaderSize) Check(std::memcmp(&header, data, sizeof header) == 0);
  if (e.headerValid) Check(compared.position_ == StepsOver(e.first, e.stored));

  // One body byte changed, at a place the input picks: a mismatch there when the file
  // reaches it, else the file ends first.
  if (e.headerValid) {
    std::uint32_t pick = 0;
    for (std::size_t i = 0; i < size; ++i) pick = pick * 31 + data[i];
    const std::uint32_t offset = pick % e.length;
    (*expectedImage)[e.first + offset] ^= 0x01;
    RecordingProgress mismatched;
    const std::int32_t result = CompareRomFile(FilePath(), header, *expectedImage, mismatched);
    if (offset < e.stored) {
      Check(result == kRomFileMismatch);
      Check(mismatched.position_ == StepsOver(e.first, offset));
    } else {
      Check(result == kRomFileReadFailed);
      Check(mismatched.position_ == StepsOver(e.first, e.stored));
    }
  }
  return 0;
}
