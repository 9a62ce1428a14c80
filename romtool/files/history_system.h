// What the history does differently on each system, for history.cpp: history_posix.cpp and
// history_windows.cpp define these, and HistoryFilePath.
#pragma once

#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>

#include "history.h"

namespace history_detail {

// What HistoryFilePath() looks for and found unset, when it gives an empty path.
const char* UnsetPlaceVariables();

// `time` in UTC.
std::tm Utc(std::time_t time);

// Appends `line` with one write. A last line left without its end (a process that died in
// the middle of a write, a full disk) is ended first, in the same write, so that this
// record does not join it. The appenders take turns from that look at the end to their
// write: one of them may be in the middle of its write, which would look like a line cut
// short. Without the lock (a file system without locks) the worst is a blank line.
// Sets `written` and `error` alone. After a whole write, and only while the appenders' lock
// is held, calls `underLock`, which may replace the file: an appender that waited for the
// lock and finds the file replaced appends to the new one.
HistoryWrite AppendLine(const std::filesystem::path& path, std::string line,
                        const std::function<void()>& underLock);

// Replaces `path` with a file holding `contents`, made beside it (and flushed) under a name
// of its own, then renamed over it in one step: whoever opens `path` finds the old file or
// the new one, whole, also after a crash. Only with the appenders' lock held. An error's
// text, or empty.
std::string ReplaceWith(const std::filesystem::path& path, std::string_view contents);

}  // namespace history_detail
