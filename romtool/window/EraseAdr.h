// The erase range dialog's logic, apart from any window toolkit: two hexadecimal address
// texts, tested when OK is pressed, and the range they give.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "erase_range.h"

// The range the erase flow clears. Set to 0 when the dialog is created; whenever the
// dialog closes with OK, EraseStart < EraseEnd and both come from the texts confirmed then.
extern std::uint32_t EraseStart;
extern std::uint32_t EraseEnd;

// Modal results of a dialog.
enum ModalResult : int { mrNone = 0, mrOk = 1, mrCancel = 2 };

// Shows an error box ("エラー", error icon, one "OK" button) over the dialog.
class ErrorBox {
 public:
  virtual ~ErrorBox() = default;
  virtual void ShowError(const std::string& message) = 0;
};

class EraseAdrDialog {
 public:
  explicit EraseAdrDialog(ErrorBox& errors) : errors_(errors) {}

  // Runs once, when the dialog is made: EraseStart and EraseEnd 0, both fields "00000000".
  void FormCreate();
  // Tests the two texts; closes with OK (ModalResult mrOk) only for a valid range, else
  // shows what is wrong and stays open (mrNone).
  void OKBtnClick();
  void CancelBtnClick() { ModalResult = mrCancel; }

  // The texts of StartAdrEdit and EndAdrEdit, kept between showings.
  std::string StartAdrEdit;
  std::string EndAdrEdit;
  int ModalResult = mrNone;

 private:
  ErrorBox& errors_;
};
