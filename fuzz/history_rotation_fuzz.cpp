// Any two texts as the live and the rotated history to PlanHistoryRotation: never a crash;
// when a rotation is due, the live file keeps its newest lines (a suffix, within the bound),
// the rotated file ends with the rotation's mark and holds its own lines and the moved
// ones in order, only those it dropped missing, and never fewer than its bound while it
// dropped any; read after the rotation, or after a crash before the live file was replaced,
// the live file's kept lines come once, whatever lines repeat. The first two bytes give the
// live text's length.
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

void CheckRotation(std::string_view live, std::string_view rotated, const HistoryBounds& bounds) {
  // Backups with names of odd length are on disk.
  const auto onDisk = [](const std::string& name) { return name.size() % 2 == 1; };
  const HistoryRotation plan = PlanHistoryRotation(live, rotated, bounds, "2026-12-15T10:00:00Z",
                                                   "2025-12-15T10:00:00Z", onDisk);
  if (!plan.due) {
    Check(plan.live.empty() && plan.rotated.empty() && plan.moved == 0);
    return;
  }
  // Marks are no records: the lines compared are the others.
  const auto records = [](std::string_view text) {
    std::vector<std::string_view> lines;
    for (const std::string_view line : Lines(text)) {
      if (!IsMark(line)) lines.push_back(line);
    }
    return lines;
  };
  const std::vector<std::string_view> liveLines = records(live), keptLines = records(plan.live);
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
  // Cut by position, whatever lines repeat: read after the rotation, the rotated file then
  // the live one from where it holds lines the rotated one has not give the kept lines
  // once; and so they do when a crash came before the live file was replaced.
  const std::vector<std::string_view> rotatedMark = Lines(plan.rotated);
  Check(!Lines(plan.live).empty() && Lines(plan.live).front() == rotatedMark.back());
  for (const std::string_view liveText : {std::string_view(plan.live), live}) {
    const std::size_t skip = HistoryAlreadyMoved(liveText, plan.rotated);
    Check(records(liveText.substr(skip)) == keptLines);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 2, size - 2);
  const std::size_t split = std::min<std::size_t>(data[0] | data[1] << 8, input.size());
  const std::string_view live = input.substr(0, split), rotated = input.substr(split);
  // Bounds that move more than they keep, and bounds that keep as many as they move (where
  // identical lines on both sides of the cut once lost a record).
  CheckRotation(live, rotated, {.liveRecords = 6, .liveKept = 3, .rotatedRecords = 5});
  CheckRotation(live, rotated, {.liveRecords = 2, .liveKept = 2, .rotatedRecords = 7});
  return 0;
}
