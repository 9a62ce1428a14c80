// The window's progress bar as the device and file routines drive it. The range and the
// position follow the rules of ProgressState, the same for every bar of the program; the
// QProgressBar only shows them. (QProgressBar itself would drop a value outside its range
// and reset to "no progress" whenever a new range excludes its value.) Every visible change
// is painted at once. The view belongs to the window's thread; a flow on another thread
// reaches it through ProgressOnWindowThread.
#pragma once

#include "fwdef.h"
#include "progress.h"

class QProgressBar;

class ProgressBarView final : public ProgressBar {
 public:
  // `bar` shows the state; null keeps the state only.
  explicit ProgressBarView(QProgressBar* bar, int min = 0, int max = 100, int position = 0);

  void SetPosition(int position) override;
  void SetMin(int min) override;
  void SetMax(int max) override;
  void StepBy(int count) override;
  // Shows `state` as the calls that led to it would have.
  void SetState(const ProgressState& state);

  // The position shown, within [Min(), Max()].
  int Position() const { return state_.shown(); }
  int Min() const { return state_.min(); }
  int Max() const { return state_.max(); }
  const ProgressState& State() const { return state_; }

 private:
  void Show();

  QProgressBar* bar_;
  ProgressState state_;
};
