#include "ProgressBarView.h"

#include <QProgressBar>
#include <algorithm>
#include <limits>

ProgressBarView::ProgressBarView(QProgressBar* bar, int min, int max, int position)
    : bar_(bar), min_(min), max_(std::max(min, max)), position_(position) {
  Clamp();
  Show();
}

void ProgressBarView::SetPosition(int position) {
  position_ = position;
  Clamp();
  Show();
}

// A range turned inside out closes up on the bound just set.
void ProgressBarView::SetMin(int min) {
  min_ = min;
  if (max_ < min_) max_ = min_;
  Clamp();
  Show();
}

void ProgressBarView::SetMax(int max) {
  max_ = max;
  if (min_ > max_) min_ = max_;
  Clamp();
  Show();
}

void ProgressBarView::StepBy(int count) {
  // Widened so that a step past INT_MAX stops at the end instead of wrapping.
  const long long moved = static_cast<long long>(position_) + count;
  position_ = static_cast<int>(std::clamp<long long>(moved, std::numeric_limits<int>::min(),
                                                     std::numeric_limits<int>::max()));
  Clamp();
  Show();
}

void ProgressBarView::Clamp() {
  position_ = std::clamp(position_, min_, max_);
}

void ProgressBarView::Show() {
  if (bar_ == nullptr) return;
  // QProgressBar draws an empty range as a busy animation; the platform's bar stays empty.
  const bool empty = min_ == max_;
  const int low = empty ? 0 : min_, high = empty ? 1 : max_, value = empty ? 0 : position_;
  if (bar_->minimum() == low && bar_->maximum() == high && bar_->value() == value) return;
  // The range first: QProgressBar drops a value outside its range.
  bar_->setRange(low, high);
  bar_->setValue(value);
  if (bar_->isVisible()) bar_->repaint();
}
