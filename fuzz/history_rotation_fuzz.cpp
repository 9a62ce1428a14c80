// Any two texts as the live and the rotated history to PlanHistoryRotation: never a crash;
// when a rotation is due, the live file keeps its newest lines (a suffix, within the bound),
// the rotated file ends with the rotation's mark and holds its own lines and the moved
// ones in order, only those it dropped missing, and never fewer than its bound while it
// dropped any. The first two bytes give the live text's length.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "history.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

// The lines that are not blank, as the history reads them.
std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t from = 0;
  while (from < text.size()) {
    const std::size_t feed = text.find('\n', from);
    const std::size_t end = feed == std::string_view::npos ? text.size() : feed;
    std::string_view line = text.substr(from, end - from);
    std::string_view bare = line;
    if (!bare.empty() && bare.back() == '\r') bare.remove_suffix(1);
    if (bare.find_first_not_of(" \t") != std::string_view::npos) lines.push_back(line);
    from = end + 1;
  }
  return lines;
}

bool IsMark(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  const std::optional<HistoryRecord> record = ParseHistoryLine(line);
  return record && record->operation == "rotation";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 2, size - 2);
  const std::size_t split = std::min<std::size_t>(data[0] | data[1] << 8, input.size());
  const std::string_view live = input.substr(0, split), rotated = input.substr(split);
  HistoryBounds bounds;
  bounds.liveRecords = 6;
  bounds.liveKept = 3;
  bounds.rotatedRecords = 5;
  // Backups with names of odd length are on disk.
  const auto onDisk = [](const std::string& name) { return name.size() % 2 == 1; };
  const HistoryRotation plan = PlanHistoryRotation(live, rotated, bounds, "2026-12-15T10:00:00Z",
                                                   "2025-12-15T10:00:00Z", onDisk);
  if (!plan.due) {
    Check(plan.live.empty() && plan.rotated.empty() && plan.moved == 0);
    return 0;
  }
  const std::vector<std::string_view> liveLines = Lines(live), keptLines = Lines(plan.live);
  // The newest lines stay, in order, within the bound.
  Check(keptLines.size() <= bounds.liveRecords);
  Check(keptLines.size() + plan.moved <= liveLines.size());
  Check(std::equal(keptLines.begin(), keptLines.end(), liveLines.end() - keptLines.size()));
  // The rotated file: its own lines (marks aside) and the moved ones, in order, less the
  // dropped ones, then the mark.
  std::vector<std::string_view> before;
  for (const std::string_view line : Lines(rotated)) {
    if (!IsMark(line)) before.push_back(line);
  }
  const auto movedEnd = liveLines.end() - keptLines.size();
  before.insert(before.end(), movedEnd - plan.moved, movedEnd);
  std::vector<std::string_view> after = Lines(plan.rotated);
  Check(!after.empty() && IsMark(after.back()));
  after.pop_back();
  Check(after.size() + plan.dropped == before.size());
  Check(plan.dropped == 0 || after.size() >= bounds.rotatedRecords);
  auto at = before.begin();
  for (const std::string_view line : after) {
    at = std::find(at, before.end(), line);
    Check(at != before.end());
    ++at;
  }
  return 0;
}
