#include "history.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <ctime>
#include <fstream>
#include <system_error>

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

}  // namespace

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
  const std::time_t now = std::time(nullptr);
  const std::tm utc = history_detail::Utc(now);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

HistoryWrite AppendHistory(HistoryRecord record) {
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
    if (const std::error_code made = history_detail::MakeDirectories(dir); made) {
      result.error = "cannot create the folder " + Utf8OfPath(dir) + ": " + made.message();
      return result;
    }
    const HistoryWrite appended =
        history_detail::AppendLine(path, JsonText(HistoryJson(record)) + "\n");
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
  std::error_code error;
  const fs::file_status status = fs::status(path, error);
  if (status.type() == fs::file_type::not_found) return read;
  read.found = true;
  if (error) {
    read.error = error.message();
    return read;
  }
  if (status.type() == fs::file_type::directory) {
    read.error = ErrnoText(EISDIR);
    return read;
  }
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    read.error = errno != 0 ? ErrnoText(errno) : "cannot be opened";
    return read;
  }
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.find_first_not_of(" \t") == std::string::npos) continue;
    if (auto record = ParseHistoryLine(line)) {
      read.records.push_back(std::move(*record));
    } else {
      ++read.skipped;
    }
  }
  if (in.bad()) read.error = "reading failed";
  return read;
}
