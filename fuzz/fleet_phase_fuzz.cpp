// A line of an update --all worker's output to ParseWorkerLine: never a crash; a phase
// exactly for the line PhaseLine writes for it; damaged exactly for a line that begins as a
// phase line and is none; anything else the worker's other words.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fleet_phase.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  const WorkerLine parsed = ParseWorkerLine(line);
  bool written = false;  // the line is one PhaseLine writes
  for (const WorkerPhase phase : kWorkerPhases) {
    if (line != PhaseLine(phase)) continue;
    written = true;
    Check(parsed.kind == WorkerLine::kPhase && parsed.phase == phase);
  }
  Check((parsed.kind == WorkerLine::kPhase) == written);
  const bool prefixed = line.substr(0, 5) == "phase";
  Check((parsed.kind == WorkerLine::kOther) == !prefixed);
  // A phase line is one whole line.
  if (parsed.kind == WorkerLine::kPhase) {
    Check(line.find('\n') == line.size() - 1);
    Check(line.find('\0') == std::string_view::npos && line.find('\r') == std::string_view::npos);
  }
  return 0;
}
