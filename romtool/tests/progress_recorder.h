// A progress bar for tests: records every call and keeps the state the window's bar would
// show after it, by the rules of ProgressState.
#pragma once

#include <ostream>
#include <vector>

#include "fwdef.h"
#include "progress.h"

struct ProgressCall {
  enum Kind { kPosition, kMin, kMax, kStep } kind;
  int value;
  friend bool operator==(const ProgressCall&, const ProgressCall&) = default;
  friend std::ostream& operator<<(std::ostream& os, const ProgressCall& call) {
    static const char* const kNames[] = {"SetPosition", "SetMin", "SetMax", "StepBy"};
    return os << kNames[call.kind] << "(" << call.value << ")";
  }
};

class ProgressRecorder final : public ProgressBar {
 public:
  void SetPosition(int value) override {
    calls.push_back({ProgressCall::kPosition, value});
    state_.SetPosition(value);
    Update();
  }
  void SetMin(int value) override {
    calls.push_back({ProgressCall::kMin, value});
    state_.SetMin(value);
    Update();
  }
  void SetMax(int value) override {
    calls.push_back({ProgressCall::kMax, value});
    state_.SetMax(value);
    Update();
  }
  void StepBy(int count) override {
    calls.push_back({ProgressCall::kStep, count});
    state_.StepBy(count);
    Update();
  }

  const ProgressState& state() const { return state_; }

  std::vector<ProgressCall> calls;
  // What the bar shows after the last call: its range and the position within it.
  int position = 0, min = 0, max = 100;

 private:
  void Update() {
    position = state_.shown();
    min = state_.min();
    max = state_.max();
  }

  ProgressState state_;
};
