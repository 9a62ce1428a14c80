// The modal interactions of the Win32 window: message boxes of the program's kinds, the
// confirmation with the designed buttons, and the ROM file dialogs. Each runs its own
// modal loop on the calling thread (the window's) over `owner`, which it disables meanwhile.
#pragma once

#include <windows.h>

#include <optional>
#include <string>

#include "outcome.h"

// Box titles and the confirmation's button texts.
inline constexpr const char* kErrorTitle = "エラー";
inline constexpr const char* kInformationTitle = "情報";
inline constexpr const char* kConfirmTitle = "確認";
inline constexpr const char* kYesButtonText = "はい(&Y)";
inline constexpr const char* kNoButtonText = "いいえ(&N)";

// A message box of the kind ("エラー" with the error icon, or "情報" with the information
// icon) with one "OK" button. Line feeds break the text, tabs are expanded.
void ShowMessageBox(HWND owner, const std::string& text, MessageKind kind);

// A message box with the warning icon, titled "情報", with one "OK" button.
void ShowWarningBox(HWND owner, const std::string& text);

// The confirmation: "確認", the question icon, "はい(&Y)" (the default) and "いいえ(&N)"
// (also Escape and the close box). True only for Yes.
//
// A system message box with two buttons whose texts the program sets: the system names
// the Yes/No buttons in its own language, and only a box with a Cancel button answers
// Escape. So the box is an OK/Cancel box whose buttons are renamed before it shows; OK
// stands for Yes, Cancel for No.
bool AskConfirmation(HWND owner, const std::string& question);

// The ROM file dialogs (FwUpdOpenDialog, FwDnlSaveDialog): the ".zfw" filter and default
// extension, read-only box hidden, resizable. Opening needs an existing file in an existing
// folder; saving asks nothing about an existing file (the download flow asks itself). Each
// dialog starts in the folder of the file it gave last. Nothing when cancelled.
class RomFileDialog {
 public:
  explicit RomFileDialog(bool save) : save_(save) {}
  std::optional<std::string> Choose(HWND owner);

 private:
  bool save_;
  std::wstring lastFile_;
};
