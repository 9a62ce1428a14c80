// The main window's logic, apart from any window toolkit: the program-wide state, the
// start (command-line switches, the device search and its display), the four firmware
// operations, and the way every operation ends with one message. A view (the Qt window,
// the command line) shows the controls' state and answers the modal interactions through
// OperatorDialogs.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine.h"
#include "fwdef.h"
#include "outcome.h"
#include "qor720kx.h"
#include "romfile.h"
#include "versions.h"

// What the flows ask of the operator, and the repaint of the status field at each step. A
// view may run the flows off its own thread and carry these calls over to it.
class OperatorDialogs {
 public:
  virtual ~OperatorDialogs() = default;
  // FwUpdOpenDialog: the file chosen to load, or nothing when cancelled.
  virtual std::optional<std::string> ChooseFileToOpen() = 0;
  // FwDnlSaveDialog: the file chosen to save to, or nothing when cancelled.
  virtual std::optional<std::string> ChooseFileToSave() = 0;
  // A modal message box of the kind, with one "OK" button.
  virtual void ShowMessage(const std::string& text, MessageKind kind) = 0;
  // A confirmation box ("確認", "はい(&Y)" / "いいえ(&N)"): true only for Yes.
  virtual bool Confirm(const std::string& question) = 0;
  // EraseAdrDlg shown modally: true when it closed with OK (EraseStart and EraseEnd hold
  // the range then).
  virtual bool ShowEraseDialog() = 0;
  // Paints the status field now.
  virtual void RepaintStatus() = 0;
};

// What a view shows of one control.
struct Control {
  std::string text;
  int top = 0;
  bool visible = true;
  bool enabled = true;
};

// The file dialogs' filter (description|pattern) and default extension.
inline constexpr const char* kRomFileFilter = "ROMファイル(*.zfw)|*.zfw";
inline constexpr const char* kRomFileExtension = ".zfw";

// The window's safeguards, one table: what every flow of the window asks of the engine.
//   backup first            yes, a new file in the user's state folder (backups/)
//   check every write       always: the wait and the read-back, erase included
//   history                 every write, backup and download
//   mounted partitions      refused, naming them
//   older or same firmware  asked, naming both versions; written only on Yes
//   no-update flag          written all the same (the flag only chooses a label's text)
//   several devices         the first is used and shown; the others are never written
Safeguards WindowSafeguards();

class MainForm {
 public:
  // `arguments` are the command-line arguments after the program's own path.
  MainForm(OperatorDialogs& dialogs, ProgressBar& progressBar, std::vector<std::string> arguments,
           Safeguards safeguards = WindowSafeguards());

  // The window's creation and closing.
  void FormCreate();
  void FormClose();

  void CheckParam();
  // The device search: kDeviceReady, kDeviceInfoUnread, kDeviceBusy (another process holds
  // the device: nothing is read) or kNoDevice. Shows no message.
  Outcome ScanDevice();
  void DispMsg(const std::string& message, MessageKind kind);

  // The four operations. Each returns how it ended; every outcome but kCancelled has been
  // shown through DispMsg with its one message.
  Outcome FileLoadButtonClick();
  Outcome FwUpdateButtonClick();
  Outcome FwDownloadButtonClick();
  Outcome RomEraseButtonClick();
  // Several devices: the chooser's choice. The device at `index` of DeviceChoices is opened
  // and shown in place of the one before; a file loaded for that one is loaded again.
  Outcome DeviceChooserChange(int index);

  // The controls as the view shows them.
  Control FileLoadButton{"読み込み", 24};
  Control FwUpdateButton{"更新", 64};
  Control FwDownloadButton{"ダウンロード", 104};
  Control RomEraseButton{"消去", 144};
  Control CloseButton{"閉じる", 184};
  Control DpProductLabel{kNoProductText, 32};
  Control DpProductCodeLabel{kNoProductText, 64};
  Control DpBiosVerLabel{kUnknownVersion, 96};
  Control DpAppVerLabel{kUnknownVersion, 128};
  Control DpCanUpdateLabel{kNoUpdateText, 160};
  Control StatusEdit{"", 224};
  // With several devices attached, a chooser in place of the product name shows which one
  // the window works on; hidden otherwise.
  Control DeviceChooser{"", 28, false};
  std::vector<std::string> DeviceChoices;
  int DeviceChoice = 0;

  // The file name FwUpdOpenDialog holds: the file last chosen for Load, which Update
  // compares against.
  std::string FwUpdOpenDialogFileName;
  std::string DevBiosVerText = kUnknownVersion;
  std::string DevAppVerText = kUnknownVersion;
  // The user's decimal separator, for version texts.
  std::string DecimalSeparator = ".";

  // Program-wide state.
  std::int32_t DeviceCount = 0;
  ::DeviceOps DeviceOps;
  ::DeviceInfo DeviceInfo{};
  RomFileHeader RomHeader{};
  std::unique_ptr<::RomImage> RomImage;
  // Whether DeviceInfo came from a block with its magic: only then do its flags and
  // regions describe the device, and only then may a flow write to it.
  InfoBlockRead DeviceInfoState = InfoBlockRead::kFailed;
  // How the start's device search and the last flow ended, and the last flow's report.
  Outcome StartOutcome = Outcome::kNoDevice;
  Outcome LastOutcome = Outcome::kCancelled;
  OperationReport LastReport;

  // The device the window works on.
  const DeviceSession& Session() const { return session_; }
  // Where the devices sit and what is mounted, as the start's search will see them.
  void SetHost(HostView host) { session_.SetHost(std::move(host)); }

 private:
  class StatusObserver;

  void SetStatus(const char* text);
  // Shows the outcome's message (none for kCancelled) and records it.
  Outcome End(Outcome outcome);
  // Shows `report`'s outcome with what the window knows more about it.
  Outcome EndWith(const OperationReport& report);
  // Shows what the device's information block gives, over the designed texts.
  void ShowDeviceInfo();
  // Opens the device `selector` names (empty: the first) and shows it.
  Outcome OpenAndShow(const std::string& selector);
  // The question before writing older or the same firmware.
  std::string VersionQuestion(const OperationReport& report) const;

  OperatorDialogs& dialogs_;
  ProgressBar& progressBar_;
  std::vector<std::string> arguments_;
  Safeguards safeguards_;
  DeviceSession session_;
  FirmwareEngine engine_{session_};
  // The file the last Load checked against the device: what Update writes.
  LoadedFile loaded_;
};
