#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "file_names.h"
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

// A folder of the user's own that no one else may write.
bool OwnFolder(const struct stat& st) {
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// A file of the user's own with no other name: not a link, FIFO or device put in its place,
// nor a hard link to a file elsewhere.
bool OwnFile(const struct stat& st) {
  return S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && st.st_nlink == 1;
}

// The folder of `path`, opened without following a link and checked, or -1 with `error`.
int OpenFolderOf(const fs::path& path, std::string& error) {
  const fs::path dir = path.parent_path();
  const int fd =
      ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    error = Failed("open its folder", errno);
    return -1;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !OwnFolder(st)) {
    ::close(fd);
    error = "its folder is not this user's own, or others may write it";
    return -1;
  }
  return fd;
}

}  // namespace

namespace {

// Whether anyone else could move `dir` away and put another in its place: every folder
// above it that exists is root's or the user's, and one that others may write is sticky
// (as /tmp is). Empty, or what is wrong.
std::string NoOneElseAbove(const fs::path& dir) {
  for (fs::path above = dir.parent_path(); !above.empty(); above = above.parent_path()) {
    struct stat st {};
    if (::stat(above.c_str(), &st) == 0) {
      if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
        return above.string() + " above it belongs to another user";
      }
      if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0) {
        return "others may write " + above.string() + " above it";
      }
    } else if (errno != ENOENT) {
      return ErrnoText(errno);
    }
    if (above == above.parent_path()) break;
  }
  return {};
}

}  // namespace

std::string MakeStateFolder(const fs::path& dir) {
  // Checked before anything is made in it, and again once all is there.
  if (std::string why = NoOneElseAbove(dir); !why.empty()) return why;
  if (const int error = MakeEach(dir); error != 0) return "cannot create it: " + ErrnoText(error);
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return ErrnoText(errno);
  if (S_ISLNK(st.st_mode)) return "it is a symbolic link";
  if (!S_ISDIR(st.st_mode)) return ErrnoText(ENOTDIR);
  if (st.st_uid != ::geteuid()) return "it belongs to another user";
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return "others may write it (make it the user's alone: chmod 700)";
  }
  return NoOneElseAbove(dir);
}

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

std::tm Utc(std::time_t time) {
  std::tm utc{};
  ::gmtime_r(&time, &utc);
  return utc;
}

HistoryWrite AppendLine(const fs::path& path, std::string line,
                        const std::function<void()>& underLock) {
  HistoryWrite out;
  const int dir = OpenFolderOf(path, out.error);
  if (dir < 0) return out;
  const std::string name = path.filename().string();
  int fd = -1;
  bool locked = false;
  // A rotation replaces the file while others wait for its lock: whoever gets the lock of
  // a file no longer under the name opens the name again.
  for (int attempt = 0;; ++attempt) {
    fd = ::openat(dir, name.c_str(),
                  O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    struct stat held {
    }, named{};
    if (fd < 0 || ::fstat(fd, &held) != 0 || !OwnFile(held)) {
      out.error = fd < 0 ? Failed("open", errno) : "it is not a plain file of this user's own";
      if (fd >= 0) ::close(fd);
      ::close(dir);
      return out;
    }
    locked = ::flock(fd, LOCK_EX) == 0;
    if (!locked || attempt >= 100 ||
        (::fstatat(dir, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         held.st_dev == named.st_dev && held.st_ino == named.st_ino)) {
      break;
    }
    ::close(fd);
  }
  ::close(dir);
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
  std::string folderError;
  const int dir = OpenFolderOf(path, folderError);
  if (dir < 0) return folderError;
  // One name for the new file: only the holder of the lock makes it, so what is there is a
  // crash's leftover, removed first (the name itself, never what it may point to).
  const std::string name = path.filename().string();
  const std::string fresh = name + ".new";
  ::unlinkat(dir, fresh.c_str(), 0);
  const int fd =
      ::openat(dir, fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    const int error = errno;
    ::close(dir);
    return Failed("create a new file", error);
  }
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
  if (error == 0 && ::renameat(dir, fresh.c_str(), dir, name.c_str()) != 0) error = errno;
  if (error != 0) {
    ::unlinkat(dir, fresh.c_str(), 0);
    ::close(dir);
    return Failed("replace the file", error);
  }
  // The rename itself to the disk.
  ::fsync(dir);
  ::close(dir);
  return {};
}

}  // namespace history_detail
