#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "file_names.h"
#include "history_system.h"

namespace fs = std::filesystem;

namespace {

bool IsReparsePoint(const fs::path& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// Opened as the name itself: a link, junction or other reparse point put at the name is
// opened (and then refused), never followed.
HANDLE OpenNoReparse(const fs::path& path, DWORD access, DWORD share, DWORD disposition) {
  const HANDLE file = ::CreateFileW(path.c_str(), access, share, nullptr, disposition,
                                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) return file;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(file, &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
    ::CloseHandle(file);
    ::SetLastError(ERROR_CANT_ACCESS_FILE);
    return INVALID_HANDLE_VALUE;
  }
  return file;
}

}  // namespace

std::string MakeStateFolder(const fs::path& dir) {
  std::error_code made;
  fs::create_directories(dir, made);
  if (made) return "cannot create it: " + made.message();
  // The program's own folders (from its folder in %LOCALAPPDATA% down) are no links or
  // junctions to elsewhere: unelevated code of the same user could make them so, for an
  // elevated run to write where it points.
  const fs::path own = HistoryFilePath().parent_path();
  for (fs::path level = dir; !level.empty(); level = level.parent_path()) {
    if (IsReparsePoint(level)) return level.string() + " is a link or junction";
    if (own.empty() || level == own || level == level.parent_path()) break;
  }
  return {};
}

fs::path HistoryFilePath() {
  const wchar_t* local = ::_wgetenv(L"LOCALAPPDATA");
  if (local == nullptr || *local == L'\0') return {};
  const fs::path base(local);
  if (!base.is_absolute()) return {};
  return base / L"romtool" / L"history.jsonl";
}

namespace history_detail {

const char* UnsetPlaceVariables() {
  return "LOCALAPPDATA is not set";
}

std::tm Utc(std::time_t time) {
  std::tm utc{};
  ::gmtime_s(&utc, &time);
  return utc;
}

namespace {

std::string Failed(const char* what) {
  std::string text = "cannot ";
  text.append(what).append(": ").append(
      std::system_category().message(static_cast<int>(::GetLastError())));
  return text;
}

}  // namespace

HistoryWrite AppendLine(const fs::path& path, std::string line,
                        const std::function<void()>& underLock) {
  HistoryWrite out;
  // The appenders take turns by a lock file beside the history, not by the history itself:
  // no one then holds the history open while a rotation replaces it, which Windows would
  // refuse.
  fs::path lockPath = path;
  lockPath += L".lock";
  const HANDLE lockFile =
      OpenNoReparse(lockPath, GENERIC_READ | GENERIC_WRITE,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, OPEN_ALWAYS);
  OVERLAPPED lockAt{};
  const bool locked = lockFile != INVALID_HANDLE_VALUE &&
                      ::LockFileEx(lockFile, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &lockAt) != 0;
  const auto unlock = [&] {
    if (locked) ::UnlockFileEx(lockFile, 0, 1, 0, &lockAt);
    if (lockFile != INVALID_HANDLE_VALUE) ::CloseHandle(lockFile);
  };
  // FILE_APPEND_DATA without FILE_WRITE_DATA: the system puts every write at the end of the
  // file, one after another.
  const HANDLE file =
      OpenNoReparse(path, FILE_APPEND_DATA | FILE_READ_DATA,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, OPEN_ALWAYS);
  if (file == INVALID_HANDLE_VALUE) {
    out.error = Failed("open");
    unlock();
    return out;
  }
  LARGE_INTEGER size{};
  if (::GetFileSizeEx(file, &size) && size.QuadPart > 0) {
    OVERLAPPED at{};
    const auto last = static_cast<std::uint64_t>(size.QuadPart - 1);
    at.Offset = static_cast<DWORD>(last & 0xFFFFFFFFu);
    at.OffsetHigh = static_cast<DWORD>(last >> 32);
    char c = 0;
    DWORD got = 0;
    if (::ReadFile(file, &c, 1, &got, &at) && got == 1 && c != '\n')
      line.insert(line.begin(), '\n');
  }
  DWORD written = 0;
  if (!::WriteFile(file, line.data(), static_cast<DWORD>(line.size()), &written, nullptr)) {
    out.error = Failed("write");
  } else if (written != line.size()) {
    out.error = "written only in part (is the disk full?)";
  }
  if (out.error.empty()) {
    out.written = true;
    if (!::FlushFileBuffers(file)) out.error = Failed("flush");
  }
  ::CloseHandle(file);
  if (locked && out.written) underLock();
  unlock();
  return out;
}

std::string ReplaceWith(const fs::path& path, std::string_view contents) {
  fs::path fresh = path;
  fresh += L".new";
  // A crash's leftover is removed first (the name itself, not what it may point to), then
  // the new file made exclusively.
  ::DeleteFileW(fresh.c_str());
  const HANDLE file = OpenNoReparse(fresh, GENERIC_WRITE, 0, CREATE_NEW);
  if (file == INVALID_HANDLE_VALUE) return Failed("create a new file");
  std::string error;
  std::size_t done = 0;
  while (error.empty() && done < contents.size()) {
    const auto part = static_cast<DWORD>(std::min<std::size_t>(contents.size() - done, 1u << 20));
    DWORD written = 0;
    if (!::WriteFile(file, contents.data() + done, part, &written, nullptr) || written == 0) {
      error = Failed("write");
    }
    done += written;
  }
  if (error.empty() && !::FlushFileBuffers(file)) error = Failed("flush");
  ::CloseHandle(file);
  if (error.empty() && !::MoveFileExW(fresh.c_str(), path.c_str(),
                                      MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    error = Failed("replace the file");
  }
  if (!error.empty()) ::DeleteFileW(fresh.c_str());
  return error;
}

}  // namespace history_detail
