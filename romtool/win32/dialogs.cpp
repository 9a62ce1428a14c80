/*
 * Shows modal boxes and file dialogs, turning UTF-8 text into UTF-16 and a chosen path back into
 * UTF-8. A confirmation shares its hook handle with the hook procedure through a thread-local
 * variable, set before the box opens and cleared once it closes. Each file dialog object keeps its
 * last path, which picks the next starting folder.
 */
#include "dialogs.h"

#include <commdlg.h>

#include "MainForm.h"
#include "wide_text.h"

namespace {

UINT IconOf(MessageKind kind) {
  return kind == MessageKind::kError ? MB_ICONERROR : MB_ICONINFORMATION;
}

// The confirmation box about to show, renamed on its thread's first activation.
thread_local HHOOK confirmationHook = nullptr;

LRESULT CALLBACK RenameConfirmationButtons(int code, WPARAM wParam, LPARAM lParam) {
  if (code == HCBT_ACTIVATE) {
    const HWND box = reinterpret_cast<HWND>(wParam);
    wchar_t className[16] = {};
    GetClassNameW(box, className, 16);
    // The hook sees every window activated on this thread, so only a dialog-class window (#32770)
    // holding both buttons is renamed.
    if (std::wstring_view(className) == L"#32770" && GetDlgItem(box, IDOK) != nullptr &&
        GetDlgItem(box, IDCANCEL) != nullptr) {
      SetDlgItemTextW(box, IDOK, Utf16OfUtf8(kYesButtonText).c_str());
      SetDlgItemTextW(box, IDCANCEL, Utf16OfUtf8(kNoButtonText).c_str());
    }
  }
  return CallNextHookEx(confirmationHook, code, wParam, lParam);
}

}  // namespace

void ShowMessageBox(HWND owner, const std::string& text, MessageKind kind) {
  const std::wstring title =
      Utf16OfUtf8(kind == MessageKind::kError ? kErrorTitle : kInformationTitle);
  MessageBoxW(owner, Utf16OfUtf8(text).c_str(), title.c_str(), MB_OK | IconOf(kind));
}

void ShowWarningBox(HWND owner, const std::string& text) {
  MessageBoxW(owner, Utf16OfUtf8(text).c_str(), Utf16OfUtf8(kInformationTitle).c_str(),
              MB_OK | MB_ICONWARNING);
}

bool AskConfirmation(HWND owner, const std::string& question) {
  // Hooks this thread only. If that fails, the box still appears, with the system's own button
  // texts.
  confirmationHook =
      SetWindowsHookExW(WH_CBT, RenameConfirmationButtons, nullptr, GetCurrentThreadId());
  const int answer =
      MessageBoxW(owner, Utf16OfUtf8(question).c_str(), Utf16OfUtf8(kConfirmTitle).c_str(),
                  MB_OKCANCEL | MB_ICONQUESTION | MB_DEFBUTTON1);
  if (confirmationHook != nullptr) UnhookWindowsHookEx(confirmationHook);
  confirmationHook = nullptr;
  return answer == IDOK;
}

std::optional<std::string> RomFileDialog::Choose(HWND owner) {
  const std::wstring filter = FileDialogFilter(kRomFileFilter);
  const std::wstring extension = DefaultExtension(kRomFileExtension);
  // Long names: the dialog takes up to 32767 characters.
  std::wstring file(32768, L'\0');
  std::wstring folder;
  const std::size_t slash = lastFile_.find_last_of(L"\\/");
  // After "C:\roms\a.zfw" the last slash is at index 7, giving "C:\roms"; before any choice the
  // folder stays empty.
  if (slash != std::wstring::npos) folder = lastFile_.substr(0, slash);

  OPENFILENAMEW dialog{};
  dialog.lStructSize = sizeof dialog;
  dialog.hwndOwner = owner;
  dialog.lpstrFilter = filter.c_str();
  dialog.nFilterIndex = 1;
  dialog.lpstrFile = file.data();
  dialog.nMaxFile = static_cast<DWORD>(file.size());
  dialog.lpstrInitialDir = folder.empty() ? nullptr : folder.c_str();
  dialog.lpstrDefExt = extension.c_str();
  dialog.Flags = OFN_EXPLORER | OFN_HIDEREADONLY | OFN_ENABLESIZING | OFN_NOCHANGEDIR;
  if (!save_) dialog.Flags |= OFN_PATHMUSTEXIST | OFN_FILEMUSTEXIST;
  const BOOL chosen = save_ ? GetSaveFileNameW(&dialog) : GetOpenFileNameW(&dialog);
  // Cancelling and a failed dialog both end here, leaving lastFile_ unchanged.
  if (!chosen) return std::nullopt;
  // The buffer is still 32768 characters long; cut it at the terminator so the padding stays out
  // of both copies.
  file.resize(file.find(L'\0'));
  lastFile_ = file;
  return Utf8OfUtf16(file);
}
