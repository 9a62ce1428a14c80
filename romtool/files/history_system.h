// What the history does differently on each system, for history.cpp: history_posix.cpp and
// history_windows.cpp define these, and HistoryFilePath.
#pragma once

#include <ctime>
#include <filesystem>
#include <string>
#include <system_error>

#include "history.h"

namespace history_detail {

// What HistoryFilePath() looks for and found unset, when it gives an empty path.
const char* UnsetPlaceVariables();

// Makes `dir` and each missing folder above it, readable by the user alone where the system
// has such a rule. No error when they are made or already there.
std::error_code MakeDirectories(const std::filesystem::path& dir);

// `time` in UTC.
std::tm Utc(std::time_t time);

// Appends `line` with one write. A last line left without its end (a process that died in
// the middle of a write, a full disk) is ended first, in the same write, so that this
// record does not join it. The appenders take turns from that look at the end to their
// write: one of them may be in the middle of its write, which would look like a line cut
// short. Without the lock (a file system without locks) the worst is a blank line.
// Sets `written` and `error` alone.
HistoryWrite AppendLine(const std::filesystem::path& path, std::string line);

}  // namespace history_detail
