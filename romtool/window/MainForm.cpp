#include "MainForm.h"

#include <cstdio>
#include <cstring>
#include <filesystem>

#include <functional>

#include "EraseAdr.h"
#include "romfile.h"
#include "text.h"

namespace {

constexpr std::int32_t kWaitTimeoutMs = 10000;
constexpr std::uint32_t kRegionMaskBios = 0x1;
constexpr std::uint32_t kRegionMaskCardIf = 0x4;
constexpr std::uint32_t kBlockMask = 0xFFFF;

std::string Lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

bool FileExists(const std::string& name) {
  std::error_code error;
  return std::filesystem::exists(PathOfUtf8(name), error);
}

// Releases the device hold when a flow ends, however it ends.
class FlowHold {
 public:
  explicit FlowHold(std::function<void()> release) : release_(std::move(release)) {}
  ~FlowHold() { release_(); }
  FlowHold(const FlowHold&) = delete;
  FlowHold& operator=(const FlowHold&) = delete;

 private:
  std::function<void()> release_;
};

}  // namespace

MainForm::MainForm(OperatorDialogs& dialogs, ProgressBar& progressBar,
                   std::vector<std::string> arguments, FlowOptions options)
    : dialogs_(dialogs),
      progressBar_(progressBar),
      arguments_(std::move(arguments)),
      options_(options) {}

void MainForm::FormCreate() {
  CheckParam();
  DeviceCount = 0;
  DeviceOps = {};
  RomImage = std::make_unique<::RomImage>();
  ScanDevice();
}

void MainForm::FormClose() {
  if (DeviceCount > 0) DeviceOps.Close();
  hold_.reset();
  RomImage.reset();
}

void MainForm::CheckParam() {
  bool download = false, erase = false;
  for (const std::string& argument : arguments_) {
    const std::string switchName = Lower(argument);
    if (switchName == "download") {
      download = true;
    } else if (switchName == "erase") {
      erase = true;
    }
  }
  if (!download) {
    CloseButton.top = RomEraseButton.top;
    RomEraseButton.top = FwDownloadButton.top;
    FwDownloadButton.visible = false;
  }
  if (!erase) {
    CloseButton.top = RomEraseButton.top;
    RomEraseButton.visible = false;
  }
}

Outcome MainForm::ScanDevice() {
  DevBiosVerText = kUnknownVersion;
  DevAppVerText = kUnknownVersion;
  DeviceCount = OpenDevice();
  if (DeviceCount > 0) DeviceOps = BoundDeviceOps();
  if (DeviceCount <= 0) {
    FwDownloadButton.enabled = false;
    RomEraseButton.enabled = false;
    StartOutcome = Outcome::kNoDevice;
  } else {
    // Every copy of the program finds the same device in the same slot of the same scan.
    hold_ = std::make_unique<DeviceHold>(OpenedDeviceName());
    if (!hold_->TryAcquire()) {
      StartOutcome = Outcome::kDeviceBusy;
    } else {
      ShowDeviceInfo();
      StartOutcome = DeviceInfoState == InfoBlockRead::kFailed ? Outcome::kDeviceInfoUnread
                                                               : Outcome::kDeviceReady;
      if (!options_.holdForWholeRun) hold_->Release();
    }
  }
  FwUpdateButton.enabled = false;
  return StartOutcome;
}

void MainForm::ShowDeviceInfo() {
  DeviceInfoState = ReadDeviceInfoBlock(DeviceInfo);
  if (DeviceInfoState == InfoBlockRead::kFailed) return;
  DpProductLabel.text = TrimProductName(DeviceInfo.productId);
  DpProductCodeLabel.text = Hex8(DeviceInfo.productCode);
  const std::uint32_t bios = DeviceInfo.regions[kRegionBios].version;
  DpBiosVerLabel.text =
      bios == kVersionAbsent ? kUnknownVersion : FormatVersion(bios, DecimalSeparator);
  DevBiosVerText = DpBiosVerLabel.text;
  const std::uint32_t cardIf = DeviceInfo.regions[kRegionCardIf].version;
  DpAppVerLabel.text =
      cardIf == kVersionAbsent ? kUnknownVersion : FormatVersion(cardIf, DecimalSeparator);
  DevAppVerText = DpAppVerLabel.text;
  if (DeviceInfo.canUpdate == 1) DpCanUpdateLabel.text = "更新が可能です.";
}

bool MainForm::HoldDevice() {
  if (!hold_ || !hold_->TryAcquire()) return false;
  // The start found the device busy and read nothing: read now, before anything relies on it.
  if (StartOutcome == Outcome::kDeviceBusy) {
    ShowDeviceInfo();
    StartOutcome = DeviceInfoState == InfoBlockRead::kFailed ? Outcome::kDeviceInfoUnread
                                                             : Outcome::kDeviceReady;
  }
  return true;
}

void MainForm::ReleaseDevice() {
  if (hold_) hold_->Release();
}

Outcome MainForm::End(Outcome outcome) {
  LastOutcome = outcome;
  const OutcomeMessage message = options_.messageOf(outcome);
  if (!message.text.empty()) DispMsg(std::string(message.text), message.kind);
  return outcome;
}

void MainForm::DispMsg(const std::string& message, MessageKind kind) {
  SetStatus(kind == MessageKind::kError ? "エラー" : "完了");
  dialogs_.ShowMessage(message, kind);
  progressBar_.SetPosition(0);
  SetStatus("");
}

void MainForm::SetStatus(const char* text) {
  StatusEdit.text = text;
  dialogs_.RepaintStatus();
}

Outcome MainForm::FileLoadButtonClick() {
  const std::optional<std::string> file = dialogs_.ChooseFileToOpen();
  if (!file) return End(Outcome::kCancelled);
  FwUpdOpenDialogFileName = *file;
  // The image, the header and the file Update compares with are about to change: Update
  // waits for a load that passes the identity check again.
  FwUpdateButton.enabled = false;
  if (!FileExists(*file)) return End(Outcome::kFileNotFound);
  SetStatus("読み込み中");
  if (LoadRomFile(PathOfUtf8(*file), RomHeader, *RomImage, progressBar_) != 0) {
    return End(Outcome::kFileUnreadable);
  }
  if (DeviceCount <= 0) {
    DpProductLabel.text = TrimProductName(RomHeader.productId);
    DpProductCodeLabel.text = "????????";
  } else {
    // A device that was busy at the start is read now, if it is free.
    if (StartOutcome == Outcome::kDeviceBusy) {
      if (!HoldDevice()) return End(Outcome::kDeviceBusy);
      ReleaseDevice();
    }
    // Without the device's identity no file can be checked against it.
    if (DeviceInfoState == InfoBlockRead::kFailed) return End(Outcome::kDeviceInfoMissing);
    if (RomHeader.vendorId != DeviceInfo.vendorId || RomHeader.productId != DeviceInfo.productId) {
      return End(Outcome::kNotForThisDevice);
    }
    FwUpdateButton.enabled = true;
  }
  if (RomHeader.regionMask & kRegionMaskBios) {
    DpBiosVerLabel.text = DevBiosVerText + " --> " +
                          FormatVersion(RomHeader.regions[kRegionBios].version, DecimalSeparator);
  }
  if (RomHeader.regionMask & kRegionMaskCardIf) {
    DpAppVerLabel.text = DevAppVerText + " --> " +
                         FormatVersion(RomHeader.regions[kRegionCardIf].version, DecimalSeparator);
  }
  return End(Outcome::kLoaded);
}

std::optional<Outcome> MainForm::WriteAndWait(std::uint32_t start, std::uint32_t end,
                                              std::uint32_t base, Outcome writeFailed,
                                              Outcome notCompleted, const char* waitStatus) {
  SetStatus("送信中");
  if (!DeviceOps.WriteRom(start, end, base, *RomImage, progressBar_)) return writeFailed;
  if (DeviceInfo.waitAfterWrite == 1 || options_.checkEveryWrite) {
    SetStatus(waitStatus);
    if (!DeviceOps.WaitComplete(kWaitTimeoutMs, progressBar_)) return notCompleted;
  }
  return std::nullopt;
}

bool MainForm::KeepBytesAroundRange(std::uint32_t start, std::uint32_t end, std::uint32_t base) {
  const std::uint32_t bottom = start & ~kBlockMask;
  const std::uint32_t last = BlockLast(end);
  if (bottom == start && last == end) return true;
  if (!sent_) sent_ = std::make_unique<::RomImage>();
  ::RomImage& device = *sent_;
  SetStatus("受信中");
  if (bottom != start) {
    if (!DeviceOps.ReadRom(bottom, BlockLast(bottom), base, device, progressBar_)) return false;
    std::memcpy(RomImage->data() + (bottom - base), device.data() + (bottom - base),
                start - bottom);
  }
  if (last != end) {
    const std::uint32_t lastBlock = end & ~kBlockMask;
    // One block holding both ends has been read already.
    const bool read = bottom != start && lastBlock == bottom;
    if (!read && !DeviceOps.ReadRom(lastBlock, last, base, device, progressBar_)) return false;
    std::memcpy(RomImage->data() + (end + 1 - base), device.data() + (end + 1 - base), last - end);
  }
  return true;
}

Outcome MainForm::FwUpdateButtonClick() {
  const std::string question = DpProductLabel.text +
                               " のファームウェア更新を開始してよろしいですか？\n\n"
                               "\t更新が完了するまで USB ケーブルを抜いたり、\n"
                               "\t機器の電源を切らないでください.";
  if (!dialogs_.Confirm(question)) return End(Outcome::kCancelled);
  if (!HoldDevice()) return End(Outcome::kDeviceBusy);
  const FlowHold hold([this] { ReleaseDevice(); });
  // Flags read from no block say nothing: neither the wait nor the read-back would run.
  if (DeviceInfoState != InfoBlockRead::kRead) return End(Outcome::kDeviceInfoMissing);
  const std::uint32_t start = RomHeader.imageStart, end = RomHeader.imageEnd,
                      base = RomHeader.imageBase;
  if (!WholeBlocksFitImage(start, end, base)) return End(Outcome::kFileRangeUnusable);
  // The blocks the file only partly covers keep the device's bytes outside the file.
  if (!KeepBytesAroundRange(start, end, base)) return End(Outcome::kReadFailed);
  // Every byte up to the inclusive end: the block that holds it is written too.
  if (const auto failed = WriteAndWait(start, BlockLast(end), base, Outcome::kWriteFailed,
                                       Outcome::kWriteNotCompleted, "更新中")) {
    return End(*failed);
  }
  if (DeviceInfo.verifyAfterUpdate != 1 && !options_.checkEveryWrite) {
    return End(Outcome::kUpdated);
  }
  if (!sent_) sent_ = std::make_unique<::RomImage>();
  *sent_ = *RomImage;
  return Verify(sent_.get());
}

Outcome MainForm::VerifyLoadedFile() {
  return Verify(nullptr);
}

Outcome MainForm::Verify(const ::RomImage* sent) {
  RomImage->fill(0xFF);
  FwUpdateButton.enabled = false;
  if (!HoldDevice()) return End(Outcome::kDeviceBusy);
  const FlowHold hold([this] { ReleaseDevice(); });
  const std::uint32_t start = RomHeader.imageStart, end = RomHeader.imageEnd,
                      base = RomHeader.imageBase;
  if (!WholeBlocksFitImage(start, end, base)) return End(Outcome::kFileRangeUnusable);
  SetStatus("受信中");
  if (!DeviceOps.ReadRom(start, BlockLast(end), base, *RomImage, progressBar_)) {
    return End(Outcome::kReadFailed);
  }
  SetStatus("比較中");
  const std::int32_t r =
      CompareRomFile(PathOfUtf8(FwUpdOpenDialogFileName), RomHeader, *RomImage, progressBar_);
  if (r == kRomFileMismatch) return End(Outcome::kMismatch);
  if (r != kRomFileOk) return End(Outcome::kFileUnreadable);
  // After an update, the bytes it kept around the file's range must be back as well.
  if (sent) {
    const std::uint32_t bottom = start & ~kBlockMask, last = BlockLast(end);
    const std::uint8_t* read = RomImage->data();
    const std::uint8_t* kept = sent->data();
    if (std::memcmp(read + (bottom - base), kept + (bottom - base), start - bottom) != 0 ||
        std::memcmp(read + (end + 1 - base), kept + (end + 1 - base), last - end) != 0) {
      return End(Outcome::kMismatch);
    }
  }
  return End(Outcome::kUpdated);
}

Outcome MainForm::FwDownloadButtonClick() {
  const std::optional<std::string> file = dialogs_.ChooseFileToSave();
  if (!file) return End(Outcome::kCancelled);
  if (FileExists(*file) && !dialogs_.Confirm("上書きしますか？")) return End(Outcome::kCancelled);
  return DownloadTo(*file, RomFileSaveMode::kReplaceExisting);
}

Outcome MainForm::DownloadTo(const std::string& file, RomFileSaveMode mode) {
  // The header and the image now describe the device, not a loaded file.
  FwUpdateButton.enabled = false;
  if (!HoldDevice()) return End(Outcome::kDeviceBusy);
  const FlowHold hold([this] { ReleaseDevice(); });
  // No regions were read: the header cannot be built, for want of the block, not of regions.
  if (DeviceInfoState == InfoBlockRead::kFailed) return End(Outcome::kDeviceInfoMissing);
  if (!BuildRomHeader(DeviceInfo, RomHeader)) return End(Outcome::kHeaderNotBuilt);
  SetStatus("受信中");
  if (!DeviceOps.ReadRom(RomHeader.imageStart, BlockLast(RomHeader.imageEnd), RomHeader.imageBase,
                         *RomImage, progressBar_)) {
    return End(Outcome::kReadFailed);
  }
  SetStatus("保存中");
  if (SaveRomFile(PathOfUtf8(file), RomHeader, *RomImage, progressBar_, mode) != 0) {
    return End(Outcome::kSaveFailed);
  }
  return End(Outcome::kDownloaded);
}

Outcome MainForm::RomEraseButtonClick() {
  if (!dialogs_.ShowEraseDialog()) return End(Outcome::kCancelled);
  RomImage->fill(0xFF);
  // The loaded file's image is gone.
  FwUpdateButton.enabled = false;
  if (!HoldDevice()) return End(Outcome::kDeviceBusy);
  const FlowHold hold([this] { ReleaseDevice(); });
  if (DeviceInfoState != InfoBlockRead::kRead) return End(Outcome::kDeviceInfoMissing);
  const std::uint32_t start = EraseStart, end = EraseEnd;
  const std::uint32_t base = start < kRomImageSize ? 0 : start & ~(kRomImageSize - 1);
  if (const auto failed = WriteAndWait(start, end, base, Outcome::kEraseFailed,
                                       Outcome::kEraseNotCompleted, "イレース中")) {
    return End(*failed);
  }
  if (options_.checkEveryWrite) {
    // Read the erased blocks back (the write's own rounding) and find anything but 0xFF.
    RomImage->fill(0x00);
    SetStatus("受信中");
    if (!DeviceOps.ReadRom(start, end, base, *RomImage, progressBar_)) {
      return End(Outcome::kReadFailed);
    }
    const std::uint64_t bottom = start & ~kBlockMask;
    std::uint64_t top = (std::uint64_t{end} >> 16) << 16;
    if ((end & kBlockMask) != 0) top += kBlockMask + 1;
    for (std::uint64_t a = bottom; a < top; ++a) {
      if ((*RomImage)[a - base] != 0xFF) return End(Outcome::kEraseMismatch);
    }
    RomImage->fill(0xFF);
  }
  return End(Outcome::kErased);
}
