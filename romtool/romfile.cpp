#include "romfile.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>

#include <fcntl.h>
#if defined(_WIN32)
#include <io.h>
#include <sys/stat.h>
#else
#include <unistd.h>
#endif

namespace {

// The few calls the C++ library has no portable form of: paths outside the narrow code
// page on Windows, exclusive creation, and flushing a file to the storage device.
#if defined(_WIN32)
std::FILE* OpenForReadingRaw(const std::filesystem::path& path) {
  return _wfopen(path.c_str(), L"rb");
}
int CreateExclusive(const std::filesystem::path& path) {
  return _wopen(path.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT,
                _S_IREAD | _S_IWRITE);
}
std::FILE* StreamOf(int fd) {
  return _fdopen(fd, "wb");
}
void CloseDescriptor(int fd) {
  _close(fd);
}
bool SyncToDevice(std::FILE* file) {
  return _commit(_fileno(file)) == 0;
}
#else
std::FILE* OpenForReadingRaw(const std::filesystem::path& path) {
  return std::fopen(path.c_str(), "rb");
}
int CreateExclusive(const std::filesystem::path& path) {
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
}
std::FILE* StreamOf(int fd) {
  return ::fdopen(fd, "wb");
}
void CloseDescriptor(int fd) {
  ::close(fd);
}
bool SyncToDevice(std::FILE* file) {
  return ::fsync(::fileno(file)) == 0;
}
#endif

// Body bytes per read or write request: how often the progress can move, against the cost
// of each request (a whole image takes four). Load and save move the body in place; compare
// reads it into a buffer of this size on the stack.
constexpr std::uint32_t kChunkSize = 0x20000;

// One progress step per KiB of image index.
constexpr std::uint32_t kProgressUnit = 1024;

// Names tried for the temporary file of a save before giving up.
constexpr int kTemporaryNameAttempts = 16;

// The range tests of a file header: the body is not empty and every body byte falls inside
// the image.
bool RangeFitsImage(const RomFileHeader& header) {
  return header.imageStart < header.imageEnd && header.imageBase <= header.imageStart &&
         header.imageEnd - header.imageBase <= kRomImageLastIndex;
}

bool IsValidHeader(const RomFileHeader& header) {
  return header.fileMagic == kRomFileMagic && RangeFitsImage(header);
}

void StartProgress(ProgressBar& progress, const RomFileHeader& header) {
  progress.SetPosition(0);
  progress.SetMin(0);
  progress.SetMax(static_cast<int>((header.imageEnd - header.imageStart + 1) >> 10));
}

// Steps the bar as a byte-by-byte transfer would have after handling the `count` bytes at
// image indexes first..first + count - 1: once for every index i there with (i + 1) a
// multiple of 1024.
void StepProgress(ProgressBar& progress, std::uint32_t first, std::size_t count) {
  const std::size_t steps = (first + count) / kProgressUnit - first / kProgressUnit;
  for (std::size_t n = 0; n < steps; ++n) progress.StepBy(1);
}

// Unbuffered, so that each body request goes straight between the file and the caller's
// buffer and a short count means exactly the bytes that were moved.
std::FILE* Unbuffered(std::FILE* file) {
  if (file != nullptr) std::setvbuf(file, nullptr, _IONBF, 0);
  return file;
}

std::FILE* OpenForReading(const std::filesystem::path& path) {
  return Unbuffered(OpenForReadingRaw(path));
}

// Closes the file of a load or compare. A close after a failure cannot change the result.
std::int32_t CloseAfterReading(std::FILE* file, std::int32_t result) {
  const bool closed = std::fclose(file) == 0;
  if (result != kRomFileOk) return result;
  return closed ? kRomFileOk : kRomFileCloseFailed;
}

std::int32_t ReadHeader(std::FILE* file, RomFileHeader& header) {
  if (std::fread(&header, 1, sizeof header, file) != sizeof header) return kRomFileReadFailed;
  return IsValidHeader(header) ? kRomFileOk : kRomFileBadHeader;
}

// Reads the body into its place and leaves 0xFF everywhere else in the image. Each byte is
// written once: the image outside the body is filled first, the body's own span only where
// the file fell short of it.
std::int32_t LoadBody(std::FILE* file, const RomFileHeader& header, RomImage& image,
                      ProgressBar& progress) {
  std::uint32_t index = header.imageStart - header.imageBase;
  std::uint32_t left = header.imageEnd - header.imageStart + 1;
  std::fill(image.begin(), image.begin() + index, 0xFF);
  std::fill(image.begin() + index + left, image.end(), 0xFF);
  while (left > 0) {
    const std::size_t wanted = std::min(left, kChunkSize);
    const std::size_t got = std::fread(image.data() + index, 1, wanted, file);
    StepProgress(progress, index, got);
    if (got != wanted) {
      std::fill(image.begin() + index + got, image.begin() + index + left, 0xFF);
      return kRomFileReadFailed;
    }
    index += static_cast<std::uint32_t>(got);
    left -= static_cast<std::uint32_t>(got);
  }
  return kRomFileOk;
}

std::int32_t CompareBody(std::FILE* file, const RomFileHeader& header, const RomImage& image,
                         ProgressBar& progress) {
  std::uint8_t chunk[kChunkSize];
  std::uint32_t index = header.imageStart - header.imageBase;
  std::uint32_t left = header.imageEnd - header.imageStart + 1;
  while (left > 0) {
    const std::size_t wanted = std::min(left, kChunkSize);
    const std::size_t got = std::fread(chunk, 1, wanted, file);
    const std::uint8_t* expected = image.data() + index;
    std::size_t equal = got;
    if (got > 0 && std::memcmp(chunk, expected, got) != 0) {
      equal = static_cast<std::size_t>(std::mismatch(chunk, chunk + got, expected).first - chunk);
    }
    StepProgress(progress, index, equal);
    if (equal != got) return kRomFileMismatch;
    if (got != wanted) return kRomFileReadFailed;
    index += static_cast<std::uint32_t>(got);
    left -= static_cast<std::uint32_t>(got);
  }
  return kRomFileOk;
}

// A name for the temporary file of a save. Uniqueness comes from the exclusive create;
// the tag only makes a clash with another process unlikely.
std::filesystem::path TemporaryName(const std::filesystem::path& target) {
  static std::atomic<std::uint64_t> counter{0};
  std::uint64_t x =
      static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) +
      0x9E3779B97F4A7C15u * ++counter;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9u;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBu;
  x ^= x >> 31;
  char name[32];
  std::snprintf(name, sizeof name, ".romtool-%08x.tmp", static_cast<unsigned>(x));
  // In the target's directory, so that the final rename stays within one file system.
  return target.parent_path() / name;
}

std::FILE* CreateTemporary(RomFileSink& sink, const std::filesystem::path& target,
                           std::filesystem::path& temporary) {
  for (int attempt = 0; attempt < kTemporaryNameAttempts; ++attempt) {
    temporary = TemporaryName(target);
    bool alreadyExists = false;
    if (std::FILE* file = sink.CreateNew(temporary, alreadyExists)) return file;
    if (!alreadyExists) return nullptr;
  }
  return nullptr;
}

std::int32_t WriteContents(RomFileSink& sink, std::FILE* file, const RomFileHeader& header,
                           const RomImage& image, ProgressBar& progress) {
  if (sink.Write(file, &header, sizeof header) != sizeof header) return kRomFileWriteFailed;
  StartProgress(progress, header);
  std::uint32_t index = header.imageStart - header.imageBase;
  std::uint32_t left = header.imageEnd - header.imageStart + 1;
  while (left > 0) {
    const std::size_t wanted = std::min(left, kChunkSize);
    const std::size_t stored = std::min(sink.Write(file, image.data() + index, wanted), wanted);
    StepProgress(progress, index, stored);
    if (stored != wanted) return kRomFileWriteFailed;
    index += static_cast<std::uint32_t>(stored);
    left -= static_cast<std::uint32_t>(stored);
  }
  return kRomFileOk;
}

}  // namespace

std::int32_t LoadRomFile(const std::filesystem::path& fileName, RomFileHeader& header,
                         RomImage& image, ProgressBar& progress) {
  std::FILE* file = OpenForReading(fileName);
  if (file == nullptr) {
    image.fill(0xFF);
    return kRomFileOpenFailed;
  }
  std::int32_t result = ReadHeader(file, header);
  if (result == kRomFileOk) {
    StartProgress(progress, header);
    result = LoadBody(file, header, image, progress);
  } else {
    image.fill(0xFF);
  }
  return CloseAfterReading(file, result);
}

std::int32_t CompareRomFile(const std::filesystem::path& fileName, RomFileHeader& header,
                            const RomImage& image, ProgressBar& progress) {
  std::FILE* file = OpenForReading(fileName);
  if (file == nullptr) return kRomFileOpenFailed;
  std::int32_t result = ReadHeader(file, header);
  if (result == kRomFileOk) {
    StartProgress(progress, header);
    result = CompareBody(file, header, image, progress);
  }
  return CloseAfterReading(file, result);
}

std::int32_t SaveRomFile(const std::filesystem::path& fileName, const RomFileHeader& header,
                         const RomImage& image, ProgressBar& progress) {
  RomFileSink sink;
  return SaveRomFile(fileName, header, image, progress, sink);
}

std::int32_t SaveRomFile(const std::filesystem::path& fileName, const RomFileHeader& header,
                         const RomImage& image, ProgressBar& progress, RomFileSink& sink) {
  // The caller should never pass such a header (BuildRomHeader refuses to make one), but
  // writing it would read outside the image.
  if (!RangeFitsImage(header)) return kRomFileWriteFailed;

  std::filesystem::path temporary;
  std::FILE* file = CreateTemporary(sink, fileName, temporary);
  if (file == nullptr) return kRomFileOpenFailed;

  std::int32_t result = WriteContents(sink, file, header, image, progress);
  if (result == kRomFileOk && !sink.Flush(file)) result = kRomFileWriteFailed;
  const bool closed = sink.Close(file);
  if (result == kRomFileOk && !closed) result = kRomFileCloseFailed;
  // A target that cannot be replaced is a file that cannot be created; it is left as it was.
  if (result == kRomFileOk && !sink.Replace(temporary, fileName)) result = kRomFileOpenFailed;
  if (result != kRomFileOk) sink.Remove(temporary);
  return result;
}

bool BuildRomHeader(const DeviceInfo& info, RomFileHeader& header) {
  header = RomFileHeader{};
  header.fileMagic = kRomFileMagic;
  header.headerVersion = kRomHeaderVersion;
  header.endMark = kRomHeaderEndMark;
  // The load flow accepts a file only for the device named here, so a download carries
  // the identity of the device it came from.
  header.vendorId = info.vendorId;
  header.productId = info.productId;

  std::uint32_t lowest = 0xFFFFFFFF;
  std::uint32_t highest = 0;
  for (int i = 0; i < kRegionCount; ++i) {
    const RomRegion& region = info.regions[i];
    if (region.version == kVersionAbsent) {
      header.regions[i] = RomRegion{0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF};
      continue;
    }
    header.regions[i] = region;
    header.regionMask |= kRegionMaskBits[i];
    header.lastRegionVersion = region.version;
    lowest = std::min(lowest, region.start);
    highest = std::max(highest, region.end);
  }
  if (lowest == 0xFFFFFFFF || highest == 0) return false;

  header.imageStart = lowest;
  header.imageEnd = highest;
  header.imageBase = lowest < kRomImageSize ? 0 : lowest & ~(kRomImageSize - 1);
  // A span that does not fit the image could be neither read from the device into it nor
  // saved from it.
  return RangeFitsImage(header);
}

// ---------------------------------------------------------------------------------------
// RomFileSink: the real file system

std::FILE* RomFileSink::CreateNew(const std::filesystem::path& path, bool& alreadyExists) {
  const int fd = CreateExclusive(path);
  alreadyExists = fd < 0 && errno == EEXIST;
  if (fd < 0) return nullptr;
  std::FILE* file = StreamOf(fd);
  if (file == nullptr) {
    CloseDescriptor(fd);
    Remove(path);
  }
  return Unbuffered(file);
}

std::size_t RomFileSink::Write(std::FILE* file, const void* data, std::size_t size) {
  return std::fwrite(data, 1, size, file);
}

bool RomFileSink::Flush(std::FILE* file) {
  return std::fflush(file) == 0 && SyncToDevice(file);
}

bool RomFileSink::Close(std::FILE* file) {
  return std::fclose(file) == 0;
}

bool RomFileSink::Replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  std::error_code error;
  std::filesystem::rename(from, to, error);
  return !error;
}

void RomFileSink::Remove(const std::filesystem::path& path) {
  std::error_code error;
  std::filesystem::remove(path, error);
}
