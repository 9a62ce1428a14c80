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

HistoryWrite AppendLine(const fs::path& path, std::string line,
                        const std::function<void()>& underLock) {
  HistoryWrite out;
  int fd = -1;
  bool locked = false;
  // A rotation replaces the file while others wait for its lock: whoever gets the lock of
  // a file no longer under the name opens the name again.
  for (int attempt = 0;; ++attempt) {
    fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
      out.error = Failed("open", errno);
      return out;
    }
    locked = ::flock(fd, LOCK_EX) == 0;
    struct stat held {
    }, named{};
    if (!locked || attempt >= 100 || ::fstat(fd, &held) != 0 ||
        (::stat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
         held.st_ino == named.st_ino)) {
      break;
    }
    ::close(fd);
  }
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
  if (n < 0) {
    out.error = Failed("write", writeError);
  } else if (static_cast<std::size_t>(n) != line.size()) {
    // The rest is not written after it: another process may have appended meanwhile.
    out.error = "written only in part (is the disk full?)";
  } else {
    out.written = true;
    if (::fsync(fd) != 0) out.error = Failed("flush", errno);
  }
  if (locked && out.written) underLock();
  if (locked) ::flock(fd, LOCK_UN);
  if (::close(fd) != 0 && out.error.empty()) out.error = Failed("close", errno);
  return out;
}

std::string ReplaceWith(const fs::path& path, std::string_view contents) {
  // One name for the new file: only the holder of the lock makes it, and a crash's leftover
  // is simply made again.
  fs::path fresh = path;
  fresh += ".new";
  const int fd = ::open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Failed("create a new file", errno);
  std::size_t done = 0;
  int error = 0;
  while (done < contents.size()) {
    const ssize_t n = ::write(fd, contents.data() + done, contents.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = n < 0 ? errno : ENOSPC;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  if (error == 0 && ::fsync(fd) != 0) error = errno;
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error == 0 && ::rename(fresh.c_str(), path.c_str()) != 0) error = errno;
  if (error != 0) {
    ::unlink(fresh.c_str());
    return Failed("replace the file", error);
  }
  // The rename itself to the disk.
  const fs::path dir = path.parent_path();
  const int dirFd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd >= 0) {
    ::fsync(dirFd);
    ::close(dirFd);
  }
  return {};
}

}  // namespace history_detail
