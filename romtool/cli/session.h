// One run of romtool-cli's device commands: the device session (one search, the chosen
// device held until the run ends), the firmware engine over it, and the terminal's ways of
// showing progress and outcomes.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "device_list.h"
#include "device_session.h"
#include "engine.h"
#include "exit_codes.h"
#include "json_output.h"
#include "terminal.h"

// What every command knows from the command line before it runs.
struct GlobalOptions {
  bool json = false;         // one JSON object on standard output and nothing else
  bool interactive = false;  // standard input is a terminal: confirmations can be asked
  std::string device;        // --device: the selector of the device to use, or empty
  // A worker of update --all: "PRODUCT/SLOT" of the device at address `device`.
  std::string fleetDevice;
  bool fleetWorker = false;  // a worker of update --all
};

// What a command leaves for the caller: its exit code and its JSON fields.
struct CommandResult {
  int exitCode = 0;
  Json json = Json::object();
};

// The engine's steps on the terminal: the bar's label, and the interrupt phase of a write.
class TerminalObserver final : public OperationObserver {
 public:
  explicit TerminalObserver(TerminalProgress& progress) : progress_(progress) {}
  ProgressBar& Progress() override { return progress_; }
  void Step(OperationStep step) override;
  bool Proceed(OperationGate gate, const OperationReport& report) override;

  // What the command does at each gate; none: go on.
  std::function<bool(OperationGate, const OperationReport&)> onGate;
  const std::string& label() const { return label_; }

 private:
  TerminalProgress& progress_;
  std::string label_;
};

class Session {
 public:
  // `messages` is the message table of the outcomes (TerminalMessageOf unless the command
  // says more precisely what its outcomes mean).
  explicit Session(const GlobalOptions& global,
                   OutcomeMessage (*messages)(Outcome) = TerminalMessageOf);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // The device search, holding the device from then on. With --device, the device it
  // names; without, the first, and for a command that `writes` only when it is the only one
  // attached. Adds "device" to `result`; when no device can be used, sets the exit code,
  // says why and returns false.
  bool Start(CommandResult& result, bool writes = false);

  // Ends `result` with an outcome: exit code, outcome name and the message shown.
  void Finish(CommandResult& result, Outcome outcome);
  // Ends `result` with an operation's report: as Finish, with what the report found (a
  // backup that failed ends with its own cause).
  void FinishReport(CommandResult& result, const OperationReport& report);
  // Refuses a write to a disk in use: the mounts, or the volume that refused its lock.
  void RefuseMounted(CommandResult& result, const OperationReport& report);

  DeviceSession& device() { return device_; }
  const DeviceSession& device() const { return device_; }
  FirmwareEngine& engine() { return engine_; }
  TerminalObserver& observer() { return observer_; }
  TerminalDialogs& dialogs() { return dialogs_; }
  const GlobalOptions& global() const { return global_; }
  // Where the device in use is attached; nothing before Start.
  const AttachedDevice* place() const { return device_.open() ? &device_.device() : nullptr; }

 private:
  GlobalOptions global_;
  OutcomeMessage (*messages_)(Outcome);
  TerminalProgress progress_;
  TerminalDialogs dialogs_;
  TerminalObserver observer_;
  DeviceSession device_;
  FirmwareEngine engine_{device_};
};

// The device as the window shows it, and its record.
Json DeviceJson(const DeviceSession& session);

// Ends `result` with exit code `exitCode` and an error line `text` (shown unless --json).
void Refuse(Session& session, CommandResult& result, int exitCode, const std::string& text);

// The check of a --sha256 value: empty when `text` is a SHA-256 (64 hex digits, either
// case), else why not.
std::string CheckSha256Option(const std::string& text);
// With --sha256 (`expected`, ParseSha256's form): adds "expectedSha256" and the file's own,
// "actualSha256" (when it was made), to `result`; on a mismatch, says both.
void ReportDigest(Session& session, CommandResult& result, const std::string& expected,
                  const std::string& actual);

// Says which 64 KiB blocks a write covers and which bytes of them are new; adds "blocks".
void ReportBlocks(Session& session, CommandResult& result, const std::vector<PlannedBlock>& plan);
