#include "ProgressBarView.h"

#include <QProgressBar>

ProgressBarView::ProgressBarView(QProgressBar* bar, int min, int max, int position)
    : bar_(bar), state_(min, max, position) {
  Show();
}

void ProgressBarView::SetPosition(int position) {
  state_.SetPosition(position);
  Show();
}

void ProgressBarView::SetMin(int min) {
  state_.SetMin(min);
  Show();
}

void ProgressBarView::SetMax(int max) {
  state_.SetMax(max);
  Show();
}

void ProgressBarView::StepBy(int count) {
  state_.StepBy(count);
  Show();
}

void ProgressBarView::SetState(const ProgressState& state) {
  state_ = state;
  Show();
}

void ProgressBarView::Show() {
  if (bar_ == nullptr) return;
  // QProgressBar draws an empty range as a busy animation; the platform's bar stays empty.
  const bool empty = state_.min() == state_.max();
  const int low = empty ? 0 : state_.min();
  const int high = empty ? 1 : state_.max();
  const int value = empty ? 0 : state_.shown();
  if (bar_->minimum() == low && bar_->maximum() == high && bar_->value() == value) return;
  // The range first: QProgressBar drops a value outside its range.
  bar_->setRange(low, high);
  bar_->setValue(value);
  if (bar_->isVisible()) bar_->repaint();
}
