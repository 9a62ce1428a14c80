// Steps that the writing commands share: the checks before anything is written.
#pragma once

#include <string>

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

// Ends `result` with exit code `exitCode` and an error line `text` (shown unless --json).
void Refuse(Session& session, CommandResult& result, int exitCode, const std::string& text);
