// What a worker of update --all is doing, and the line that tells its parent. A worker
// writes "phase NAME\n" on its standard output, before its report, each time it moves on;
// the parent reads every line of that output as input from outside.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// In the order a device goes through them: a phase further down is further along.
enum class WorkerPhase : std::uint8_t {
  kStarting,      // started, waiting for its turn to search
  kChecking,      // searching for its device, loading the file and checking it
  kChecked,       // checked and holding its device, waiting for every other to be
  kReading,       // reading the device's ROM (for its backup and the blocks around the write)
  kSavingBackup,  // saving the backup file
  kWriting,       // sending the file to the device
  kProgramming,   // waiting for the device to program what it was sent
  kReadingBack,   // reading the ROM back
  kComparing,     // comparing what was read back with what was sent
};

inline constexpr WorkerPhase kWorkerPhases[] = {
    WorkerPhase::kStarting,    WorkerPhase::kChecking,     WorkerPhase::kChecked,
    WorkerPhase::kReading,     WorkerPhase::kSavingBackup, WorkerPhase::kWriting,
    WorkerPhase::kProgramming, WorkerPhase::kReadingBack,  WorkerPhase::kComparing,
};

// The phase's name: one word of lower-case letters and hyphens, on the line and on screen.
std::string_view PhaseName(WorkerPhase phase);

// The line a worker writes: "phase NAME\n".
std::string PhaseLine(WorkerPhase phase);

// One line of a worker's output, as ReadLine gives it (with its '\n', or without at the
// end of the output).
struct WorkerLine {
  enum Kind {
    kPhase,    // a phase line, exactly as PhaseLine writes it: `phase`
    kDamaged,  // begins as a phase line and is not one (an unknown name, bytes added or
               // missing, no line end): no phase, and no part of the report either
    kOther,    // anything else: the ready line, the report
  } kind = kOther;
  WorkerPhase phase = WorkerPhase::kStarting;
};
WorkerLine ParseWorkerLine(std::string_view line);
