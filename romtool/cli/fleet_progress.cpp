/*
 * Carries progress from the workers to one status display. In a worker, PhaseReporter turns engine
 * steps into phase lines; in the parent, FleetProgress takes phases and ends through SetPhase and
 * End and shows them as a status line, as one line per change, or not at all. Its state is guarded
 * by mutex_, which Changed, DrawIfDue, Draw and Clear expect to be held already. In status line
 * mode a ticker thread draws changes that came too soon after the last drawing, until Finish stops
 * it.
 */
#include "fleet_progress.h"

#include <unistd.h>

#include <algorithm>

WorkerPhase PhaseOf(OperationStep step) {
  switch (step) {
    case OperationStep::kLoading:
      return WorkerPhase::kChecking;
    case OperationStep::kReading:
      return WorkerPhase::kReading;
    case OperationStep::kSaving:
      return WorkerPhase::kSavingBackup;
    case OperationStep::kSending:
      return WorkerPhase::kWriting;
    case OperationStep::kProgramming:
    case OperationStep::kErasing:
      return WorkerPhase::kProgramming;
    case OperationStep::kReadingBack:
      return WorkerPhase::kReadingBack;
    case OperationStep::kComparing:
      return WorkerPhase::kComparing;
  }
  return WorkerPhase::kChecking;
}

void PhaseReporter::Step(OperationStep step) {
  inner_.Step(step);
  const WorkerPhase phase = PhaseOf(step);
  // Several steps can share a phase: kErasing right after kProgramming writes nothing new.
  if (told_ == phase) return;
  told_ = phase;
  // Flushed at once, since the parent would otherwise see the phase only when the buffer is next
  // written out.
  out_ << PhaseLine(phase) << std::flush;
}

std::string_view EndName(DeviceEnd end) {
  switch (end) {
    case DeviceEnd::kRunning:
      return "running";
    case DeviceEnd::kDone:
      return "done";
    case DeviceEnd::kFailed:
      return "failed";
    case DeviceEnd::kSkipped:
      return "skipped";
  }
  return "unknown";
}

std::optional<std::size_t> SlowestDevice(const std::vector<FleetDeviceStatus>& devices) {
  std::optional<std::size_t> slowest;
  for (std::size_t i = 0; i < devices.size(); ++i) {
    const FleetDeviceStatus& d = devices[i];
    if (d.end != DeviceEnd::kRunning) continue;
    if (!slowest) {
      slowest = i;
      continue;
    }
    const FleetDeviceStatus& s = devices[*slowest];
    // The earliest phase wins. Among equals it is the device that got there last: with A reading
    // since change 3 and B since change 5, B is slowest. If since is equal too, the later one in
    // the list is taken.
    if (d.phase < s.phase || (d.phase == s.phase && d.since >= s.since)) slowest = i;
  }
  return slowest;
}

std::string StatusLineText(const std::vector<FleetDeviceStatus>& devices, std::size_t width) {
  // Indexed by the value of DeviceEnd, so a further enumerator needs a larger array.
  std::size_t count[4] = {};
  for (const FleetDeviceStatus& d : devices) ++count[static_cast<std::size_t>(d.end)];
  const auto of = [&](DeviceEnd end) { return count[static_cast<std::size_t>(end)]; };
  std::string text = std::to_string(of(DeviceEnd::kDone));
  text.append("/").append(std::to_string(devices.size())).append(" done, ");
  text.append(std::to_string(of(DeviceEnd::kFailed))).append(" failed");
  if (of(DeviceEnd::kSkipped) > 0) {
    text.append(", ").append(std::to_string(of(DeviceEnd::kSkipped))).append(" skipped");
  }
  if (of(DeviceEnd::kRunning) > 0) {
    text.append(", ").append(std::to_string(of(DeviceEnd::kRunning))).append(" running");
  }
  if (const std::optional<std::size_t> slowest = SlowestDevice(devices)) {
    std::string more = " (slowest: ";
    more.append(devices[*slowest].name).append(" ");
    more.append(PhaseName(devices[*slowest].phase)).append(")");
    // The slowest device is added whole or not at all; only the counts before it may be cut to the
    // width.
    if (text.size() + more.size() <= width) text.append(more);
  }
  if (text.size() > width) text.resize(width);
  return text;
}

std::string ChangeLine(const FleetDeviceStatus& device) {
  std::string line = device.name;
  line.append(" ")
      .append(device.end == DeviceEnd::kRunning ? PhaseName(device.phase) : EndName(device.end))
      .append("\n");
  return line;
}

FleetProgress::Mode FleetProgress::ModeFor(bool json) {
  // A terminal gets the status line even with JSON output, as the line goes to standard error.
  if (::isatty(STDERR_FILENO) == 1) return Mode::kStatusLine;
  return json ? Mode::kSilent : Mode::kLines;
}

FleetProgress::FleetProgress(Mode mode, const std::vector<std::string>& names, std::ostream& status,
                             std::ostream& lines, std::chrono::milliseconds interval)
    : mode_(mode), status_(status), lines_(lines), interval_(interval) {
  for (const std::string& name : names) devices_.push_back({name});
  if (mode_ != Mode::kStatusLine) return;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    Draw();
  }
  // Started last, when the devices are filled in and the first line is drawn.
  ticker_ = std::thread([this] { Tick(); });
}

FleetProgress::~FleetProgress() {
  Finish();
}

void FleetProgress::Tick() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!finished_) {
    // Waiting releases the mutex, so phases can come in meanwhile. The pause is a quarter of the
    // interval, within 10 to 50 ms: 100 ms gives 25, 400 ms gives 50.
    wake_.wait_for(
        lock, std::clamp<std::chrono::milliseconds>(interval_ / 4, std::chrono::milliseconds(10),
                                                    std::chrono::milliseconds(50)));
    if (!finished_) DrawIfDue();
  }
}

void FleetProgress::SetPhase(std::size_t device, WorkerPhase phase) {
  const std::lock_guard<std::mutex> lock(mutex_);
  FleetDeviceStatus& d = devices_.at(device);
  // A phase that arrives after the device has ended is dropped, so an end is final.
  if (finished_ || d.end != DeviceEnd::kRunning || d.phase == phase) return;
  d.phase = phase;
  Changed(device);
}

void FleetProgress::End(std::size_t device, DeviceEnd end, const std::string& line) {
  const std::lock_guard<std::mutex> lock(mutex_);
  FleetDeviceStatus& d = devices_.at(device);
  // Only the first end counts. A later call leaves the state alone but still prints its line.
  const bool changed = !finished_ && d.end == DeviceEnd::kRunning && end != DeviceEnd::kRunning;
  if (changed) {
    d.end = end;
    d.since = ++changes_;
  }
  std::string text = line;
  text.append("\n");
  switch (mode_) {
    case Mode::kSilent:
      break;
    case Mode::kLines:
      if (changed) status_ << ChangeLine(d) << std::flush;
      break;
    case Mode::kStatusLine:
      // The end line starts a line of its own, and the status line follows it.
      if (!line.empty()) Clear();
      dirty_ = dirty_ || changed;
      break;
  }
  // Written under the mutex, so the ticker cannot draw into the middle of it.
  if (!line.empty()) lines_ << text << std::flush;
  if (mode_ == Mode::kStatusLine && !finished_) DrawIfDue();
}

void FleetProgress::Changed(std::size_t device) {
  FleetDeviceStatus& d = devices_[device];
  // A running number rather than a time: it orders the changes of all devices, which SlowestDevice
  // uses to settle ties.
  d.since = ++changes_;
  switch (mode_) {
    case Mode::kSilent:
      break;
    case Mode::kLines:
      status_ << ChangeLine(d) << std::flush;
      break;
    case Mode::kStatusLine:
      dirty_ = true;
      DrawIfDue();
      break;
  }
}

void FleetProgress::DrawIfDue() {
  if (!dirty_) return;
  // A change that comes too early leaves dirty_ set, and the ticker draws it once the interval has
  // passed.
  if (!drawn_ || Clock::now() - *drawn_ >= interval_) Draw();
}

void FleetProgress::Draw() {
  const std::string text = StatusLineText(devices_);
  dirty_ = false;
  // onScreen_ keeps its text after Clear, so it is only compared while something is shown.
  if (shown_ > 0 && text == onScreen_) return;  // a change the line does not show
  onScreen_ = text;
  std::string out = "\r";
  out.append(text);
  // Spaces over what is left of a longer line.
  if (shown_ > text.size()) out.append(shown_ - text.size(), ' ');
  status_ << out << std::flush;
  // Holds the widest line since the last Clear, because the padding leaves the cursor out there:
  // after 40 characters, a text of 30 gets 10 spaces and shown_ stays 40.
  shown_ = std::max(text.size(), shown_);
  drawn_ = Clock::now();
}

void FleetProgress::Clear() {
  if (shown_ == 0) return;
  std::string out = "\r";
  out.append(shown_, ' ').append("\r");
  status_ << out << std::flush;
  shown_ = 0;
  // The wiped line has to be drawn again, even if no device changes.
  dirty_ = true;
}

void FleetProgress::Finish() {
  {
    // The lock ends before the join: the ticker needs the mutex to wake and see finished_, so
    // joining under it would deadlock. A second call returns early, which lets the destructor call
    // this again.
    const std::lock_guard<std::mutex> lock(mutex_);
    if (finished_) return;
    finished_ = true;
    if (mode_ == Mode::kStatusLine) Clear();
  }
  wake_.notify_all();
  if (ticker_.joinable()) ticker_.join();
}

std::vector<FleetDeviceStatus> FleetProgress::devices() const {
  // Returns a copy made under the lock, so the caller can read it while phases still change.
  const std::lock_guard<std::mutex> lock(mutex_);
  return devices_;
}
