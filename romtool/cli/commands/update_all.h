// update --all: one update per attached device, all at once, each in a process of its own.
#pragma once

#include <string>

#include "session.h"

struct UpdateOptions {
  std::string file, backup;
  std::string sha256;  // --sha256, lowercase, or empty
  bool yes = false, noBackup = false, force = false;
  bool allowOlder = false, allowReinstall = false, dryRun = false;
  bool all = false;
};

// Whether a worker's report is its own last word: it reports, as a whole number, exactly the
// exit code the worker ended with (a number past any exit code is no such word).
bool ReportMatchesExit(const Json& report, int exitCode);

// Runs `romtool-cli --json --device ADDRESS update ...` for every attached supported device,
// concurrently; prints a line per device as it ends and a summary, and on standard error how
// far the devices are (FleetProgress). A device the file is not meant for is skipped. The
// exit code is the worst of the devices'.
CommandResult UpdateAll(const GlobalOptions& global, const UpdateOptions& options);
