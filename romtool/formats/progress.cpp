/*
 * Every call leaves min_ no greater than max_, which std::clamp requires in shown() and StepBy.
 */
#include "progress.h"

#include <algorithm>

ProgressState::ProgressState(int min, int max, int position)
    : min_(min), max_(std::max(min, max)), position_(position) {}

void ProgressState::SetPosition(int position) {
  position_ = position;
}

void ProgressState::SetMin(int min) {
  min_ = min;
  if (max_ < min_) max_ = min_;
  position_ = shown();
}

void ProgressState::SetMax(int max) {
  max_ = max;
  if (min_ > max_) min_ = max_;
  position_ = shown();
}

void ProgressState::StepBy(int count) {
  // Counting from shown() brings in a position left outside the range: at 150 in [0, 100], a step
  // of -10 gives 90.
  const long long moved = static_cast<long long>(shown()) + count;
  position_ = static_cast<int>(std::clamp<long long>(moved, min_, max_));
}

int ProgressState::shown() const {
  return std::clamp(position_, min_, max_);
}
