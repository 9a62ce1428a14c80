// TForm1: the main window as a Qt widget over the MainForm logic. The widgets show the
// logic's controls (texts, places, visibility, availability), refreshed after every call
// into the logic; the window answers the logic's modal interactions with Qt dialogs.
#pragma once

#include <QWidget>
#include <string>
#include <vector>

#include "MainForm.h"
#include "ModalRunner.h"
#include "ProgressBarView.h"

class QFileDialog;
class QGroupBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class TEraseAdrDlg;

class TForm1 final : public QWidget, private OperatorDialogs {
 public:
  // Builds the window and runs FormCreate (the command-line switches in `arguments`, the
  // arguments after the program's path, and the device search) before it is shown.
  explicit TForm1(std::vector<std::string> arguments, ModalRunner& modals = DefaultModalRunner(),
                  QWidget* parent = nullptr);

  // The dialog the erase operation shows; made after this window, as at program start.
  void SetEraseDialog(TEraseAdrDlg* dialog) { eraseDialog_ = dialog; }

  MainForm& Logic() { return logic_; }
  ProgressBarView& Progress() { return progress_; }

  QPushButton* FileLoadButton;
  QPushButton* FwUpdateButton;
  QPushButton* FwDownloadButton;
  QPushButton* RomEraseButton;
  QPushButton* CloseButton;
  QGroupBox* ProductGroupBox;
  QLabel* ProductLabel;
  QLabel* DpProductLabel;
  QLabel* ProductCodeLabel;
  QLabel* DpProductCodeLabel;
  QLabel* Label1;
  QLabel* DpBiosVerLabel;
  QLabel* Label2;
  QLabel* DpAppVerLabel;
  QLabel* Label3;
  QLabel* DpCanUpdateLabel;
  QLineEdit* StatusEdit;
  QProgressBar* ProgressBar;

 protected:
  // FormClose, once, however the window is closed.
  void closeEvent(QCloseEvent* event) override;

 private:
  // OperatorDialogs
  std::optional<std::string> ChooseFileToOpen() override;
  std::optional<std::string> ChooseFileToSave() override;
  void ShowMessage(const std::string& text, MessageKind kind) override;
  bool Confirm(const std::string& question) override;
  bool ShowEraseDialog() override;
  void RepaintStatus() override;

  // Brings every widget to the state of its control.
  void Sync();
  // Runs one of the logic's handlers and shows what it changed.
  template <typename Handler>
  void Run(Handler handler);
  QFileDialog& FileDialog(bool save);

  ModalRunner& modals_;
  TEraseAdrDlg* eraseDialog_ = nullptr;
  QFileDialog* FwUpdOpenDialog = nullptr;
  QFileDialog* FwDnlSaveDialog = nullptr;
  ProgressBarView progress_;
  MainForm logic_;
  bool closed_ = false;
};
