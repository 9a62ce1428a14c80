// The window's rules that need no window: the layout at other dots per inch, the input a
// busy window ignores, and when a close request is carried out.
#include "view_rules.h"

#include <windows.h>

#include <gtest/gtest.h>

namespace {

TEST(ViewRules, ScalesLengthsToTheNearestPixel) {
  struct Case {
    int designed, dpi, scaled;
  };
  const Case cases[] = {
      {412, 96, 412}, {412, 120, 515}, {412, 144, 618}, {412, 192, 824}, {25, 120, 31},  // 31.25
      {2, 120, 3},                                                   // 2.5: halves away from zero
      {-2, 120, -3},  {0, 144, 0},     {12, 72, 9},     {1, 48, 1},  // 0.5
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ScaleToDpi(c.designed, c.dpi), c.scaled) << c.designed << " at " << c.dpi;
  }
}

TEST(ViewRules, ScaledRectanglesThatMeetStillMeet) {
  // The status field and the bar, 7 pixels apart; and two rows that touch.
  const PixelRect status{8, 224, 73, 20}, bar{88, 224, 313, 20};
  const PixelRect upper{10, 10, 25, 25}, lower{10, 35, 25, 25};
  for (const int dpi : {96, 108, 120, 125, 144, 168, 192}) {
    const PixelRect s = ScaleToDpi(status, dpi), b = ScaleToDpi(bar, dpi);
    EXPECT_EQ(b.left - (s.left + s.width), ScaleToDpi(88, dpi) - ScaleToDpi(81, dpi)) << dpi;
    const PixelRect u = ScaleToDpi(upper, dpi), l = ScaleToDpi(lower, dpi);
    EXPECT_EQ(u.top + u.height, l.top) << dpi;
    EXPECT_EQ(u.left, l.left) << dpi;
  }
  EXPECT_EQ(ScaleToDpi(PixelRect{312, 24, 89, 25}, 96), (PixelRect{312, 24, 89, 25}));
  EXPECT_EQ(ScaleToDpi(PixelRect{312, 24, 89, 25}, 120), (PixelRect{390, 30, 111, 31}));
}

// The chooser starts a flow only once its list is done: by the keyboard (Down on the closed
// list; or Down and Return in the open one) as by the mouse; Escape shows the device in use.
TEST(ViewRules, TheChooserChoosesOnceItsListIsDone) {
  using N = ChooserNotice;
  using A = ChooserAction;
  struct Case {
    const char* what;
    N notice;
    bool dropped;
    int selection, inUse;
    A action;
  };
  const Case cases[] = {
      {"Down on the closed list", N::kSelectionChanged, false, 1, 0, A::kChoose},
      {"Down in the open list", N::kSelectionChanged, true, 1, 0, A::kNone},
      {"Return in the open list", N::kSelectionAccepted, true, 1, 0, A::kNone},
      {"the list closes on another device", N::kClosedUp, false, 1, 0, A::kChoose},
      {"the list closes on the device in use", N::kClosedUp, false, 0, 0, A::kNone},
      {"Escape", N::kSelectionCancelled, true, 1, 0, A::kRestore},
      {"a change after the list closed (either order)", N::kSelectionChanged, false, 2, 0,
       A::kChoose},
      {"the device in use chosen again", N::kSelectionChanged, false, 0, 0, A::kNone},
      {"no selection", N::kClosedUp, false, -1, 0, A::kNone},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ChooserActionFor(c.notice, c.dropped, c.selection, c.inUse), c.action) << c.what;
  }
}

TEST(ViewRules, OperatorInputIsKeysAndMouseButtonsOnly) {
  const unsigned input[] = {WM_KEYDOWN,     WM_KEYUP,         WM_CHAR,        WM_LBUTTONDOWN,
                            WM_LBUTTONUP,   WM_LBUTTONDBLCLK, WM_RBUTTONDOWN, WM_RBUTTONUP,
                            WM_MBUTTONDOWN, WM_XBUTTONDOWN,   WM_MOUSEWHEEL,  WM_MOUSEHWHEEL,
                            WM_CONTEXTMENU, WM_IME_CHAR};
  for (const unsigned message : input) EXPECT_TRUE(IsOperatorInput(message)) << message;
  // What lets a busy window be painted, moved and asked to close (Alt+F4 and the close box
  // come as system keys and non-client clicks), and the window's own messages.
  const unsigned notInput[] = {WM_PAINT,       WM_TIMER,      WM_MOUSEMOVE,     WM_SYSKEYDOWN,
                               WM_SYSKEYUP,    WM_SYSCHAR,    WM_NCLBUTTONDOWN, WM_NCLBUTTONUP,
                               WM_NCMOUSEMOVE, WM_SYSCOMMAND, WM_CLOSE,         WM_APP + 1,
                               WM_SETCURSOR,   WM_DPICHANGED, WM_ACTIVATE};
  for (const unsigned message : notInput) EXPECT_FALSE(IsOperatorInput(message)) << message;
}

using Action = CloseGate::Action;

TEST(CloseGate, ClosesAtOnceWithoutAFlow) {
  CloseGate gate;
  EXPECT_EQ(gate.CloseRequested(), Action::kClose);
  CloseGate afterFlow;
  afterFlow.FlowStarted();
  EXPECT_EQ(afterFlow.FlowEnded(), Action::kNone);
  EXPECT_EQ(afterFlow.CloseRequested(), Action::kClose);
}

TEST(CloseGate, HoldsACloseUntilTheFlowEnds) {
  struct Case {
    const char* name;
    // The order of the flow's end and the notice's answer.
    bool flowEndsFirst;
  };
  for (const Case& c : {Case{"answered, then the flow ends", false},
                        Case{"the flow ends under the open notice", true}}) {
    CloseGate gate;
    gate.FlowStarted();
    EXPECT_EQ(gate.CloseRequested(), Action::kShowNotice) << c.name;
    EXPECT_TRUE(gate.CloseHeld()) << c.name;
    // Asked again while held: one notice only.
    EXPECT_EQ(gate.CloseRequested(), Action::kNone) << c.name;
    if (c.flowEndsFirst) {
      EXPECT_EQ(gate.FlowEnded(), Action::kNone) << c.name;
      EXPECT_EQ(gate.CloseRequested(), Action::kNone) << c.name;
      EXPECT_EQ(gate.NoticeAnswered(), Action::kClose) << c.name;
    } else {
      EXPECT_EQ(gate.NoticeAnswered(), Action::kNone) << c.name;
      EXPECT_EQ(gate.CloseRequested(), Action::kNone) << c.name;
      EXPECT_EQ(gate.FlowEnded(), Action::kClose) << c.name;
    }
  }
}

TEST(CloseGate, FlowsWithoutACloseRequestNeverClose) {
  CloseGate gate;
  for (int i = 0; i < 3; ++i) {
    gate.FlowStarted();
    EXPECT_TRUE(gate.FlowRunning());
    EXPECT_EQ(gate.FlowEnded(), Action::kNone);
    EXPECT_FALSE(gate.FlowRunning());
  }
  EXPECT_FALSE(gate.CloseHeld());
}

}  // namespace
