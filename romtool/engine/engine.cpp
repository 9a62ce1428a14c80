#include "engine.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "exit_codes.h"
#include "file_digest.h"
#include "file_names.h"
#include "qor720kx.h"
#include "text.h"
#include "versions.h"

namespace fs = std::filesystem;

namespace {

constexpr std::int32_t kWaitTimeoutMs = 10000;

// Holds the device for one operation, however it ends.
class OperationHold {
 public:
  explicit OperationHold(DeviceSession& session) : session_(session), held_(session.Hold()) {}
  ~OperationHold() {
    if (held_) session_.Release();
  }
  OperationHold(const OperationHold&) = delete;
  OperationHold& operator=(const OperationHold&) = delete;
  bool held() const { return held_; }

 private:
  DeviceSession& session_;
  bool held_;
};

std::vector<PlannedBlock> PlanOf(BlockSpan blocks, std::uint32_t dataStart, std::uint32_t dataEnd) {
  std::vector<PlannedBlock> plan;
  for (std::uint64_t block = blocks.bottom; block < blocks.top; block += kBlockSize) {
    PlannedBlock entry;
    entry.start = static_cast<std::uint32_t>(block);
    entry.last = static_cast<std::uint32_t>(block + kBlockSize - 1);
    const std::uint32_t from = std::max(entry.start, dataStart);
    const std::uint32_t to = std::min(entry.last, dataEnd);
    if (from <= to) {
      entry.dataStart = from;
      entry.dataEnd = to;
    }
    plan.push_back(entry);
  }
  return plan;
}

std::uint8_t* At(RomImage& image, std::uint64_t address, std::uint32_t base) {
  return image.data() + (address - base);
}
const std::uint8_t* At(const RomImage& image, std::uint64_t address, std::uint32_t base) {
  return image.data() + (address - base);
}

// A backup as the history names it: by its whole path, so that the record leads to it
// from anywhere, and the history can tell whether it is still on disk.
std::string HistoryNameOf(const fs::path& backup) {
  std::error_code error;
  const fs::path absolute = fs::absolute(backup, error);
  return Utf8OfPath(error ? backup : absolute);
}

}  // namespace

HistoryVersions VersionsOf(const DeviceInfo& info) {
  const auto text = [](std::uint32_t version) {
    return version == kVersionAbsent ? std::string() : FormatVersion(version);
  };
  return {text(info.regions[kRegionBios].version), text(info.regions[kRegionCardIf].version)};
}

std::uint32_t FirmwareEngine::EraseBase(std::uint32_t start) {
  return start < kRomImageSize ? 0 : start & ~(kRomImageSize - 1);
}

HistoryRecord FirmwareEngine::NewRecord(const char* operation) const {
  HistoryRecord record;
  record.operation = operation;
  if (session_.open()) {
    record.address = session_.device().address;
    record.node = session_.device().node;
  }
  if (session_.infoState() == InfoBlockRead::kRead ||
      session_.infoState() == InfoBlockRead::kWrongMagic) {
    record.productCode = Hex8(session_.info().productCode);
    record.productName = TrimField(session_.info().productId);
    record.before = VersionsOf(session_.info());
  }
  return record;
}

void FirmwareEngine::Record(HistoryRecord record, const OperationReport& report,
                            const Safeguards& guards, OperationReport& into) {
  if (!guards.recordHistory) return;
  record.outcome = std::string(NameOf(report.outcome));
  record.exitCode = ExitCodeOf(report.outcome);
  record.result = ResultName(record.exitCode);
  const HistoryWrite written = AppendHistory(std::move(record));
  if (!written.path.empty()) into.historyPath = written.path;
  if (written.written && written.error.empty()) return;
  into.historyError = (written.path.empty() ? std::string("no state directory") : written.path) +
                      ": " + written.error;
}

std::optional<Outcome> FirmwareEngine::CheckApproved(const LoadedFile& file,
                                                     const Safeguards& guards) {
  if (CheckFileDigest(guards.expectedSha256, file.sha256).matches) return std::nullopt;
  return Outcome::kFileDigestMismatch;
}

Outcome FirmwareEngine::Load(const fs::path& path, LoadedFile& file, OperationObserver& observer,
                             const Safeguards& guards) {
  file.path = path;
  file.sha256.clear();
  std::error_code error;
  if (!fs::exists(path, error)) return Outcome::kFileNotFound;
  observer.Step(OperationStep::kLoading);
  std::vector<std::uint8_t> rest;
  if (LoadRomFile(path, file.header, *file.image, observer.Progress(), &rest) != kRomFileOk) {
    return Outcome::kFileUnreadable;
  }
  file.sha256 = Sha256OfLoadedRomFile(file.header, *file.image, rest).value_or("");
  // An approved digest is checked on what was loaded, before the device hears of the file.
  if (const auto refused = CheckApproved(file, guards)) return *refused;
  if (!session_.open()) return Outcome::kLoaded;
  // A device held elsewhere at the open is read now, if it is free.
  if (session_.infoState() != InfoBlockRead::kRead) {
    const OperationHold hold(session_);
    if (!hold.held()) return Outcome::kDeviceBusy;
  }
  if (session_.infoState() == InfoBlockRead::kBusy) return Outcome::kDeviceProgramming;
  // Without the block's magic only the identity was read: nothing could be written to it,
  // so no file is accepted for it.
  if (session_.infoState() != InfoBlockRead::kRead) return Outcome::kDeviceInfoMissing;
  const DeviceInfo& info = session_.info();
  if (file.header.vendorId != info.vendorId || file.header.productId != info.productId) {
    return Outcome::kNotForThisDevice;
  }
  return Outcome::kLoaded;
}

std::optional<Outcome> FirmwareEngine::CheckWritable(const Safeguards& guards,
                                                     OperationReport& report) {
  if (session_.infoState() == InfoBlockRead::kBusy) return Outcome::kDeviceProgramming;
  // Flags read from no block say nothing: neither the wait nor the read-back is known to work.
  if (session_.infoState() != InfoBlockRead::kRead) return Outcome::kDeviceInfoMissing;
  if (session_.info().canUpdate != 1 && !guards.allowNoUpdateFlag) {
    return Outcome::kRefusedNoUpdates;
  }
  // The library's own claim on the disk decides, on every system: it is refused whatever
  // holds the disk, a mount or another program. The mount table, where the system has one,
  // names what holds it, and is heeded even where the claim was given.
  report.disk = session_.volumeLocked() ? DiskClaim::kHeld : DiskClaim::kInUse;
  const AttachedDevice& device = session_.device();
  const std::string& place = !device.address.empty() ? device.address : device.node;
  if (!place.empty()) {
    for (const auto& mount : diagnose::MountPointsOf(place, session_.host().system).mounts)
      report.mounts.push_back(mount);
  }
  if ((!report.mounts.empty() || report.disk == DiskClaim::kInUse) && !guards.allowMounted) {
    return Outcome::kRefusedMounted;
  }
  return std::nullopt;
}

BlockSpan FirmwareEngine::CheckedSpan(BlockSpan written, std::uint32_t base) const {
  RomFileHeader regions{};
  BlockSpan span = written;
  if (BuildRomHeader(session_.info(), regions)) {
    span = Union(span, BlocksHolding(regions.imageStart, regions.imageEnd));
  }
  return Intersection(span, {base, std::uint64_t{base} + kRomImageSize});
}

Outcome FirmwareEngine::WriteAndCheck(const RomImage& before, RomImage& sent, std::uint32_t base,
                                      BlockSpan written, BlockSpan checked, Outcome writeFailed,
                                      Outcome notCompleted, Outcome mismatch,
                                      OperationStep programming, OperationReport& report,
                                      OperationObserver& observer) {
  const std::int32_t slot = session_.slot();
  const auto first = static_cast<std::uint32_t>(written.bottom);
  const auto last = static_cast<std::uint32_t>(written.top - 1);
  observer.Step(OperationStep::kSending);
  report.written = written;
  const bool sentAll = WriteRomAt(slot, first, last, base, sent, observer.Progress());
  // What the device holds now is read again whatever happened to the write.
  const auto readVersions = [&] {
    DeviceInfo now{};
    const InfoBlockRead read = session_.ReadInfoAgain(now);
    report.afterUnread = read != InfoBlockRead::kRead;
    if (!report.afterUnread) report.after = VersionsOf(now);
  };
  if (!sentAll) return readVersions(), writeFailed;
  observer.Step(programming);
  switch (WaitForDevice(slot, kWaitTimeoutMs)) {
    case WaitResult::kFinished:
      break;
    case WaitResult::kDeviceFailed:
    case WaitResult::kTimedOut:
      return readVersions(), notCompleted;
    case WaitResult::kUnreadable:
      return readVersions(), Outcome::kDeviceStateUnknown;
  }
  observer.Step(OperationStep::kReadingBack);
  auto after = std::make_unique<RomImage>();
  after->fill(0xFF);
  if (!ReadRomAt(slot, static_cast<std::uint32_t>(checked.bottom),
                 static_cast<std::uint32_t>(checked.top - 1), base, *after, observer.Progress())) {
    return readVersions(), Outcome::kReadFailed;
  }
  readVersions();
  observer.Step(OperationStep::kComparing);
  if (std::memcmp(At(*after, written.bottom, base), At(sent, written.bottom, base),
                  written.top - written.bottom) != 0) {
    return mismatch;
  }
  // A write must leave every other block as it was: the device may have kept chunks of an
  // earlier failed write and programmed them with this one.
  const auto changedOutside = [&](const RomImage& now) {
    std::vector<std::uint32_t> changed;
    for (std::uint64_t block = checked.bottom; block < checked.top; block += kBlockSize) {
      if (written.Holds(block)) continue;
      if (std::memcmp(At(now, block, base), At(before, block, base), kBlockSize) != 0) {
        changed.push_back(static_cast<std::uint32_t>(block));
      }
    }
    return changed;
  };
  report.changedOutside = changedOutside(*after);
  if (report.changedOutside.empty()) return Outcome::kUpdated;

  // The pre-read holds what those blocks were: each run of them is written back, waited
  // for and, with the rest, read back once more.
  auto restored = std::make_unique<RomImage>(before);
  const std::vector<std::uint32_t> found = report.changedOutside;
  for (std::size_t i = 0; i < found.size();) {
    std::size_t j = i + 1;
    while (j < found.size() && found[j] == found[j - 1] + kBlockSize) ++j;
    observer.Step(OperationStep::kSending);
    if (!WriteRomAt(slot, found[i], found[j - 1] + (kBlockSize - 1), base, *restored,
                    observer.Progress())) {
      return readVersions(), Outcome::kOutsideRangeChanged;
    }
    observer.Step(programming);
    if (WaitForDevice(slot, kWaitTimeoutMs) != WaitResult::kFinished) {
      return readVersions(), Outcome::kOutsideRangeChanged;
    }
    i = j;
  }
  observer.Step(OperationStep::kReadingBack);
  after->fill(0xFF);
  const bool reread =
      ReadRomAt(slot, static_cast<std::uint32_t>(checked.bottom),
                static_cast<std::uint32_t>(checked.top - 1), base, *after, observer.Progress());
  readVersions();
  if (!reread) return Outcome::kOutsideRangeChanged;
  observer.Step(OperationStep::kComparing);
  const std::vector<std::uint32_t> still = changedOutside(*after);
  const bool writtenKept =
      std::memcmp(At(*after, written.bottom, base), At(sent, written.bottom, base),
                  written.top - written.bottom) == 0;
  if (!still.empty() || !writtenKept) {
    if (!still.empty()) report.changedOutside = still;
    return writtenKept ? Outcome::kOutsideRangeChanged : mismatch;
  }
  report.repairedOutside = found;
  report.changedOutside.clear();
  return Outcome::kUpdated;
}

OperationReport FirmwareEngine::Update(const LoadedFile& file, const Safeguards& guards,
                                       OperationObserver& observer) {
  OperationReport report;
  const auto end = [&](Outcome outcome) {
    report.outcome = outcome;
    return report;
  };
  // What is written is the file as loaded: it must be the approved one.
  if (const auto refused = CheckApproved(file, guards)) return end(*refused);
  if (!session_.open()) return end(Outcome::kNoDevice);
  const OperationHold hold(session_);
  if (!hold.held()) return end(Outcome::kDeviceBusy);
  report.before = VersionsOf(session_.info());
  const RomFileHeader& h = file.header;
  // Only a file meant for this device is ever written, whoever loaded it.
  if (session_.infoState() == InfoBlockRead::kRead &&
      (h.vendorId != session_.info().vendorId || h.productId != session_.info().productId)) {
    return end(Outcome::kNotForThisDevice);
  }
  if (!WholeBlocksFitImage(h.imageStart, h.imageEnd, h.imageBase)) {
    return end(Outcome::kFileRangeUnusable);
  }
  if (const auto refused = CheckWritable(guards, report)) return end(*refused);
  const std::uint32_t base = h.imageBase;
  const BlockSpan written = BlocksHolding(h.imageStart, h.imageEnd);
  report.plan = PlanOf(written, h.imageStart, h.imageEnd);

  // Older or the same firmware needs a deliberate choice.
  int compared = 0, older = 0, same = 0;
  for (const int region : {kRegionBios, kRegionCardIf}) {
    RegionStep step;
    step.region = region;
    step.device = session_.info().regions[region].version;
    step.file = h.regions[region].version;
    if (!(h.regionMask & kRegionMaskBits[region]) || step.file == kVersionAbsent ||
        step.device == kVersionAbsent) {
      continue;
    }
    const int from = VersionValue(step.device), to = VersionValue(step.file);
    step.direction = to < from    ? RegionStep::kOlder
                     : to == from ? RegionStep::kSame
                                  : RegionStep::kNewer;
    ++compared;
    older += to < from;
    same += to == from;
    report.versions.push_back(step);
  }
  if (older > 0 && !guards.allowOlder) return end(Outcome::kRefusedOlder);
  if (compared > 0 && same == compared && !guards.allowReinstall) {
    return end(Outcome::kRefusedSame);
  }

  fs::path backup;
  bool backupFolderUsable = true;
  if (guards.backupFirst) {
    backup = guards.backupFile;
    if (!backup.empty() && NameTaken(backup)) return end(Outcome::kBackupExists);
    if (backup.empty()) {
      // The program's own folder: only the user may write there, and no one else read. A dry
      // run makes nothing.
      backupFolderUsable = guards.backupDirectory.empty() || guards.dryRun ||
                           MakeStateFolder(guards.backupDirectory).empty();
      backup = NewBackupName(guards.backupDirectory, TrimField(session_.info().productId),
                             guards.backupTag);
    }
    report.backup = backup;
  }
  if (guards.dryRun) return end(Outcome::kChecked);
  if (!observer.Proceed(OperationGate::kChecked, report)) {
    report.backup.clear();
    return end(Outcome::kCancelled);
  }

  // The device's bytes around and under the write, as they are now: what the blocks the
  // file only partly covers keep, what the backup saves, and what the ROM outside the
  // write must still hold afterwards.
  const BlockSpan checked = CheckedSpan(written, base);
  auto before = std::make_unique<RomImage>();
  before->fill(0xFF);
  observer.Step(OperationStep::kReading);
  const bool preRead =
      ReadRomAt(session_.slot(), static_cast<std::uint32_t>(checked.bottom),
                static_cast<std::uint32_t>(checked.top - 1), base, *before, observer.Progress());
  // A device still programming an earlier write answers busy: that, not a failed backup or
  // read, is why nothing can be written now.
  if (!preRead) {
    DeviceInfo now{};
    if (session_.ReadInfoAgain(now) == InfoBlockRead::kBusy) {
      report.backup.clear();  // none was made
      return end(Outcome::kDeviceProgramming);
    }
  }

  HistoryRecord record = NewRecord("update");
  record.file = Utf8OfPath(file.path);
  record.fileSha256 = file.sha256;
  if (guards.backupFirst) {
    // Recorded at once: should the update go wrong, this is the file to restore.
    OperationReport saved;
    saved.outcome = Outcome::kDownloaded;
    RomFileHeader header{};
    if (!preRead) {
      saved.outcome = Outcome::kReadFailed;
    } else if (!BuildRomHeader(session_.info(), header)) {
      saved.outcome = Outcome::kHeaderNotBuilt;
    } else {
      const BlockSpan span = BlocksHolding(header.imageStart, header.imageEnd);
      // The backup's own image when its base differs from the file's.
      std::unique_ptr<RomImage> other;
      const RomImage* source = before.get();
      if (header.imageBase != base || span.bottom < checked.bottom || span.top > checked.top) {
        other = std::make_unique<RomImage>();
        observer.Step(OperationStep::kReading);
        if (!ReadRomAt(session_.slot(), header.imageStart, BlockLast(header.imageEnd),
                       header.imageBase, *other, observer.Progress())) {
          saved.outcome = Outcome::kReadFailed;
        }
        source = other.get();
      }
      if (saved.outcome == Outcome::kDownloaded) {
        observer.Step(OperationStep::kSaving);
        if (!backupFolderUsable || SaveRomFile(backup, header, *source, observer.Progress(),
                                               RomFileSaveMode::kNewPrivateFile) != kRomFileOk) {
          saved.outcome = Outcome::kSaveFailed;
        }
      }
    }
    HistoryRecord backupRecord = NewRecord("backup");
    backupRecord.file = HistoryNameOf(backup);
    if (saved.outcome == Outcome::kDownloaded) {
      report.backupSha256 = Sha256OfFile(backup).value_or("");
      backupRecord.fileSha256 = report.backupSha256;
    }
    Record(backupRecord, saved, guards, report);
    if (saved.outcome != Outcome::kDownloaded) {
      report.backup.clear();
      report.backupOutcome = saved.outcome;
      return end(Outcome::kBackupFailed);
    }
    record.backup = HistoryNameOf(backup);
    record.backupSha256 = report.backupSha256;
  } else if (!preRead) {
    return end(Outcome::kReadFailed);
  }

  if (!observer.Proceed(OperationGate::kBeforeWrite, report)) {
    if (!backup.empty()) {
      std::error_code error;
      fs::remove(backup, error);
      report.backup.clear();
      // The backup's record stays; this one says it is gone and nothing was written.
      report.outcome = Outcome::kInterrupted;
      Record(NewRecord("update"), report, guards, report);
    }
    return end(Outcome::kInterrupted);
  }

  // What is sent: the file over the device's own bytes.
  auto sent = std::make_unique<RomImage>(*before);
  std::memcpy(At(*sent, h.imageStart, base), At(*file.image, h.imageStart, base),
              std::uint64_t{h.imageEnd} - h.imageStart + 1);
  report.outcome = WriteAndCheck(*before, *sent, base, written, checked, Outcome::kWriteFailed,
                                 Outcome::kWriteNotCompleted, Outcome::kMismatch,
                                 OperationStep::kProgramming, report, observer);
  record.after = report.after;
  record.afterUnreadable = report.afterUnread;
  Record(record, report, guards, report);
  return report;
}

OperationReport FirmwareEngine::Verify(const LoadedFile& file, OperationObserver& observer,
                                       const Safeguards& guards) {
  OperationReport report;
  const auto end = [&](Outcome outcome) {
    report.outcome = outcome;
    return report;
  };
  if (const auto refused = CheckApproved(file, guards)) return end(*refused);
  if (!session_.open()) return end(Outcome::kNoDevice);
  const OperationHold hold(session_);
  if (!hold.held()) return end(Outcome::kDeviceBusy);
  const RomFileHeader& h = file.header;
  if (!WholeBlocksFitImage(h.imageStart, h.imageEnd, h.imageBase)) {
    return end(Outcome::kFileRangeUnusable);
  }
  auto read = std::make_unique<RomImage>();
  read->fill(0xFF);
  observer.Step(OperationStep::kReadingBack);
  if (!ReadRomAt(session_.slot(), h.imageStart, BlockLast(h.imageEnd), h.imageBase, *read,
                 observer.Progress())) {
    return end(Outcome::kReadFailed);
  }
  observer.Step(OperationStep::kComparing);
  // Against the bytes loaded (and approved), not the file read again: a file changed since
  // its load does not change what a match means.
  const std::uint32_t first = h.imageStart - h.imageBase;
  const std::uint64_t length = std::uint64_t{h.imageEnd} - h.imageStart + 1;
  ProgressBar& progress = observer.Progress();
  progress.SetPosition(0);
  progress.SetMin(0);
  progress.SetMax(static_cast<int>(length >> 10));
  const bool same = std::memcmp(read->data() + first, file.image->data() + first, length) == 0;
  progress.SetPosition(static_cast<int>(length >> 10));
  return end(same ? Outcome::kUpdated : Outcome::kMismatch);
}

OperationReport FirmwareEngine::Download(const fs::path& path, bool replace,
                                         const Safeguards& guards, OperationObserver& observer) {
  OperationReport report;
  HistoryRecord record = NewRecord("download");
  record.file = Utf8OfPath(path);
  const auto end = [&](Outcome outcome) {
    report.outcome = outcome;
    // A download that never reached the device changed nothing worth a record.
    if (outcome != Outcome::kCancelled && outcome != Outcome::kFileExists &&
        outcome != Outcome::kDeviceBusy && outcome != Outcome::kNoDevice) {
      if (outcome == Outcome::kDownloaded) record.fileSha256 = Sha256OfFile(path).value_or("");
      Record(record, report, guards, report);
    }
    return report;
  };
  if (!session_.open()) return end(Outcome::kNoDevice);
  if (!replace && NameTaken(path)) return end(Outcome::kFileExists);
  const OperationHold hold(session_);
  if (!hold.held()) return end(Outcome::kDeviceBusy);
  if (session_.infoState() == InfoBlockRead::kBusy) return end(Outcome::kDeviceProgramming);
  // No regions were read: the header cannot be built, for want of the block, not of regions.
  if (session_.infoState() == InfoBlockRead::kFailed) return end(Outcome::kDeviceInfoMissing);
  report.before = VersionsOf(session_.info());
  RomFileHeader header{};
  if (!BuildRomHeader(session_.info(), header)) return end(Outcome::kHeaderNotBuilt);
  auto image = std::make_unique<RomImage>();
  image->fill(0xFF);
  observer.Step(OperationStep::kReading);
  if (!ReadRomAt(session_.slot(), header.imageStart, BlockLast(header.imageEnd), header.imageBase,
                 *image, observer.Progress())) {
    return end(Outcome::kReadFailed);
  }
  observer.Step(OperationStep::kSaving);
  if (SaveRomFile(path, header, *image, observer.Progress(),
                  replace ? RomFileSaveMode::kReplaceExisting : RomFileSaveMode::kNewFileOnly) !=
      kRomFileOk) {
    return end(Outcome::kSaveFailed);
  }
  return end(Outcome::kDownloaded);
}

OperationReport FirmwareEngine::Erase(std::uint32_t start, std::uint32_t end,
                                      const Safeguards& guards, OperationObserver& observer) {
  OperationReport report;
  const auto finish = [&](Outcome outcome) {
    report.outcome = outcome;
    return report;
  };
  if (!session_.open()) return finish(Outcome::kNoDevice);
  const OperationHold hold(session_);
  if (!hold.held()) return finish(Outcome::kDeviceBusy);
  report.before = VersionsOf(session_.info());
  if (const auto refused = CheckWritable(guards, report)) return finish(*refused);
  const std::uint32_t base = EraseBase(start);
  report.base = base;
  // END is the last address erased: the block that holds it is erased too.
  const BlockSpan written = BlocksHolding(start, end);
  report.plan = PlanOf(written, static_cast<std::uint32_t>(written.bottom),
                       static_cast<std::uint32_t>(written.top - 1));
  // The range moves through the image: a range beyond it is refused before any command, as
  // a refusal of its own, since no write was tried.
  if (written.empty()) return finish(Outcome::kEraseFailed);
  if (written.top - base > kRomImageSize) return finish(Outcome::kRangeOutsideRom);
  if (guards.dryRun) return finish(Outcome::kChecked);
  if (!observer.Proceed(OperationGate::kChecked, report)) return finish(Outcome::kCancelled);

  const BlockSpan checked = CheckedSpan(written, base);
  auto before = std::make_unique<RomImage>();
  before->fill(0xFF);
  observer.Step(OperationStep::kReading);
  if (!ReadRomAt(session_.slot(), static_cast<std::uint32_t>(checked.bottom),
                 static_cast<std::uint32_t>(checked.top - 1), base, *before, observer.Progress())) {
    return finish(Outcome::kReadFailed);
  }
  if (!observer.Proceed(OperationGate::kBeforeWrite, report)) return finish(Outcome::kInterrupted);
  auto sent = std::make_unique<RomImage>(*before);
  std::memset(At(*sent, written.bottom, base), 0xFF, written.top - written.bottom);
  const Outcome outcome = WriteAndCheck(
      *before, *sent, base, written, checked, Outcome::kEraseFailed, Outcome::kEraseNotCompleted,
      Outcome::kEraseMismatch, OperationStep::kErasing, report, observer);
  report.outcome = outcome == Outcome::kUpdated ? Outcome::kErased : outcome;
  HistoryRecord record = NewRecord("erase");
  record.range = Hex8(static_cast<std::uint32_t>(written.bottom)) + " - " +
                 Hex8(static_cast<std::uint32_t>(written.top - 1));
  record.after = report.after;
  record.afterUnreadable = report.afterUnread;
  Record(record, report, guards, report);
  return report;
}
