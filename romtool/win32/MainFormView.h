// TForm1: the main window as a Win32 window over the MainForm logic. The controls show the
// logic's controls (texts, places, visibility, availability), refreshed after every call
// into the logic; the window answers the logic's modal interactions with the system's
// dialogs and message boxes.
//
// The program start runs on the window's thread. Each button's flow runs on a worker thread
// of its own, so that the window keeps painting and answering the desktop while the device
// is written and programs; meanwhile the window ignores the operator's input (its dialogs
// take theirs) and holds a close request until the flow has ended.
#pragma once

#include <windows.h>

#include <string>
#include <thread>
#include <vector>

#include "MainForm.h"
#include "dialogs.h"
#include "flow_thread.h"
#include "progress.h"
#include "view_rules.h"

class TEraseAdrDlg;

class TForm1 final : private OperatorDialogs {
 public:
  // `arguments`: the command-line arguments after the program's path.
  TForm1(HINSTANCE instance, std::vector<std::string> arguments);
  // Lets a flow still running (only when the message loop ended under it) end first.
  ~TForm1() override;
  TForm1(const TForm1&) = delete;
  TForm1& operator=(const TForm1&) = delete;

  // Makes the window, hidden, and runs FormCreate (the command-line switches and the device
  // search) before it can be shown. False when the window could not be made.
  bool Create();
  // The dialog the erase operation shows; made after this window, as at program start.
  void SetEraseDialog(TEraseAdrDlg* dialog) { eraseDialog_ = dialog; }

  // For the message loop: true when `message` is done with, either ignored (the operator's
  // input to this window while a flow runs) or handled as dialog navigation (Tab, Enter).
  bool PreTranslate(MSG& message);

  HWND Window() const { return window_; }
  MainForm& Logic() { return logic_; }
  bool FlowRunning() const { return gate_.FlowRunning(); }

 private:
  struct Controls {
    HWND FileLoadButton = nullptr;
    HWND FwUpdateButton = nullptr;
    HWND FwDownloadButton = nullptr;
    HWND RomEraseButton = nullptr;
    HWND CloseButton = nullptr;
    HWND ProductGroupBox = nullptr;
    HWND ProductLabel = nullptr;
    HWND DpProductLabel = nullptr;
    HWND DeviceChooser = nullptr;
    HWND ProductCodeLabel = nullptr;
    HWND DpProductCodeLabel = nullptr;
    HWND Label1 = nullptr;
    HWND DpBiosVerLabel = nullptr;
    HWND Label2 = nullptr;
    HWND DpAppVerLabel = nullptr;
    HWND Label3 = nullptr;
    HWND DpCanUpdateLabel = nullptr;
    HWND StatusEdit = nullptr;
    HWND ProgressBar = nullptr;
  };

  static LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
  LRESULT Handle(UINT message, WPARAM wParam, LPARAM lParam);
  void MakeControls();
  void OnCommand(int id, int code);

  // OperatorDialogs, on the window's thread.
  std::optional<std::string> ChooseFileToOpen() override;
  std::optional<std::string> ChooseFileToSave() override;
  void ShowMessage(const std::string& text, MessageKind kind) override;
  bool Confirm(const std::string& question) override;
  bool ShowEraseDialog() override;
  void RepaintStatus() override;

  // Brings every control to the state of the logic's, at its place.
  void Sync();
  // Places every control at the current dots per inch (labels sized to their texts).
  void Layout();
  // The form's font at `dpi`, for the window and every control.
  void SetDpi(int dpi);
  // Shows the bar's state.
  void ShowProgress(const ProgressState& state);
  // Runs a flow on a worker thread; FlowEnded follows on this thread.
  template <typename Flow>
  void Start(Flow flow);
  void FlowEnded();
  void Act(CloseGate::Action action);
  // FormClose, once, and the window goes.
  void CloseNow();

  HINSTANCE instance_;
  HWND window_ = nullptr;
  Controls c_;
  HFONT font_ = nullptr;
  int dpi_ = kDesignDpi;
  TEraseAdrDlg* eraseDialog_ = nullptr;
  RomFileDialog FwUpdOpenDialog{false};
  RomFileDialog FwDnlSaveDialog{true};
  std::vector<std::string> shownChoices_;
  // What the logic calls: this window's dialogs and bar, reached from a flow's thread.
  DialogsOnWindowThread dialogsForFlows_;
  ProgressForFlows progressForFlows_;
  MainForm logic_;
  CloseGate gate_;
  std::thread worker_;
  bool closed_ = false;
};
