// Another run of this program, started with its own arguments, its standard output taken
// whole. update --all runs one per device: the pass-through library keeps its device
// table and slot records per process, so a process per device shares none of them.
#pragma once

#include <string>
#include <vector>

struct WorkerRun {
  bool started = false;  // false: the program could not be started (see `error`)
  bool exited = false;   // it ended by itself, with `exitCode`; false: killed by a signal
  int exitCode = -1;
  std::string output;  // everything it printed on standard output
  std::string error;
};

// The path of the running program, to start another run of it. Empty when unknown.
std::string OwnExecutable();

// Starts `program` with `arguments` (argument 0 excluded), standard input from nothing,
// standard error shared with this process, and waits for it to end.
WorkerRun RunWorker(const std::string& program, const std::vector<std::string>& arguments);

// Asks every worker still running to stop as an interrupt would: each stops before its
// first write, or finishes the write it has begun.
void InterruptWorkers();
