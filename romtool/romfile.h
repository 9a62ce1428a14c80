// ROM image files (".zfw"): a RomFileHeader followed by the ROM bytes imageStart..imageEnd.
//
// The operations keep no state. Each opens at most one file and closes it before it
// returns; the body moves straight between the file and the caller's RomImage in large
// requests, while results, buffer contents and progress steps are those of a byte-by-byte
// transfer. Progress: once the header is read and valid (load, compare) or written (save),
// position 0, minimum 0, maximum (imageEnd - imageStart + 1) >> 10; then one StepBy(1)
// after each image index i that was handled without failure and where (i + 1) % 1024 == 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>

#include "fwdef.h"

// Fills `image` with 0xFF, reads the file's header into `header` and, when the header is
// valid, its body into `image` at imageStart - imageBase. Returns kRomFileOk,
// kRomFileOpenFailed, kRomFileReadFailed (also for a file shorter than its header or body:
// the body bytes that are there are stored), kRomFileBadHeader or kRomFileCloseFailed.
std::int32_t LoadRomFile(const std::filesystem::path& fileName, RomFileHeader& header,
                         RomImage& image, ProgressBar& progress);

// Reads the file's header into `header` and compares the body with `image` at
// imageStart - imageBase; `image` is only read. Returns kRomFileOk (every byte equal),
// kRomFileOpenFailed, kRomFileReadFailed (also when the file ends before its body does and
// every byte so far was equal), kRomFileBadHeader, kRomFileMismatch (at the first byte that
// differs; progress stands at the last equal byte) or kRomFileCloseFailed.
std::int32_t CompareRomFile(const std::filesystem::path& fileName, RomFileHeader& header,
                            const RomImage& image, ProgressBar& progress);

class RomFileSink;

// Writes `header` and image[imageStart - imageBase ...] (imageEnd - imageStart + 1 bytes)
// as the file `fileName`. The bytes go into a new temporary file next to it, which takes
// the place of `fileName` only once it is complete and flushed to the storage device, so
// an existing file survives every failure unchanged and no temporary file is left behind.
// Returns kRomFileOk; kRomFileOpenFailed when the file cannot be created or cannot take
// the place of `fileName`; kRomFileWriteFailed when a write or the flush fails, and also,
// before anything is created or the progress is touched, for a header whose range is not
// inside the image (the range tests of a file header: imageStart < imageEnd,
// imageBase <= imageStart, imageEnd - imageBase <= 0x7FFFF); kRomFileCloseFailed when the
// close fails.
std::int32_t SaveRomFile(const std::filesystem::path& fileName, const RomFileHeader& header,
                         const RomImage& image, ProgressBar& progress);

// As above, with the file system reached through `sink`.
std::int32_t SaveRomFile(const std::filesystem::path& fileName, const RomFileHeader& header,
                         const RomImage& image, ProgressBar& progress, RomFileSink& sink);

// Makes the header of a download from the device's regions and identity: magic, header
// version and end mark; each present region with its mask bit, each absent one as 0xFF
// bytes; lastRegionVersion of the highest-numbered present region; the device's vendorId
// and productId; imageStart and imageEnd spanning every present region, and imageBase 0
// below 0x80000, else imageStart rounded down to a multiple of 0x80000. Returns false when
// no region is present or the highest end is 0 (imageStart, imageEnd and imageBase are then
// left 0), and when the span fails the range tests of a file header, so that it could be
// neither read into the image nor saved from it (the three fields then hold that span).
bool BuildRomHeader(const DeviceInfo& info, RomFileHeader& header);

// The file system calls of SaveRomFile, in the order it makes them. The default methods
// reach the real file system; a test derives from this class to make one call fail.
class RomFileSink {
 public:
  virtual ~RomFileSink() = default;

  // Creates `path` for writing, failing when it exists already. Null on failure, with
  // `alreadyExists` telling whether another name may succeed.
  virtual std::FILE* CreateNew(const std::filesystem::path& path, bool& alreadyExists);
  // Writes `size` bytes and returns how many were stored.
  virtual std::size_t Write(std::FILE* file, const void* data, std::size_t size);
  // Pushes everything written so far to the storage device; false on failure.
  virtual bool Flush(std::FILE* file);
  // Closes `file`, which is gone afterwards whatever the result; false on failure.
  virtual bool Close(std::FILE* file);
  // Renames `from` to `to`, replacing a file `to`; false on failure.
  virtual bool Replace(const std::filesystem::path& from, const std::filesystem::path& to);
  // Deletes `path`; failure is ignored.
  virtual void Remove(const std::filesystem::path& path);
};
