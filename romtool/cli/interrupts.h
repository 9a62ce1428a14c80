// What SIGINT, SIGTERM and SIGHUP do to romtool-cli, by the phase of its work.
#pragma once

enum class InterruptPhase {
  // Nothing is being written: the program ends at once with exit code 130.
  kImmediate,
  // A file is being made (a backup) or a question asked: the interrupt is noted and the
  // program stops at the next check, before anything is written to the device.
  kDeferred,
  // The device is being written, programmed or checked: the interrupt is noted, the
  // operator told not to unplug the device, and the operation runs to its end.
  kProgramming,
};

// Installs the handlers; `json` chooses what an immediate end prints on standard output.
void InstallInterruptHandlers(bool json);
void SetInterruptPhase(InterruptPhase phase);
// Whether an interrupt arrived since the handlers were installed.
bool Interrupted();

// Keeps a phase for a scope and restores the one before.
class InterruptPhaseScope {
 public:
  explicit InterruptPhaseScope(InterruptPhase phase);
  ~InterruptPhaseScope();
  InterruptPhaseScope(const InterruptPhaseScope&) = delete;
  InterruptPhaseScope& operator=(const InterruptPhaseScope&) = delete;

 private:
  InterruptPhase previous_;
};
