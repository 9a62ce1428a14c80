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

#include "device_hold.h"
#include "fwdef.h"
#include "outcome.h"
#include "qor720kx.h"
#include "romfile.h"
#include "versions.h"

// What the flows ask of the operator, and the one repaint they need while the window's
// message loop does not run.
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

// How the flows treat writes and the device hold, chosen by the front end.
struct FlowOptions {
  // Wait for the device and read back after every update and erase, whatever the device's
  // flags ask: a write is only reported done once it was checked.
  bool checkEveryWrite = false;
  // Keep the device hold from the start until FormClose, so that a run of several flows is
  // one operation; otherwise each flow holds the device from its first to its last command.
  bool holdForWholeRun = false;
  // The message each outcome ends with: the window's own table unless a front end says
  // more about some causes.
  OutcomeMessage (*messageOf)(Outcome) = MessageOf;
};

class MainForm {
 public:
  // `arguments` are the command-line arguments after the program's own path.
  MainForm(OperatorDialogs& dialogs, ProgressBar& progressBar, std::vector<std::string> arguments,
           FlowOptions options = {});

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
  // The download after its dialogs: the device's ROM saved as `file`.
  Outcome DownloadTo(const std::string& file, RomFileSaveMode mode);
  Outcome RomEraseButtonClick();

  // The end of an update: reads the loaded file's range back into the refilled image and
  // compares it with the file on disk. Update stays disabled afterwards. Ends with
  // kUpdated, kReadFailed, kMismatch or kFileUnreadable, shown through DispMsg.
  Outcome VerifyLoadedFile();

  // The controls as the view shows them.
  Control FileLoadButton{"読み込み", 24};
  Control FwUpdateButton{"更新", 64};
  Control FwDownloadButton{"ダウンロード", 104};
  Control RomEraseButton{"消去", 144};
  Control CloseButton{"閉じる", 184};
  Control DpProductLabel{"製品が見つかりません", 32};
  Control DpProductCodeLabel{"製品が見つかりません", 64};
  Control DpBiosVerLabel{kUnknownVersion, 96};
  Control DpAppVerLabel{kUnknownVersion, 128};
  Control DpCanUpdateLabel{"更新はできません", 160};
  Control StatusEdit{"", 224};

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
  // How the start's device search and the last flow ended.
  Outcome StartOutcome = Outcome::kNoDevice;
  Outcome LastOutcome = Outcome::kCancelled;

 private:
  void SetStatus(const char* text);
  // Shows the outcome's message (none for kCancelled) and records it.
  Outcome End(Outcome outcome);
  // Reads the information block and shows what it gives.
  void ShowDeviceInfo();
  // Takes the device hold for a flow, reading the device's information first when the
  // start could not (the device was busy then). False when another process holds it.
  bool HoldDevice();
  void ReleaseDevice();
  // Puts the device's current bytes into RomImage around the loaded file's range, inside
  // the blocks the update writes. False when a read fails.
  bool KeepBytesAroundRange(std::uint32_t start, std::uint32_t end, std::uint32_t base);
  // The read-back and comparison of VerifyLoadedFile; after an update, `sent` is what it
  // wrote, whose bytes around the file's range are compared too.
  Outcome Verify(const ::RomImage* sent);
  // Writes RomImage over start..end and waits for the device as its flags (or the options)
  // ask. Nothing when written (and finished); else the outcome to end with.
  std::optional<Outcome> WriteAndWait(std::uint32_t start, std::uint32_t end, std::uint32_t base,
                                      Outcome writeFailed, Outcome notCompleted,
                                      const char* waitStatus);

  OperatorDialogs& dialogs_;
  ProgressBar& progressBar_;
  std::vector<std::string> arguments_;
  FlowOptions options_;
  std::unique_ptr<DeviceHold> hold_;
  // A second image: the device's bytes around an update's range, then what it sent.
  std::unique_ptr<::RomImage> sent_;
};
