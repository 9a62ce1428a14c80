#include "history.h"

#include "file_names.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <system_error>

#include "file_digest.h"
#include "history_system.h"

namespace fs = std::filesystem;

namespace {

void PutVersions(Json& out, const char* key, const HistoryVersions& versions) {
  if (versions.bios.empty() && versions.cardIf.empty()) return;
  Json object = Json::object();
  if (!versions.bios.empty()) object["bios"] = versions.bios;
  if (!versions.cardIf.empty()) object["cardIf"] = versions.cardIf;
  out[key] = std::move(object);
}

// Takes the known fields of a parsed line; any of the wrong type makes it no record.
class Reader {
 public:
  void Text(const Json& object, const char* key, std::string& field) {
    const auto it = object.find(key);
    if (it == object.end()) return;
    if (!it->is_string()) {
      ok_ = false;
      return;
    }
    field = it->get_ref<const std::string&>();
  }

  void Versions(const Json& object, const char* key, HistoryVersions& versions) {
    const auto it = object.find(key);
    if (it == object.end()) return;
    if (!it->is_object()) {
      ok_ = false;
      return;
    }
    Text(*it, "bios", versions.bios);
    Text(*it, "cardIf", versions.cardIf);
  }

  void Bool(const Json& object, const char* key, bool& field) {
    const auto it = object.find(key);
    if (it == object.end()) return;
    if (!it->is_boolean()) {
      ok_ = false;
      return;
    }
    field = it->get<bool>();
  }

  void Int(const Json& object, const char* key, int& field) {
    const auto it = object.find(key);
    if (it == object.end()) return;
    if (it->is_number_unsigned()) {
      const auto value = it->get<std::uint64_t>();
      if (value <= static_cast<std::uint64_t>(INT_MAX)) {
        field = static_cast<int>(value);
        return;
      }
    } else if (it->is_number_integer()) {
      const auto value = it->get<std::int64_t>();
      if (value >= INT_MIN && value <= INT_MAX) {
        field = static_cast<int>(value);
        return;
      }
    }
    ok_ = false;
  }

  bool ok() const { return ok_; }

 private:
  bool ok_ = true;
};

std::string ErrnoText(int error) {
  return std::generic_category().message(error);
}

// The operation of a rotation's mark in the rotated file.
constexpr std::string_view kRotationMark = "rotation";

// A line of a history text: its bytes without the line feed, and where it begins and ends
// (after its line feed, or at the end of a last line left without one).
struct Line {
  std::string_view text;
  std::size_t begin = 0, end = 0;
};

std::string_view WithoutCr(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

bool IsBlank(std::string_view line) {
  return WithoutCr(line).find_first_not_of(" \t") == std::string_view::npos;
}

// The lines of `text` from `from` on that are not blank.
std::vector<Line> LinesOf(std::string_view text, std::size_t from = 0) {
  std::vector<Line> lines;
  while (from < text.size()) {
    const std::size_t feed = text.find('\n', from);
    const std::size_t end = feed == std::string_view::npos ? text.size() : feed + 1;
    const std::string_view line =
        text.substr(from, (feed == std::string_view::npos ? end : feed) - from);
    if (!IsBlank(line)) lines.push_back({line, from, end});
    from = end;
  }
  return lines;
}

std::optional<HistoryRecord> RecordOf(const Line& line) {
  return ParseHistoryLine(WithoutCr(line.text));
}

bool IsMark(const std::optional<HistoryRecord>& record) {
  return record && record->operation == kRotationMark;
}

// The records of a text in order and the count of lines that are none; marks are neither.
void ReadLines(std::string_view text, std::size_t from, HistoryRead& into) {
  for (const Line& line : LinesOf(text, from)) {
    std::optional<HistoryRecord> record = RecordOf(line);
    if (IsMark(record)) continue;
    if (record) {
      into.records.push_back(std::move(*record));
    } else {
      ++into.skipped;
    }
  }
}

}  // namespace

std::size_t HistoryAlreadyMoved(std::string_view live, std::string_view rotated) {
  const std::vector<Line> lines = LinesOf(rotated);
  if (lines.empty()) return 0;
  const std::optional<HistoryRecord> mark = RecordOf(lines.back());
  if (!IsMark(mark)) return 0;
  // Replaced: the live file starts with the mark's copy, which no live file before the
  // rotation can hold (it names a digest of that file's own start). Its lines from there on
  // are all new to the rotated file, whatever they repeat.
  const std::vector<Line> first = LinesOf(live.substr(0, live.find('\n') + 1));
  if (!first.empty() && first.front().begin == 0 &&
      WithoutCr(first.front().text) == WithoutCr(lines.back().text)) {
    return first.front().end;
  }
  // Not replaced: the live file still starts with the bytes the mark names.
  std::size_t count = 0;
  const char* const begin = mark->range.data();
  const char* const last = begin + mark->range.size();
  const auto [end, error] = std::from_chars(begin, last, count);
  if (error != std::errc() || end != last || count == 0 || count > live.size()) return 0;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(live.data());
  if (Sha256Of(std::span(bytes, count)) != mark->fileSha256) return 0;
  return count;
}

namespace {

// The oldest lines the live file must give up, as the index of the first line it keeps:
// those at its start up to its last record older than `cutoff` before the first that is
// not, and beyond that as many more as leave `bounds.liveKept` when it holds more than
// `bounds.liveRecords`. Marks are no lines here: they go with the lines around them. 0:
// nothing is due.
std::size_t LinesToMove(const std::vector<Line>& lines, const HistoryBounds& bounds,
                        std::string_view cutoff) {
  std::vector<std::size_t> counted;  // the indices of the lines that are not marks
  std::size_t tooOld = 0;
  bool young = false;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::optional<HistoryRecord> record = RecordOf(lines[i]);
    if (IsMark(record)) continue;
    counted.push_back(i);
    if (young || !record) continue;  // a damaged line goes with the records around it
    if (record->time >= cutoff) {
      young = true;
      continue;
    }
    tooOld = counted.size();
  }
  std::size_t cut = tooOld;
  if (counted.size() > bounds.liveRecords) {
    cut = std::max(cut, counted.size() - std::min(bounds.liveKept, counted.size()));
  }
  if (cut == 0) return 0;
  return cut < counted.size() ? counted[cut] : lines.size();
}

bool NamesBackupOnDisk(const HistoryRecord& record,
                       const std::function<bool(const std::string&)>& onDisk) {
  if (record.operation == "backup" && !record.file.empty() && onDisk(record.file)) return true;
  return !record.backup.empty() && onDisk(record.backup);
}

std::string TimeText(std::time_t time) {
  const std::tm utc = history_detail::Utc(time);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

// The largest history file that is read: with the shipped bounds a history holds a few
// thousand lines of a few hundred bytes.
constexpr std::uintmax_t kLargestHistoryFile = std::uintmax_t{64} << 20;

// Reads the whole file; false when it is there but cannot be read (`found`: it is there).
bool ReadText(const fs::path& path, std::string& text, bool& found, std::string& error) {
  text.clear();
  found = false;
  std::error_code statusError;
  const fs::file_status status = fs::status(path, statusError);
  if (status.type() == fs::file_type::not_found) return true;
  found = true;
  if (statusError) {
    error = statusError.message();
    return false;
  }
  if (status.type() == fs::file_type::directory) {
    error = ErrnoText(EISDIR);
    return false;
  }
  // Never a FIFO (its open would wait for a writer) or a device.
  if (status.type() != fs::file_type::regular) {
    error = "it is not a plain file";
    return false;
  }
  // Bounded: no history this program keeps comes near it, and a larger file (a sparse
  // one of gigabytes, say) would cost every append and every listing its whole length.
  if (const std::uintmax_t size = fs::file_size(path, statusError);
      !statusError && size > kLargestHistoryFile) {
    error = "it is larger than " + std::to_string(kLargestHistoryFile >> 20) +
            " MiB, far more than the history's bounds let it grow to, and is not read (move it "
            "away)";
    return false;
  }
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = errno != 0 ? ErrnoText(errno) : "cannot be opened";
    return false;
  }
  text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (in.bad()) {
    error = "reading failed";
    return false;
  }
  return true;
}

// With the appenders' lock held: moves the oldest lines when the bounds say so.
void RotateIfDue(const fs::path& path, const HistoryBounds& bounds, HistoryWrite& result) {
  std::string live, rotated, error;
  bool found = false;
  if (!ReadText(path, live, found, error)) {
    result.rotationError.append("cannot read ").append(Utf8OfPath(path)).append(": ").append(error);
    return;
  }
  const std::time_t now = std::time(nullptr);
  const std::string cutoff =
      TimeText(now - static_cast<std::time_t>(bounds.maxAgeDays) * 24 * 60 * 60);
  if (LinesToMove(LinesOf(live), bounds, cutoff) == 0) return;
  const fs::path rotatedPath = RotatedHistoryPath(path);
  if (!ReadText(rotatedPath, rotated, found, error)) {
    result.rotationError.append("cannot read ")
        .append(Utf8OfPath(rotatedPath))
        .append(": ")
        .append(error);
    return;
  }
  const HistoryRotation plan =
      PlanHistoryRotation(live, rotated, bounds, TimeText(now), cutoff, BackupOnDisk);
  if (!plan.due) return;
  // The moved lines are in the rotated file before they leave the live one; should the
  // second step not happen, the mark tells which of the live file's lines are copies.
  const std::pair<const fs::path*, const std::string*> steps[] = {{&rotatedPath, &plan.rotated},
                                                                  {&path, &plan.live}};
  for (const auto& [file, text] : steps) {
    error = history_detail::ReplaceWith(*file, *text);
    if (!error.empty()) {
      result.rotationError = Utf8OfPath(*file) + ": " + error;
      return;
    }
  }
  result.rotated = true;
}

}  // namespace

fs::path RotatedHistoryPath(const fs::path& live) {
  fs::path name = live.stem();
  name += ".1";
  name += live.extension();
  return live.parent_path() / name;
}

bool BackupOnDisk(const std::string& name) {
  const fs::path path = PathOfUtf8(name);
  if (!path.is_absolute()) return true;
  std::error_code error;
  const fs::file_status status = fs::symlink_status(path, error);
  return status.type() != fs::file_type::not_found;
}

HistoryRotation PlanHistoryRotation(std::string_view live, std::string_view rotated,
                                    const HistoryBounds& bounds, std::string_view now,
                                    std::string_view cutoff,
                                    const std::function<bool(const std::string&)>& onDisk) {
  HistoryRotation plan;
  if (LinesToMove(LinesOf(live), bounds, cutoff) == 0) return plan;
  plan.due = true;
  // Lines an earlier rotation moved but could not take out of the live file are not moved
  // twice.
  const std::size_t skip = HistoryAlreadyMoved(live, rotated);
  const std::vector<Line> lines = LinesOf(live, skip);
  const std::size_t cut = LinesToMove(lines, bounds, cutoff);
  // Where the lines that stay begin in the live file as it is.
  const std::size_t taken = cut < lines.size() ? lines[cut].begin : live.size();

  // Marks are no records: the rotated file keeps none but its last.
  std::vector<std::string_view> kept;
  for (const Line& line : LinesOf(rotated)) {
    if (!IsMark(RecordOf(line))) kept.push_back(line.text);
  }
  for (std::size_t i = 0; i < cut; ++i) {
    if (IsMark(RecordOf(lines[i]))) continue;
    kept.push_back(lines[i].text);
    ++plan.moved;
  }
  std::size_t excess =
      kept.size() > bounds.rotatedRecords ? kept.size() - bounds.rotatedRecords : 0;
  for (const std::string_view text : kept) {
    if (excess > 0) {
      const std::optional<HistoryRecord> record = ParseHistoryLine(WithoutCr(text));
      if (!record || !NamesBackupOnDisk(*record, onDisk)) {
        --excess;
        ++plan.dropped;
        continue;
      }
    }
    plan.rotated.append(text).append("\n");
  }
  HistoryRecord mark;
  mark.time = std::string(now);
  mark.operation = std::string(kRotationMark);
  mark.range = std::to_string(taken);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(live.data());
  mark.fileSha256 = Sha256Of(std::span(bytes, taken));
  mark.result = "ok";
  const std::string markLine = JsonText(HistoryJson(mark)) + "\n";
  plan.rotated.append(markLine);

  // The new live file starts with the mark's copy: that, not its contents, tells it from
  // the live file the rotation read, so that lines repeated on both sides of the cut are
  // neither lost nor read twice.
  plan.live = markLine;
  for (std::size_t i = cut; i < lines.size(); ++i) plan.live.append(lines[i].text).append("\n");
  return plan;
}

Json HistoryJson(const HistoryRecord& r) {
  Json out = Json::object();
  const auto put = [&out](const char* key, const std::string& value) {
    if (!value.empty()) out[key] = value;
  };
  put("time", r.time);
  put("operation", r.operation);
  put("address", r.address);
  put("node", r.node);
  put("productCode", r.productCode);
  put("productName", r.productName);
  PutVersions(out, "before", r.before);
  PutVersions(out, "after", r.after);
  if (r.afterUnreadable) out["afterUnreadable"] = true;
  put("file", r.file);
  put("fileSha256", r.fileSha256);
  put("backup", r.backup);
  put("backupSha256", r.backupSha256);
  put("range", r.range);
  put("outcome", r.outcome);
  out["exitCode"] = r.exitCode;
  put("result", r.result);
  return out;
}

std::optional<HistoryRecord> ParseHistoryLine(std::string_view line) {
  try {
    const std::optional<Json> object = ParseJsonObject(line);
    if (!object) return std::nullopt;
    const Json& json = *object;
    HistoryRecord r;
    Reader read;
    read.Text(json, "time", r.time);
    read.Text(json, "operation", r.operation);
    read.Text(json, "address", r.address);
    read.Text(json, "node", r.node);
    read.Text(json, "productCode", r.productCode);
    read.Text(json, "productName", r.productName);
    read.Versions(json, "before", r.before);
    read.Versions(json, "after", r.after);
    read.Bool(json, "afterUnreadable", r.afterUnreadable);
    read.Text(json, "file", r.file);
    read.Text(json, "fileSha256", r.fileSha256);
    read.Text(json, "backup", r.backup);
    read.Text(json, "backupSha256", r.backupSha256);
    read.Text(json, "range", r.range);
    read.Text(json, "outcome", r.outcome);
    read.Int(json, "exitCode", r.exitCode);
    read.Text(json, "result", r.result);
    if (!read.ok() || r.time.empty() || r.operation.empty()) return std::nullopt;
    return r;
  } catch (...) {
    // Out of memory on a huge line: not a record either.
    return std::nullopt;
  }
}

std::string HistoryTimeNow() {
  return TimeText(std::time(nullptr));
}

HistoryWrite AppendHistory(HistoryRecord record, const HistoryBounds& bounds) {
  HistoryWrite result;
  try {
    const fs::path path = HistoryFilePath();
    if (path.empty()) {
      result.error =
          std::string("no place for the history: ") + history_detail::UnsetPlaceVariables();
      return result;
    }
    result.path = Utf8OfPath(path);
    if (record.time.empty()) record.time = HistoryTimeNow();
    const fs::path dir = path.parent_path();
    if (const std::string why = MakeStateFolder(dir); !why.empty()) {
      result.error = "cannot use the folder " + Utf8OfPath(dir) + ": " + why;
      return result;
    }
    const HistoryWrite appended = history_detail::AppendLine(
        path, JsonText(HistoryJson(record)) + "\n", [&] { RotateIfDue(path, bounds, result); });
    result.written = appended.written;
    if (!appended.error.empty()) result.error = result.path + ": " + appended.error;
  } catch (const std::exception& e) {
    result.error = e.what();
  } catch (...) {
    result.error = "unknown error";
  }
  return result;
}

HistoryRead ReadHistory(const fs::path& path) {
  HistoryRead read;
  std::string text;
  if (!ReadText(path, text, read.found, read.error)) return read;
  ReadLines(text, 0, read);
  return read;
}

HistoryRead ReadWholeHistory(const fs::path& live) {
  HistoryRead read;
  // The live file first: a rotation between the two reads then shows as lines of the live
  // file that the rotated one took in, which the mark tells, never as lines in neither.
  std::string liveText, rotatedText;
  bool liveFound = false, rotatedFound = false;
  if (!ReadText(live, liveText, liveFound, read.error)) {
    read.found = true;
    return read;
  }
  const fs::path rotated = RotatedHistoryPath(live);
  if (!ReadText(rotated, rotatedText, rotatedFound, read.error)) {
    read.found = true;
    read.error = Utf8OfPath(rotated) + ": " + read.error;
    return read;
  }
  read.found = liveFound || rotatedFound;
  if (rotatedFound) read.rotated = Utf8OfPath(rotated);
  ReadLines(rotatedText, 0, read);
  ReadLines(liveText, HistoryAlreadyMoved(liveText, rotatedText), read);
  return read;
}
