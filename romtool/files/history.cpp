#include "history.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <system_error>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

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

#ifndef _WIN32
// Makes `dir` and each missing folder above it, readable by the user alone. 0 or an errno.
int MakeDirectories(const fs::path& dir) {
  if (::mkdir(dir.c_str(), 0700) == 0) return 0;
  const int error = errno;
  if (error == EEXIST) {
    struct stat st {};
    return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
  }
  const fs::path parent = dir.parent_path();
  if (error != ENOENT || parent.empty() || parent == dir) return error;
  if (const int above = MakeDirectories(parent); above != 0) return above;
  // EEXIST: another process made it meanwhile.
  return ::mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST ? 0 : errno;
}
#endif

// Appends `line` with one write. A last line left without its end (a process that died in
// the middle of a write, a full disk) is ended first, in the same write, so that this
// record does not join it. The appenders take turns from that look at the end to their
// write: one of them may be in the middle of its write, which would look like a line cut
// short. Without the lock (a file system without locks) the worst is a blank line.
HistoryWrite AppendLine(const fs::path& path, std::string line) {
  HistoryWrite out;
#ifdef _WIN32
  // FILE_APPEND_DATA without FILE_WRITE_DATA: the system puts every write at the end of the
  // file, one after another.
  const HANDLE file = ::CreateFileW(path.c_str(), FILE_APPEND_DATA | FILE_READ_DATA,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    out.error =
        "cannot open: " + std::system_category().message(static_cast<int>(::GetLastError()));
    return out;
  }
  // A byte far beyond any end of the file: Windows locks keep others from the bytes they
  // cover, and no one reads or writes this one.
  OVERLAPPED lockAt{};
  lockAt.Offset = 0xFFFFFFFEu;
  lockAt.OffsetHigh = 0x7FFFFFFFu;
  const bool locked = ::LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &lockAt) != 0;
  LARGE_INTEGER size{};
  if (::GetFileSizeEx(file, &size) && size.QuadPart > 0) {
    OVERLAPPED at{};
    const auto last = static_cast<std::uint64_t>(size.QuadPart - 1);
    at.Offset = static_cast<DWORD>(last & 0xFFFFFFFFu);
    at.OffsetHigh = static_cast<DWORD>(last >> 32);
    char c = 0;
    DWORD got = 0;
    if (::ReadFile(file, &c, 1, &got, &at) && got == 1 && c != '\n') line.insert(0, "\n");
  }
  DWORD written = 0;
  if (!::WriteFile(file, line.data(), static_cast<DWORD>(line.size()), &written, nullptr)) {
    out.error =
        "cannot write: " + std::system_category().message(static_cast<int>(::GetLastError()));
  } else if (written != line.size()) {
    out.error = "written only in part (is the disk full?)";
  }
  if (locked) ::UnlockFileEx(file, 0, 1, 0, &lockAt);
  if (out.error.empty()) {
    out.written = true;
    if (!::FlushFileBuffers(file)) {
      out.error =
          "cannot flush: " + std::system_category().message(static_cast<int>(::GetLastError()));
    }
  }
  ::CloseHandle(file);
  return out;
#else
  const int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    out.error = "cannot open: " + ErrnoText(errno);
    return out;
  }
  const bool locked = ::flock(fd, LOCK_EX) == 0;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) {
    char c = 0;
    if (::pread(fd, &c, 1, st.st_size - 1) == 1 && c != '\n') line.insert(0, "\n");
  }
  ssize_t n;
  do {
    n = ::write(fd, line.data(), line.size());
  } while (n < 0 && errno == EINTR);
  const int writeError = errno;
  if (locked) ::flock(fd, LOCK_UN);
  if (n < 0) {
    out.error = "cannot write: " + ErrnoText(writeError);
  } else if (static_cast<std::size_t>(n) != line.size()) {
    // The rest is not written after it: another process may have appended meanwhile.
    out.error = "written only in part (is the disk full?)";
  } else {
    out.written = true;
    if (::fsync(fd) != 0) out.error = "cannot flush: " + ErrnoText(errno);
  }
  if (::close(fd) != 0 && out.error.empty()) out.error = "cannot close: " + ErrnoText(errno);
  return out;
#endif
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
    const Json json = Json::parse(line.begin(), line.end(), nullptr, false);
    if (json.is_discarded() || !json.is_object()) return std::nullopt;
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

fs::path HistoryFilePath() {
#ifdef _WIN32
  const wchar_t* local = ::_wgetenv(L"LOCALAPPDATA");
  if (local == nullptr || *local == L'\0') return {};
  const fs::path base(local);
  if (!base.is_absolute()) return {};
  return base / L"romtool" / L"history.jsonl";
#else
  // Relative values do not count (the XDG rule): they would follow the current directory.
  if (const char* state = std::getenv("XDG_STATE_HOME"); state != nullptr && state[0] == '/') {
    return fs::path(state) / "romtool" / "history.jsonl";
  }
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
    return fs::path(home) / ".local" / "state" / "romtool" / "history.jsonl";
  }
  return {};
#endif
}

std::string HistoryTimeNow() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
#ifdef _WIN32
  ::gmtime_s(&utc, &now);
#else
  ::gmtime_r(&now, &utc);
#endif
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

HistoryWrite AppendHistory(HistoryRecord record) {
  HistoryWrite result;
  try {
    const fs::path path = HistoryFilePath();
    if (path.empty()) {
#ifdef _WIN32
      result.error = "no place for the history: LOCALAPPDATA is not set";
#else
      result.error = "no place for the history: neither XDG_STATE_HOME nor HOME is set";
#endif
      return result;
    }
    result.path = Utf8OfPath(path);
    if (record.time.empty()) record.time = HistoryTimeNow();
    const fs::path dir = path.parent_path();
#ifdef _WIN32
    std::error_code made;
    fs::create_directories(dir, made);
    if (made) {
      result.error = "cannot create the folder " + Utf8OfPath(dir) + ": " + made.message();
      return result;
    }
#else
    if (const int made = MakeDirectories(dir); made != 0) {
      result.error = "cannot create the folder " + Utf8OfPath(dir) + ": " + ErrnoText(made);
      return result;
    }
#endif
    const HistoryWrite appended = AppendLine(path, JsonText(HistoryJson(record)) + "\n");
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
