#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cstdint>
#include <cstdlib>

#include "history_system.h"

namespace fs = std::filesystem;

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

std::error_code MakeDirectories(const fs::path& dir) {
  std::error_code made;
  fs::create_directories(dir, made);
  return made;
}

std::tm Utc(std::time_t time) {
  std::tm utc{};
  ::gmtime_s(&utc, &time);
  return utc;
}

HistoryWrite AppendLine(const fs::path& path, std::string line) {
  HistoryWrite out;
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
    if (::ReadFile(file, &c, 1, &got, &at) && got == 1 && c != '\n')
      line.insert(line.begin(), '\n');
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
}

}  // namespace history_detail
