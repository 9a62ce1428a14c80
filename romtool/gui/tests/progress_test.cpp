// The progress bar adapter: the program's progress rules shown on a real QProgressBar.
#include <gtest/gtest.h>

#include <QProgressBar>
#include <climits>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ProgressBarView.h"
#include "WindowThread.h"
#include "gui_test_support.h"

namespace guitest {
namespace {

struct Call {
  enum Kind { kPosition, kMin, kMax, kStep } kind;
  int value;
};

std::string Describe(const std::vector<Call>& calls) {
  static const char* const names[] = {"SetPosition", "SetMin", "SetMax", "StepBy"};
  std::string text;
  for (const Call& c : calls)
    text += std::string(names[c.kind]) + "(" + std::to_string(c.value) + ") ";
  return text;
}

void Apply(ProgressBar& view, const Call& c) {
  switch (c.kind) {
    case Call::kPosition:
      view.SetPosition(c.value);
      break;
    case Call::kMin:
      view.SetMin(c.value);
      break;
    case Call::kMax:
      view.SetMax(c.value);
      break;
    case Call::kStep:
      view.StepBy(c.value);
      break;
  }
}

struct Case {
  std::vector<Call> calls;
  int min, max, position;
};

const std::vector<Case>& Cases() {
  using C = Call;
  static const std::vector<Case> cases = {
      {{}, 0, 100, 0},
      {{{C::kPosition, 40}}, 0, 100, 40},
      // A position outside the range shows at its end.
      {{{C::kPosition, 150}}, 0, 100, 100},
      {{{C::kPosition, -5}}, 0, 100, 0},
      // A new minimum above the position pulls it up; a new maximum below pulls it down.
      {{{C::kPosition, 10}, {C::kMin, 50}}, 50, 100, 50},
      {{{C::kPosition, 80}, {C::kMax, 30}}, 0, 30, 30},
      // Inside the new range the position stays, where QProgressBar alone would reset.
      {{{C::kPosition, 40}, {C::kMax, 50}}, 0, 50, 40},
      {{{C::kPosition, 80}, {C::kMax, 50}, {C::kMax, 200}}, 0, 200, 50},
      // Steps add and stop at the ends.
      {{{C::kPosition, 95}, {C::kStep, 10}}, 0, 100, 100},
      {{{C::kPosition, 5}, {C::kStep, -10}}, 0, 100, 0},
      {{{C::kStep, 1}, {C::kStep, 1}, {C::kStep, 1}}, 0, 100, 3},
      {{{C::kMax, INT_MAX}, {C::kPosition, INT_MAX - 1}, {C::kStep, 10}}, 0, INT_MAX, INT_MAX},
      {{{C::kMin, INT_MIN}, {C::kStep, INT_MIN}}, INT_MIN, 100, INT_MIN},
      // A range turned inside out closes up on the bound just set.
      {{{C::kMin, 200}}, 200, 200, 200},
      {{{C::kMax, -1}}, -1, -1, -1},
      // How the file routines use it: position, minimum, maximum, then steps.
      {{{C::kPosition, 0}, {C::kMin, 0}, {C::kMax, 512}, {C::kStep, 1}, {C::kStep, 1}}, 0, 512, 2},
      // ... after an erase of 40000-7FFFF (chunks 8 to 16) and the reset of its message:
      // the file's bar starts empty, not at 8 of 512.
      {{{C::kPosition, 0},
        {C::kMin, 8},
        {C::kMax, 16},
        {C::kStep, 8},
        {C::kPosition, 0},
        {C::kPosition, 0},
        {C::kMin, 0},
        {C::kMax, 512},
        {C::kStep, 1}},
       0,
       512,
       1},
      // A device transfer after a file's: it starts at its minimum.
      {{{C::kMax, 512}, {C::kPosition, 512}, {C::kPosition, 0}, {C::kMin, 2}, {C::kMax, 6}},
       2,
       6,
       2},
      // A position set outside the range is kept until the range moves to it.
      {{{C::kMin, 8}, {C::kMax, 16}, {C::kPosition, 0}, {C::kMin, 0}}, 0, 16, 0},
      {{{C::kPosition, 150}, {C::kMax, 200}}, 0, 200, 150},
      // A step moves what is shown.
      {{{C::kMin, 8}, {C::kMax, 16}, {C::kPosition, 0}, {C::kStep, 1}}, 8, 16, 9},
  };
  return cases;
}

// What a bar shows of the state (an empty range as an empty bar, not as Qt's busy
// animation).
void ExpectShown(const QProgressBar& bar, const Case& c) {
  if (c.min == c.max) {
    EXPECT_LT(bar.minimum(), bar.maximum());
    EXPECT_EQ(bar.value(), bar.minimum());
  } else {
    EXPECT_EQ(bar.minimum(), c.min);
    EXPECT_EQ(bar.maximum(), c.max);
    EXPECT_EQ(bar.value(), c.position);
  }
}

TEST(ProgressBarView, KeepsThePositionWithinTheRange) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(Describe(c.calls));
    QProgressBar bar;
    bar.setRange(0, 100);
    ProgressBarView view(&bar);
    for (const Call& call : c.calls) Apply(view, call);
    EXPECT_EQ(view.Min(), c.min);
    EXPECT_EQ(view.Max(), c.max);
    EXPECT_EQ(view.Position(), c.position);
    ExpectShown(bar, c);
  }
}

// The same calls made by a flow on another thread: by the time the flow's next call to the
// window runs there (an end message), the bar shows all of them.
TEST(ProgressOnWindowThread, ShowsEveryCallBeforeTheFlowsNextCallToTheWindow) {
  QObject window;
  for (const Case& c : Cases()) {
    SCOPED_TRACE(Describe(c.calls));
    QProgressBar bar;
    bar.setRange(0, 100);
    ProgressBarView view(&bar);
    ProgressOnWindowThread progress(window, view);
    bool called = false;
    std::thread flow([&] {
      for (const Call& call : c.calls) Apply(progress, call);
      CallOnThreadOf(window, [&] {
        called = true;
        EXPECT_EQ(view.Min(), c.min);
        EXPECT_EQ(view.Max(), c.max);
        EXPECT_EQ(view.Position(), c.position);
        ExpectShown(bar, c);
      });
    });
    EXPECT_TRUE(RunEventLoopUntil([&] { return called; }));
    flow.join();
  }
}

// A long run of steps, as a file transfer makes, ends shown in full.
TEST(ProgressOnWindowThread, ShowsTheLastOfManySteps) {
  QObject window;
  QProgressBar bar;
  ProgressBarView view(&bar);
  ProgressOnWindowThread progress(window, view);
  std::optional<int> shownAtTheEnd;
  std::thread flow([&] {
    progress.SetPosition(0);
    progress.SetMin(0);
    progress.SetMax(512);
    for (int i = 0; i < 512; ++i) progress.StepBy(1);
    CallOnThreadOf(window, [&] { shownAtTheEnd = bar.value(); });
  });
  EXPECT_TRUE(RunEventLoopUntil([&] { return shownAtTheEnd.has_value(); }));
  flow.join();
  EXPECT_EQ(shownAtTheEnd, 512);
  EXPECT_EQ(bar.maximum(), 512);
}

TEST(ProgressBarView, PaintsEachChangeAtOnce) {
  QProgressBar bar;
  bar.setTextVisible(false);
  bar.resize(313, 20);
  ProgressBarView view(&bar);
  bar.show();
  QApplication::processEvents();
  PaintedValues painted(&bar);
  // No event loop runs between these calls, as in an operation.
  view.SetMax(4);
  view.StepBy(1);
  view.StepBy(1);
  view.SetPosition(2);  // no change: nothing to paint
  view.StepBy(2);
  view.SetPosition(0);
  EXPECT_EQ(painted.values, (std::vector<int>{0, 1, 2, 4, 0}));
}

}  // namespace
}  // namespace guitest
