// A line of the history file to ParseHistoryLine: never a crash, a record only from a JSON
// object with its time and operation, and a record written back as its line parses to the
// same record. A line with a NUL byte is never a record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "history.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  const std::optional<HistoryRecord> record = ParseHistoryLine(line);
  if (!record) return 0;
  // A line with a NUL byte is damaged, wherever the NUL is.
  Check(line.find('\0') == std::string_view::npos);
  Check(!record->time.empty() && !record->operation.empty());
  // The same fields as the JSON parser finds in the line.
  const Json json = Json::parse(line.begin(), line.end(), nullptr, false);
  Check(json.is_object());
  Check(json["time"] == record->time && json["operation"] == record->operation);

  const std::string text = JsonText(HistoryJson(*record));
  Check(text.find('\n') == std::string::npos);
  const std::optional<HistoryRecord> again = ParseHistoryLine(text);
  Check(again.has_value() && *again == *record);
  // Written once more, the same text.
  Check(JsonText(HistoryJson(*again)) == text);
  return 0;
}
