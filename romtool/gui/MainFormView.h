// TForm1: the main window as a Qt widget over the MainForm logic. The widgets show the
// logic's controls (texts, places, visibility, availability), refreshed after every call
// into the logic; the window answers the logic's modal interactions with Qt dialogs.
//
// The program start runs on the window's thread. Each button's flow runs on a worker thread
// of its own, so that the window keeps painting and answering the desktop while the device
// is written and programs; meanwhile the window takes no input and holds a close request
// until the flow has ended.
#pragma once

#include <QWidget>
#include <memory>
#include <string>
#include <vector>

#include "MainForm.h"
#include "ModalRunner.h"
#include "ProgressBarView.h"
#include "WindowThread.h"

class QFileDialog;
class QGroupBox;
class QLabel;
class QLineEdit;
class QComboBox;
class QProgressBar;
class QPushButton;
class TEraseAdrDlg;

class TForm1 final : public QWidget, private OperatorDialogs {
 public:
  // Builds the window and runs FormCreate (the command-line switches in `arguments`, the
  // arguments after the program's path, and the device search) before it is shown.
  explicit TForm1(std::vector<std::string> arguments, ModalRunner& modals = DefaultModalRunner(),
                  QWidget* parent = nullptr);
  // Lets a flow still running (only when the application quit under it) end first.
  ~TForm1() override;

  // The dialog the erase operation shows; made after this window, as at program start.
  void SetEraseDialog(TEraseAdrDlg* dialog) { eraseDialog_ = dialog; }

  // The logic's state: to be read only while no flow runs.
  MainForm& Logic() { return logic_; }
  ProgressBarView& Progress() { return progress_; }
  // From a button's click until its flow has ended and the window shows the outcome.
  bool FlowRunning() const { return worker_ != nullptr; }

  QPushButton* FileLoadButton;
  QPushButton* FwUpdateButton;
  QPushButton* FwDownloadButton;
  QPushButton* RomEraseButton;
  QPushButton* CloseButton;
  QGroupBox* ProductGroupBox;
  QLabel* ProductLabel;
  QLabel* DpProductLabel;
  // With several devices attached: which one the window works on, in place of the product.
  QComboBox* DeviceChooser;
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
  // FormClose, once, however the window is closed; while a flow runs, once it has ended.
  void closeEvent(QCloseEvent* event) override;
  // While a flow runs: the input meant for this window.
  bool eventFilter(QObject* watched, QEvent* event) override;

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
  // Runs one of the logic's handlers on this thread and shows what it changed.
  template <typename Handler>
  void Run(Handler handler);
  // Runs a button's flow on a worker thread; FlowEnded follows on this thread.
  template <typename Flow>
  void Start(Flow flow);
  void FlowEnded();
  // Says that a close request waits for the flow; closes the window if it has ended since.
  void ShowCloseNotice();
  QFileDialog& FileDialog(bool save);

  ModalRunner& modals_;
  TEraseAdrDlg* eraseDialog_ = nullptr;
  QFileDialog* FwUpdOpenDialog = nullptr;
  QFileDialog* FwDnlSaveDialog = nullptr;
  ProgressBarView progress_;
  // What the logic calls: this window's dialogs and progress_, reached from a flow's thread.
  DialogsOnWindowThread dialogsForFlows_;
  ProgressOnWindowThread progressForFlows_;
  MainForm logic_;
  std::unique_ptr<QThread> worker_;
  bool closeRequested_ = false;
  // From a close request during a flow until its notice has been answered.
  bool closeNoticeDue_ = false;
  bool closed_ = false;
};
