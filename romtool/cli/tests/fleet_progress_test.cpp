// update --all's progress apart from any device: the phase lines a worker writes and the
// run reads, the status line from the devices' states, and what each mode prints when.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <sstream>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

#include "fleet_phase.h"
#include "fleet_progress.h"
#include "progress.h"

namespace {

using namespace std::chrono_literals;

// The words travel between two processes as text, so each has to be distinct and survive the trip
// through PhaseLine and ParseWorkerLine.
TEST(FleetPhaseLine, EveryPhaseHasOneWordOfItsOwn) {
  std::vector<std::string_view> names;
  for (const WorkerPhase phase : kWorkerPhases) {
    const std::string_view name = PhaseName(phase);
    ASSERT_FALSE(name.empty());
    EXPECT_EQ(name.find_first_not_of("abcdefghijklmnopqrstuvwxyz-"), std::string_view::npos)
        << name;
    // `names` holds only the earlier phases at this point; the current one is added after the
    // comparison, so it never meets itself.
    for (const std::string_view other : names) EXPECT_NE(name, other);
    names.push_back(name);
    // Written and read back, the same phase.
    const WorkerLine line = ParseWorkerLine(PhaseLine(phase));
    EXPECT_EQ(line.kind, WorkerLine::kPhase) << name;
    EXPECT_EQ(line.phase, phase) << name;
  }
}

// Draws the border between the three kinds. A line that begins with exactly "phase" is either a
// whole known phase line or damaged, so "phasewriting\n" is damaged; a line that does not, such as
// "phas" or "Phase writing\n", is something else the worker said.
TEST(FleetPhaseLine, OnlyAWholeLineOfAKnownPhaseIsAPhase) {
  struct Case {
    std::string line;
    WorkerLine::Kind kind;
    // Only a default to fill the field: the phase is compared only in cases of kind kPhase.
    WorkerPhase phase = WorkerPhase::kStarting;
  };
  // The case with a NUL gives its length, 15, because a string made from the bare literal would
  // end at the NUL and test "phase writ", a line cut short, instead.
  const Case cases[] = {
      {"phase checking\n", WorkerLine::kPhase, WorkerPhase::kChecking},
      {"phase checked\n", WorkerLine::kPhase, WorkerPhase::kChecked},
      {"phase reading\n", WorkerLine::kPhase, WorkerPhase::kReading},
      {"phase saving-backup\n", WorkerLine::kPhase, WorkerPhase::kSavingBackup},
      {"phase writing\n", WorkerLine::kPhase, WorkerPhase::kWriting},
      {"phase programming\n", WorkerLine::kPhase, WorkerPhase::kProgramming},
      {"phase reading-back\n", WorkerLine::kPhase, WorkerPhase::kReadingBack},
      {"phase comparing\n", WorkerLine::kPhase, WorkerPhase::kComparing},
      // Damaged: begins as a phase line, is none.
      {"phase writing", WorkerLine::kDamaged},  // cut off at the end of the output
      {"phase writin\n", WorkerLine::kDamaged},
      {"phase writingg\n", WorkerLine::kDamaged},
      {"phase Writing\n", WorkerLine::kDamaged},
      {"phase writing\r\n", WorkerLine::kDamaged},
      {"phase writing \n", WorkerLine::kDamaged},
      {"phase  writing\n", WorkerLine::kDamaged},
      {"phase\twriting\n", WorkerLine::kDamaged},
      {"phasewriting\n", WorkerLine::kDamaged},
      {std::string("phase writ\0ing\n", 15), WorkerLine::kDamaged},
      {"phase writing\nphase comparing\n", WorkerLine::kDamaged},
      {"phase done\n", WorkerLine::kDamaged},  // an end is no phase
      {"phase \n", WorkerLine::kDamaged},
      {"phase\n", WorkerLine::kDamaged},
      {"phase", WorkerLine::kDamaged},
      // Anything else is the worker's other words.
      {"ready\n", WorkerLine::kOther},
      {"{\"command\":\"update\",\"exitCode\":0}\n", WorkerLine::kOther},
      {"", WorkerLine::kOther},
      {"\n", WorkerLine::kOther},
      {"phas", WorkerLine::kOther},
      {" phase writing\n", WorkerLine::kOther},
      {"Phase writing\n", WorkerLine::kOther},
  };
  for (const Case& c : cases) {
    // Printed with escapes, so that a failing case shows its tabs, NULs and line ends.
    SCOPED_TRACE(testing::PrintToString(c.line));
    const WorkerLine parsed = ParseWorkerLine(c.line);
    EXPECT_EQ(parsed.kind, c.kind);
    if (c.kind == WorkerLine::kPhase) {
      EXPECT_EQ(parsed.phase, c.phase);
    }
  }
}

// An observer that records what reaches it and answers the gates as told.
class RecordingObserver final : public OperationObserver {
 public:
  ProgressBar& Progress() override { return progress; }
  void Step(OperationStep step) override { steps.push_back(step); }
  bool Proceed(OperationGate gate, const OperationReport&) override {
    gates.push_back(gate);
    // Refuses the one gate held in `refuse` and lets the others pass, so a test can see both
    // answers come back through a wrapper.
    return gate != refuse;
  }
  NullProgress progress;
  std::vector<OperationStep> steps;
  std::vector<OperationGate> gates;
  OperationGate refuse = OperationGate::kBeforeWrite;
};

// PhaseReporter stands between the engine and another observer. The test checks both sides: what
// it writes for the parent run, and that the inner observer still gets every step and gate in
// order.
TEST(FleetPhaseReporter, TellsEachNewPhaseOnceAndPassesEverythingOn) {
  RecordingObserver inner;
  std::ostringstream out;
  PhaseReporter reporter(inner, out);
  const std::vector<OperationStep> steps = {
      OperationStep::kLoading,     OperationStep::kReading,   OperationStep::kReading,
      OperationStep::kSaving,      OperationStep::kSending,   OperationStep::kProgramming,
      OperationStep::kReadingBack, OperationStep::kComparing,
  };
  // The gate's answer has to be the inner observer's own: true here, and false for kBeforeWrite
  // after the steps.
  EXPECT_TRUE(reporter.Proceed(OperationGate::kChecked, OperationReport{}));
  for (const OperationStep step : steps) reporter.Step(step);
  EXPECT_FALSE(reporter.Proceed(OperationGate::kBeforeWrite, OperationReport{}));
  // Compares addresses: the reporter has to hand out the inner observer's bar itself, not another
  // one.
  EXPECT_EQ(&reporter.Progress(), &inner.progress);
  // The inner observer sees all eight steps, the repeated kReading included; only the written
  // phase lines leave out repeats.
  EXPECT_EQ(inner.steps, steps);
  EXPECT_EQ(inner.gates,
            (std::vector<OperationGate>{OperationGate::kChecked, OperationGate::kBeforeWrite}));
  // Eight steps give seven lines, as the second kReading adds none. Passing the kChecked gate
  // writes no "phase checked" line here.
  EXPECT_EQ(out.str(),
            "phase checking\nphase reading\nphase saving-backup\nphase writing\n"
            "phase programming\nphase reading-back\nphase comparing\n");
  // An erase's wait is a wait for programming too.
  EXPECT_EQ(PhaseOf(OperationStep::kErasing), WorkerPhase::kProgramming);
}

FleetDeviceStatus Device(std::string name, WorkerPhase phase, DeviceEnd end = DeviceEnd::kRunning,
                         std::uint64_t since = 0) {
  // Filled by position, so the order has to stay that of FleetDeviceStatus's members. A larger
  // `since` means that the device entered its phase later.
  return {std::move(name), phase, end, since};
}

// The slowest is picked among running devices only: the earliest phase first, then the larger
// `since`, then the later place in the list. In the first case all three are starting with `since`
// 0, so the last one, 0:0:3:0, is named.
TEST(FleetStatusLine, CountsTheEndsAndNamesTheDeviceFurthestBehind) {
  using P = WorkerPhase;
  using E = DeviceEnd;
  struct Case {
    const char* what;
    std::vector<FleetDeviceStatus> devices;
    std::string text;
  };
  // The failed count is always printed, even when 0, while skipped and running appear only when
  // there are some. In the second case the two devices in kWriting have ended, so the earliest
  // phase still running is kProgramming, at 0:0:3:0.
  const Case cases[] = {
      {"at the start, the last to search is the slowest",
       {Device("0:0:1:0", P::kStarting), Device("0:0:2:0", P::kStarting),
        Device("0:0:3:0", P::kStarting)},
       "0/3 done, 0 failed, 3 running (slowest: 0:0:3:0 starting)"},
      {"the earliest phase is the slowest, wherever it stands",
       {Device("0:0:1:0", P::kWriting, E::kDone, 9),
        Device("0:0:2:0", P::kComparing, E::kRunning, 8),
        Device("0:0:3:0", P::kProgramming, E::kRunning, 7),
        Device("0:0:4:0", P::kWriting, E::kFailed, 6),
        Device("0:0:5:0", P::kComparing, E::kDone, 5)},
       "2/5 done, 1 failed, 2 running (slowest: 0:0:3:0 programming)"},
      {"of two in one phase, the one that entered it last",
       {Device("0:0:1:0", P::kWriting, E::kRunning, 4),
        Device("0:0:2:0", P::kWriting, E::kRunning, 3),
        Device("0:0:3:0", P::kWriting, E::kRunning, 2)},
       "0/3 done, 0 failed, 3 running (slowest: 0:0:1:0 writing)"},
      {"an ended device is never the slowest",
       {Device("0:0:1:0", P::kChecking, E::kSkipped, 1),
        Device("0:0:2:0", P::kReadingBack, E::kRunning, 5),
        Device("/dev/sg3", P::kWriting, E::kFailed, 4), Device("2", P::kComparing, E::kDone, 6)},
       "1/4 done, 1 failed, 1 skipped, 1 running (slowest: 0:0:2:0 reading-back)"},
      {"all ended",
       {Device("a", P::kComparing, E::kDone, 2), Device("b", P::kWriting, E::kFailed, 1)},
       "1/2 done, 1 failed"},
      {"nothing to update", {}, "0/0 done, 0 failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(StatusLineText(c.devices), c.text);
  }
}

// Shortening goes in two steps: a line that does not fit first loses its whole parenthesis, and
// only if the counts alone are still too long is it cut at the width.
TEST(FleetStatusLine, StaysWithinItsWidth) {
  const std::vector<FleetDeviceStatus> devices = {
      Device("0:0:1:0", WorkerPhase::kComparing, DeviceEnd::kDone, 3),
      Device("0:0:2:0", WorkerPhase::kSavingBackup, DeviceEnd::kRunning, 2),
      Device("0:0:3:0", WorkerPhase::kWriting, DeviceEnd::kFailed, 1)};
  const std::string whole = "1/3 done, 1 failed, 1 running (slowest: 0:0:2:0 saving-backup)";
  struct Case {
    std::size_t width;
    std::string text;
  };
  // The counts alone take 29 characters, so width 29 keeps them whole. One character less than the
  // full line already drops the parenthesis rather than cutting into it, and 12 cuts after "1 ".
  for (const Case& c :
       {Case{79, whole}, Case{whole.size(), whole},
        Case{whole.size() - 1, "1/3 done, 1 failed, 1 running"},
        Case{29, "1/3 done, 1 failed, 1 running"}, Case{12, "1/3 done, 1 "}, Case{0, ""}}) {
    SCOPED_TRACE(c.width);
    EXPECT_EQ(StatusLineText(devices, c.width), c.text);
  }
}

TEST(FleetProgressLines, OneLinePerDeviceAndChangeAndEndLinesAsTheyCome) {
  std::ostringstream out;  // standard error and output as one file: their order shows
  {
    // The inner block destroys the progress before the text is compared, so anything written on
    // the way out would show as well.
    FleetProgress progress(FleetProgress::Mode::kLines, {"0:0:1:0", "/dev/sg1"}, out, out);
    progress.SetPhase(0, WorkerPhase::kChecking);
    progress.SetPhase(0, WorkerPhase::kChecking);  // no change, no line
    progress.SetPhase(1, WorkerPhase::kChecking);
    progress.SetPhase(0, WorkerPhase::kWriting);
    // An end prints two lines in this mode: the device's name with how it ended, then the caller's
    // own line.
    progress.End(1, DeviceEnd::kSkipped, "  1  /dev/sg1: skipped");
    progress.SetPhase(1, WorkerPhase::kWriting);  // after its end: nothing
    progress.End(0, DeviceEnd::kFailed, "  0  0:0:1:0: FAILED");
    progress.Finish();
  }
  EXPECT_EQ(out.str(),
            "0:0:1:0 checking\n/dev/sg1 checking\n0:0:1:0 writing\n/dev/sg1 skipped\n"
            "  1  /dev/sg1: skipped\n0:0:1:0 failed\n  0  0:0:1:0: FAILED\n");
}

TEST(FleetProgressLines, SilentPrintsTheEndLinesAlone) {
  std::ostringstream status, lines;
  FleetProgress progress(FleetProgress::Mode::kSilent, {"a", "b"}, status, lines);
  progress.SetPhase(0, WorkerPhase::kWriting);
  // An empty end line prints nothing, not even a line break, so only b's line appears below.
  progress.End(0, DeviceEnd::kDone, "");
  progress.End(1, DeviceEnd::kDone, "b: updated");
  progress.Finish();
  EXPECT_EQ(status.str(), "");
  EXPECT_EQ(lines.str(), "b: updated\n");
  // Silence affects the printing alone: phases and ends are still recorded and can be read from
  // devices().
  EXPECT_EQ(progress.devices()[0].phase, WorkerPhase::kWriting);
  EXPECT_EQ(progress.devices()[0].end, DeviceEnd::kDone);
}

// With no interval each change the line shows redraws it: rewritten in place, spaces over
// what a longer one left, cleared before an end line and drawn again after it, cleared at
// the end.
TEST(FleetProgressStatusLine, RewritesOneLineAndClearsItAroundEndLines) {
  std::ostringstream out;
  // The constructor already draws the first line. Both devices are starting, so the later one, b,
  // is named.
  FleetProgress progress(FleetProgress::Mode::kStatusLine, {"a", "b"}, out, out, 0ms);
  progress.SetPhase(0, WorkerPhase::kReadingBack);  // b is still the slowest: no redraw
  progress.SetPhase(1, WorkerPhase::kChecked);
  progress.End(1, DeviceEnd::kFailed, "b: FAILED");
  progress.End(0, DeviceEnd::kDone, "a: updated");
  progress.Finish();
  const std::string first = "0/2 done, 0 failed, 2 running (slowest: b starting)";
  const std::string third = "0/2 done, 0 failed, 2 running (slowest: b checked)";
  const std::string fourth = "0/2 done, 1 failed, 1 running (slowest: a reading-back)";
  const std::string fifth = "1/2 done, 1 failed";
  // Built by appending: GCC 12 at -O3 warns falsely on chains of string concatenations.
  std::string expected;
  // What wiping the line looks like: back to its start, spaces over its width, and back again, so
  // that the next text begins in the first column.
  const auto clear = [&expected](std::size_t width) {
    expected.append("\r").append(width, ' ').append("\r");
  };
  // "checked" is one letter shorter than "starting", so the redraw ends with a single space that
  // covers the leftover letter.
  expected.append("\r").append(first).append("\r").append(third);
  expected.append(first.size() - third.size(), ' ');
  // As wide as the first line, not the third, because the padding kept the line at that width.
  clear(first.size());
  expected.append("b: FAILED\n\r").append(fourth);
  clear(fourth.size());
  expected.append("a: updated\n\r").append(fifth);
  clear(fifth.size());
  EXPECT_EQ(out.str(), expected);
  // Nothing after the end.
  progress.SetPhase(0, WorkerPhase::kWriting);
  progress.End(0, DeviceEnd::kDone, "");
  std::string lastClear;
  lastClear.append("\r").append(fifth.size(), ' ').append("\r");
  // The tail is the last line's 18 characters plus two carriage returns, 20 in all. Had either
  // call after Finish written anything, the output would no longer end with this wipe.
  EXPECT_EQ(out.str().substr(out.str().size() - fifth.size() - 2), lastClear);
}

// Standard error's text for a test thread to read while the progress's own thread writes.
class SharedText final : public std::streambuf {
 public:
  // Returns a copy made under the lock, so the caller can search it while the other thread goes on
  // writing.
  std::string Text() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return text_;
  }

 protected:
  // No buffer is ever set up, so a character written singly arrives here instead of waiting unseen
  // for a flush.
  int_type overflow(int_type c) override {
    if (c != traits_type::eof()) {
      const std::lock_guard<std::mutex> lock(mutex_);
      text_.push_back(static_cast<char>(c));
    }
    return c;
  }
  // Takes a whole run of characters under one lock, so a reader never sees part of that run.
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    const std::lock_guard<std::mutex> lock(mutex_);
    text_.append(s, static_cast<std::size_t>(n));
    return n;
  }

 private:
  // Mutable because Text() is const and still has to lock.
  mutable std::mutex mutex_;
  std::string text_;
};

std::size_t Draws(const std::string& text) {
  std::size_t count = 0;
  // Finds a carriage return followed by "0/", so it counts drawn lines only while no device is
  // done; a wipe has a space after its return and does not count. Stepping on by one after each
  // match keeps the same one from being found again.
  for (std::size_t at = 0; (at = text.find("\r0/", at)) != std::string::npos; ++at) ++count;
  return count;
}

// Changes faster than the interval draw the line once; an end line is printed at once all
// the same, and the line waits for its turn.
TEST(FleetProgressStatusLine, DrawsAtMostOncePerInterval) {
  // Needed because the progress has a thread of its own that may write to the stream while the
  // test reads it.
  SharedText text;
  std::ostream out(&text);
  FleetProgress progress(FleetProgress::Mode::kStatusLine, {"a", "b", "c"}, out, out, 1h);
  // Every round takes one device through all phases, far more changes than the one draw that an
  // interval of an hour allows.
  for (int round = 0; round < 20; ++round) {
    for (const WorkerPhase phase : kWorkerPhases) progress.SetPhase(round % 3, phase);
  }
  progress.End(2, DeviceEnd::kDone, "c: updated");
  std::this_thread::sleep_for(100ms);  // the progress's own thread has looked a few times
  progress.Finish();
  const std::string first = "0/3 done, 0 failed, 3 running (slowest: c starting)";
  std::string expected;
  // The line drawn by the constructor is wiped for c's end line and not drawn again, since its
  // hour has not passed. Finish then finds no line to clear and adds nothing.
  expected.append("\r").append(first).append("\r").append(first.size(), ' ');
  expected.append("\rc: updated\n");
  EXPECT_EQ(text.Text(), expected);
}

// A change left undrawn is drawn by the progress's own thread once the interval since the
// last draw has passed, with no other change to wait for.
TEST(FleetProgressStatusLine, DrawsALateChangeWhenItsTurnComes) {
  SharedText text;
  std::ostream out(&text);
  constexpr auto kInterval = 300ms;
  // Taken before the constructor makes its first draw, so the time measured from here cannot be
  // shorter than the time since that draw.
  const auto start = std::chrono::steady_clock::now();
  FleetProgress progress(FleetProgress::Mode::kStatusLine, {"a"}, out, out, kInterval);
  progress.SetPhase(0, WorkerPhase::kWriting);
  const std::string late = "\r0/1 done, 0 failed, 1 running (slowest: a writing)";
  // Polls instead of sleeping for a fixed time, and gives up after 60 seconds so that a missing
  // draw fails the test rather than hanging it.
  while (text.Text().find(late) == std::string::npos &&
         std::chrono::steady_clock::now() - start < 60s) {
    std::this_thread::sleep_for(10ms);
  }
  // Read only after the line has been seen, so a slow machine can make the measured time longer
  // but never shorter; that is why only a lower bound is checked.
  const auto drawn = std::chrono::steady_clock::now();
  progress.Finish();
  // The two are the constructor's draw and the late one. The wipe that Finish adds is not counted
  // by Draws.
  EXPECT_EQ(Draws(text.Text()), 2u) << text.Text();
  ASSERT_NE(text.Text().find(late), std::string::npos) << text.Text();
  EXPECT_GE(drawn - start, kInterval);
}

}  // namespace
