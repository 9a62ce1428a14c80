// The message boxes and file dialogs the windows show.
#include <gtest/gtest.h>

#include <QFileDialog>
#include <QKeyEvent>
#include <QMessageBox>
#include <QPushButton>

#include "ModalRunner.h"
#include "gui_test_support.h"

namespace guitest {
namespace {

// Covers a description that already names its pattern, one that does not, several patterns in one
// pair, and input without a complete pair. "Text (*.txt)" with "*.log" gets a second pair of
// parentheses, because only an ending equal to its own pattern counts as naming it.
TEST(QtNameFilters, ConvertsDescriptionPatternPairs) {
  struct Case {
    const char* filter;
    QStringList expected;
  };
  const Case cases[] = {
      {"ROMファイル(*.zfw)|*.zfw", {Q("ROMファイル(*.zfw)")}},
      {"ROM files|*.zfw", {Q("ROM files (*.zfw)")}},
      {"Images|*.bin;*.rom|All (*.*)|*.*", {Q("Images (*.bin *.rom)"), Q("All (*.*)")}},
      {"Text (*.txt)|*.log", {Q("Text (*.txt) (*.log)")}},
      {"", {}},
      {"Lonely description", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filter);
    EXPECT_EQ(QtNameFilters(c.filter), c.expected);
  }
}

TEST(MessageBoxes, HaveTheTitleIconAndButtonsOfTheirKind) {
  struct Case {
    MessageKind kind;
    const char* title;
    QMessageBox::Icon icon;
  };
  const Case cases[] = {
      {MessageKind::kError, "エラー", QMessageBox::Critical},
      {MessageKind::kInformation, "情報", QMessageBox::Information},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    // Made anew for each case: its destructor fails the test if the expected box was never shown.
    ScriptedModals modals;
    // Texts keep their line feeds and tabs, and are never markup.
    modals.Then(ExpectMessage(c.title, c.icon, "<b>A</b>\n\tB"));
    ShowMessageBox(modals, nullptr, "<b>A</b>\n\tB", c.kind);
  }
}

TEST(MessageBoxes, ConfirmationIsYesOnlyForYes) {
  struct Case {
    const char* press;  // null: Escape
    bool answer;
  };
  const Case cases[] = {{kYesButtonText, true}, {kNoButtonText, false}, {nullptr, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.press ? c.press : "Escape");
    ScriptedModals modals;
    // Runs inside AskConfirmation, from the runner's Exec, so the box is complete with its buttons
    // and capturing the loop's case by reference is sound.
    modals.Then([&](QDialog& dialog) {
      auto& box = dynamic_cast<QMessageBox&>(dialog);
      EXPECT_EQ(box.windowTitle(), Q("確認"));
      EXPECT_EQ(box.icon(), QMessageBox::Question);
      EXPECT_EQ(box.textFormat(), Qt::PlainText);
      EXPECT_EQ(box.text(), Q("上書きしますか？"));
      EXPECT_EQ(box.buttons().size(), 2);
      EXPECT_EQ(box.defaultButton(), ButtonOf(box, Q(kYesButtonText)));
      // Clicking works on a box that was never shown, so these cases need no event loop.
      if (c.press != nullptr) {
        ButtonOf(box, Q(c.press))->click();
      } else {
        // QMessageBox settles which button Escape presses when it is shown, so the key would do
        // nothing on a hidden box.
        box.show();
        QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
        // sendEvent delivers the key before it returns, so the box already has its clicked button
        // when the step ends.
        QApplication::sendEvent(&box, &escape);
      }
      return box.result();
    });
    // The answer comes from the clicked button; the result the step returns does not affect it.
    EXPECT_EQ(AskConfirmation(modals, nullptr, "上書きしますか？"), c.answer);
  }
}

TEST(RomFileDialogs, OpenTakesExistingFilesAndSaveLeavesOverwritingToTheFlow) {
  // The dialog is never run in either mode: the settings are read back from it directly.
  for (const bool save : {false, true}) {
    SCOPED_TRACE(save ? "save" : "open");
    QFileDialog dialog;
    SetUpRomFileDialog(dialog, save);
    EXPECT_EQ(dialog.nameFilters(), QStringList{Q("ROMファイル(*.zfw)")});
    EXPECT_EQ(dialog.defaultSuffix(), Q("zfw"));
    EXPECT_EQ(dialog.acceptMode(), save ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
    EXPECT_EQ(dialog.fileMode(), save ? QFileDialog::AnyFile : QFileDialog::ExistingFile);
    // Expects the option on for saving and off for opening, hence the comparison with the flag
    // itself.
    EXPECT_EQ(dialog.testOption(QFileDialog::DontConfirmOverwrite), save);
    EXPECT_FALSE(dialog.testOption(QFileDialog::ReadOnly));
  }
}

}  // namespace
}  // namespace guitest
