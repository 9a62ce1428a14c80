// The history of writes and backups: one JSON line per operation in the user's state
// directory, so that a technician can find the backup to restore and show what was done to
// which device. Several romtool-cli processes may append at once.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json_output.h"
#include "text.h"

struct HistoryVersions {
  std::string bios, cardIf;  // as shown to the user, e.g. "1.00"; empty when unknown

  bool operator==(const HistoryVersions&) const = default;
};

struct HistoryRecord {
  std::string time;       // UTC, "2026-12-15T10:20:30Z"; AppendHistory fills it when empty
  std::string operation;  // "update", "backup", "erase", "download"
  std::string address, node, productCode, productName;  // the device (any may be empty)
  HistoryVersions before, after;
  // After a write the device's versions could not be read again: "after" is not known.
  bool afterUnreadable = false;
  std::string file, fileSha256;      // the file written (update) or saved (backup/download)
  std::string backup, backupSha256;  // update: the backup made before writing
  std::string range;                 // erase: "00010000-0001FFFF"; else empty
  std::string outcome;               // e.g. "kUpdated"
  int exitCode = 0;
  std::string result;  // e.g. "ok", "mismatch"

  bool operator==(const HistoryRecord&) const = default;
};

// One object, fields in a fixed order; empty strings (and versions with nothing known) are
// left out, and afterUnreadable unless it is true. The exit code is always there.
Json HistoryJson(const HistoryRecord& record);

// The record of one line of the history file. Nothing for anything else: text that is not
// JSON, not an object (a NUL byte anywhere included), a known field of the wrong type, no time or no operation. Fields it
// does not know are ignored. Never throws.
std::optional<HistoryRecord> ParseHistoryLine(std::string_view line);

// $XDG_STATE_HOME/romtool/history.jsonl when XDG_STATE_HOME is set and absolute, else
// $HOME/.local/state/romtool/history.jsonl (HOME absolute); on Windows
// %LOCALAPPDATA%\romtool\history.jsonl. An empty path when none of these is set.
std::filesystem::path HistoryFilePath();

// The current time, UTC, as HistoryRecord::time has it.
std::string HistoryTimeNow();

struct HistoryWrite {
  bool written = false;  // the line is in the file
  std::string path;      // UTF-8; empty when no place for the history was found
  std::string error;     // what failed; with `written`, only the flush to the disk
};

// Appends `record` (its time filled in when empty) to HistoryFilePath() as one line, with
// one write on a descriptor opened for appending, so that lines of processes appending at
// once never mix; creates the directories (0700 on POSIX); flushes to the disk. Never
// throws: a failure is reported in the result.
HistoryWrite AppendHistory(HistoryRecord record);

// What the history file holds: its records in order, and the count of lines that are not
// records (blank lines are not counted).
struct HistoryRead {
  bool found = false;  // the file exists
  std::vector<HistoryRecord> records;
  std::size_t skipped = 0;
  std::string error;  // the file exists but could not be read
};
HistoryRead ReadHistory(const std::filesystem::path& path);

// SHA-256 of the file's contents, hex lowercase; nothing when it cannot be read.
std::optional<std::string> Sha256OfFile(const std::filesystem::path& path);
