// Rules of the Win32 window that need no window: the designed layout at the monitor's
// dots per inch, which messages are the operator's input, and when a close request is
// carried out while a flow runs.
#pragma once

// A control's place and size in pixels, in its parent's client coordinates.
struct PixelRect {
  int left = 0;
  int top = 0;
  int width = 0;
  int height = 0;
  friend bool operator==(const PixelRect&, const PixelRect&) = default;
};

// The window is designed at 96 dots per inch.
inline constexpr int kDesignDpi = 96;

// A length designed at 96 dots per inch, at `dpi`, rounded to the nearest pixel (halves
// away from zero).
int ScaleToDpi(int designed, int dpi);
// A rectangle so: each edge is scaled, so that rectangles that meet at 96 dots per inch
// still meet.
PixelRect ScaleToDpi(const PixelRect& designed, int dpi);

// Whether a window message is the operator's input to a control (keys, characters, mouse
// buttons and wheel in the client area), which the main window ignores while a flow runs.
// The system's keys (Alt+F4 and the system menu), the title bar and the close box are not:
// a busy window can still be moved and asked to close.
bool IsOperatorInput(unsigned message);

// What a notification of the device chooser (a drop-down list) means. A choice starts a flow
// only once the list has ended its own work: a flow ignores the operator's input, and a list
// left dropped down would keep the keys and the next click for itself.
enum class ChooserNotice {
  kSelectionChanged,    // CBN_SELCHANGE: by a key on the closed list, or while dropped down
  kSelectionAccepted,   // CBN_SELENDOK
  kSelectionCancelled,  // CBN_SELENDCANCEL (Escape, or a click outside the list)
  kClosedUp,            // CBN_CLOSEUP
};
enum class ChooserAction {
  kNone,
  kChoose,   // open the device at the list's selection (posted: after the list's own work)
  kRestore,  // show the device in use again
};
// `droppedDown`: whether the list is open now; `selection`: the list's selection now;
// `inUse`: the index of the device the window works on.
ChooserAction ChooserActionFor(ChooserNotice notice, bool droppedDown, int selection, int inUse);

// When the main window closes. Asked to close while a flow runs, it says once that it will
// close when the flow has ended, and closes then; a close request without a flow closes at
// once.
class CloseGate {
 public:
  enum class Action {
    kNone,        // nothing to do now
    kClose,       // close the window now
    kShowNotice,  // show the notice that the close waits for the flow, then NoticeAnswered
  };

  void FlowStarted() { flowRunning_ = true; }
  Action FlowEnded();
  Action CloseRequested();
  Action NoticeAnswered();

  bool FlowRunning() const { return flowRunning_; }
  bool CloseHeld() const { return closeRequested_; }

 private:
  bool flowRunning_ = false;
  bool closeRequested_ = false;
  // From a close request during a flow until its notice has been answered.
  bool noticeOpen_ = false;
};
