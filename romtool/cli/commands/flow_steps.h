// Steps that the writing commands share: the checks before anything is written.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "history.h"
#include "session.h"

// Loads FILE through the window's Load flow (its completion message not printed) and
// checks that its range can be written in whole blocks. On failure the result is finished
// and false returned.
bool LoadForDevice(Session& session, CommandResult& result, const std::string& file);

// Refuses to write to a device that cannot be known or says it takes no updates, unless
// `force` (only the latter can be forced). On refusal the result is set and false returned.
bool CheckDeviceTakesWrites(Session& session, CommandResult& result, bool force);

// Refuses to write to a device that has mounted partitions (a file system in use on it),
// naming the mount points, unless `force`. On refusal the result is set and false returned.
bool CheckNotMounted(Session& session, CommandResult& result, bool force);

// Compares the versions of regions 0 and 2 that both the loaded file and the device have:
// older when any is older, the same when all are, else newer. Adds "versions" to
// `result` and prints them. Refuses an older file without `allowOlder` and the same
// versions without `allowReinstall`; on refusal the result is set and false returned.
bool CheckVersions(Session& session, CommandResult& result, bool allowOlder, bool allowReinstall);

// Says which 64 KiB blocks a write of start..end would send and which bytes of them come
// from the file (the rest are the device's own, sent back as they are); adds "blocks".
void ReportBlocks(Session& session, CommandResult& result, std::uint32_t start, std::uint32_t end,
                  std::uint64_t bottom, std::uint64_t top);

// Ends `result` with exit code `exitCode` and an error line `text` (shown unless --json).
void Refuse(Session& session, CommandResult& result, int exitCode, const std::string& text);

// Whether anything (a file, a directory, a dangling link) has the name.
bool Exists(const std::string& name);

// A new backup's name in the current directory, "<product>-backup-<date>-<time>.zfw", with
// "-<tag>" before ".zfw" when `tag` is given, and then "-2", "-3", ... when that name is
// taken: two backups never share a name.
std::string NewBackupName(const std::string& product, const std::string& tag = "");

// A history record of `operation` on the device in use: its place, identity and the
// versions read at the start.
HistoryRecord HistoryOf(const Session& session, const char* operation);
// The versions the device has now, read again from it; empty when it cannot be read.
HistoryVersions VersionsNow();
// Appends `record` to the history with its outcome and exit code, and adds "history" (the
// file) to `result`. A history that cannot be written never changes the command's outcome:
// it is said on standard error and in "historyError".
void RecordHistory(Session& session, CommandResult& result, HistoryRecord record, Outcome outcome,
                   int exitCode);
