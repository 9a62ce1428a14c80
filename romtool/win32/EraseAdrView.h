// TEraseAdrDlg: the erase range dialog as a Win32 dialog over the EraseAdrDialog logic.
// Made once at program start and shown modally for every erase; the two fields keep what
// the operator typed between showings.
#pragma once

#include <windows.h>

#include <string>

#include "EraseAdr.h"

class TEraseAdrDlg final : private ErrorBox {
 public:
  // Runs FormCreate. The dialog is made each time it is shown.
  TEraseAdrDlg();
  ~TEraseAdrDlg() override;
  TEraseAdrDlg(const TEraseAdrDlg&) = delete;
  TEraseAdrDlg& operator=(const TEraseAdrDlg&) = delete;

  // Shows the dialog modally over `owner`, centred on the screen; the modal result (mrOk
  // or mrCancel) once it closes.
  int ShowModal(HWND owner);

  EraseAdrDialog& Logic() { return logic_; }
  // The dialog while it is shown, else null.
  HWND Window() const { return window_; }

 private:
  static INT_PTR CALLBACK DialogProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
  INT_PTR Handle(UINT message, WPARAM wParam, LPARAM lParam);
  void SetUp();
  // Sizes the dialog and places every control at `dpi`, in the form's font.
  void Layout(int dpi);
  // The fields' texts into the logic: kept for the next showing however this one ends.
  void KeepTexts();
  void OKBtnClick();
  void CancelBtnClick();
  void ShowError(const std::string& message) override;

  EraseAdrDialog logic_;
  HWND window_ = nullptr;
  HFONT font_ = nullptr;
};
