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

#include "fwdef.h"
#include "qor720kx.h"

enum class MessageKind { kError, kInformation };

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

inline constexpr const char* kUnknownVersion = "?.??";

// Text of a 16-byte product identification: the bytes up to the first NUL, without
// trailing spaces.
std::string TrimProductName(const std::array<char, 16>& field);

// "%1.2f" of the three low nibbles read as a three-digit number: 0x00010203 → "1.23".
std::string FormatVersion(std::uint32_t version, const std::string& decimalSeparator = ".");

class MainForm {
 public:
  // `arguments` are the command-line arguments after the program's own path.
  MainForm(OperatorDialogs& dialogs, ProgressBar& progressBar, std::vector<std::string> arguments);

  // The window's creation and closing.
  void FormCreate();
  void FormClose();

  void CheckParam();
  void ScanDevice();
  void DispMsg(const std::string& message, MessageKind kind);

  // The four operations.
  void FileLoadButtonClick();
  void FwUpdateButtonClick();
  void FwDownloadButtonClick();
  void RomEraseButtonClick();

  // The end of an update: reads the loaded file's range back into the refilled image and
  // compares it with the file on disk. Update stays disabled afterwards.
  void VerifyLoadedFile();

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

 private:
  void SetStatus(const char* text);

  OperatorDialogs& dialogs_;
  ProgressBar& progressBar_;
  std::vector<std::string> arguments_;
};
