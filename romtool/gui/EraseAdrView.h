// TEraseAdrDlg: the erase range dialog as a Qt dialog over the EraseAdrDialog logic. Made
// once at program start and shown modally for every erase; the two fields keep what the
// operator typed between showings.
#pragma once

#include <QDialog>

#include "EraseAdr.h"
#include "ModalRunner.h"

class QFrame;
class QLabel;
class QLineEdit;
class QPushButton;

class TEraseAdrDlg final : public QDialog, private ErrorBox {
 public:
  // Runs FormCreate. The dialog stays hidden until ShowModal.
  explicit TEraseAdrDlg(QWidget* parent = nullptr, ModalRunner& modals = DefaultModalRunner());

  // Shows the dialog modally, centred on the screen; the modal result (mrOk or mrCancel)
  // once it closes.
  int ShowModal();

  EraseAdrDialog& Logic() { return logic_; }

  // The components, in the order the form declares them.
  QPushButton* OKBtn;
  QPushButton* CancelBtn;
  QFrame* Bevel1;
  QLabel* Label1;
  QLineEdit* StartAdrEdit;
  QLabel* Label2;
  QLineEdit* EndAdrEdit;

  // Esc and the window frame close the dialog as the cancel button does.
  void reject() override;

 private:
  void ShowError(const std::string& message) override;
  void OKBtnClick();
  void CancelBtnClick();

  ModalRunner& modals_;
  EraseAdrDialog logic_;
};
