// The window's progress bar as the device and file routines drive it. The bar keeps its
// own range and position, with the rules of the platform's progress control: the position
// always lies within [min, max], a new minimum or maximum pulls it in, and a step adds to
// it and stops at the ends. (QProgressBar itself would reset to "no progress" whenever a
// new range excludes its value.) The program runs its operations without the event loop,
// so every visible change is painted at once.
#pragma once

#include "fwdef.h"

class QProgressBar;

class ProgressBarView final : public ProgressBar {
 public:
  // `bar` shows the state; null keeps the state only.
  explicit ProgressBarView(QProgressBar* bar, int min = 0, int max = 100, int position = 0);

  void SetPosition(int position) override;
  void SetMin(int min) override;
  void SetMax(int max) override;
  void StepBy(int count) override;

  int Position() const { return position_; }
  int Min() const { return min_; }
  int Max() const { return max_; }

 private:
  void Clamp();
  void Show();

  QProgressBar* bar_;
  int min_, max_, position_;
};
