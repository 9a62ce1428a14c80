#include "MainFormView.h"

#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QFileDialog>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QProgressBar>
#include <QPushButton>

#include "EraseAdrView.h"

namespace {

constexpr int kButtonLeft = 312;
constexpr int kDataLabelLeft = 144;

// Shown once when the window is asked to close while a flow runs.
constexpr const char* kCloseHeldNotice =
    "処理中です. 完了してから終了します.\n\n"
    "\t完了するまで USB ケーブルを抜いたり、\n"
    "\t機器の電源を切らないでください.";

// The input a window takes from the operator. Everything else (paint, resize, activation,
// the desktop's close request) goes on as usual.
bool IsOperatorInput(const QEvent& event) {
  switch (event.type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::Wheel:
    case QEvent::ContextMenu:
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::ShortcutOverride:
    case QEvent::Shortcut:
    case QEvent::InputMethod:
    case QEvent::TouchBegin:
    case QEvent::TouchUpdate:
    case QEvent::TouchEnd:
    case QEvent::TabletPress:
    case QEvent::TabletRelease:
      return true;
    default:
      return false;
  }
}

QPushButton* MakeButton(QWidget* parent, const char* name, const Control& control) {
  auto* button = new QPushButton(QString::fromStdString(control.text), parent);
  button->setObjectName(QString::fromUtf8(name));
  button->setGeometry(kButtonLeft, control.top, 89, 25);
  // Enter presses the focused button, as on the platform the program comes from.
  button->setAutoDefault(true);
  return button;
}

QLabel* MakeLabel(QWidget* parent, const char* name, const std::string& text, int left, int top) {
  auto* label = new QLabel(QString::fromStdString(text), parent);
  label->setObjectName(QString::fromUtf8(name));
  label->setTextFormat(Qt::PlainText);
  label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  label->move(left, top);
  label->adjustSize();
  return label;
}

QProgressBar* MakeProgressBar(QWidget* parent) {
  auto* bar = new QProgressBar(parent);
  bar->setObjectName(QStringLiteral("ProgressBar"));
  bar->setGeometry(88, 224, 313, 20);
  bar->setTextVisible(false);
  bar->setRange(0, 100);
  bar->setValue(0);
  return bar;
}

void ShowButton(QPushButton* button, const Control& control) {
  button->setText(QString::fromStdString(control.text));
  button->move(kButtonLeft, control.top);
  button->setHidden(!control.visible);
  button->setEnabled(control.enabled);
}

// Labels size themselves to their text.
void ShowLabel(QLabel* label, const Control& control) {
  const QString text = QString::fromStdString(control.text);
  if (label->text() != text) {
    label->setText(text);
    label->adjustSize();
  }
  label->move(kDataLabelLeft, control.top);
  label->setHidden(!control.visible);
  label->setEnabled(control.enabled);
}

void ShowChooser(QComboBox* chooser, const MainForm& logic) {
  QStringList choices;
  for (const std::string& choice : logic.DeviceChoices)
    choices.push_back(QString::fromStdString(choice));
  QStringList shown;
  for (int i = 0; i < chooser->count(); ++i) shown.push_back(chooser->itemText(i));
  if (shown != choices) {
    chooser->clear();
    chooser->addItems(choices);
  }
  chooser->setCurrentIndex(logic.DeviceChoice);
  chooser->setHidden(!logic.DeviceChooser.visible);
}

}  // namespace

TForm1::TForm1(std::vector<std::string> arguments, ModalRunner& modals, QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint |
                          Qt::MSWindowsFixedSizeDialogHint),
      ProgressBar(MakeProgressBar(this)),
      modals_(modals),
      progress_(ProgressBar),
      dialogsForFlows_(*this, *this),
      progressForFlows_(*this, progress_),
      logic_(dialogsForFlows_, progressForFlows_, std::move(arguments)) {
  setObjectName(QStringLiteral("Form1"));
  setWindowTitle(QString::fromUtf8("ファームウェアの更新"));
  QFont font(QString::fromUtf8(kFormFontFamily));
  font.setPixelSize(kFormFontPixels);
  setFont(font);
  setFixedSize(412, 258);
  move(381, 291);

  FileLoadButton = MakeButton(this, "FileLoadButton", logic_.FileLoadButton);
  FwUpdateButton = MakeButton(this, "FwUpdateButton", logic_.FwUpdateButton);
  FwDownloadButton = MakeButton(this, "FwDownloadButton", logic_.FwDownloadButton);
  RomEraseButton = MakeButton(this, "RomEraseButton", logic_.RomEraseButton);
  CloseButton = MakeButton(this, "CloseButton", logic_.CloseButton);

  ProductGroupBox = new QGroupBox(QString::fromUtf8("製品情報"), this);
  ProductGroupBox->setObjectName(QStringLiteral("ProductGroupBox"));
  ProductGroupBox->setGeometry(8, 16, 289, 193);
  QGroupBox* box = ProductGroupBox;
  ProductLabel = MakeLabel(box, "ProductLabel", "製品名:", 16, 32);
  DpProductLabel = MakeLabel(box, "DpProductLabel", logic_.DpProductLabel.text, kDataLabelLeft,
                             logic_.DpProductLabel.top);
  DeviceChooser = new QComboBox(box);
  DeviceChooser->setObjectName(QStringLiteral("DeviceChooser"));
  // From just after "製品名:" to the group's right edge: room for the model and the address.
  DeviceChooser->setGeometry(72, logic_.DeviceChooser.top, 209, 20);
  DeviceChooser->setHidden(true);
  ProductCodeLabel = MakeLabel(box, "ProductCodeLabel", "製品コード:", 16, 64);
  DpProductCodeLabel = MakeLabel(box, "DpProductCodeLabel", logic_.DpProductCodeLabel.text,
                                 kDataLabelLeft, logic_.DpProductCodeLabel.top);
  Label1 = MakeLabel(box, "Label1", "BIOS バージョン:", 16, 96);
  DpBiosVerLabel = MakeLabel(box, "DpBiosVerLabel", logic_.DpBiosVerLabel.text, kDataLabelLeft,
                             logic_.DpBiosVerLabel.top);
  Label2 = MakeLabel(box, "Label2", "カードI/F バージョン:", 16, 128);
  DpAppVerLabel = MakeLabel(box, "DpAppVerLabel", logic_.DpAppVerLabel.text, kDataLabelLeft,
                            logic_.DpAppVerLabel.top);
  Label3 = MakeLabel(box, "Label3", "ファームウェア更新:", 16, 160);
  DpCanUpdateLabel = MakeLabel(box, "DpCanUpdateLabel", logic_.DpCanUpdateLabel.text,
                               kDataLabelLeft, logic_.DpCanUpdateLabel.top);

  StatusEdit = new QLineEdit(this);
  StatusEdit->setObjectName(QStringLiteral("StatusEdit"));
  StatusEdit->setGeometry(8, logic_.StatusEdit.top, 73, 20);
  StatusEdit->setReadOnly(true);
  QPalette face = StatusEdit->palette();
  face.setColor(QPalette::Base, face.color(QPalette::Button));
  StatusEdit->setPalette(face);

  // The designed tab order: FwUpdateButton, ProductGroupBox, CloseButton, FwDownloadButton,
  // ProgressBar, FileLoadButton, RomEraseButton, StatusEdit. The group box and the bar take
  // no focus, so Tab passes over them; Qt leaves such widgets where they are in the chain,
  // so they take tab focus while the chain is built.
  QWidget* const tabOrder[] = {FwUpdateButton, ProductGroupBox, CloseButton,    FwDownloadButton,
                               ProgressBar,    FileLoadButton,  RomEraseButton, StatusEdit};
  const Qt::FocusPolicy boxPolicy = ProductGroupBox->focusPolicy();
  const Qt::FocusPolicy barPolicy = ProgressBar->focusPolicy();
  ProductGroupBox->setFocusPolicy(Qt::TabFocus);
  ProgressBar->setFocusPolicy(Qt::TabFocus);
  for (std::size_t i = 0; i + 1 < std::size(tabOrder); ++i) {
    setTabOrder(tabOrder[i], tabOrder[i + 1]);
  }
  ProductGroupBox->setFocusPolicy(boxPolicy);
  ProgressBar->setFocusPolicy(barPolicy);

  connect(FileLoadButton, &QPushButton::clicked, this,
          [this] { Start([this] { logic_.FileLoadButtonClick(); }); });
  connect(FwUpdateButton, &QPushButton::clicked, this,
          [this] { Start([this] { logic_.FwUpdateButtonClick(); }); });
  connect(FwDownloadButton, &QPushButton::clicked, this,
          [this] { Start([this] { logic_.FwDownloadButtonClick(); }); });
  connect(RomEraseButton, &QPushButton::clicked, this,
          [this] { Start([this] { logic_.RomEraseButtonClick(); }); });
  connect(CloseButton, &QPushButton::clicked, this, [this] { close(); });
  // Another device opens off this thread, as every flow does.
  connect(DeviceChooser, &QComboBox::activated, this, [this](int index) {
    if (index != logic_.DeviceChoice) Start([this, index] { logic_.DeviceChooserChange(index); });
  });

  logic_.DecimalSeparator = QLocale().decimalPoint().toStdString();
  Run([this] { logic_.FormCreate(); });
}

TForm1::~TForm1() {
  // The window's thread must go on answering the flow until it ends.
  while (worker_ != nullptr) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
}

template <typename Handler>
void TForm1::Run(Handler handler) {
  handler();
  Sync();
}

// The logic's state is never read while it is written. While a flow runs, the worker
// writes it, and this thread reads it (Sync) only inside a call the worker makes through
// dialogsForFlows_, while the worker waits for that call to return; the bar's state that
// progressForFlows_ shares is guarded by its mutex. FlowEnded waits for the worker's thread
// to finish before it reads the state. Starting the thread, queuing a call and waiting for
// it, and waiting for the thread order every access on one side before the other's.
template <typename Flow>
void TForm1::Start(Flow flow) {
  // A click that reaches a button in spite of the input filter starts nothing.
  if (worker_ != nullptr) return;
  worker_.reset(QThread::create(std::move(flow)));
  connect(worker_.get(), &QThread::finished, this, [this] { FlowEnded(); });
  qApp->installEventFilter(this);
  worker_->start();
}

void TForm1::FlowEnded() {
  worker_->wait();
  worker_.reset();
  qApp->removeEventFilter(this);
  Sync();
  // With the notice still to answer, ShowCloseNotice closes the window.
  if (closeRequested_ && !closeNoticeDue_) close();
}

void TForm1::ShowCloseNotice() {
  ShowMessageBox(modals_, this, kCloseHeldNotice, MessageKind::kInformation);
  closeNoticeDue_ = false;
  // The flow may have ended while the notice was open.
  if (worker_ == nullptr) close();
}

bool TForm1::eventFilter(QObject* watched, QEvent* event) {
  // Dialogs and message boxes are windows of their own and take their input as usual.
  auto* widget = qobject_cast<QWidget*>(watched);
  if (worker_ != nullptr && widget != nullptr && widget->window() == this &&
      IsOperatorInput(*event)) {
    // Left unhandled rather than taken: the keys a system acts on when a window leaves
    // them (Alt+F4 on Windows) still work.
    event->ignore();
    return true;
  }
  return QWidget::eventFilter(watched, event);
}

void TForm1::Sync() {
  ShowButton(FileLoadButton, logic_.FileLoadButton);
  ShowButton(FwUpdateButton, logic_.FwUpdateButton);
  ShowButton(FwDownloadButton, logic_.FwDownloadButton);
  ShowButton(RomEraseButton, logic_.RomEraseButton);
  ShowButton(CloseButton, logic_.CloseButton);
  ShowLabel(DpProductLabel, logic_.DpProductLabel);
  ShowLabel(DpProductCodeLabel, logic_.DpProductCodeLabel);
  ShowLabel(DpBiosVerLabel, logic_.DpBiosVerLabel);
  ShowLabel(DpAppVerLabel, logic_.DpAppVerLabel);
  ShowLabel(DpCanUpdateLabel, logic_.DpCanUpdateLabel);
  ShowChooser(DeviceChooser, logic_);
  StatusEdit->setText(QString::fromStdString(logic_.StatusEdit.text));
}

void TForm1::closeEvent(QCloseEvent* event) {
  if (worker_ != nullptr || closeNoticeDue_) {
    event->ignore();
    if (!closeRequested_) {
      closeRequested_ = true;
      closeNoticeDue_ = true;
      // Shown once this event has returned: Qt grants any close request that comes while a
      // window is still inside its close event.
      QMetaObject::invokeMethod(
          this, [this] { ShowCloseNotice(); }, Qt::QueuedConnection);
    }
    return;
  }
  if (!closed_) {
    closed_ = true;
    Run([this] { logic_.FormClose(); });
  }
  event->accept();
}

QFileDialog& TForm1::FileDialog(bool save) {
  QFileDialog*& dialog = save ? FwDnlSaveDialog : FwUpdOpenDialog;
  // Made on first use, then kept, so that each showing starts where the last one ended.
  if (dialog == nullptr) {
    dialog = new QFileDialog(this);
    dialog->setObjectName(save ? QStringLiteral("FwDnlSaveDialog")
                               : QStringLiteral("FwUpdOpenDialog"));
    SetUpRomFileDialog(*dialog, save);
  }
  return *dialog;
}

std::optional<std::string> TForm1::ChooseFileToOpen() {
  Sync();
  QFileDialog& dialog = FileDialog(false);
  if (modals_.Exec(dialog) != QDialog::Accepted) return std::nullopt;
  return ChosenFile(dialog);
}

std::optional<std::string> TForm1::ChooseFileToSave() {
  Sync();
  QFileDialog& dialog = FileDialog(true);
  if (modals_.Exec(dialog) != QDialog::Accepted) return std::nullopt;
  return ChosenFile(dialog);
}

void TForm1::ShowMessage(const std::string& text, MessageKind kind) {
  Sync();
  ShowMessageBox(modals_, this, text, kind);
}

bool TForm1::Confirm(const std::string& question) {
  Sync();
  return AskConfirmation(modals_, this, question);
}

bool TForm1::ShowEraseDialog() {
  Sync();
  return eraseDialog_ != nullptr && eraseDialog_->ShowModal() == mrOk;
}

// Painted at once, so that every status word of a flow shows, however briefly; the rest of
// the window shows its new state with the next paint.
void TForm1::RepaintStatus() {
  Sync();
  if (StatusEdit->isVisible()) StatusEdit->repaint();
}
