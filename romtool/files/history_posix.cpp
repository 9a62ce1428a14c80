#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "history_system.h"

namespace fs = std::filesystem;

namespace {

std::string ErrnoText(int error) {
  return std::generic_category().message(error);
}

// "cannot <what>: <the error's text>".
std::string Failed(const char* what, int error) {
  std::string text = "cannot ";
  text.append(what).append(": ").append(ErrnoText(error));
  return text;
}

// 0 or an errno.
int MakeEach(const fs::path& dir) {
  if (::mkdir(dir.c_str(), 0700) == 0) return 0;
  const int error = errno;
  if (error == EEXIST) {
    struct stat st {};
    return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
  }
  const fs::path parent = dir.parent_path();
  if (error != ENOENT || parent.empty() || parent == dir) return error;
  if (const int above = MakeEach(parent); above != 0) return above;
  // EEXIST: another process made it meanwhile.
  return ::mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST ? 0 : errno;
}

}  // namespace

fs::path HistoryFilePath() {
  // Relative values do not count (the XDG rule): they would follow the current directory.
  if (const char* state = std::getenv("XDG_STATE_HOME"); state != nullptr && state[0] == '/') {
    return fs::path(state) / "romtool" / "history.jsonl";
  }
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
    return fs::path(home) / ".local" / "state" / "romtool" / "history.jsonl";
  }
  return {};
}

namespace history_detail {

const char* UnsetPlaceVariables() {
  return "neither XDG_STATE_HOME nor HOME is set";
}

std::error_code MakeDirectories(const fs::path& dir) {
  if (const int error = MakeEach(dir); error != 0) {
    return {error, std::generic_category()};
  }
  return {};
}

std::tm Utc(std::time_t time) {
  std::tm utc{};
  ::gmtime_r(&time, &utc);
  return utc;
}

HistoryWrite AppendLine(const fs::path& path, std::string line) {
  HistoryWrite out;
  const int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    out.error = Failed("open", errno);
    return out;
  }
  const bool locked = ::flock(fd, LOCK_EX) == 0;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) {
    char c = 0;
    if (::pread(fd, &c, 1, st.st_size - 1) == 1 && c != '\n') line.insert(line.begin(), '\n');
  }
  ssize_t n;
  do {
    n = ::write(fd, line.data(), line.size());
  } while (n < 0 && errno == EINTR);
  const int writeError = errno;
  if (locked) ::flock(fd, LOCK_UN);
  if (n < 0) {
    out.error = Failed("write", writeError);
  } else if (static_cast<std::size_t>(n) != line.size()) {
    // The rest is not written after it: another process may have appended meanwhile.
    out.error = "written only in part (is the disk full?)";
  } else {
    out.written = true;
    if (::fsync(fd) != 0) out.error = Failed("flush", errno);
  }
  if (::close(fd) != 0 && out.error.empty()) out.error = Failed("close", errno);
  return out;
}

}  // namespace history_detail
