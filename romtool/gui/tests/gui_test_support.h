// What the tests of the Qt windows share: one QApplication for the test program, a modal
// runner that answers the windows' dialogs from a script, a way to let a flow started by a
// click run to its end, and a record of what a widget showed each time it was painted.
#pragma once

#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDeadlineTimer>
#include <QDialog>
#include <QEvent>
#include <QEventLoop>
#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QTimer>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "MainFormView.h"
#include "ModalRunner.h"

namespace guitest {

// The QApplication lives from before the first test to after the last.
class QtEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    static int argc = 1;
    static char name[] = "romtool-gui-test";
    static char* argv[] = {name, nullptr};
    app_ = std::make_unique<QApplication>(argc, argv);
    // The window's backups and history go to the user's state folder: this program's own,
    // also for the programs it starts.
    state_ = std::filesystem::temp_directory_path() /
             ("romtool-gui-test-state-" + std::to_string(::getpid()));
    ::setenv("XDG_STATE_HOME", state_.c_str(), 1);
  }
  void TearDown() override {
    app_.reset();
    std::error_code error;
    std::filesystem::remove_all(state_, error);
  }

 private:
  std::unique_ptr<QApplication> app_;
  std::filesystem::path state_;
};

inline QString Q(const char* utf8) {
  return QString::fromUtf8(utf8);
}

// Answers each modal dialog with the next step of its script; a dialog that the script did
// not expect is a failure and is cancelled.
class ScriptedModals final : public ModalRunner {
 public:
  using Step = std::function<int(QDialog&)>;

  ~ScriptedModals() override {
    EXPECT_TRUE(steps_.empty()) << steps_.size() << " expected dialog(s) never shown";
  }

  void Then(Step step) { steps_.push_back(std::move(step)); }
  std::size_t Pending() const { return steps_.size(); }

  int Exec(QDialog& dialog) override {
    if (steps_.empty()) {
      ADD_FAILURE() << "unexpected dialog \"" << dialog.windowTitle().toStdString() << "\"";
      return QDialog::Rejected;
    }
    Step step = std::move(steps_.front());
    steps_.pop_front();
    return step(dialog);
  }

 private:
  std::deque<Step> steps_;
};

// The button of `box` with the text, or null.
inline QAbstractButton* ButtonOf(QMessageBox& box, const QString& text) {
  for (QAbstractButton* button : box.buttons()) {
    if (button->text() == text) return button;
  }
  return nullptr;
}

struct Shown {
  QString title;
  QMessageBox::Icon icon = QMessageBox::NoIcon;
  QString text;
  QStringList buttons;
};

// Expects a message box, keeps what it showed in `shown` (when given), and presses the
// button with the text `press`.
inline ScriptedModals::Step PressInBox(const char* press, Shown* shown = nullptr) {
  return [press, shown](QDialog& dialog) {
    auto* box = dynamic_cast<QMessageBox*>(&dialog);
    if (box == nullptr) {
      ADD_FAILURE() << "expected a message box, got \"" << dialog.windowTitle().toStdString()
                    << "\"";
      return int{QDialog::Rejected};
    }
    if (shown != nullptr) {
      shown->title = box->windowTitle();
      shown->icon = box->icon();
      shown->text = box->text();
      shown->buttons.clear();
      for (QAbstractButton* button : box->buttons()) shown->buttons << button->text();
    }
    QAbstractButton* button = ButtonOf(*box, Q(press));
    if (button == nullptr) {
      ADD_FAILURE() << "no button " << press << " in \"" << box->text().toStdString() << "\"";
      return int{QDialog::Rejected};
    }
    button->click();
    return box->result();
  };
}

// Expects a message box of the kind, with the text, and presses its "OK".
inline ScriptedModals::Step ExpectMessage(const char* title, QMessageBox::Icon icon,
                                          const char* text) {
  auto shown = std::make_shared<Shown>();
  auto press = PressInBox(kOkButtonText, shown.get());
  return [=](QDialog& dialog) {
    const int result = press(dialog);
    EXPECT_EQ(shown->title, Q(title));
    EXPECT_EQ(shown->icon, icon);
    EXPECT_EQ(shown->text, Q(text));
    EXPECT_EQ(shown->buttons, QStringList{Q(kOkButtonText)});
    return result;
  };
}

inline ScriptedModals::Step ExpectInformation(const char* text) {
  return ExpectMessage("情報", QMessageBox::Information, text);
}

inline ScriptedModals::Step ExpectError(const char* text) {
  return ExpectMessage("エラー", QMessageBox::Critical, text);
}

// Expects a file dialog and accepts it with `file`, after `check` has looked at it.
inline ScriptedModals::Step ChooseFile(std::string file,
                                       std::function<void(QFileDialog&)> check = {}) {
  return [file, check](QDialog& dialog) {
    auto* files = dynamic_cast<QFileDialog*>(&dialog);
    if (files == nullptr) {
      ADD_FAILURE() << "expected a file dialog, got \"" << dialog.windowTitle().toStdString()
                    << "\"";
      return int{QDialog::Rejected};
    }
    if (check) check(*files);
    files->selectFile(QString::fromStdString(file));
    return int{QDialog::Accepted};
  };
}

// Runs the event loop until `done` holds, for at most `timeout`; whether it holds.
inline bool RunEventLoopUntil(const std::function<bool()>& done,
                              std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
  if (done()) return true;
  const QDeadlineTimer deadline(timeout);
  QEventLoop loop;
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
    if (done() || deadline.hasExpired()) loop.quit();
  });
  poll.start(1);
  loop.exec();
  return done();
}

// Clicks a button of the window and lets the flow it starts run to its end, the window
// showing its outcome.
inline void ClickAndWait(TForm1& form, QAbstractButton* button) {
  button->click();
  EXPECT_TRUE(RunEventLoopUntil([&form] { return !form.FlowRunning(); }))
      << "the flow of \"" << button->text().toStdString() << "\" did not end";
}

// Every text a line edit showed when it was painted, in order, without repeats.
class PaintedTexts : public QObject {
 public:
  explicit PaintedTexts(QLineEdit* edit) : edit_(edit) { edit->installEventFilter(this); }
  ~PaintedTexts() override { edit_->removeEventFilter(this); }

  std::vector<std::string> texts;

  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == edit_ && event->type() == QEvent::Paint) {
      const std::string text = edit_->text().toStdString();
      if (texts.empty() || texts.back() != text) texts.push_back(text);
    }
    return false;
  }

 private:
  QLineEdit* edit_;
};

// Every value a progress bar showed when it was painted, in order, without repeats.
class PaintedValues : public QObject {
 public:
  explicit PaintedValues(QProgressBar* bar) : bar_(bar) { bar->installEventFilter(this); }
  ~PaintedValues() override { bar_->removeEventFilter(this); }

  std::vector<int> values;

  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == bar_ && event->type() == QEvent::Paint) {
      if (values.empty() || values.back() != bar_->value()) values.push_back(bar_->value());
    }
    return false;
  }

 private:
  QProgressBar* bar_;
};

}  // namespace guitest
