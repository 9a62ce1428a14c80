#include "MainFormView.h"

#include <commctrl.h>

#include <algorithm>
#include <utility>

#include "EraseAdrView.h"
#include "wide_text.h"
#include "window_support.h"

namespace {

constexpr const wchar_t* kWindowClass = L"TForm1";
constexpr const char* kTitle = "ファームウェアの更新";
constexpr int kClientWidth = 412;
constexpr int kClientHeight = 258;
constexpr int kDesignedLeft = 381;
constexpr int kDesignedTop = 291;
// Not WS_CLIPCHILDREN: the window paints the face colour under the group box, which draws
// only its frame.
constexpr DWORD kStyle = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU;
// A dialog border; the controls take part in Tab as a dialog's do.
constexpr DWORD kExStyle = WS_EX_DLGMODALFRAME | WS_EX_CONTROLPARENT;

constexpr int kButtonLeft = 312;
constexpr int kButtonWidth = 89;
constexpr int kButtonHeight = 25;
// The group box's place: the labels inside it are designed in its coordinates.
constexpr PixelRect kGroupBox{8, 16, 289, 193};
constexpr int kCaptionLabelLeft = 16;
constexpr int kDataLabelLeft = 144;
constexpr int kLabelHeight = 12;
// From just after "製品名:" to the group's right edge: room for the model and the address.
constexpr int kChooserLeft = 72;
constexpr int kChooserWidth = 209;
// The chooser's selection field and the list that drops down under it.
constexpr int kChooserDropHeight = 160;
constexpr PixelRect kStatusEdit{8, 224, 73, 20};
constexpr PixelRect kProgressBar{88, 224, 313, 20};

// Control identifiers: none is IDOK or IDCANCEL, which the dialog manager sends for Enter
// and Escape.
enum ControlId : int {
  kFileLoadButtonId = 1001,
  kFwUpdateButtonId,
  kFwDownloadButtonId,
  kRomEraseButtonId,
  kCloseButtonId,
  kDeviceChooserId,
  kStatusEditId,
  kProgressBarId,
};

// Shown once when the window is asked to close while a flow runs.
constexpr const char* kCloseHeldNotice =
    "処理中です. 完了してから終了します.\n\n"
    "\t完了するまで USB ケーブルを抜いたり、\n"
    "\t機器の電源を切らないでください.";

HWND MakeControl(HWND parent, const wchar_t* className, const std::string& text, DWORD style,
                 int id = 0, DWORD exStyle = 0) {
  return CreateWindowExW(exStyle, className, Utf16OfUtf8(text).c_str(),
                         WS_CHILD | WS_VISIBLE | style, 0, 0, 0, 0, parent,
                         reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)),
                         GetModuleHandleW(nullptr), nullptr);
}

HWND MakeButton(HWND parent, const Control& control, int id) {
  return MakeControl(parent, WC_BUTTONW, control.text, WS_TABSTOP | BS_PUSHBUTTON, id);
}

// Labels show device data as it is: no "&" is read as a mnemonic.
HWND MakeLabel(HWND parent, const std::string& text) {
  return MakeControl(parent, WC_STATICW, text, SS_LEFT | SS_NOPREFIX);
}

void ShowControl(HWND window, const Control& control) {
  SetControlText(window, control.text);
  ShowWindow(window, control.visible ? SW_SHOWNA : SW_HIDE);
  EnableWindow(window, control.enabled ? TRUE : FALSE);
}

std::string UserDecimalSeparator() {
  wchar_t separator[8] = {};
  if (GetLocaleInfoW(LOCALE_USER_DEFAULT, LOCALE_SDECIMAL, separator, 8) <= 1) return ".";
  return Utf8OfUtf16(separator);
}

}  // namespace

TForm1::TForm1(HINSTANCE instance, std::vector<std::string> arguments)
    : instance_(instance),
      dialogsForFlows_(*this),
      progressForFlows_([this](const ProgressState& state) { ShowProgress(state); }),
      logic_(dialogsForFlows_, progressForFlows_, std::move(arguments)) {}

TForm1::~TForm1() {
  // The window's thread goes on answering the flow until it ends.
  while (gate_.FlowRunning() && window_ != nullptr) {
    MSG message;
    if (GetMessageW(&message, nullptr, 0, 0) == -1) break;
    if (!PreTranslate(message)) {
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
  }
  if (worker_.joinable()) worker_.join();
  if (window_ != nullptr) DestroyWindow(window_);
  if (font_ != nullptr) DeleteObject(font_);
}

bool TForm1::Create() {
  WNDCLASSEXW windowClass{};
  windowClass.cbSize = sizeof windowClass;
  windowClass.lpfnWndProc = &TForm1::WindowProc;
  windowClass.hInstance = instance_;
  windowClass.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
  windowClass.hIcon = LoadIconW(nullptr, reinterpret_cast<LPCWSTR>(IDI_APPLICATION));
  windowClass.hbrBackground = GetSysColorBrush(COLOR_BTNFACE);
  windowClass.lpszClassName = kWindowClass;
  RegisterClassExW(&windowClass);

  const int systemDpi = WindowDpi(nullptr);
  const SIZE size = WindowSizeForClient(kClientWidth, kClientHeight, kStyle, kExStyle, systemDpi);
  window_ =
      CreateWindowExW(kExStyle, kWindowClass, Utf16OfUtf8(kTitle).c_str(), kStyle, kDesignedLeft,
                      kDesignedTop, size.cx, size.cy, nullptr, nullptr, instance_, this);
  if (window_ == nullptr) return false;
  dialogsForFlows_.SetWindow(window_);
  progressForFlows_.SetWindow(window_);
  MakeControls();
  SetDpi(WindowDpi(window_));
  logic_.DecimalSeparator = UserDecimalSeparator();
  logic_.FormCreate();
  Sync();
  return true;
}

void TForm1::MakeControls() {
  const HWND w = window_;
  // Made in the designed tab order (FwUpdateButton, ProductGroupBox, CloseButton,
  // FwDownloadButton, ProgressBar, FileLoadButton, RomEraseButton, StatusEdit), which for
  // Win32 is the order of making; the group box, the bar and the labels take no focus.
  // The group box comes last, under the labels it frames.
  c_.FwUpdateButton = MakeButton(w, logic_.FwUpdateButton, kFwUpdateButtonId);
  c_.DeviceChooser = MakeControl(w, WC_COMBOBOXW, "", WS_TABSTOP | WS_VSCROLL | CBS_DROPDOWNLIST,
                                 kDeviceChooserId);
  ShowWindow(c_.DeviceChooser, SW_HIDE);
  c_.CloseButton = MakeButton(w, logic_.CloseButton, kCloseButtonId);
  c_.FwDownloadButton = MakeButton(w, logic_.FwDownloadButton, kFwDownloadButtonId);
  c_.ProgressBar = MakeControl(w, PROGRESS_CLASSW, "", 0, kProgressBarId);
  SendMessageW(c_.ProgressBar, PBM_SETRANGE32, 0, 100);
  SendMessageW(c_.ProgressBar, PBM_SETPOS, 0, 0);
  c_.FileLoadButton = MakeButton(w, logic_.FileLoadButton, kFileLoadButtonId);
  c_.RomEraseButton = MakeButton(w, logic_.RomEraseButton, kRomEraseButtonId);
  // Read-only: drawn in the face colour.
  c_.StatusEdit = MakeControl(w, WC_EDITW, "", WS_TABSTOP | ES_READONLY | ES_AUTOHSCROLL,
                              kStatusEditId, WS_EX_CLIENTEDGE);
  c_.ProductLabel = MakeLabel(w, "製品名:");
  c_.DpProductLabel = MakeLabel(w, logic_.DpProductLabel.text);
  c_.ProductCodeLabel = MakeLabel(w, "製品コード:");
  c_.DpProductCodeLabel = MakeLabel(w, logic_.DpProductCodeLabel.text);
  c_.Label1 = MakeLabel(w, "BIOS バージョン:");
  c_.DpBiosVerLabel = MakeLabel(w, logic_.DpBiosVerLabel.text);
  c_.Label2 = MakeLabel(w, "カードI/F バージョン:");
  c_.DpAppVerLabel = MakeLabel(w, logic_.DpAppVerLabel.text);
  c_.Label3 = MakeLabel(w, "ファームウェア更新:");
  c_.DpCanUpdateLabel = MakeLabel(w, logic_.DpCanUpdateLabel.text);
  c_.ProductGroupBox = MakeControl(w, WC_BUTTONW, "製品情報", BS_GROUPBOX);
}

void TForm1::SetDpi(int dpi) {
  dpi_ = dpi;
  const HFONT old = font_;
  font_ = MakeFormFont(dpi);
  for (HWND child = GetWindow(window_, GW_CHILD); child != nullptr;
       child = GetWindow(child, GW_HWNDNEXT)) {
    SendMessageW(child, WM_SETFONT, reinterpret_cast<WPARAM>(font_), FALSE);
  }
  if (old != nullptr) DeleteObject(old);
  Layout();
  RedrawWindow(window_, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN);
}

void TForm1::Layout() {
  const auto place = [this](HWND control, PixelRect designed) { Place(control, designed, dpi_); };
  const auto button = [&](HWND control, const Control& logic) {
    place(control, {kButtonLeft, logic.top, kButtonWidth, kButtonHeight});
  };
  button(c_.FileLoadButton, logic_.FileLoadButton);
  button(c_.FwUpdateButton, logic_.FwUpdateButton);
  button(c_.FwDownloadButton, logic_.FwDownloadButton);
  button(c_.RomEraseButton, logic_.RomEraseButton);
  button(c_.CloseButton, logic_.CloseButton);
  place(c_.ProductGroupBox, kGroupBox);
  // Labels size themselves to their text; their designed places are in the group's
  // coordinates.
  const auto label = [&](HWND control, int left, int top) {
    const PixelRect at =
        ScaleToDpi(PixelRect{kGroupBox.left + left, kGroupBox.top + top, 0, kLabelHeight}, dpi_);
    const SIZE text = TextExtent(control, font_, Utf16OfUtf8(ControlText(control)));
    SetWindowPos(control, nullptr, at.left, at.top, text.cx, std::max<int>(at.height, text.cy),
                 SWP_NOZORDER | SWP_NOACTIVATE);
  };
  label(c_.ProductLabel, kCaptionLabelLeft, 32);
  label(c_.DpProductLabel, kDataLabelLeft, logic_.DpProductLabel.top);
  label(c_.ProductCodeLabel, kCaptionLabelLeft, 64);
  label(c_.DpProductCodeLabel, kDataLabelLeft, logic_.DpProductCodeLabel.top);
  label(c_.Label1, kCaptionLabelLeft, 96);
  label(c_.DpBiosVerLabel, kDataLabelLeft, logic_.DpBiosVerLabel.top);
  label(c_.Label2, kCaptionLabelLeft, 128);
  label(c_.DpAppVerLabel, kDataLabelLeft, logic_.DpAppVerLabel.top);
  label(c_.Label3, kCaptionLabelLeft, 160);
  label(c_.DpCanUpdateLabel, kDataLabelLeft, logic_.DpCanUpdateLabel.top);
  place(c_.DeviceChooser, {kGroupBox.left + kChooserLeft, kGroupBox.top + logic_.DeviceChooser.top,
                           kChooserWidth, kChooserDropHeight});
  place(c_.StatusEdit, kStatusEdit);
  place(c_.ProgressBar, kProgressBar);
}

void TForm1::Sync() {
  ShowControl(c_.FileLoadButton, logic_.FileLoadButton);
  ShowControl(c_.FwUpdateButton, logic_.FwUpdateButton);
  ShowControl(c_.FwDownloadButton, logic_.FwDownloadButton);
  ShowControl(c_.RomEraseButton, logic_.RomEraseButton);
  ShowControl(c_.CloseButton, logic_.CloseButton);
  ShowControl(c_.DpProductLabel, logic_.DpProductLabel);
  ShowControl(c_.DpProductCodeLabel, logic_.DpProductCodeLabel);
  ShowControl(c_.DpBiosVerLabel, logic_.DpBiosVerLabel);
  ShowControl(c_.DpAppVerLabel, logic_.DpAppVerLabel);
  ShowControl(c_.DpCanUpdateLabel, logic_.DpCanUpdateLabel);
  if (shownChoices_ != logic_.DeviceChoices) {
    SendMessageW(c_.DeviceChooser, CB_RESETCONTENT, 0, 0);
    for (const std::string& choice : logic_.DeviceChoices) {
      SendMessageW(c_.DeviceChooser, CB_ADDSTRING, 0,
                   reinterpret_cast<LPARAM>(Utf16OfUtf8(choice).c_str()));
    }
    shownChoices_ = logic_.DeviceChoices;
  }
  SendMessageW(c_.DeviceChooser, CB_SETCURSEL, static_cast<WPARAM>(logic_.DeviceChoice), 0);
  ShowWindow(c_.DeviceChooser, logic_.DeviceChooser.visible ? SW_SHOWNA : SW_HIDE);
  SetControlText(c_.StatusEdit, logic_.StatusEdit.text);
  Layout();
}

void TForm1::ShowProgress(const ProgressState& state) {
  // An empty range stays an empty bar.
  const bool empty = state.min() == state.max();
  SendMessageW(c_.ProgressBar, PBM_SETRANGE32, static_cast<WPARAM>(empty ? 0 : state.min()),
               static_cast<LPARAM>(empty ? 1 : state.max()));
  SendMessageW(c_.ProgressBar, PBM_SETPOS, static_cast<WPARAM>(empty ? 0 : state.shown()), 0);
  UpdateWindow(c_.ProgressBar);
}

bool TForm1::PreTranslate(MSG& message) {
  if (window_ == nullptr) return false;
  const bool mine = message.hwnd == window_ || IsChild(window_, message.hwnd);
  if (!mine) return false;
  // Ignored rather than queued: a click made while the device is written does nothing.
  if (gate_.FlowRunning() && IsOperatorInput(message.message)) return true;
  return IsDialogMessageW(window_, &message) != FALSE;
}

LRESULT CALLBACK TForm1::WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_NCCREATE) {
    const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lParam);
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
  }
  auto* form = reinterpret_cast<TForm1*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  if (form == nullptr || form->window_ == nullptr) {
    return DefWindowProcW(window, message, wParam, lParam);
  }
  return form->Handle(message, wParam, lParam);
}

LRESULT TForm1::Handle(UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_COMMAND:
      OnCommand(LOWORD(wParam), HIWORD(wParam));
      return 0;
    case kRunCallMessage:
      // The bar first: a message at a flow's end sees its final state.
      progressForFlows_.ShowPending();
      reinterpret_cast<CarriedCall*>(lParam)->Run();
      return 0;
    case kShowProgressMessage:
      progressForFlows_.ShowPending();
      return 0;
    case kFlowEndedMessage:
      FlowEnded();
      return 0;
    case kChooseDeviceMessage: {
      // Another device opens off this thread, as every flow does; a choice posted twice by
      // the list's notifications opens it once.
      const int index = static_cast<int>(wParam);
      if (index != logic_.DeviceChoice) Start([this, index] { logic_.DeviceChooserChange(index); });
      return 0;
    }
    case WM_CLOSE:
      Act(gate_.CloseRequested());
      return 0;
    case WM_CTLCOLORSTATIC: {
      // Labels and the read-only status field on the face colour.
      const auto dc = reinterpret_cast<HDC>(wParam);
      SetTextColor(dc, GetSysColor(COLOR_WINDOWTEXT));
      SetBkColor(dc, GetSysColor(COLOR_BTNFACE));
      return reinterpret_cast<LRESULT>(GetSysColorBrush(COLOR_BTNFACE));
    }
    case WM_DPICHANGED: {
      SetDpi(HIWORD(wParam));
      const auto* suggested = reinterpret_cast<const RECT*>(lParam);
      const SIZE size = WindowSizeForClient(kClientWidth, kClientHeight, kStyle, kExStyle, dpi_);
      SetWindowPos(window_, nullptr, suggested->left, suggested->top, size.cx, size.cy,
                   SWP_NOZORDER | SWP_NOACTIVATE);
      return 0;
    }
    case WM_DESTROY:
      window_ = nullptr;
      PostQuitMessage(0);
      return 0;
    default:
      return DefWindowProcW(window_, message, wParam, lParam);
  }
}

void TForm1::OnCommand(int id, int code) {
  if (code == BN_CLICKED) {
    switch (id) {
      case kFileLoadButtonId:
        return Start([this] { logic_.FileLoadButtonClick(); });
      case kFwUpdateButtonId:
        return Start([this] { logic_.FwUpdateButtonClick(); });
      case kFwDownloadButtonId:
        return Start([this] { logic_.FwDownloadButtonClick(); });
      case kRomEraseButtonId:
        return Start([this] { logic_.RomEraseButtonClick(); });
      case kCloseButtonId:
        SendMessageW(window_, WM_CLOSE, 0, 0);
        return;
      default:
        return;
    }
  }
  if (id != kDeviceChooserId) return;
  ChooserNotice notice;
  switch (code) {
    case CBN_SELCHANGE:
      notice = ChooserNotice::kSelectionChanged;
      break;
    case CBN_SELENDOK:
      notice = ChooserNotice::kSelectionAccepted;
      break;
    case CBN_SELENDCANCEL:
      notice = ChooserNotice::kSelectionCancelled;
      break;
    case CBN_CLOSEUP:
      notice = ChooserNotice::kClosedUp;
      break;
    default:
      return;
  }
  const bool dropped = SendMessageW(c_.DeviceChooser, CB_GETDROPPEDSTATE, 0, 0) != FALSE;
  const int index = static_cast<int>(SendMessageW(c_.DeviceChooser, CB_GETCURSEL, 0, 0));
  switch (ChooserActionFor(notice, dropped, index, logic_.DeviceChoice)) {
    case ChooserAction::kNone:
      return;
    case ChooserAction::kRestore:
      SendMessageW(c_.DeviceChooser, CB_SETCURSEL, static_cast<WPARAM>(logic_.DeviceChoice), 0);
      return;
    case ChooserAction::kChoose:
      PostMessageW(window_, kChooseDeviceMessage, static_cast<WPARAM>(index), 0);
      return;
  }
}

// The logic's state is never read while it is written. While a flow runs, the worker
// writes it, and this thread reads it (Sync) only inside a call the worker carries here,
// while the worker waits for that call to return; the bar's state that progressForFlows_
// shares is guarded by its mutex. FlowEnded joins the worker before it reads the state.
template <typename Flow>
void TForm1::Start(Flow flow) {
  // A click that reaches a button in spite of the input filter starts nothing.
  if (gate_.FlowRunning()) return;
  gate_.FlowStarted();
  const HWND window = window_;
  worker_ = std::thread([this, window, flow = std::move(flow)] {
    flow();
    PostMessageW(window, kFlowEndedMessage, 0, 0);
  });
}

void TForm1::FlowEnded() {
  if (worker_.joinable()) worker_.join();
  progressForFlows_.ShowPending();
  Sync();
  Act(gate_.FlowEnded());
}

void TForm1::Act(CloseGate::Action action) {
  switch (action) {
    case CloseGate::Action::kNone:
      return;
    case CloseGate::Action::kClose:
      return CloseNow();
    case CloseGate::Action::kShowNotice:
      ShowWarningBox(window_, kCloseHeldNotice);
      // The flow may have ended while the notice was open.
      return Act(gate_.NoticeAnswered());
  }
}

void TForm1::CloseNow() {
  if (closed_) return;
  closed_ = true;
  logic_.FormClose();
  Sync();
  DestroyWindow(window_);
}

std::optional<std::string> TForm1::ChooseFileToOpen() {
  Sync();
  return FwUpdOpenDialog.Choose(window_);
}

std::optional<std::string> TForm1::ChooseFileToSave() {
  Sync();
  return FwDnlSaveDialog.Choose(window_);
}

void TForm1::ShowMessage(const std::string& text, MessageKind kind) {
  Sync();
  ShowMessageBox(window_, text, kind);
}

bool TForm1::Confirm(const std::string& question) {
  Sync();
  return AskConfirmation(window_, question);
}

bool TForm1::ShowEraseDialog() {
  Sync();
  return eraseDialog_ != nullptr && eraseDialog_->ShowModal(window_) == mrOk;
}

// Painted at once, so that every status word of a flow shows, however briefly.
void TForm1::RepaintStatus() {
  Sync();
  UpdateWindow(c_.StatusEdit);
}
