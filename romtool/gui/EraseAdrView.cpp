/*
 * Builds the erase range dialog's widgets in code and passes what the operator does to logic_,
 * which decides the outcome. Text is copied by hand: from the logic to the edits once, after
 * FormCreate, and back on each OK press. The handlers then close the dialog with the logic's
 * ModalResult, which ShowModal must clear before each showing. Errors come back through ShowError
 * as message boxes over this dialog.
 */
#include "EraseAdrView.h"

#include <QFrame>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>

namespace {

QLabel* MakeLabel(QWidget* parent, const char* name, const char* text, int left, int top) {
  auto* label = new QLabel(QString::fromUtf8(text), parent);
  label->setObjectName(QString::fromUtf8(name));
  label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  label->move(left, top);
  label->adjustSize();
  return label;
}

QLineEdit* MakeEdit(QWidget* parent, const char* name, int left, int top) {
  auto* edit = new QLineEdit(parent);
  edit->setObjectName(QString::fromUtf8(name));
  edit->setGeometry(left, top, 121, 20);
  return edit;
}

QPushButton* MakeButton(QWidget* parent, const char* name, const char* text, int left, int top) {
  auto* button = new QPushButton(QString::fromUtf8(text), parent);
  button->setObjectName(QString::fromUtf8(name));
  button->setGeometry(left, top, 75, 25);
  return button;
}

}  // namespace

TEraseAdrDlg::TEraseAdrDlg(QWidget* parent, ModalRunner& modals)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint |
                          Qt::MSWindowsFixedSizeDialogHint),
      modals_(modals),
      logic_(*this) {
  setObjectName(QStringLiteral("EraseAdrDlg"));
  setWindowTitle(QString::fromUtf8("消去アドレス"));
  QFont font(QString::fromUtf8(kFormFontFamily));
  font.setPixelSize(kFormFontPixels);
  // Set before the labels are made: adjustSize in MakeLabel measures with the font they inherit
  // from the dialog.
  setFont(font);
  setFixedSize(348, 126);

  OKBtn = MakeButton(this, "OKBtn", "OK", 260, 8);
  OKBtn->setDefault(true);
  CancelBtn = MakeButton(this, "CancelBtn", "キャンセル", 260, 46);
  Bevel1 = new QFrame(this);
  Bevel1->setObjectName(QStringLiteral("Bevel1"));
  Bevel1->setFrameStyle(QFrame::Box | QFrame::Sunken);
  Bevel1->setGeometry(8, 8, 241, 105);
  Label1 = MakeLabel(this, "Label1", "開始アドレス", 24, 32);
  StartAdrEdit = MakeEdit(this, "StartAdrEdit", 112, 32);
  Label2 = MakeLabel(this, "Label2", "終了アドレス", 24, 72);
  EndAdrEdit = MakeEdit(this, "EndAdrEdit", 112, 72);
  // Tab order: the order of declaration.
  setTabOrder(OKBtn, CancelBtn);
  setTabOrder(CancelBtn, StartAdrEdit);
  setTabOrder(StartAdrEdit, EndAdrEdit);

  connect(OKBtn, &QPushButton::clicked, this, [this] { OKBtnClick(); });
  connect(CancelBtn, &QPushButton::clicked, this, [this] { CancelBtnClick(); });

  logic_.FormCreate();
  StartAdrEdit->setText(QString::fromStdString(logic_.StartAdrEdit));
  EndAdrEdit->setText(QString::fromStdString(logic_.EndAdrEdit));
}

int TEraseAdrDlg::ShowModal() {
  // The dialog is reused, so a result left from the last showing would make OKBtnClick close it
  // even when the logic sets none.
  logic_.ModalResult = mrNone;
  setResult(mrNone);
  QScreen* screen = this->screen() != nullptr ? this->screen() : QGuiApplication::primaryScreen();
  if (screen != nullptr) {
    const QRect area = screen->geometry();
    // On a 1920 by 1080 screen at the origin this gives (786, 477).
    move(area.left() + (area.width() - width()) / 2, area.top() + (area.height() - height()) / 2);
  }
  return modals_.Exec(*this);
}

void TEraseAdrDlg::OKBtnClick() {
  logic_.StartAdrEdit = StartAdrEdit->text().toStdString();
  logic_.EndAdrEdit = EndAdrEdit->text().toStdString();
  logic_.OKBtnClick();
  // While the logic leaves mrNone the dialog stays open, with the typed text still in the edits.
  if (logic_.ModalResult != mrNone) done(logic_.ModalResult);
}

void TEraseAdrDlg::CancelBtnClick() {
  // The edits are not copied here, so text typed since the last OK press does not reach the logic.
  logic_.CancelBtnClick();
  done(logic_.ModalResult);
}

void TEraseAdrDlg::reject() {
  // Goes through the logic instead of QDialog::reject, so that done() gets the logic's result on
  // this path too.
  CancelBtnClick();
}

void TEraseAdrDlg::ShowError(const std::string& message) {
  ShowMessageBox(modals_, this, message, MessageKind::kError);
}
