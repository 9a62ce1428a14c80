/*
 * Turns a worker's phase into a line and back. PhaseLine and ParseWorkerLine share the prefix and
 * PhaseName, so a changed name stays in step on both sides, provided no two phases share one.
 */
#include "fleet_phase.h"

namespace {

constexpr std::string_view kPrefix = "phase";

}  // namespace

std::string_view PhaseName(WorkerPhase phase) {
  switch (phase) {
    case WorkerPhase::kStarting:
      return "starting";
    case WorkerPhase::kChecking:
      return "checking";
    case WorkerPhase::kChecked:
      return "checked";
    case WorkerPhase::kReading:
      return "reading";
    case WorkerPhase::kSavingBackup:
      return "saving-backup";
    case WorkerPhase::kWriting:
      return "writing";
    case WorkerPhase::kProgramming:
      return "programming";
    case WorkerPhase::kReadingBack:
      return "reading-back";
    case WorkerPhase::kComparing:
      return "comparing";
  }
  return "unknown";
}

std::string PhaseLine(WorkerPhase phase) {
  std::string line(kPrefix);
  line.append(" ").append(PhaseName(phase)).append("\n");
  return line;
}

WorkerLine ParseWorkerLine(std::string_view line) {
  WorkerLine parsed;
  if (line.substr(0, kPrefix.size()) != kPrefix) return parsed;
  // From here on the prefix has matched, so each early return reports a damaged line.
  parsed.kind = WorkerLine::kDamaged;
  std::string_view rest = line.substr(kPrefix.size());
  // The size test comes first: it guards front() and back() and keeps size() - 2 from wrapping.
  // "phase reading\n" leaves " reading\n", 9 characters, of which the middle 7 are the name.
  if (rest.size() < 2 || rest.front() != ' ' || rest.back() != '\n') return parsed;
  rest = rest.substr(1, rest.size() - 2);
  for (const WorkerPhase phase : kWorkerPhases) {
    if (rest == PhaseName(phase)) {
      parsed.kind = WorkerLine::kPhase;
      parsed.phase = phase;
      return parsed;
    }
  }
  return parsed;
}
