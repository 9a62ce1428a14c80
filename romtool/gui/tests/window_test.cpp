// The real Qt windows, offscreen, over the real program core and library logic on
// emulated devices in this process.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include <QCloseEvent>
#include <QElapsedTimer>
#include <QFontInfo>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMouseEvent>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QWindow>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>

#include "EraseAdrView.h"
#include "MainFormView.h"
#include "emulator/in_process_devices.h"
#include "gui_test_support.h"
#include "progress.h"
#include "romfile.h"

namespace guitest {
namespace {

using ::testing::ElementsAre;
using namespace std::chrono_literals;

// Reaches the clock of the current fixture's devices_ from the sleep functions below, which are
// handed nothing but a duration. The WindowTest constructor sets it, and it may be used only while
// that fixture lives.
emulator::ManualClock* g_clock = nullptr;

// The wait used unless a test changes it: no real time passes, the devices' clock just jumps. A
// 3000 ms wait returns at once with the devices 3 s further on.
void AdvanceClock(std::uint32_t milliseconds) {
  g_clock->Advance(std::chrono::milliseconds(milliseconds));
}

// The device layer's waits take real time, and the devices' clock moves on as much: a
// device programs for as long as its configuration says while the window's thread goes on.
void SleepInRealTime(std::uint32_t milliseconds) {
  // The real sleep comes first, so this function does not put the devices' clock ahead of the time
  // that has really passed.
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
  AdvanceClock(milliseconds);
}

// The sample firmware file made by the build, and its contents.
struct SampleFile {
  SampleFile() {
    NullProgress progress;
    // EXPECT, because a fatal assertion cannot be used in a constructor. A failed load is
    // therefore reported while the test goes on. The members are initialized before this body
    // runs, so the image to fill already exists.
    EXPECT_EQ(LoadRomFile(DEMO_ROM, header, *image, progress), kRomFileOk);
  }
  std::string path = DEMO_ROM;
  RomFileHeader header{};
  // Holds a whole ROM, so it is kept on the heap and not in the test's stack frame.
  std::unique_ptr<RomImage> image = std::make_unique<RomImage>();
};

// Joins the emulated devices, the scripted answers to dialogs and the two windows for one test. A
// test sets deviceConfig_ if it needs to, calls Start, queues one step in modals_ for each dialog
// it expects, in the order they open, and then clicks. The order of the members below is part of
// the design, as it decides what outlives what.
class WindowTest : public ::testing::Test {
 protected:
  WindowTest() {
    g_clock = &devices_.Clock();
    // Set after g_clock, which AdvanceClock dereferences. Tests that need the window's loop to
    // turn during a wait put SleepInRealTime here later.
    SetSleepFunction(AdvanceClock);
    // Device holds of this test program only: tests run side by side.
    holds_ = std::filesystem::temp_directory_path() /
             ("window-test-holds-" + std::to_string(::getpid()));
    std::filesystem::create_directories(holds_);
    SetDeviceHoldDirectory(holds_.string());
  }
  ~WindowTest() override {
    // The body of the destructor runs before the members go, so the window closes while devices_
    // and modals_ still exist. form_ is null in a test that never called Start.
    if (form_ && form_->isVisible()) form_->close();
    // Both sleep functions reach into devices_ through g_clock, so neither may stay installed once
    // this fixture is gone.
    SetSleepFunction(nullptr);
    std::filesystem::remove_all(holds_);
  }

  std::filesystem::path holds_;

  // Program start: the main window (with the device search), then the erase dialog.
  TForm1& Start(std::vector<std::string> arguments, bool device = true) {
    // The configuration is handed over here, so a test changes deviceConfig_ before it calls
    // Start.
    if (device) devices_.Add(deviceConfig_, 1);
    // Before the window is built, since its construction includes the device search. Without an
    // added device the search finds nothing.
    devices_.Attach();
    form_ = std::make_unique<TForm1>(std::move(arguments), modals_);
    // The dialog needs the window as its parent and the window needs the dialog for its erase
    // flow. The window is therefore built first and told of the dialog afterwards.
    eraseDialog_ = std::make_unique<TEraseAdrDlg>(form_.get(), modals_);
    form_->SetEraseDialog(eraseDialog_.get());
    form_->show();
    // Painted once, as the event loop would have done by the time of the first click.
    QApplication::processEvents();
    // The reference holds until the fixture goes or Start is called again, which would replace the
    // window.
    return *form_;
  }

  // The device that Start added. After Start with device=false there is none to ask for.
  emulator::QorDevice& Device() { return devices_.Device(0); }

  // Reads the emulated ROM directly, without going through the window. A failed read is reported
  // as a test failure and the bytes are still returned, so a comparison that follows may fail as
  // well.
  std::vector<std::uint8_t> DeviceRom(std::uint32_t address, std::uint32_t length) {
    std::vector<std::uint8_t> bytes(length);
    EXPECT_TRUE(Device().ReadRom(address, bytes));
    return bytes;
  }

  // Declared ahead of the windows and so destroyed after them: a window that is still open has its
  // device until its own end.
  emulator::InProcessDevices devices_;
  // The device Start attaches.
  emulator::QorDeviceConfig deviceConfig_;
  // Both windows are given this object in Start, so it too has to be declared before them.
  ScriptedModals modals_;
  // The dialog is a child of the window: it goes first.
  std::unique_ptr<TForm1> form_;
  // Members are destroyed in reverse order, so this one goes before form_ and takes itself off its
  // parent's list of children. In the other order the window would delete the dialog as its child
  // and this pointer would delete it a second time.
  std::unique_ptr<TEraseAdrDlg> eraseDialog_;
};

// The name is the widget's object name. The position is relative to the widget's parent, as
// QWidget::geometry() gives it.
struct Geometry {
  const char* name;
  int left, top, width, height;
};

// Finds the widget at any depth below the window. The ASSERT leaves only this helper, so the
// caller's loop goes on to the next widget, and the trace says which name failed.
void ExpectGeometry(QWidget& window, const Geometry& g) {
  SCOPED_TRACE(g.name);
  auto* widget = window.findChild<QWidget*>(Q(g.name));
  ASSERT_NE(widget, nullptr);
  EXPECT_EQ(widget->geometry(), QRect(g.left, g.top, g.width, g.height));
}

// The position counts from the label's parent. In the main window that is ProductGroupBox at (8,
// 16), so a label given as (16, 32) stands at (24, 48) in the window.
struct LabelPlace {
  const char* name;
  const char* text;
  int left, top;
};

// A label at its place, with its text, and as large as its text.
void ExpectLabel(QWidget& window, const LabelPlace& l) {
  SCOPED_TRACE(l.name);
  auto* label = window.findChild<QLabel*>(Q(l.name));
  ASSERT_NE(label, nullptr);
  EXPECT_EQ(label->text(), Q(l.text));
  EXPECT_EQ(label->pos(), QPoint(l.left, l.top));
  EXPECT_EQ(label->size(), label->sizeHint());
  // Measures the text in the label's own font as well, so a size hint too small for the text would
  // not pass unnoticed.
  EXPECT_GE(label->width(), label->fontMetrics().horizontalAdvance(label->text()));
}

// The size is in pixels, so it does not change with the screen's resolution. Comparing with this
// font checks what was requested; which font Qt really found is a question for QFontInfo.
QFont FormFont() {
  QFont font(Q("IPAPGothic"));
  font.setPixelSize(12);
  return font;
}

// The window's widgets of `names`, in the order Tab visits the focus chain from `first`.
std::vector<std::string> FocusChain(QWidget* first, const std::vector<std::string>& names) {
  std::vector<std::string> chain;
  QWidget* w = first;
  // The focus chain is a ring, so the walk starts and stops at `first`, and the test has to come
  // after the first step. The ring also holds widgets that Tab skips, such as disabled ones, and
  // others that `names` leaves out; only the named ones are collected.
  do {
    const std::string name = w->objectName().toStdString();
    if (std::find(names.begin(), names.end(), name) != names.end()) chain.push_back(name);
    w = w->nextInFocusChain();
  } while (w != first);
  return chain;
}

// --- The main window as designed

TEST_F(WindowTest, MainWindowIsLaidOutAsDesigned) {
  // Without a device the labels show the texts for a missing product, and the buttons that need
  // one are disabled.
  TForm1& form = Start({"download", "erase"}, /*device=*/false);
  EXPECT_EQ(form.windowTitle(), Q("ファームウェアの更新"));
  EXPECT_EQ(form.size(), QSize(412, 258));
  EXPECT_EQ(form.minimumSize(), QSize(412, 258));
  EXPECT_EQ(form.maximumSize(), QSize(412, 258));
  // The mask holds both bits, so either button on the frame makes this fail.
  EXPECT_FALSE(form.windowFlags() & (Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint));
  EXPECT_EQ(form.pos(), QPoint(381, 291));
  EXPECT_EQ(form.font(), FormFont());
  // The font is installed, not a stand-in.
  EXPECT_EQ(QFontInfo(form.font()).family(), Q("IPAPGothic"));
  EXPECT_EQ(form.DpProductLabel->font(), FormFont());

  const Geometry controls[] = {
      {"FileLoadButton", 312, 24, 89, 25},    {"FwUpdateButton", 312, 64, 89, 25},
      {"FwDownloadButton", 312, 104, 89, 25}, {"RomEraseButton", 312, 144, 89, 25},
      {"CloseButton", 312, 184, 89, 25},      {"ProductGroupBox", 8, 16, 289, 193},
      {"StatusEdit", 8, 224, 73, 20},         {"ProgressBar", 88, 224, 313, 20},
  };
  for (const Geometry& g : controls) ExpectGeometry(form, g);
  const LabelPlace labels[] = {
      {"ProductLabel", "製品名:", 16, 32},
      {"DpProductLabel", "製品が見つかりません", 144, 32},
      {"ProductCodeLabel", "製品コード:", 16, 64},
      {"DpProductCodeLabel", "製品が見つかりません", 144, 64},
      {"Label1", "BIOS バージョン:", 16, 96},
      {"DpBiosVerLabel", "?.??", 144, 96},
      {"Label2", "カードI/F バージョン:", 16, 128},
      {"DpAppVerLabel", "?.??", 144, 128},
      {"Label3", "ファームウェア更新:", 16, 160},
      {"DpCanUpdateLabel", "更新はできません", 144, 160},
  };
  for (const LabelPlace& l : labels) {
    ExpectLabel(form, l);
    EXPECT_EQ(form.findChild<QLabel*>(Q(l.name))->parentWidget(), form.ProductGroupBox);
  }
  const std::pair<QPushButton*, const char*> buttons[] = {{form.FileLoadButton, "読み込み"},
                                                          {form.FwUpdateButton, "更新"},
                                                          {form.FwDownloadButton, "ダウンロード"},
                                                          {form.RomEraseButton, "消去"},
                                                          {form.CloseButton, "閉じる"}};
  for (const auto& [button, text] : buttons) EXPECT_EQ(button->text(), Q(text));
  EXPECT_EQ(form.ProductGroupBox->title(), Q("製品情報"));

  EXPECT_TRUE(form.StatusEdit->isReadOnly());
  EXPECT_EQ(form.StatusEdit->text(), QString());
  // The read-only field has the colour of a button face and not that of a field one can type in.
  EXPECT_EQ(form.StatusEdit->palette().color(QPalette::Base),
            form.palette().color(QPalette::Button));
  EXPECT_EQ(form.ProgressBar->minimum(), 0);
  EXPECT_EQ(form.ProgressBar->maximum(), 100);
  EXPECT_EQ(form.ProgressBar->value(), 0);

  const std::vector<std::string> tabOrder = {
      "FwUpdateButton", "ProductGroupBox", "CloseButton",    "FwDownloadButton",
      "ProgressBar",    "FileLoadButton",  "RomEraseButton", "StatusEdit"};
  // Disabled buttons stay in the chain, so all eight names are found even without a device.
  EXPECT_EQ(FocusChain(form.FwUpdateButton, tabOrder), tabOrder);
  // Tab passes over the group box and the bar, and over disabled buttons: without a device
  // only Load and Close are usable.
  QApplication::setActiveWindow(&form);
  form.CloseButton->setFocus();
  // Fatal, because the loop below dereferences focusWidget(), which is null when nothing has the
  // focus.
  ASSERT_EQ(QApplication::focusWidget(), form.CloseButton);
  std::vector<std::string> visited;
  // Three presses go once round. From Close, Tab skips the disabled Download and the bar and
  // reaches Load; it skips the disabled Erase and reaches StatusEdit; it skips the disabled Update
  // and the group box and is back at Close.
  for (int i = 0; i < 3; ++i) {
    QKeyEvent tab(QEvent::KeyPress, Qt::Key_Tab, Qt::NoModifier);
    // sendEvent delivers the key before it returns, so the focus has already moved when the next
    // line reads it.
    QApplication::sendEvent(QApplication::focusWidget(), &tab);
    visited.push_back(QApplication::focusWidget()->objectName().toStdString());
  }
  EXPECT_THAT(visited, ElementsAre("FileLoadButton", "StatusEdit", "CloseButton"));
}

// Builds its own windows instead of calling Start, one for each set of arguments. No device is
// added and no erase dialog is set, as nothing here is clicked.
TEST_F(WindowTest, SwitchesPlaceTheButtons) {
  struct Case {
    std::vector<std::string> arguments;
    int downloadTop, eraseTop, closeTop;
    bool downloadShown, eraseShown;
  };
  // A shown button moves those below it down by 40; a hidden one takes no room. With "DOWNLOAD"
  // alone, Download is at 104, the hidden Erase at 144 and Close at 144 too. The cases also show
  // that letter case does not matter, that a repeated switch counts once, and that a leading "-"
  // or "/" makes the word no switch at all.
  const Case cases[] = {
      {{"download", "erase"}, 104, 144, 184, true, true},
      {{"DOWNLOAD"}, 104, 144, 144, true, false},
      {{"Erase", "erase"}, 104, 104, 144, false, true},
      {{}, 104, 104, 104, false, false},
      {{"-erase", "/download"}, 104, 104, 104, false, false},
  };
  devices_.Attach();
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    TForm1 form(c.arguments, modals_);
    // isVisible() is false for the children of a window that is not shown, so this has to precede
    // the visibility checks below.
    form.show();
    EXPECT_EQ(form.FwDownloadButton->geometry(), QRect(312, c.downloadTop, 89, 25));
    EXPECT_EQ(form.RomEraseButton->geometry(), QRect(312, c.eraseTop, 89, 25));
    EXPECT_EQ(form.CloseButton->geometry(), QRect(312, c.closeTop, 89, 25));
    EXPECT_EQ(form.FwDownloadButton->isVisible(), c.downloadShown);
    EXPECT_EQ(form.RomEraseButton->isVisible(), c.eraseShown);
    EXPECT_TRUE(form.FileLoadButton->isVisible());
    EXPECT_EQ(form.FileLoadButton->y(), 24);
    EXPECT_EQ(form.FwUpdateButton->y(), 64);
    // No device: only Load and Close can be used.
    EXPECT_TRUE(form.FileLoadButton->isEnabled());
    EXPECT_TRUE(form.CloseButton->isEnabled());
    EXPECT_FALSE(form.FwUpdateButton->isEnabled());
    EXPECT_FALSE(form.FwDownloadButton->isEnabled());
    EXPECT_FALSE(form.RomEraseButton->isEnabled());
    form.close();
  }
}

TEST_F(WindowTest, VersionsUseTheUsersDecimalSeparator) {
  // A default-constructed QLocale takes the default in force at that moment, so this keeps the one
  // to put back.
  const QLocale before;
  // The version labels are filled during Start, so the German default has to be in place before
  // it. It is put back straight after, as other tests expect "1.00" with a point.
  QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
  TForm1& form = Start({});
  QLocale::setDefault(before);
  EXPECT_EQ(form.DpBiosVerLabel->text(), Q("1,00"));
  EXPECT_EQ(form.DpAppVerLabel->text(), Q("1,00"));
}

// --- Operations, clicked through the window

TEST_F(WindowTest, LoadThenUpdateWritesTheFileIntoTheDevice) {
  const SampleFile sample;
  TForm1& form = Start({});
  EXPECT_EQ(form.DpProductLabel->text(), Q("QOR-720KX"));
  EXPECT_EQ(form.DpProductCodeLabel->text(), Q("07200001"));
  EXPECT_EQ(form.DpBiosVerLabel->text(), Q("1.00"));
  EXPECT_EQ(form.DpAppVerLabel->text(), Q("1.00"));
  EXPECT_EQ(form.DpCanUpdateLabel->text(), Q("更新が可能です."));
  EXPECT_FALSE(form.FwUpdateButton->isEnabled());

  // Both recorders exist before the click, so they see what is painted from the start of the flow.
  PaintedTexts status(form.StatusEdit);
  PaintedValues progress(form.ProgressBar);
  QString statusDuringMessage;
  modals_.Then(ChooseFile(sample.path, [](QFileDialog& dialog) {
    EXPECT_EQ(dialog.acceptMode(), QFileDialog::AcceptOpen);
    EXPECT_EQ(dialog.fileMode(), QFileDialog::ExistingFile);
    EXPECT_EQ(dialog.nameFilters(), QStringList{Q("ROMファイル(*.zfw)")});
    EXPECT_EQ(dialog.defaultSuffix(), Q("zfw"));
  }));
  // The step is wrapped to read the status field while the message is open; once the flow has
  // ended the field is empty again.
  const auto loaded = ExpectInformation("ファイルの読み込みを完了しました.");
  modals_.Then([&](QDialog& box) {
    statusDuringMessage = form.StatusEdit->text();
    return loaded(box);
  });
  ClickAndWait(form, form.FileLoadButton);
  // Every dialog queued has appeared. One that never opened would leave its step behind.
  EXPECT_EQ(modals_.Pending(), 0u);
  EXPECT_EQ(statusDuringMessage, Q("完了"));
  EXPECT_THAT(status.texts, ElementsAre("読み込み中", "完了", ""));
  // The bar showed the whole file read (one step a KiB) before the message, then went back
  // to 0.
  ASSERT_GE(progress.values.size(), 2u);
  // The last value painted is the reset to 0, so the one before it is the end of the read.
  // imageEnd is the last byte and not one past it, hence the + 1; an image from 0 to 0x1FFFF has
  // 0x20000 bytes and gives 128.
  EXPECT_EQ(progress.values[progress.values.size() - 2],
            static_cast<int>((sample.header.imageEnd - sample.header.imageStart + 1) >> 10));
  EXPECT_EQ(progress.values.back(), 0);
  EXPECT_EQ(form.ProgressBar->value(), 0);
  EXPECT_EQ(form.DpBiosVerLabel->text(), Q("1.00 --> 1.10"));
  EXPECT_EQ(form.DpAppVerLabel->text(), Q("1.00 --> 1.10"));
  // The text grew from "1.00" to "1.00 --> 1.10", so the label has to have been resized with it.
  EXPECT_EQ(form.DpBiosVerLabel->size(), form.DpBiosVerLabel->sizeHint());
  EXPECT_TRUE(form.FwUpdateButton->isEnabled());

  // Drops the texts of the load, so that the list checked below is the update's alone.
  status.texts.clear();
  // Filled when the box opens and checked after the click, by which time the box itself is closed.
  Shown question;
  modals_.Then(PressInBox(kYesButtonText, &question));
  modals_.Then(ExpectInformation("ファームウェアの更新を完了しました."));
  ClickAndWait(form, form.FwUpdateButton);
  EXPECT_EQ(question.title, Q("確認"));
  EXPECT_EQ(question.icon, QMessageBox::Question);
  EXPECT_EQ(question.text, Q("QOR-720KX のファームウェア更新を開始してよろしいですか？\n\n"
                             "\t更新が完了するまで USB ケーブルを抜いたり、\n"
                             "\t機器の電源を切らないでください."));
  // The outer parentheses are needed: the preprocessor would split the macro's arguments at the
  // comma inside the braces.
  EXPECT_EQ(question.buttons, (QStringList{Q("はい(&Y)"), Q("いいえ(&N)")}));
  // A backup first, then the write, the wait and the read-back.
  EXPECT_THAT(status.texts,
              ElementsAre("受信中", "保存中", "送信中", "更新中", "受信中", "比較中", "完了", ""));
  // The update read the ROM back: Update waits for the next load.
  EXPECT_FALSE(form.FwUpdateButton->isEnabled());
  EXPECT_TRUE(
      std::equal(sample.image->begin(), sample.image->end(), DeviceRom(0, kRomImageSize).begin()));
  // Fatal, since the next line reads the first element. The whole update is one commit.
  ASSERT_EQ(Device().Commits().size(), 1u);
  EXPECT_TRUE(Device().Commits()[0].matched);
  EXPECT_TRUE(Device().Violations().empty());
}

TEST_F(WindowTest, AnsweringNoLeavesTheDeviceAlone) {
  const SampleFile sample;
  TForm1& form = Start({});
  modals_.Then(ChooseFile(sample.path));
  modals_.Then(ExpectInformation("ファイルの読み込みを完了しました."));
  ClickAndWait(form, form.FileLoadButton);
  // Start's device search has already sent commands. After this, an empty record means that the
  // question alone sent nothing.
  Device().ClearRecord();
  PaintedTexts status(form.StatusEdit);
  modals_.Then([](QDialog& dialog) {
    // Another kind of dialog in this place makes the cast throw std::bad_cast.
    auto& box = dynamic_cast<QMessageBox&>(dialog);
    // "いいえ(&N)" is the Escape button and "はい(&Y)" the default.
    EXPECT_EQ(box.escapeButton(), ButtonOf(box, Q("いいえ(&N)")));
    EXPECT_EQ(box.defaultButton(), ButtonOf(box, Q("はい(&Y)")));
    box.escapeButton()->click();
    return box.result();
  });
  ClickAndWait(form, form.FwUpdateButton);
  EXPECT_TRUE(Device().Commands().empty());
  EXPECT_TRUE(status.texts.empty());
  // The loaded file is still there to be written, unlike after a completed update, which leaves
  // the button disabled.
  EXPECT_TRUE(form.FwUpdateButton->isEnabled());
}

TEST_F(WindowTest, LoadingAFileForAnotherModelIsRefused) {
  const std::filesystem::path file =
      std::filesystem::path(::testing::TempDir()) / "qor508-window-test.zfw";
  SampleFile sample;
  // The product id takes sixteen characters, padded with spaces; the literal's terminating zero is
  // not copied. The image stays as it was, so the model is all that differs from the sample.
  std::memcpy(sample.header.productId.data(), "QOR-508         ", 16);
  NullProgress none;
  ASSERT_EQ(SaveRomFile(file, sample.header, *sample.image, none), kRomFileOk);
  TForm1& form = Start({});
  modals_.Then(ChooseFile(file.string()));
  modals_.Then(ExpectError("この機器用のファイルではありません."));
  ClickAndWait(form, form.FileLoadButton);
  EXPECT_FALSE(form.FwUpdateButton->isEnabled());
  // No " --> " with a new version: the refused file left the display as it was.
  EXPECT_EQ(form.DpBiosVerLabel->text(), Q("1.00"));
  EXPECT_EQ(form.StatusEdit->text(), QString());
  std::filesystem::remove(file);
}

TEST_F(WindowTest, DownloadOverAnExistingFileAsksFirst) {
  // Given some content before the click, so that the flow meets an existing file. The stream is a
  // temporary and has closed the file before the download begins.
  const std::filesystem::path file =
      std::filesystem::path(::testing::TempDir()) / "download-window-test.zfw";
  { std::ofstream(file) << "old"; }
  TForm1& form = Start({"download"});
  // A marker at an address that is easy to recognize. It is written after Start, which adds the
  // device, and before the download reads the ROM.
  ASSERT_TRUE(Device().WriteRom(0x12345, std::vector<std::uint8_t>{0x5A}));
  modals_.Then(ChooseFile(file.string(), [](QFileDialog& dialog) {
    EXPECT_EQ(dialog.acceptMode(), QFileDialog::AcceptSave);
    // The flow asks about an existing file itself.
    EXPECT_TRUE(dialog.testOption(QFileDialog::DontConfirmOverwrite));
    EXPECT_EQ(dialog.nameFilters(), QStringList{Q("ROMファイル(*.zfw)")});
    EXPECT_EQ(dialog.defaultSuffix(), Q("zfw"));
  }));
  Shown question;
  modals_.Then(PressInBox(kYesButtonText, &question));
  modals_.Then(ExpectInformation("ダウンロードを完了しました."));
  ClickAndWait(form, form.FwDownloadButton);
  EXPECT_EQ(question.title, Q("確認"));
  EXPECT_EQ(question.text, Q("上書きしますか？"));

  RomFileHeader header;
  auto image = std::make_unique<RomImage>();
  NullProgress none;
  // Read back with the library's own loader, so this checks that the download is a valid firmware
  // file as well as what it holds.
  ASSERT_EQ(LoadRomFile(file, header, *image, none), kRomFileOk);
  EXPECT_EQ((*image)[0x12345], 0x5A);
  EXPECT_TRUE(std::equal(image->begin(), image->end(), DeviceRom(0, kRomImageSize).begin()));
  std::filesystem::remove(file);
}

// --- The erase dialog

TEST_F(WindowTest, EraseDialogIsLaidOutAsDesigned) {
  Start({"erase"}, /*device=*/false);
  TEraseAdrDlg& dialog = *eraseDialog_;
  EXPECT_FALSE(dialog.isVisible());
  EXPECT_EQ(dialog.windowTitle(), Q("消去アドレス"));
  EXPECT_EQ(dialog.size(), QSize(348, 126));
  // Equal limits mean that the dialog cannot be resized.
  EXPECT_EQ(dialog.minimumSize(), dialog.maximumSize());
  EXPECT_EQ(dialog.font(), FormFont());
  const Geometry components[] = {
      {"Bevel1", 8, 8, 241, 105},       {"StartAdrEdit", 112, 32, 121, 20},
      {"EndAdrEdit", 112, 72, 121, 20}, {"OKBtn", 260, 8, 75, 25},
      {"CancelBtn", 260, 46, 75, 25},
  };
  for (const Geometry& g : components) ExpectGeometry(dialog, g);
  ExpectLabel(dialog, {"Label1", "開始アドレス", 24, 32});
  ExpectLabel(dialog, {"Label2", "終了アドレス", 24, 72});
  EXPECT_EQ(dialog.OKBtn->text(), Q("OK"));
  EXPECT_TRUE(dialog.OKBtn->isDefault());
  EXPECT_EQ(dialog.CancelBtn->text(), Q("キャンセル"));
  EXPECT_EQ(dialog.StartAdrEdit->text(), Q("00000000"));
  EXPECT_EQ(dialog.EndAdrEdit->text(), Q("00000000"));
  const std::vector<std::string> tabOrder = {"OKBtn", "CancelBtn", "StartAdrEdit", "EndAdrEdit"};
  EXPECT_EQ(FocusChain(dialog.OKBtn, tabOrder), tabOrder);

  // Shown in the middle of the screen.
  QRect placed;
  // The position is taken while the dialog is being shown, and rejecting it then lets ShowModal
  // return.
  modals_.Then([&](QDialog& shown) {
    placed = shown.frameGeometry();
    shown.reject();
    return shown.result();
  });
  EXPECT_EQ(dialog.ShowModal(), mrCancel);
  EXPECT_EQ(placed.center(), dialog.screen()->geometry().center());
}

TEST_F(WindowTest, EraseClearsTheRangeTypedInTheDialog) {
  TForm1& form = Start({"erase"});
  std::vector<std::uint8_t> pattern(0x30000);
  // The values run from 0 to 250, so none can be mistaken for an erased 0xFF. The period of 251
  // does not divide a 64 KiB block: offset 0x10000 holds 25 and not 0, so a block in the wrong
  // place would be noticed.
  for (std::size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<std::uint8_t>(i % 251);
  ASSERT_TRUE(Device().WriteRom(0, pattern));
  Device().ClearRecord();

  // The designed texts first (the end is not above the start), then a valid range.
  modals_.Then([&](QDialog& dialog) {
    auto& erase = dynamic_cast<TEraseAdrDlg&>(dialog);
    erase.OKBtn->click();
    // The refused range gives the dialog no result, so it stays open for the second try.
    EXPECT_EQ(erase.result(), mrNone);
    erase.StartAdrEdit->setText(Q("10000"));
    erase.EndAdrEdit->setText(Q("1ffff"));
    erase.OKBtn->click();
    return erase.result();
  });
  // This box opens during the first click on OK, while the step above is still running. That is
  // why it comes between the dialog and the end message in the queue.
  modals_.Then(ExpectError("終了アドレスの値が無効です."));
  modals_.Then(ExpectInformation("ＲＯＭの消去を完了しました."));
  ClickAndWait(form, form.RomEraseButton);
  // The texts are read as hexadecimal without a prefix, in either letter case. The end belongs to
  // the range, so 10000 to 1ffff is 0x10000 bytes, the middle one of the three blocks written.
  EXPECT_EQ(EraseStart, 0x10000u);
  EXPECT_EQ(EraseEnd, 0x1FFFFu);
  const std::vector<std::uint8_t> rom = DeviceRom(0, 0x30000);
  EXPECT_TRUE(std::equal(rom.begin(), rom.begin() + 0x10000, pattern.begin()));
  EXPECT_TRUE(std::all_of(rom.begin() + 0x10000, rom.begin() + 0x20000,
                          [](std::uint8_t b) { return b == 0xFF; }));
  // The block after the range still holds the pattern, so the erase did not run past its end.
  EXPECT_TRUE(std::equal(rom.begin() + 0x20000, rom.end(), pattern.begin() + 0x20000));

  // The texts typed stay for the next showing; cancelling ends the flow without a word.
  QString startShown;
  modals_.Then([&](QDialog& dialog) {
    auto& erase = dynamic_cast<TEraseAdrDlg&>(dialog);
    startShown = erase.StartAdrEdit->text();
    erase.CancelBtn->click();
    return erase.result();
  });
  // Forgets the first erase, so that the empty record below speaks for the cancelled one.
  Device().ClearRecord();
  ClickAndWait(form, form.RomEraseButton);
  EXPECT_EQ(startShown, Q("10000"));
  EXPECT_TRUE(Device().Commands().empty());
}

TEST_F(WindowTest, KeysAndTheFrameCloseTheEraseDialogAsItsButtonsDo) {
  Start({"erase"});
  struct Case {
    const char* how;
    int result;
  };
  // Enter in an address field presses OK (the range typed is valid); Escape and the
  // window frame cancel.
  const Case cases[] = {{"enter", mrOk}, {"escape", mrCancel}, {"frame", mrCancel}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    // Copied into a std::string, so that the comparisons below compare characters and not
    // pointers.
    modals_.Then([how = std::string(c.how)](QDialog& dialog) {
      auto& erase = dynamic_cast<TEraseAdrDlg&>(dialog);
      // Shown here so that the isVisible() check below proves that the key or the frame closed it.
      erase.show();
      erase.EndAdrEdit->setText(Q("FFFF"));
      if (how == "frame") {
        erase.close();
      } else {
        QKeyEvent key(QEvent::KeyPress, how == "enter" ? Qt::Key_Return : Qt::Key_Escape,
                      Qt::NoModifier);
        // Sent to the field and not to the dialog: the line edit leaves Return and Escape
        // unhandled, and Qt passes them on to the dialog.
        QApplication::sendEvent(erase.EndAdrEdit, &key);
      }
      EXPECT_FALSE(erase.isVisible());
      return erase.result();
    });
    EXPECT_EQ(eraseDialog_->ShowModal(), c.result);
  }
}

// --- Closing

TEST_F(WindowTest, ClosingTheWindowClosesTheDeviceOnce) {
  TForm1& form = Start({});
  // The open window holds the volume locked, which gives the checks after the close something to
  // differ from.
  EXPECT_TRUE(devices_.Platform().VolumeLocked(1));
  EXPECT_GT(devices_.Platform().OpenHandleCount(), 0);
  form.CloseButton->click();
  EXPECT_FALSE(form.isVisible());
  EXPECT_FALSE(devices_.Platform().VolumeLocked(1));
  EXPECT_EQ(devices_.Platform().UnlockRequests(1), 1);
  EXPECT_EQ(devices_.Platform().OpenHandleCount(), 0);
  EXPECT_EQ(form.Logic().RomImage, nullptr);
  // A second close of the closed window must not unlock the volume again.
  form.close();
  EXPECT_EQ(devices_.Platform().UnlockRequests(1), 1);
}

// --- While a flow runs

// The longest time the event loop went without turning, from construction until read:
// the gaps between the ticks of a short timer.
class LoopTurns {
 public:
  LoopTurns() {
    QObject::connect(&timer_, &QTimer::timeout, &timer_, [this] { Tick(); });
    // Started before the timer, because each tick restarts this clock to measure the gap.
    since_.start();
    timer_.start(5);
  }
  std::chrono::milliseconds LongestGap() {
    // Counts the gap still open at the time of reading, even if the loop has not turned since.
    Tick();
    return std::chrono::milliseconds(longest_);
  }

 private:
  // restart() returns the milliseconds since the last call and begins anew. With ticks at 5 and 10
  // ms and the next only at 130 ms, the longest gap is 120.
  void Tick() { longest_ = std::max(longest_, since_.restart()); }

  QTimer timer_;
  QElapsedTimer since_;
  qint64 longest_ = 0;
};

// Presses and releases in the middle of the widget, as a button clicks on a release inside it. The
// buttons argument is the state after the event: left held for the press, none for the release.
void ClickWithMouse(QWidget* widget) {
  const QPointF at(widget->width() / 2.0, widget->height() / 2.0);
  const QPointF global = widget->mapToGlobal(at);
  QMouseEvent press(QEvent::MouseButtonPress, at, global, Qt::LeftButton, Qt::LeftButton,
                    Qt::NoModifier);
  QApplication::sendEvent(widget, &press);
  QMouseEvent release(QEvent::MouseButtonRelease, at, global, Qt::LeftButton, Qt::NoButton,
                      Qt::NoModifier);
  QApplication::sendEvent(widget, &release);
}

// A line edit inserts the event's text and not its key code, so typing a letter needs `text`; keys
// such as Return do without. The release matters too, as Space clicks a button only then.
void PressKey(QWidget* widget, Qt::Key key, const QString& text = {}) {
  QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, text);
  QApplication::sendEvent(widget, &press);
  QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier, text);
  QApplication::sendEvent(widget, &release);
}

// Answers a file dialog with a cancel. If some other dialog opens, the failure prints its title.
// The braces turn the enumerator into the int a step returns.
ScriptedModals::Step CancelFileDialog() {
  return [](QDialog& dialog) {
    EXPECT_NE(dynamic_cast<QFileDialog*>(&dialog), nullptr) << dialog.windowTitle().toStdString();
    return int{QDialog::Rejected};
  };
}

struct CloseCase {
  const char* name;
  // The operator leaves the notice open until the flow has ended.
  bool noticeOpenUntilFlowEnds;
};

// GoogleTest finds this through the argument's namespace and prints the case's name instead of its
// raw bytes.
void PrintTo(const CloseCase& c, std::ostream* os) {
  *os << c.name;
}

class CloseDuringFlowTest : public WindowTest, public ::testing::WithParamInterface<CloseCase> {};

TEST_P(CloseDuringFlowTest, WindowTurnsItsLoopAndClosesOnlyOnceTheUpdateHasEnded) {
  const SampleFile sample;
  // Long enough for the close requests and the notice to fall within the programming.
  deviceConfig_.programmingTime = 3s;
  TForm1& form = Start({});
  modals_.Then(ChooseFile(sample.path));
  modals_.Then(ExpectInformation("ファイルの読み込みを完了しました."));
  ClickAndWait(form, form.FileLoadButton);
  ASSERT_TRUE(form.FwUpdateButton->isEnabled());
  // Only now, so the load above spent no real time on the device layer's waits. From here the 3 s
  // of programming are 3 s for the window as well.
  SetSleepFunction(SleepInRealTime);

  std::vector<std::string> shown;
  modals_.Then(PressInBox(kYesButtonText));
  Shown notice;
  // Kept in a local that outlives the event loops below, since the step refers to it.
  const auto answerNotice = PressInBox(kOkButtonText, &notice);
  modals_.Then([&](QDialog& box) {
    shown.push_back("notice");
    EXPECT_TRUE(form.FlowRunning());
    if (GetParam().noticeOpenUntilFlowEnds) {
      // Asked again while the notice is open: nothing more is shown.
      form.close();
      // Turns the loop from inside the notice's step, so the flow goes on beneath the open notice.
      // The end message is answered during this call, which is why it is queued after the notice.
      EXPECT_TRUE(RunEventLoopUntil([&] { return !form.FlowRunning(); }));
      // The flow has ended, its message answered: the window waits for the notice.
      EXPECT_TRUE(form.isVisible());
    }
    return answerNotice(box);
  });
  const auto answerEnd = ExpectInformation("ファームウェアの更新を完了しました.");
  modals_.Then([&](QDialog& box) {
    shown.push_back("end message");
    EXPECT_TRUE(form.isVisible());
    // Every call the flow made on the bar shows before its message: the comparison, complete.
    EXPECT_GT(form.ProgressBar->maximum(), 0);
    // The check above that the maximum is over 0 keeps an untouched bar, 0 of 0, from passing
    // here.
    EXPECT_EQ(form.ProgressBar->value(), form.ProgressBar->maximum());
    return answerEnd(box);
  });

  // Made after the load, so that only the update is measured.
  LoopTurns turns;
  // Clicked from inside the event loop, which a click that ran the flow would stop.
  QTimer::singleShot(0, form.FwUpdateButton, &QPushButton::click);
  ASSERT_TRUE(RunEventLoopUntil([&] { return form.StatusEdit->text() == Q("更新中"); }));
  // The desktop asks the window to close (its frame, Alt+F4) while the device programs.
  QCloseEvent fromDesktop;
  // Goes to the native window's handle, the way a request from the desktop arrives, and not
  // through QWidget::close().
  QApplication::sendEvent(form.windowHandle(), &fromDesktop);
  // An event starts out accepted, so false means that the window refused it.
  EXPECT_FALSE(fromDesktop.isAccepted());
  ASSERT_TRUE(RunEventLoopUntil([&] { return !shown.empty(); }));
  if (!GetParam().noticeOpenUntilFlowEnds) {
    EXPECT_TRUE(form.FlowRunning());
    EXPECT_TRUE(form.isVisible());
    EXPECT_EQ(shown, std::vector<std::string>{"notice"});
    // Asked again while waiting: nothing more is shown.
    form.close();
    EXPECT_TRUE(form.isVisible());
  }
  // Nobody asks again: the window remembers the earlier request and closes by itself when the flow
  // is over.
  ASSERT_TRUE(RunEventLoopUntil([&] { return !form.isVisible(); }));
  // The timer ticks every 5 ms. A flow that held up the loop during the 3 s of programming would
  // leave a gap far above this limit.
  EXPECT_LT(turns.LongestGap(), 100ms);

  // Three requests to close, one notice: the whole list is compared, so a repeated one would fail.
  EXPECT_EQ(shown, (std::vector<std::string>{"notice", "end message"}));
  EXPECT_EQ(notice.title, Q("情報"));
  EXPECT_EQ(notice.icon, QMessageBox::Information);
  EXPECT_EQ(notice.text, Q("処理中です. 完了してから終了します.\n\n"
                           "\t完了するまで USB ケーブルを抜いたり、\n"
                           "\t機器の電源を切らないでください."));
  EXPECT_EQ(notice.buttons, QStringList{Q(kOkButtonText)});
  EXPECT_TRUE(
      std::equal(sample.image->begin(), sample.image->end(), DeviceRom(0, kRomImageSize).begin()));
  ASSERT_EQ(Device().Commits().size(), 1u);
  EXPECT_TRUE(Device().Commits()[0].matched);
  // Closed once, after the flow: the device closed and the image released.
  EXPECT_EQ(devices_.Platform().UnlockRequests(1), 1);
  EXPECT_EQ(devices_.Platform().OpenHandleCount(), 0);
  EXPECT_EQ(form.Logic().RomImage, nullptr);
}

// The function turns each case's name into part of the test's name, so the names may hold only
// letters and digits and must differ.
INSTANTIATE_TEST_SUITE_P(Notice, CloseDuringFlowTest,
                         ::testing::Values(CloseCase{"AnsweredAtOnce", false},
                                           CloseCase{"OpenUntilTheFlowHasEnded", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(WindowTest, WhileAFlowRunsTheWindowTakesNoInputButTheFlowsDialogsDo) {
  deviceConfig_.programmingTime = 1s;
  TForm1& form = Start({"erase"});
  ASSERT_TRUE(Device().WriteRom(0x100, std::vector<std::uint8_t>{0x5A}));
  // Set before the click, so that the window can be tried during the 1 s of programming.
  SetSleepFunction(SleepInRealTime);

  // The range is typed with keys into the dialog the flow opens.
  modals_.Then([](QDialog& dialog) {
    auto& erase = dynamic_cast<TEraseAdrDlg&>(dialog);
    erase.show();
    erase.EndAdrEdit->clear();
    for (int i = 0; i < 4; ++i) PressKey(erase.EndAdrEdit, Qt::Key_F, Q("F"));
    PressKey(erase.EndAdrEdit, Qt::Key_Return);
    EXPECT_FALSE(erase.isVisible());
    return erase.result();
  });
  modals_.Then(ExpectInformation("ＲＯＭの消去を完了しました."));
  form.RomEraseButton->click();
  // From here the erase is under way, and all the inputs below have to be sent before it ends.
  ASSERT_TRUE(RunEventLoopUntil([&] { return form.StatusEdit->text() == Q("イレース中"); }));

  QApplication::setActiveWindow(&form);
  // Gives the focus a known place, so that a Tab or a click that gets through shows as a change.
  form.FileLoadButton->setFocus();
  struct Input {
    const char* name;
    std::function<void()> send;
  };
  const Input inputs[] = {
      {"mouse on Close", [&] { ClickWithMouse(form.CloseButton); }},
      {"mouse on Load", [&] { ClickWithMouse(form.FileLoadButton); }},
      {"Return on Load", [&] { PressKey(form.FileLoadButton, Qt::Key_Return); }},
      {"Space on Erase", [&] { PressKey(form.RomEraseButton, Qt::Key_Space); }},
      {"Tab", [&] { PressKey(form.FileLoadButton, Qt::Key_Tab); }},
      // A click that reaches a button all the same starts no second flow.
      {"click on Load", [&] { form.FileLoadButton->click(); }},
  };
  for (const Input& input : inputs) {
    SCOPED_TRACE(input.name);
    input.send();
    // Lets anything the input may have posted take effect before the checks.
    QApplication::processEvents();
    EXPECT_TRUE(form.isVisible());
    EXPECT_TRUE(form.FlowRunning());
    EXPECT_EQ(QApplication::focusWidget(), form.FileLoadButton);
    // Only the erase's end message is still to come.
    EXPECT_EQ(modals_.Pending(), 1u);
  }
  ASSERT_TRUE(RunEventLoopUntil([&] { return !form.FlowRunning(); }));
  // Four times "F" arrived in the field as FFFF. The start was left at 00000000, so the marker at
  // 0x100 lies in the range.
  EXPECT_EQ(EraseEnd, 0xFFFFu);
  EXPECT_EQ(DeviceRom(0x100, 1), std::vector<std::uint8_t>{0xFF});

  // Once the flow has ended, the same input starts flows again.
  modals_.Then(CancelFileDialog());
  ClickWithMouse(form.FileLoadButton);
  EXPECT_TRUE(RunEventLoopUntil([&] { return !form.FlowRunning(); }));
  modals_.Then(CancelFileDialog());
  PressKey(form.FileLoadButton, Qt::Key_Return);
  EXPECT_TRUE(RunEventLoopUntil([&] { return !form.FlowRunning(); }));
  // The two waits would succeed as well if no flow had started. That both steps are used up proves
  // that the click and the key each opened the file dialog.
  EXPECT_EQ(modals_.Pending(), 0u);
  EXPECT_TRUE(form.isVisible());
}

}  // namespace
}  // namespace guitest
