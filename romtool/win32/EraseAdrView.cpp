/*
 * Runs a modal dialog with two address fields around a logic object that outlives each window.
 * ShowModal passes the object through DialogBoxParamW to WM_INITDIALOG, which stores it in the
 * window so that later messages reach Handle. SetUp copies the logic's texts into the fields; both
 * buttons copy them back before the logic runs, so it works on what is on screen and the next
 * showing starts from it.
 */
#include "EraseAdrView.h"

#include "dialogs.h"
#include "resource.h"
#include "wide_text.h"
#include "window_support.h"

namespace {

// The dialog's designed client area and its components, in the order the form declares
// them, with their texts.
constexpr int kClientWidth = 348;
constexpr int kClientHeight = 126;

// A null text marks a field that SetUp fills from the logic instead of from this table.
struct Component {
  int id;
  const char* text;
  PixelRect designed;
};

constexpr Component kComponents[] = {
    {IDOK, "OK", {260, 8, 75, 25}},
    {IDCANCEL, "キャンセル", {260, 46, 75, 25}},
    {IDC_BEVEL1, "", {8, 8, 241, 105}},
    {IDC_LABEL1, "開始アドレス", {24, 32, 64, 12}},
    {IDC_START_ADR_EDIT, nullptr, {112, 32, 121, 20}},
    {IDC_LABEL2, "終了アドレス", {24, 72, 64, 12}},
    {IDC_END_ADR_EDIT, nullptr, {112, 72, 121, 20}},
};

constexpr const char* kCaption = "消去アドレス";

}  // namespace

TEraseAdrDlg::TEraseAdrDlg() : logic_(*this) {
  logic_.FormCreate();
}

TEraseAdrDlg::~TEraseAdrDlg() {
  if (font_ != nullptr) DeleteObject(font_);
}

int TEraseAdrDlg::ShowModal(HWND owner) {
  // Clears the previous showing's result: OKBtnClick closes on anything but mrNone, so a leftover
  // mrOk could close the dialog on input the logic refuses.
  logic_.ModalResult = mrNone;
  const INT_PTR result =
      DialogBoxParamW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(IDD_ERASE_ADR), owner,
                      &TEraseAdrDlg::DialogProc, reinterpret_cast<LPARAM>(this));
  window_ = nullptr;
  // Anything but mrOk counts as cancel, including the -1 DialogBoxParamW returns when it fails.
  return result == mrOk ? mrOk : mrCancel;
}

INT_PTR CALLBACK TEraseAdrDlg::DialogProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_INITDIALOG) {
    auto* dialog = reinterpret_cast<TEraseAdrDlg*>(lParam);
    SetWindowLongPtrW(window, DWLP_USER, lParam);
    // Set before SetUp, which reaches the dialog and its controls through window_.
    dialog->window_ = window;
    dialog->SetUp();
    return TRUE;  // the focus to the first control of the tab order
  }
  // Still null for messages that arrive before WM_INITDIALOG; FALSE leaves those to the dialog
  // manager.
  auto* dialog = reinterpret_cast<TEraseAdrDlg*>(GetWindowLongPtrW(window, DWLP_USER));
  return dialog != nullptr ? dialog->Handle(message, wParam, lParam) : FALSE;
}

INT_PTR TEraseAdrDlg::Handle(UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_COMMAND:
      // Enter presses OK, the default button; Escape and the close box give IDCANCEL.
      if (LOWORD(wParam) == IDOK && HIWORD(wParam) == BN_CLICKED) {
        OKBtnClick();
        return TRUE;
      }
      if (LOWORD(wParam) == IDCANCEL) {
        CancelBtnClick();
        return TRUE;
      }
      return FALSE;
    case WM_DPICHANGED: {
      // Layout sets the size for the new DPI, so only the position is taken from the suggested
      // rectangle.
      Layout(HIWORD(wParam));
      const auto* suggested = reinterpret_cast<const RECT*>(lParam);
      SetWindowPos(window_, nullptr, suggested->left, suggested->top, 0, 0,
                   SWP_NOZORDER | SWP_NOACTIVATE | SWP_NOSIZE);
      return TRUE;
    }
    default:
      return FALSE;
  }
}

void TEraseAdrDlg::SetUp() {
  SetWindowTextW(window_, Utf16OfUtf8(kCaption).c_str());
  for (const Component& component : kComponents) {
    if (component.text != nullptr) {
      SetDlgItemTextW(window_, component.id, Utf16OfUtf8(component.text).c_str());
    }
  }
  SetControlText(GetDlgItem(window_, IDC_START_ADR_EDIT), logic_.StartAdrEdit);
  SetControlText(GetDlgItem(window_, IDC_END_ADR_EDIT), logic_.EndAdrEdit);
  // Must come before the window is measured: Layout gives it the size that the centring uses.
  Layout(WindowDpi(window_));
  // In the centre of the screen the owner is on.
  RECT frame;
  GetWindowRect(window_, &frame);
  MONITORINFO monitor{};
  monitor.cbSize = sizeof monitor;
  const HWND owner = GetWindow(window_, GW_OWNER);
  if (GetMonitorInfoW(
          MonitorFromWindow(owner != nullptr ? owner : window_, MONITOR_DEFAULTTOPRIMARY),
          &monitor)) {
    const RECT& screen = monitor.rcMonitor;
    const int width = frame.right - frame.left;
    const int height = frame.bottom - frame.top;
    // The screen's own origin counts on a second monitor: with left 1920, right 3840 and a window
    // 360 wide, x is 1920 + (1920 - 360) / 2 = 2700.
    SetWindowPos(window_, nullptr, screen.left + (screen.right - screen.left - width) / 2,
                 screen.top + (screen.bottom - screen.top - height) / 2, 0, 0,
                 SWP_NOZORDER | SWP_NOSIZE | SWP_NOACTIVATE);
  }
}

void TEraseAdrDlg::Layout(int dpi) {
  if (font_ != nullptr) DeleteObject(font_);
  font_ = MakeFormFont(dpi);
  const auto style = static_cast<DWORD>(GetWindowLongPtrW(window_, GWL_STYLE));
  const auto exStyle = static_cast<DWORD>(GetWindowLongPtrW(window_, GWL_EXSTYLE));
  const SIZE size = WindowSizeForClient(kClientWidth, kClientHeight, style, exStyle, dpi);
  SetWindowPos(window_, nullptr, 0, 0, size.cx, size.cy,
               SWP_NOZORDER | SWP_NOMOVE | SWP_NOACTIVATE);
  for (const Component& component : kComponents) {
    const HWND control = GetDlgItem(window_, component.id);
    // FALSE puts off the repaint; RedrawWindow below paints everything once, after all controls
    // are placed.
    SendMessageW(control, WM_SETFONT, reinterpret_cast<WPARAM>(font_), FALSE);
    Place(control, component.designed, dpi);
  }
  RedrawWindow(window_, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN);
}

void TEraseAdrDlg::KeepTexts() {
  logic_.StartAdrEdit = ControlText(GetDlgItem(window_, IDC_START_ADR_EDIT));
  logic_.EndAdrEdit = ControlText(GetDlgItem(window_, IDC_END_ADR_EDIT));
}

void TEraseAdrDlg::OKBtnClick() {
  KeepTexts();
  logic_.OKBtnClick();
  // While the logic leaves mrNone the dialog stays open, with the typed texts still in place for
  // correction.
  if (logic_.ModalResult != mrNone) EndDialog(window_, logic_.ModalResult);
}

void TEraseAdrDlg::CancelBtnClick() {
  KeepTexts();
  logic_.CancelBtnClick();
  // Closes unconditionally, unlike OK.
  EndDialog(window_, logic_.ModalResult);
}

void TEraseAdrDlg::ShowError(const std::string& message) {
  ShowMessageBox(window_, message, MessageKind::kError);
}
