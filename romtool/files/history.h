// The history of writes and backups: one JSON line per operation in the user's state
// directory, so that a technician can find the backup to restore and show what was done to
// which device. Several romtool-cli processes may append at once.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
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
// JSON, not an object (a NUL byte anywhere included), a known field of the wrong type, no time or
// no operation. Fields it does not know are ignored. Never throws.
std::optional<HistoryRecord> ParseHistoryLine(std::string_view line);

// $XDG_STATE_HOME/romtool/history.jsonl when XDG_STATE_HOME is set and absolute, else
// $HOME/.local/state/romtool/history.jsonl (HOME absolute); on Windows
// %LOCALAPPDATA%\romtool\history.jsonl. An empty path when none of these is set.
std::filesystem::path HistoryFilePath();

// The current time, UTC, as HistoryRecord::time has it.
std::string HistoryTimeNow();

// How far the history grows. The live file (HistoryFilePath) holds at most `liveRecords`
// lines; when an append leaves more, or lines older than `maxAgeDays` at its start, the
// oldest move to the rotated file (RotatedHistoryPath) and the live file keeps its newest
// `liveKept` lines, none of them older. The rotated file keeps its newest `rotatedRecords`
// lines and, however old, every record that names a backup still on disk. So the history
// holds at most liveRecords + rotatedRecords lines, besides the records of the backups
// that are there.
struct HistoryBounds {
  std::size_t liveRecords = 2000;
  std::size_t liveKept = 1000;
  std::size_t rotatedRecords = 4000;
  int maxAgeDays = 365;
};
inline constexpr HistoryBounds kHistoryBounds{};

// The rotated file beside the live one: history.1.jsonl for history.jsonl.
std::filesystem::path RotatedHistoryPath(const std::filesystem::path& live);

struct HistoryWrite {
  bool written = false;       // the line is in the file
  std::string path;           // UTF-8; empty when no place for the history was found
  std::string error;          // what failed; with `written`, only the flush to the disk
  bool rotated = false;       // the oldest lines moved to the rotated file
  std::string rotationError;  // a rotation that was due failed (the record is written)
};

// Appends `record` (its time filled in when empty) to HistoryFilePath() as one line, with
// one write on a descriptor opened for appending, so that lines of processes appending at
// once never mix; creates the directories (0700 on POSIX); flushes to the disk. Then, when
// `bounds` say so and while the appenders still take turns, rotates: the rotated file and
// then the live one are each replaced whole in one step (a new file beside it, flushed, then
// renamed over it), so that a crash leaves each file old or new, never empty or cut, and no
// append can fall between the read and the replacement. Never throws: a failure is
// reported in the result.
HistoryWrite AppendHistory(HistoryRecord record, const HistoryBounds& bounds = kHistoryBounds);

// What the history holds: its records in order, and the count of lines that are not
// records (blank lines are not counted).
struct HistoryRead {
  bool found = false;  // the file exists (ReadWholeHistory: the live or the rotated one)
  std::vector<HistoryRecord> records;
  std::size_t skipped = 0;
  std::string error;    // a file exists but could not be read
  std::string rotated;  // ReadWholeHistory: the rotated file (UTF-8) when it exists
};
HistoryRead ReadHistory(const std::filesystem::path& path);
// The rotated file's records, then the live file's: the whole history, oldest first. The
// rotations' own marks are not records here, and lines a rotation cut short by a crash had
// already moved are read once.
HistoryRead ReadWholeHistory(const std::filesystem::path& live);

// How many bytes at the start of the live file's text the rotated file's text already
// holds: the copy of the last rotation's mark at the live file's start, once that rotation
// replaced it, or the lines the mark names as moved, when a crash came before it could. 0
// when neither.
std::size_t HistoryAlreadyMoved(std::string_view live, std::string_view rotated);

// A rotation planned over the two files' contents, as text.
struct HistoryRotation {
  bool due = false;
  std::string live, rotated;  // the new contents
  std::size_t moved = 0;      // lines moved from the live file
  std::size_t dropped = 0;    // lines of the rotated file dropped
};
// What a rotation at time `now` makes of the files' contents; records whose time is before
// `cutoff` are too old for the live file (both in HistoryRecord::time's form, which sorts as
// text). `onDisk` tells whether a backup named by a record still exists. The rotated file ends with
// a mark (a record of operation "rotation") that names the bytes at the live file's start it
// took in (`range`: their count, `fileSha256`: their digest), so that a live file not yet
// replaced when a crash came shows which of its lines were already moved; the new live file
// starts with a copy of the mark. Marks are no records: `moved` counts the lines moved
// besides them, and the rotated file keeps no mark but its last.
HistoryRotation PlanHistoryRotation(std::string_view live, std::string_view rotated,
                                    const HistoryBounds& bounds, std::string_view now,
                                    std::string_view cutoff,
                                    const std::function<bool(const std::string&)>& onDisk);

// Whether the backup file a record names (UTF-8) may still be on disk: true unless the
// system says it is not there. A relative name is not judged from here: true.
bool BackupOnDisk(const std::string& name);

// SHA-256 of the file's contents, hex lowercase; nothing when it cannot be read.
std::optional<std::string> Sha256OfFile(const std::filesystem::path& path);
