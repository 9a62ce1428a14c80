/*
 * Builds the message boxes and sets up the file dialogs. ShowMessageBox and AskConfirmation take a
 * box from MakeBox, add their own buttons and only then hand it to the runner, which may block
 * until the operator answers. The answer is read from the box afterwards, not from Exec's result.
 * SetUpRomFileDialog and ChosenFile leave running the file dialog between them to the caller.
 */
#include "ModalRunner.h"

#include <QAbstractButton>
#include <QDialog>
#include <QFileDialog>
#include <QMessageBox>
#include <QPushButton>
#include <memory>

int ModalRunner::Exec(QDialog& dialog) {
  return dialog.exec();
}

ModalRunner& DefaultModalRunner() {
  static ModalRunner runner;
  return runner;
}

namespace {

// The caller must own the box: with a null parent nothing else would delete it.
QMessageBox* MakeBox(QWidget* parent, QMessageBox::Icon icon, const char* title,
                     const std::string& text) {
  auto* box = new QMessageBox(parent);
  box->setIcon(icon);
  box->setWindowTitle(QString::fromUtf8(title));
  // Product names come from the device: never read them as markup.
  box->setTextFormat(Qt::PlainText);
  box->setText(QString::fromStdString(text));
  return box;
}

}  // namespace

void ShowMessageBox(ModalRunner& runner, QWidget* parent, const std::string& text,
                    MessageKind kind) {
  const bool error = kind == MessageKind::kError;
  // Freed on return even under a parent, which forgets a deleted child; otherwise boxes would pile
  // up until the window goes.
  std::unique_ptr<QMessageBox> box(MakeBox(parent,
                                           error ? QMessageBox::Critical : QMessageBox::Information,
                                           error ? "エラー" : "情報", text));
  QPushButton* ok = box->addButton(QString::fromUtf8(kOkButtonText), QMessageBox::AcceptRole);
  box->setDefaultButton(ok);
  box->setEscapeButton(ok);
  runner.Exec(*box);
}

bool AskConfirmation(ModalRunner& runner, QWidget* parent, const std::string& question) {
  std::unique_ptr<QMessageBox> box(MakeBox(parent, QMessageBox::Question, "確認", question));
  QPushButton* yes = box->addButton(QString::fromUtf8(kYesButtonText), QMessageBox::YesRole);
  QPushButton* no = box->addButton(QString::fromUtf8(kNoButtonText), QMessageBox::NoRole);
  box->setDefaultButton(yes);
  box->setEscapeButton(no);
  runner.Exec(*box);
  // Escape counts as a click on No. If the runner returns with nothing clicked, clickedButton() is
  // null and the answer is false too.
  return box->clickedButton() == yes;
}

QStringList QtNameFilters(const std::string& filter) {
  const QStringList parts = QString::fromStdString(filter).split(QLatin1Char('|'));
  QStringList filters;
  // Takes whole pairs only, so a last description without a pattern is dropped. An empty filter
  // splits into one empty part and gives no filters.
  for (qsizetype i = 0; i + 1 < parts.size(); i += 2) {
    const QString& description = parts[i];
    QString patterns = parts[i + 1];
    // Qt separates patterns by spaces: "*.bin;*.rom" becomes "*.bin *.rom", and the check below
    // compares the description with that form.
    patterns.replace(QLatin1Char(';'), QLatin1Char(' '));
    if (description.endsWith(QLatin1Char('(') + patterns + QLatin1Char(')'))) {
      filters << description;
    } else {
      filters << description + QStringLiteral(" (") + patterns + QLatin1Char(')');
    }
  }
  return filters;
}

void SetUpRomFileDialog(QFileDialog& dialog, bool save) {
  dialog.setNameFilters(QtNameFilters(kRomFileFilter));
  QString suffix = QString::fromUtf8(kRomFileExtension);
  if (suffix.startsWith(QLatin1Char('.'))) suffix.remove(0, 1);
  dialog.setDefaultSuffix(suffix);
  dialog.setSizeGripEnabled(true);
  if (save) {
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setOption(QFileDialog::DontConfirmOverwrite, true);
  } else {
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setFileMode(QFileDialog::ExistingFile);
  }
}

std::string ChosenFile(const QFileDialog& dialog) {
  // value(0) gives an empty string when nothing is selected, where indexing would be out of range.
  return dialog.selectedFiles().value(0).toStdString();
}
