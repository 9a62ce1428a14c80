// The modal interactions of the Qt windows: how a dialog is run, and the message boxes,
// confirmations and file dialogs the program shows, built once here so that both windows
// show them alike.
#pragma once

#include <QString>
#include <QStringList>
#include <string>

#include "MainForm.h"

class QDialog;
class QFileDialog;
class QWidget;

// Runs a dialog that is fully set up and returns its result. Every modal dialog of the
// program goes through one instance, so that a test can answer them without a person.
class ModalRunner {
 public:
  virtual ~ModalRunner() = default;
  virtual int Exec(QDialog& dialog);
};

// The runner that shows the dialogs to the operator.
ModalRunner& DefaultModalRunner();

// The program's font: the free metric equivalent of "ＭＳ Ｐゴシック" at 12 pixels.
inline constexpr const char* kFormFontFamily = "IPAPGothic";
inline constexpr int kFormFontPixels = 12;

// Button texts of the message boxes.
inline constexpr const char* kOkButtonText = "OK";
inline constexpr const char* kYesButtonText = "はい(&Y)";
inline constexpr const char* kNoButtonText = "いいえ(&N)";

// A message box of the kind ("エラー" with the error icon, or "情報" with the information
// icon) with one "OK" button, over `parent`.
void ShowMessageBox(ModalRunner& runner, QWidget* parent, const std::string& text,
                    MessageKind kind);

// A confirmation box ("確認", question icon, "はい(&Y)" as the default and "いいえ(&N)" for
// Escape): true only when Yes was pressed.
bool AskConfirmation(ModalRunner& runner, QWidget* parent, const std::string& question);

// "desc|pattern|desc|pattern..." filters as Qt's name filters. A description that already
// names its pattern in parentheses is kept as it is, else the pattern is added in them.
QStringList QtNameFilters(const std::string& filter);

// The ROM file dialogs: filter, default extension, and for opening an existing file only;
// a save dialog asks nothing about an existing file (the download flow asks itself).
void SetUpRomFileDialog(QFileDialog& dialog, bool save);

// The file the dialog was accepted with, as UTF-8 text.
std::string ChosenFile(const QFileDialog& dialog);
