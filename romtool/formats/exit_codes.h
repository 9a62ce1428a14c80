// What romtool-cli tells its caller: an exit code per class of outcome, its name in the
// JSON, and the texts the terminal shows where they say more than the window's.
#pragma once

#include <string_view>

#include "outcome.h"

enum ExitCode : int {
  kExitOk = 0,
  kExitUsage = 2,
  kExitNoDevice = 3,
  kExitFileUnusable = 4,  // not found, unreadable, not a valid file, or a range not writable
  kExitWrongDevice = 5,
  kExitWriteFailed = 6,
  kExitNotCompleted = 7,
  kExitMismatch = 8,
  kExitReadFailed = 9,
  kExitSaveFailed = 10,
  kExitCancelled = 11,
  kExitBusy = 12,            // another process holds the device; nothing was sent
  kExitDeviceUnknown = 13,   // the device's information block could not be read
  kExitFileExists = 14,      // a backup or download would replace an existing file
  kExitRefused = 15,         // takes no updates, mounted partitions, an older or same file
  kExitNoAccess = 16,        // devices are there but cannot be opened (permissions)
  kExitDigestMismatch = 17,  // the file's SHA-256 is not the one asked for; nothing was sent
  kExitInterrupted = 130,    // interrupted before anything was written
};

int ExitCodeOf(Outcome outcome);
// The JSON "result" of an exit code ("ok", "no-device", ...).
const char* ResultName(int exitCode);

// The message the terminal shows for an outcome: the window's, except where the terminal
// knows more about the cause.
OutcomeMessage TerminalMessageOf(Outcome outcome);
// As TerminalMessageOf, for the verify command, which writes nothing: a comparison, not an
// update, succeeded or failed.
OutcomeMessage VerifyMessageOf(Outcome outcome);

// The worse of two exit codes, for a run over several devices: a device possibly left
// changed (a write that failed, did not complete or does not match) first, then one that
// could not be read or saved, one that could not be used, a refusal, and last a
// cancellation or an interrupt before anything was written.
int WorseExitCode(int a, int b);

// The exit code list for --help.
extern const char* const kExitCodesHelp;
