// A progress bar for tests: records every call and keeps the state the window's bar shows,
// whose position always stays within its minimum and maximum.
#pragma once

#include <ostream>
#include <vector>

#include "fwdef.h"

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
    position = value;
    Clamp();
  }
  void SetMin(int value) override {
    calls.push_back({ProgressCall::kMin, value});
    min = value;
    if (max < min) max = min;
    Clamp();
  }
  void SetMax(int value) override {
    calls.push_back({ProgressCall::kMax, value});
    max = value;
    if (min > max) min = max;
    Clamp();
  }
  void StepBy(int count) override {
    calls.push_back({ProgressCall::kStep, count});
    position += count;
    Clamp();
  }

  std::vector<ProgressCall> calls;
  int position = 0, min = 0, max = 100;

 private:
  void Clamp() { position = position < min ? min : position > max ? max : position; }
};
