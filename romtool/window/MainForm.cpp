/*
 * Runs the main window's logic: it opens a device, shows what the device reports, and carries out
 * load, update, download and erase. Each click handler asks its questions through dialogs_, hands
 * the work to engine_ with a StatusObserver, and finishes in End or EndWith, which record the
 * outcome and show its message. OpenAndShow resets and refills the device fields whenever a device
 * is opened. The Update button is the shared guard: it is enabled only by a load that passed with
 * a device present, and whatever makes that load stale disables it. FormCreate must run before any
 * click handler.
 */
#include "MainForm.h"

#include <cstdio>
#include <cstring>
#include <filesystem>

#include "EraseAdr.h"
#include "file_names.h"
#include "romfile.h"
#include "text.h"

namespace {

constexpr std::uint32_t kRegionMaskBios = 0x1;
constexpr std::uint32_t kRegionMaskCardIf = 0x4;

// Changes ASCII letters only, independent of the locale; the bytes of other UTF-8 characters stay
// as they are.
std::string Lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// The error_code overload reports a failed check as false instead of throwing.
bool FileExists(const std::string& name) {
  std::error_code error;
  return std::filesystem::exists(PathOfUtf8(name), error);
}

}  // namespace

// With allowOlder and allowReinstall off, the engine refuses such an update first, and
// FwUpdateButtonClick turns the refusal into a question. No handler here lifts allowMounted.
Safeguards WindowSafeguards() {
  Safeguards guards;
  guards.backupFirst = true;
  guards.backupDirectory = DefaultBackupDirectory();
  guards.recordHistory = true;
  guards.allowNoUpdateFlag = true;
  guards.allowMounted = false;
  guards.allowOlder = false;
  guards.allowReinstall = false;
  return guards;
}

// The engine's steps as the status field's words.
class MainForm::StatusObserver final : public OperationObserver {
 public:
  explicit StatusObserver(MainForm& form) : form_(form) {}
  ProgressBar& Progress() override { return form_.progressBar_; }
  // Called while an engine call is still running. Both kinds of reading show the same word.
  void Step(OperationStep step) override {
    switch (step) {
      case OperationStep::kLoading:
        return form_.SetStatus("読み込み中");
      case OperationStep::kReading:
      case OperationStep::kReadingBack:
        return form_.SetStatus("受信中");
      case OperationStep::kSaving:
        return form_.SetStatus("保存中");
      case OperationStep::kSending:
        return form_.SetStatus("送信中");
      case OperationStep::kProgramming:
        return form_.SetStatus("更新中");
      case OperationStep::kErasing:
        return form_.SetStatus("イレース中");
      case OperationStep::kComparing:
        return form_.SetStatus("比較中");
    }
  }

 private:
  MainForm& form_;
};

MainForm::MainForm(OperatorDialogs& dialogs, ProgressBar& progressBar,
                   std::vector<std::string> arguments, Safeguards safeguards)
    : dialogs_(dialogs),
      progressBar_(progressBar),
      arguments_(std::move(arguments)),
      safeguards_(std::move(safeguards)) {}

void MainForm::FormCreate() {
  CheckParam();
  DeviceCount = 0;
  DeviceOps = {};
  // The member has the same name as its type, so the type needs the leading colons. Load and erase
  // write through this pointer, which is valid until FormClose.
  RomImage = std::make_unique<::RomImage>();
  ScanDevice();
}

void MainForm::FormClose() {
  session_.Close();
  DeviceCount = 0;
  RomImage.reset();
}

// Matches whole arguments in any letter case and ignores unknown ones. It moves buttons relative
// to where they stand, so it must run just once, on the designed positions.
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
    // Close takes Erase's place before Erase moves up; the other way round, both would land on
    // Download's place.
    CloseButton.top = RomEraseButton.top;
    RomEraseButton.top = FwDownloadButton.top;
    FwDownloadButton.visible = false;
  }
  if (!erase) {
    // Erase may have moved up already. With neither switch given, Close therefore ends in
    // Download's place; with only "download" it takes Erase's designed place.
    CloseButton.top = RomEraseButton.top;
    RomEraseButton.visible = false;
  }
}

Outcome MainForm::ScanDevice() {
  const Outcome outcome = OpenAndShow("");
  FwUpdateButton.enabled = false;
  return outcome;
}

// Starts from the unknown texts, so nothing of the previous device remains when the new one cannot
// be read. Also rebuilds the chooser's list, which makes earlier indexes invalid.
Outcome MainForm::OpenAndShow(const std::string& selector) {
  DevBiosVerText = kUnknownVersion;
  DevAppVerText = kUnknownVersion;
  // The designed texts, until a device's block says more.
  DpProductLabel.text = kNoProductText;
  DpProductCodeLabel.text = kNoProductText;
  DpBiosVerLabel.text = kUnknownVersion;
  DpAppVerLabel.text = kUnknownVersion;
  DpCanUpdateLabel.text = kNoUpdateText;
  SessionRequest request;
  request.selector = selector;
  StartOutcome = session_.Open(request);
  DeviceCount = 0;
  DeviceChoices.clear();
  DeviceChooser.visible = false;
  DpProductLabel.visible = true;
  if (session_.open()) {
    const std::vector<AttachedDevice>& attached = session_.attached();
    for (std::size_t i = 0; i < attached.size(); ++i) {
      const AttachedDevice& device = attached[i];
      // Adds 1 for each attached device of the opened device's model: with two of that model and
      // one other attached, the count is 2.
      DeviceCount += device.model == session_.device().model;
      // The product and where it sits: the one name that tells two devices apart.
      std::string choice = device.model->product;
      if (device.address.empty()) {
        choice.append("  (").append(std::to_string(i)).append(")");
      } else {
        choice.append("  ").append(device.address);
      }
      DeviceChoices.push_back(choice);
      // The index of the opened device in DeviceChoices, used just below for the chooser's text.
      if (device.used) DeviceChoice = static_cast<int>(i);
    }
    if (attached.size() > 1) {
      DeviceChooser.visible = true;
      DeviceChooser.text = DeviceChoices[static_cast<std::size_t>(DeviceChoice)];
      // The label is only hidden. Its text is still filled in, and the update questions name the
      // product from it.
      DpProductLabel.visible = false;
    }
    DeviceOps = BoundDeviceOps();
    ShowDeviceInfo();
    FwDownloadButton.enabled = true;
    RomEraseButton.enabled = true;
  } else {
    FwDownloadButton.enabled = false;
    RomEraseButton.enabled = false;
    // Replaces whatever Open returned, so any other failure that DeviceChooserChange sees comes
    // from a session that is open.
    StartOutcome = Outcome::kNoDevice;
  }
  return StartOutcome;
}

// The index refers to the list built by the last OpenAndShow. When the chosen device fails, the
// window is refilled by a new scan before the message appears, and the first failure is returned,
// not the result of that scan.
Outcome MainForm::DeviceChooserChange(int index) {
  if (index < 0 || static_cast<std::size_t>(index) >= DeviceChoices.size()) {
    return End(Outcome::kCancelled);
  }
  // The loaded file was checked against the device before: it waits for a new load.
  FwUpdateButton.enabled = false;
  const Outcome opened = OpenAndShow(std::to_string(index));
  if (opened == Outcome::kNoDevice || opened == Outcome::kNoSuchDevice) {
    // The devices changed since the start: the window says so and shows what is there now.
    OpenAndShow("");
    return End(Outcome::kNoSuchDevice);
  }
  if (opened == Outcome::kDeviceSilent || opened == Outcome::kDeviceUncertain) {
    // That device cannot be used: the window says why and goes back to one that can.
    OpenAndShow("");
    return End(opened);
  }
  return opened;
}

// Stores the read state even when it returns early. The handlers compare it with the session's
// state later to notice that the block has been read since.
void MainForm::ShowDeviceInfo() {
  DeviceInfo = session_.info();
  DeviceInfoState = session_.infoState();
  if (DeviceInfoState != InfoBlockRead::kRead && DeviceInfoState != InfoBlockRead::kWrongMagic) {
    return;
  }
  DpProductLabel.text = TrimProductName(DeviceInfo.productId);
  DpProductCodeLabel.text = Hex8(DeviceInfo.productCode);
  DpBiosVerLabel.text =
      VersionTextOrUnknown(DeviceInfo.regions[kRegionBios].version, DecimalSeparator);
  // Kept apart from the label, which a file load extends with the file's version.
  DevBiosVerText = DpBiosVerLabel.text;
  DpAppVerLabel.text =
      VersionTextOrUnknown(DeviceInfo.regions[kRegionCardIf].version, DecimalSeparator);
  DevAppVerText = DpAppVerLabel.text;
  if (DeviceInfo.canUpdate == 1) DpCanUpdateLabel.text = kCanUpdateText;
}

// Records the outcome in every case but shows a box only when the outcome has a text.
Outcome MainForm::End(Outcome outcome) {
  LastOutcome = outcome;
  const OutcomeMessage message = MessageOf(outcome);
  if (!message.text.empty()) DispMsg(std::string(message.text), message.kind);
  return outcome;
}

// Builds one message from the outcome's text and the details that apply: repaired blocks, then
// mounts or changed blocks, then the backup. An outcome without text shows none of them.
Outcome MainForm::EndWith(const OperationReport& report) {
  LastReport = report;
  LastOutcome = report.outcome;
  // A device read only now (it was busy at the start) shows what it is.
  if (DeviceInfoState != session_.infoState()) ShowDeviceInfo();
  std::string text(MessageOf(report.outcome).text);
  if (text.empty()) return report.outcome;
  if (!report.repairedOutside.empty()) {
    text.append("\n\n").append(kRepairedOutsideText).append("\n");
    for (const std::uint32_t block : report.repairedOutside) {
      // Lists a block by its first and last address: 0x00020000 appears as "00020000 - 0002FFFF".
      text += "\n\t" + Hex8(block) + " - " + Hex8(block + 0xFFFF);
    }
  }
  if (report.outcome == Outcome::kRefusedMounted && !report.mounts.empty()) {
    text += "\n";
    for (const auto& mount : report.mounts)
      text += "\n\t" + mount.device + " : " + mount.mountPoint;
  } else if (report.outcome == Outcome::kOutsideRangeChanged) {
    text += "\n";
    for (const std::uint32_t block : report.changedOutside) {
      text += "\n\t" + Hex8(block) + " - " + Hex8(block + 0xFFFF);
    }
  }
  // The backup's path is named only when the operation did not succeed.
  if (!report.backup.empty() && !IsSuccess(report.outcome)) {
    // "Backup of the device's ROM:"
    text += "\n\n機器のＲＯＭのバックアップ: " + Utf8OfPath(report.backup);
  }
  DispMsg(text, MessageOf(report.outcome).kind);
  return report.outcome;
}

// The closing word stands in the status field while the message is shown; the progress bar and the
// field are reset after ShowMessage returns.
void MainForm::DispMsg(const std::string& message, MessageKind kind) {
  SetStatus(kind == MessageKind::kError ? "エラー" : "完了");
  dialogs_.ShowMessage(message, kind);
  progressBar_.SetPosition(0);
  SetStatus("");
}

// Repaints at once, because steps arrive in the middle of an engine call, before the click handler
// has returned.
void MainForm::SetStatus(const char* text) {
  StatusEdit.text = text;
  dialogs_.RepaintStatus();
}

// Cancelling the file dialog changes nothing: the earlier load and the Update button stay as they
// were.
Outcome MainForm::FileLoadButtonClick() {
  const std::optional<std::string> file = dialogs_.ChooseFileToOpen();
  if (!file) return End(Outcome::kCancelled);
  FwUpdOpenDialogFileName = *file;
  // The file Update writes is about to change: Update waits for a load that passes the
  // identity check again.
  FwUpdateButton.enabled = false;
  StatusObserver observer(*this);
  const Outcome loaded = engine_.Load(PathOfUtf8(*file), loaded_, observer);
  // Copied before the outcome is tested, so the header and image follow loaded_ even when the load
  // is refused.
  RomHeader = loaded_.header;
  *RomImage = *loaded_.image;
  if (DeviceInfoState != session_.infoState()) ShowDeviceInfo();
  if (loaded != Outcome::kLoaded) return End(loaded);
  // Without a device the file supplies the product name, the product code stays unknown and Update
  // remains disabled.
  if (DeviceCount <= 0) {
    DpProductLabel.text = TrimProductName(RomHeader.productId);
    DpProductCodeLabel.text = "????????";
  } else {
    FwUpdateButton.enabled = true;
  }
  if (RomHeader.regionMask & kRegionMaskBios) {
    // Starts from the saved device version, not the label, so a second load replaces the file's
    // version instead of adding another arrow.
    DpBiosVerLabel.text = DevBiosVerText + " --> " +
                          FormatVersion(RomHeader.regions[kRegionBios].version, DecimalSeparator);
  }
  if (RomHeader.regionMask & kRegionMaskCardIf) {
    DpAppVerLabel.text = DevAppVerText + " --> " +
                         FormatVersion(RomHeader.regions[kRegionCardIf].version, DecimalSeparator);
  }
  return End(Outcome::kLoaded);
}

// Expects the report of an update refused as older or the same. It lists each region in
// report.versions with the device's version first and the file's second.
std::string MainForm::VersionQuestion(const OperationReport& report) const {
  const bool older = report.outcome == Outcome::kRefusedOlder;
  // "... firmware is older than the device's" / "... is the device's own version", then the
  // versions, then "Write it all the same?"
  std::string question = DpProductLabel.text +
                         (older ? " のファームウェアを古いバージョンに戻します.\n\n"
                                : " に同じバージョンのファームウェアをもう一度書き込みます.\n\n");
  for (const RegionStep& step : report.versions) {
    std::string name;
    RegionName(step.region, name);
    question += "\t" + name + FormatVersion(step.device, DecimalSeparator) + " --> " +
                FormatVersion(step.file, DecimalSeparator) + "\n";
  }
  return question + "\n書き込んでよろしいですか？";
}

Outcome MainForm::FwUpdateButtonClick() {
  const std::string question = DpProductLabel.text +
                               " のファームウェア更新を開始してよろしいですか？\n\n"
                               "\t更新が完了するまで USB ケーブルを抜いたり、\n"
                               "\t機器の電源を切らないでください.";
  if (!dialogs_.Confirm(question)) return End(Outcome::kCancelled);
  // A copy, so a Yes to older or same firmware counts for this click only and the next update asks
  // again.
  Safeguards guards = safeguards_;
  StatusObserver observer(*this);
  OperationReport report = engine_.Update(loaded_, guards, observer);
  // Older or the same firmware only on a deliberate Yes, naming both versions.
  for (int asked = 0; asked < 2; ++asked) {
    if (report.outcome == Outcome::kRefusedOlder) {
      guards.allowOlder = true;
    } else if (report.outcome == Outcome::kRefusedSame) {
      guards.allowReinstall = true;
    } else {
      break;
    }
    if (!dialogs_.Confirm(VersionQuestion(report))) return End(Outcome::kCancelled);
    report = engine_.Update(loaded_, guards, observer);
  }
  switch (report.outcome) {
    case Outcome::kUpdated:
    case Outcome::kMismatch:
    case Outcome::kOutsideRangeChanged:
    case Outcome::kReadFailed:
      // Checked, or the check itself failed: the file is loaded again before another update.
      FwUpdateButton.enabled = false;
      break;
    // After other outcomes, such as a refusal, the button keeps its state, so the same loaded file
    // can be tried again.
    default:
      break;
  }
  return EndWith(report);
}

Outcome MainForm::FwDownloadButtonClick() {
  const std::optional<std::string> file = dialogs_.ChooseFileToSave();
  if (!file) return End(Outcome::kCancelled);
  if (FileExists(*file) && !dialogs_.Confirm("上書きしますか？")) return End(Outcome::kCancelled);
  // The header and the image now describe the device, not a loaded file.
  FwUpdateButton.enabled = false;
  StatusObserver observer(*this);
  // The engine may replace the file because the question about an existing one was already asked
  // above.
  return EndWith(engine_.Download(PathOfUtf8(*file), /*replace=*/true, safeguards_, observer));
}

Outcome MainForm::RomEraseButtonClick() {
  if (!dialogs_.ShowEraseDialog()) return End(Outcome::kCancelled);
  RomImage->fill(0xFF);
  // The loaded file's image is gone.
  FwUpdateButton.enabled = false;
  StatusObserver observer(*this);
  // The range comes from the globals that the erase dialog's OK sets. They are read only after
  // ShowEraseDialog returned true, since an OK that fails its check can also have changed one of
  // them.
  return EndWith(engine_.Erase(EraseStart, EraseEnd, safeguards_, observer));
}
