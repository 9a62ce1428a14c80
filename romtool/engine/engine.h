// Every firmware operation and every safeguard, once, for every front end: load a file for
// the device, update, verify, download and erase. The engine never asks the operator and
// never formats a message: each operation returns a typed report, and a refusal is an
// outcome with its details, after which a front end may ask and call again with the flag
// that allows it. Steps and progress go to an OperationObserver.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "blocks.h"
#include "device_session.h"
#include "diagnose.h"
#include "fwdef.h"
#include "history.h"
#include "outcome.h"
#include "romfile.h"

// What an operation is doing, for a status word or a bar's label.
enum class OperationStep {
  kLoading,      // reading a file
  kReading,      // reading the device's ROM (before a write, for a backup, a download)
  kSaving,       // saving a file (a backup, a download)
  kSending,      // writing the ROM
  kProgramming,  // waiting for the device to program what it was sent
  kErasing,      // waiting for the device to program an erase
  kReadingBack,  // reading the ROM back after a write
  kComparing,    // comparing what was read with what was meant
};

// The two moments a front end may still stop an operation with nothing written.
enum class OperationGate {
  kChecked,      // every check passed; nothing has been read or saved yet
  kBeforeWrite,  // the backup is saved; the next command writes
};

struct OperationReport;

// Whether the library could take the device's disk for itself, as every write needs: on
// Linux the exclusive open of its whole-disk block node (refused while a partition is
// mounted or another program holds the disk), on Windows the lock of each of its volumes
// (refused while a program holds one open).
enum class DiskClaim {
  kUnchecked,  // no write was checked
  kHeld,       // held: nothing else uses the disk while it is written
  kInUse,      // refused: something holds the disk (the mounts name it where the system lists them)
};

class OperationObserver {
 public:
  virtual ~OperationObserver() = default;
  // The bar the transfers drive.
  virtual ProgressBar& Progress() = 0;
  virtual void Step(OperationStep) {}
  // False stops the operation: kCancelled at kChecked, kInterrupted at kBeforeWrite (the
  // backup then goes too). `report` holds what the checks found so far.
  virtual bool Proceed(OperationGate, const OperationReport&) { return true; }
};

// The safeguards of a write, chosen per call. The defaults are the safe ones.
struct Safeguards {
  // Update: save the device's ROM as a new file before writing.
  bool backupFirst = true;
  // Where: a file that must not exist, or empty for a new name in backupDirectory.
  std::filesystem::path backupFile;
  std::filesystem::path backupDirectory;
  // A tag in the new name ("-<tag>" before ".zfw").
  std::string backupTag;
  // Append every write, backup and download to the history.
  bool recordHistory = true;
  // Make every check and plan the blocks, writing nothing (kChecked).
  bool dryRun = false;
  // Write to a device whose flags say it takes no updates.
  bool allowNoUpdateFlag = false;
  // Write to a device whose disk is in use (mounted partitions, or another program holding
  // it): written with the disk not held.
  bool allowMounted = false;
  // Write a file whose firmware is older than the device's, or the same.
  bool allowOlder = false;
  bool allowReinstall = false;
  // The file's approved SHA-256 (ParseSha256's lowercase form), or empty: any file. Load,
  // Update and Verify refuse a file whose digest differs (kFileDigestMismatch) before any
  // command of theirs reaches the device.
  std::string expectedSha256;
};

// A ROM image file checked against the device: what Update and Verify write and compare.
struct LoadedFile {
  std::filesystem::path path;
  RomFileHeader header{};
  std::unique_ptr<RomImage> image = std::make_unique<RomImage>();
  // SHA-256 of the file as loaded (Sha256OfLoadedRomFile): of the bytes in `header` and
  // `image`, the ones written and compared. Empty when it could not be made.
  std::string sha256;
};

// One region's versions on the device and in the file.
struct RegionStep {
  int region = 0;
  std::uint32_t device = kVersionAbsent;
  std::uint32_t file = kVersionAbsent;
  enum Direction { kOlder, kSame, kNewer } direction = kNewer;
};

// One 64 KiB block of a write, and which of its bytes are new (the rest are the device's
// own, sent back as they were).
struct PlannedBlock {
  std::uint32_t start = 0;
  std::uint32_t last = 0;
  std::optional<std::uint32_t> dataStart, dataEnd;  // nothing: the device's bytes only
};

struct OperationReport {
  Outcome outcome = Outcome::kCancelled;

  // Update: the versions of the regions both the file and the device have.
  std::vector<RegionStep> versions;
  // Mounted partitions of the device's disk (refused unless allowed).
  std::vector<diagnose::MountedVolume> mounts;
  // Whether the library holds the device's disk; a disk in use is refused as mounted unless
  // allowed, and then written not held.
  DiskClaim disk = DiskClaim::kUnchecked;
  // The blocks the write covers (planned for a dry run, else written or tried).
  std::vector<PlannedBlock> plan;
  BlockSpan written;
  // Erase: the base address of the image the range was moved through.
  std::uint32_t base = 0;

  // Update: the backup, once saved (kept even when the update then failed: the file to
  // restore), and why it could not be made (kReadFailed, kHeaderNotBuilt, kSaveFailed).
  std::filesystem::path backup;
  std::string backupSha256;
  Outcome backupOutcome = Outcome::kCancelled;

  // After a write: blocks outside the written ones that no longer hold what they held (and
  // that writing them back from the pre-read did not mend).
  std::vector<std::uint32_t> changedOutside;
  // Blocks outside the write that had changed and were written back from the pre-read, so
  // that they hold what they held before.
  std::vector<std::uint32_t> repairedOutside;

  // The device's versions before and after (after: read again once a write was tried).
  HistoryVersions before, after;
  bool afterUnread = false;

  // The history: its file, and what failed writing it (the operation is not affected).
  std::string historyPath;
  std::string historyError;
};

class FirmwareEngine {
 public:
  explicit FirmwareEngine(DeviceSession& session) : session_(session) {}

  // Reads the file and checks it against the approved digest (guards.expectedSha256), then
  // against the device: kLoaded, kFileNotFound, kFileUnreadable, kFileDigestMismatch (before
  // any command), kNotForThisDevice, or kDeviceInfoMissing (the device's identity is not
  // known: no file can be checked against it). Without an open device the file is checked
  // against the digest alone. `file` holds whatever was read, and its digest.
  Outcome Load(const std::filesystem::path& path, LoadedFile& file, OperationObserver& observer,
               const Safeguards& guards = Safeguards());

  // Writes a loaded file: checks (device information and flags, mounts, versions, the
  // file's range, the backup's name), backup, write, wait, and a read-back of the written
  // blocks and of the ROM around them against what they held before.
  OperationReport Update(const LoadedFile& file, const Safeguards& guards,
                         OperationObserver& observer);

  // Reads the file's blocks back and compares them with the file as loaded (the bytes its
  // digest was made of): kUpdated (the ROM matches), kMismatch, kReadFailed,
  // kFileRangeUnusable, kFileDigestMismatch (guards.expectedSha256; nothing is read).
  OperationReport Verify(const LoadedFile& file, OperationObserver& observer,
                         const Safeguards& guards = Safeguards());

  // Saves the device's ROM (the span of its regions) as `path`; an existing file is
  // replaced only with `replace` (else kFileExists).
  OperationReport Download(const std::filesystem::path& path, bool replace,
                           const Safeguards& guards, OperationObserver& observer);

  // Writes 0xFF over every block that holds start..end (end inclusive), waits and reads
  // back: the blocks must be all 0xFF and the ROM around them as it was. The range moves
  // through an image whose base is 0 below 0x80000, else start rounded down to a multiple
  // of 0x80000; a range that does not fit it is refused (kRangeOutsideRom, nothing sent).
  OperationReport Erase(std::uint32_t start, std::uint32_t end, const Safeguards& guards,
                        OperationObserver& observer);

  // The base of the image an erase from `start` moves through.
  static std::uint32_t EraseBase(std::uint32_t start);

 private:
  // kFileDigestMismatch when the loaded file's digest is not the approved one.
  static std::optional<Outcome> CheckApproved(const LoadedFile& file, const Safeguards& guards);
  // The refusals every write shares: the device's information and flags, and mounts.
  std::optional<Outcome> CheckWritable(const Safeguards& guards, OperationReport& report);
  // Writes `sent` over `written`, waits, reads back `checked` and compares. `before` holds
  // the device's bytes over `checked` as read before the write; blocks outside `written`
  // that changed are written back from it (repairedOutside), or, where that fails too,
  // reported (changedOutside, kOutsideRangeChanged).
  Outcome WriteAndCheck(const RomImage& before, RomImage& sent, std::uint32_t base,
                        BlockSpan written, BlockSpan checked, Outcome writeFailed,
                        Outcome notCompleted, Outcome mismatch, OperationStep programming,
                        OperationReport& report, OperationObserver& observer);
  // The blocks checked around a write: the device's regions and the written blocks, within
  // the image.
  BlockSpan CheckedSpan(BlockSpan written, std::uint32_t base) const;
  void Record(HistoryRecord record, const OperationReport& report, const Safeguards& guards,
              OperationReport& into);
  HistoryRecord NewRecord(const char* operation) const;

  DeviceSession& session_;
};

// The versions of regions 0 and 2 as the history keeps them.
HistoryVersions VersionsOf(const DeviceInfo& info);
