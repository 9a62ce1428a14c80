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
#include <span>
#include <vector>

#include "fwdef.h"

// ---------------------------------------------------------------------------------------
// The header, apart from any file

// Decodes the first 256 bytes of `bytes` (little-endian fields) into `header`. False, with
// `header` untouched, when there are fewer than 256 bytes; bytes after the header are
// ignored.
bool DecodeRomFileHeader(std::span<const std::uint8_t> bytes, RomFileHeader& header);

// Why a header read from a file is not valid, by the first of the four tests it fails.
enum class RomHeaderProblem {
  kNone,            // valid
  kBadMagic,        // fileMagic is not "0RVN"
  kEmptyRange,      // imageStart is not below imageEnd
  kBaseAboveStart,  // imageBase is above imageStart
  kBeyondImage,     // imageEnd - imageBase is above 0x7FFFF: the body leaves the image
};

// Makes the tests of a file header in their order, every comparison unsigned 32-bit.
// Nothing else is tested: header version, region fields, reserved bytes and end mark may
// hold anything, and imageBase need not be a multiple of anything.
RomHeaderProblem CheckRomFileHeader(const RomFileHeader& header);

// One line of English for a terminal, without a full stop, e.g. "imageBase is above
// imageStart"; "the header is valid" for kNone.
const char* DescribeRomHeaderProblem(RomHeaderProblem problem);

// ---------------------------------------------------------------------------------------
// Load and compare
//
// Both read regular files only: a name that is not a regular file (a directory, a FIFO, a
// device) is refused with kRomFileOpenFailed without being opened, and the open file is
// checked again, so that nothing blocks waiting for a writer or starts a device.

// No valid file is longer than its header and the largest body.
inline constexpr std::uint64_t kLongestRomFile = kRomFileHeaderSize + kRomImageSize;
// Whether a file of `size` bytes is longer than any valid file: such a file is refused
// (kRomFileReadFailed) before anything of it is read.
bool LongerThanAnyRomFile(std::uint64_t size);

// Fills `image` with 0xFF, reads the file's header into `header` and, when the header is
// valid, its body into `image` at imageStart - imageBase; with `rest`, the bytes the file
// holds after its body too (from the same open file: what its digest covers). Returns
// kRomFileOk, kRomFileOpenFailed, kRomFileReadFailed (also for a file shorter than its
// header or body: the body bytes that are there are stored; and for one longer than any
// valid file), kRomFileBadHeader or kRomFileCloseFailed.
std::int32_t LoadRomFile(const std::filesystem::path& fileName, RomFileHeader& header,
                         RomImage& image, ProgressBar& progress,
                         std::vector<std::uint8_t>* rest = nullptr);

// Reads the file's header into `header` and compares the body with `image` at
// imageStart - imageBase; `image` is only read. Returns kRomFileOk (every byte equal),
// kRomFileOpenFailed, kRomFileReadFailed (also when the file ends before its body does and
// every byte so far was equal), kRomFileBadHeader, kRomFileMismatch (at the first byte that
// differs; progress stands at the last equal byte) or kRomFileCloseFailed.
std::int32_t CompareRomFile(const std::filesystem::path& fileName, RomFileHeader& header,
                            const RomImage& image, ProgressBar& progress);

// ---------------------------------------------------------------------------------------
// Save

class RomFileSink;

// What a save does when the name exists already.
enum class RomFileSaveMode {
  // Replace a regular file of that name (through a symbolic link, the existing file it
  // names, where the kernel would let this user follow the link).
  kReplaceExisting,
  // Never replace anything: fail with kRomFileOpenFailed when the name exists in any form
  // (file, directory, link, even a link to nothing), also when it appears while the save
  // runs.
  kNewFileOnly,
  // As kNewFileOnly, and readable by the user alone whatever the umask: a backup of the
  // device's ROM.
  kNewPrivateFile,
};

// Writes `header` and image[imageStart - imageBase ...] (imageEnd - imageStart + 1 bytes)
// as the file `fileName`.
//
// The bytes go into a new temporary file in the directory that the file will be in, which
// gets the file's name only once it is complete and flushed to the storage device, so an
// existing file survives every failure unchanged and no temporary file is left behind.
// When replacing:
// - a symbolic link `fileName` stays a link: the file it names (following every link in
//   turn) is the one replaced, and the temporary file goes beside that file;
// - the new file keeps the permission bits (read, write and execute of owner, group and
//   others) of the file it replaces and, where the system allows it, its owner and group;
// - a name that is not a regular file (a directory, a FIFO, a device) is refused.
//
// Temporary files are named ".romtool-<target>-<host>-<pid>-<random>.tmp", where <target>
// is a hash of the file's name and <host> one of the computer's name. A save killed before
// it ended leaves its temporary file behind; each later save of the same file name into the
// same directory removes those that are stale: not modified for 10 minutes, or made on this
// computer by a process that no longer exists. Another program's files, and temporary files
// of saves still running, are never touched. (Windows: by age only.)
//
// Returns kRomFileOk; kRomFileOpenFailed when the file cannot be created or cannot take
// the name `fileName` (kNewFileOnly: also when the name exists); kRomFileWriteFailed when
// a write or the flush fails, and also, before anything is created or the progress is
// touched, for a header whose range is not inside the image (the range tests of a file
// header: imageStart < imageEnd, imageBase <= imageStart, imageEnd - imageBase <= 0x7FFFF);
// kRomFileCloseFailed when the close fails.
std::int32_t SaveRomFile(const std::filesystem::path& fileName, const RomFileHeader& header,
                         const RomImage& image, ProgressBar& progress,
                         RomFileSaveMode mode = RomFileSaveMode::kReplaceExisting);

// As above, with the file system reached through `sink`.
std::int32_t SaveRomFile(const std::filesystem::path& fileName, const RomFileHeader& header,
                         const RomImage& image, ProgressBar& progress, RomFileSink& sink,
                         RomFileSaveMode mode = RomFileSaveMode::kReplaceExisting);

// ---------------------------------------------------------------------------------------
// Header of a download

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
  // Gives the new `file` the permission bits of the existing file `original` and, where
  // the system allows it, its owner and group; false when the permission bits cannot be
  // set. Called before anything is written, and only when a file is to be replaced.
  virtual bool KeepAttributes(std::FILE* file, const std::filesystem::path& original);
  // Makes the new `file` readable and writable by its owner alone (POSIX); false when that
  // cannot be done. Called before anything is written, for kNewPrivateFile.
  virtual bool MakePrivate(std::FILE* file);
  // Writes `size` bytes and returns how many were stored.
  virtual std::size_t Write(std::FILE* file, const void* data, std::size_t size);
  // Pushes everything written so far to the storage device; false on failure.
  virtual bool Flush(std::FILE* file);
  // Closes `file`, which is gone afterwards whatever the result; false on failure.
  virtual bool Close(std::FILE* file);
  // Renames `from` to `to`, replacing a file `to`; false on failure.
  virtual bool Replace(const std::filesystem::path& from, const std::filesystem::path& to);
  // Renames `from` to `to` only when nothing named `to` exists, in one step that no other
  // process can come between; false on failure, and when `to` exists.
  virtual bool RenameNew(const std::filesystem::path& from, const std::filesystem::path& to);
  // Deletes `path`; failure is ignored.
  virtual void Remove(const std::filesystem::path& path);
};
