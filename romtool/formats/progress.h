// The rules every progress bar of the program follows, and the bar that shows nothing.
//
// The window's bar, the terminal's bar and the tests' recording bar keep their range and
// position in a ProgressState, so that all of them show the same thing for the same calls.
#pragma once

#include "fwdef.h"

// A progress bar that shows nothing: for callers that have no bar to drive.
class NullProgress final : public ProgressBar {
 public:
  void SetPosition(int) override {}
  void SetMin(int) override {}
  void SetMax(int) override {}
  void StepBy(int) override {}
};

// The range and position of a progress bar, with one rule for how they move:
//
// - SetPosition keeps the position exactly as given, even outside the current range. A
//   transfer sets its position before its range (position 0, then minimum, then maximum),
//   so a position clamped at once would be clamped to the range of the transfer before.
// - SetMin and SetMax bring the position into the new range. A range turned inside out
//   closes up on the bound just set: a minimum above the maximum moves the maximum up to
//   it, a maximum below the minimum moves the minimum down to it.
// - StepBy moves the shown position by `count` and stops at the ends of the range; the
//   sum is taken in a wider type, so a step near INT_MAX or INT_MIN cannot wrap.
// - What a bar shows is shown(): the position clamped to the range.
//
// So the set-up of a device transfer, SetPosition(0), SetMin(m), SetMax(M) with m > 0,
// starts at m, and that of a file transfer (m = 0) starts at 0, whatever came before.
class ProgressState {
 public:
  // The range of a new bar: [0, 100] at 0. A `max` below `min` is raised to `min`.
  ProgressState() = default;
  ProgressState(int min, int max, int position);

  void SetPosition(int position);
  void SetMin(int min);
  void SetMax(int max);
  void StepBy(int count);

  int min() const { return min_; }
  int max() const { return max_; }
  // The position as last set or moved; may lie outside [min, max] after SetPosition.
  int position() const { return position_; }
  // The position a bar shows: position() clamped to [min, max].
  int shown() const;

  friend bool operator==(const ProgressState&, const ProgressState&) = default;

 private:
  int min_ = 0;
  int max_ = 100;
  int position_ = 0;
};
