// How far update --all is: its workers tell their phases (PhaseReporter, in each worker),
// and the run shows them (FleetProgress): on a terminal one status line rewritten in place,
// otherwise one line per device and phase change.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "engine.h"
#include "fleet_phase.h"

// The phase of a worker's update during an engine step.
WorkerPhase PhaseOf(OperationStep step);

// A worker's observer: passes everything on to `inner`, and writes a phase line to `out` at
// each step that moves the worker to another phase.
class PhaseReporter final : public OperationObserver {
 public:
  PhaseReporter(OperationObserver& inner, std::ostream& out) : inner_(inner), out_(out) {}
  ProgressBar& Progress() override { return inner_.Progress(); }
  void Step(OperationStep step) override;
  bool Proceed(OperationGate gate, const OperationReport& report) override {
    return inner_.Proceed(gate, report);
  }

 private:
  OperationObserver& inner_;
  std::ostream& out_;
  std::optional<WorkerPhase> told_;
};

// Where a device's update stands for the run's counts.
enum class DeviceEnd : std::uint8_t {
  kRunning,  // its worker has not ended
  kDone,     // updated (or, in a dry run, checked)
  kFailed,   // refused, failed or stopped
  kSkipped,  // the file is not meant for it
};
// "running", "done", "failed", "skipped".
std::string_view EndName(DeviceEnd end);

struct FleetDeviceStatus {
  std::string name;  // how the lines name the device: its address, else its node or index
  WorkerPhase phase = WorkerPhase::kStarting;
  DeviceEnd end = DeviceEnd::kRunning;
  std::uint64_t since = 0;  // the run's count of phase changes when it entered `phase`
};

// The running device furthest behind: the earliest phase; of several in it, the one that
// entered it last. None when no device is running.
std::optional<std::size_t> SlowestDevice(const std::vector<FleetDeviceStatus>& devices);

// The status line: "2/5 done, 1 failed, 2 running (slowest: 0:0:3:0 programming)", with
// ", N skipped" when some are; the parenthesis goes first, then the end of the text, to stay
// within `width` characters.
std::string StatusLineText(const std::vector<FleetDeviceStatus>& devices, std::size_t width = 79);

// The line of a device's phase or end: "0:0:3:0 programming\n", "0:0:3:0 done\n".
std::string ChangeLine(const FleetDeviceStatus& device);

// The progress of one run, safe to call from the threads that read the workers.
class FleetProgress {
 public:
  enum class Mode {
    kSilent,      // nothing
    kStatusLine,  // one line on `status`, rewritten at most once per interval
    kLines,       // a line on `status` per device and change
  };
  // A terminal on standard error gets the status line. Elsewhere a line per change, or
  // nothing with --json: a program reading the run's output gets the object alone.
  static Mode ModeFor(bool json);

  static constexpr std::chrono::milliseconds kRedrawInterval{250};

  // `names`: the devices, as the lines name them. `lines`: where the devices' end lines go.
  FleetProgress(Mode mode, const std::vector<std::string>& names, std::ostream& status,
                std::ostream& lines, std::chrono::milliseconds interval = kRedrawInterval);
  ~FleetProgress();
  FleetProgress(const FleetProgress&) = delete;
  FleetProgress& operator=(const FleetProgress&) = delete;

  void SetPhase(std::size_t device, WorkerPhase phase);
  // The device's worker ended; `line`, when not empty, goes to `lines` with the status
  // line cleared first.
  void End(std::size_t device, DeviceEnd end, const std::string& line);
  // Clears the status line for good.
  void Finish();

  std::vector<FleetDeviceStatus> devices() const;

 private:
  using Clock = std::chrono::steady_clock;
  // With the mutex held.
  void Changed(std::size_t device);
  void DrawIfDue();
  void Draw();
  void Clear();
  void Tick();

  const Mode mode_;
  std::ostream& status_;
  std::ostream& lines_;
  const std::chrono::milliseconds interval_;
  mutable std::mutex mutex_;
  std::vector<FleetDeviceStatus> devices_;
  std::uint64_t changes_ = 0;
  std::size_t shown_ = 0;  // the width of the status line on screen; 0: none
  std::string onScreen_;   // its text
  bool dirty_ = false;     // the status line on screen is older than the devices
  bool finished_ = false;
  std::optional<Clock::time_point> drawn_;  // the last draw
  std::condition_variable wake_;
  std::thread ticker_;  // draws what a change left undrawn, once it is due
};
