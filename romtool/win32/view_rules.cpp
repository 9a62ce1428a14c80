/*
 * Works out pixel sizes, the chooser's next step and the moment to close from plain values,
 * without touching a window. Scaling, the chooser rule and the message test keep nothing between
 * calls. CloseGate does keep state: the caller reports the flow's start and end, close requests
 * and the answered notice, and carries out the action each report returns.
 */
#include "view_rules.h"

#include <windows.h>

// Adds half the divisor before dividing: 5 at 144 dpi is 720, plus 48 is 768, and 768 / 96 gives 8
// for 7.5. Division truncates toward zero, so a negative product is mirrored first and -5 gives
// -8. The product is formed in long long so that it cannot overflow int.
int ScaleToDpi(int designed, int dpi) {
  const long long product = static_cast<long long>(designed) * dpi;
  const long long half = kDesignDpi / 2;
  return static_cast<int>(product >= 0 ? (product + half) / kDesignDpi
                                       : -((-product + half) / kDesignDpi));
}

// The width is the difference of two scaled edges. At 144 dpi, left 1 and width 1 give edges 2 and
// 3, so width 1; scaling the width by itself would give 2 and overlap a neighbour that starts at
// 3.
PixelRect ScaleToDpi(const PixelRect& designed, int dpi) {
  const int left = ScaleToDpi(designed.left, dpi);
  const int top = ScaleToDpi(designed.top, dpi);
  return {left, top, ScaleToDpi(designed.left + designed.width, dpi) - left,
          ScaleToDpi(designed.top + designed.height, dpi) - top};
}

ChooserAction ChooserActionFor(ChooserNotice notice, bool droppedDown, int selection, int inUse) {
  switch (notice) {
    case ChooserNotice::kSelectionChanged:
      // While the list is open, the keys only move through it; its closing decides.
      if (droppedDown) return ChooserAction::kNone;
      break;
    case ChooserNotice::kSelectionAccepted:
      return ChooserAction::kNone;
    case ChooserNotice::kSelectionCancelled:
      return ChooserAction::kRestore;
    case ChooserNotice::kClosedUp:
      break;
  }
  // A selection of -1 means nothing is selected. Choosing the device already in use is no choice,
  // so closing the list unchanged starts nothing.
  return selection >= 0 && selection != inUse ? ChooserAction::kChoose : ChooserAction::kNone;
}

bool IsOperatorInput(unsigned message) {
  switch (message) {
    case WM_KEYDOWN:
    case WM_KEYUP:
    case WM_CHAR:
    case WM_DEADCHAR:
    case WM_UNICHAR:
    case WM_LBUTTONDOWN:
    case WM_LBUTTONUP:
    case WM_LBUTTONDBLCLK:
    case WM_RBUTTONDOWN:
    case WM_RBUTTONUP:
    case WM_RBUTTONDBLCLK:
    case WM_MBUTTONDOWN:
    case WM_MBUTTONUP:
    case WM_MBUTTONDBLCLK:
    case WM_XBUTTONDOWN:
    case WM_XBUTTONUP:
    case WM_XBUTTONDBLCLK:
    case WM_MOUSEWHEEL:
    case WM_MOUSEHWHEEL:
    case WM_CONTEXTMENU:
    case WM_IME_CHAR:
    case WM_IME_KEYDOWN:
    case WM_IME_KEYUP:
      return true;
    default:
      return false;
  }
}

CloseGate::Action CloseGate::FlowEnded() {
  flowRunning_ = false;
  // With the notice still open, answering it closes the window.
  return closeRequested_ && !noticeOpen_ ? Action::kClose : Action::kNone;
}

// A repeated request returns kNone, so the notice is shown once. This also holds when the flow has
// ended but its notice is still open.
CloseGate::Action CloseGate::CloseRequested() {
  if (!flowRunning_ && !noticeOpen_) return Action::kClose;
  if (closeRequested_) return Action::kNone;
  closeRequested_ = true;
  noticeOpen_ = true;
  return Action::kShowNotice;
}

// Whichever comes last, this answer or FlowEnded, returns kClose.
CloseGate::Action CloseGate::NoticeAnswered() {
  noticeOpen_ = false;
  return flowRunning_ ? Action::kNone : Action::kClose;
}
