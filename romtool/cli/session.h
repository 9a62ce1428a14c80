// One run of romtool-cli's device commands: the main window's logic with terminal answers,
// started as the window starts (the device search), holding the device until it ends.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "MainForm.h"
#include "device_list.h"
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

class Session {
 public:
  // `messages` is the message table of the flows (TerminalMessageOf unless the command
  // says more precisely what its outcomes mean).
  Session(const GlobalOptions& global, OutcomeMessage (*messages)(Outcome));
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // The window's start: the device search, holding the device from then on. With
  // --device, the device it names; without, the first, and for a command that `writes`
  // only when it is the only one attached. Adds "device" to `result`; when no device can
  // be used, sets the exit code, says why and returns false.
  bool Start(CommandResult& result, bool writes = false);

  // Ends `result` with a flow's outcome: exit code, outcome name and the messages shown.
  void Finish(CommandResult& result, Outcome outcome) const;

  MainForm& form() { return *form_; }
  const MainForm& form() const { return *form_; }
  TerminalDialogs& dialogs() { return dialogs_; }
  const GlobalOptions& global() const { return global_; }
  // Where the device in use is attached; nothing before Start or when it is not known.
  const AttachedDevice* place() const { return place_ ? &*place_ : nullptr; }
  // Sets the dialogs' answers, keeping the terminal's own settings.
  void Answer(TerminalOptions answers);

 private:
  // A worker's start: the model and slot it was given, checked against the address.
  bool StartFleetWorker(CommandResult& result);
  // The rest of Start once the search is made: the device's hold and record.
  bool Started(CommandResult& result);

  GlobalOptions global_;
  TerminalProgress progress_;
  TerminalDialogs dialogs_;
  std::unique_ptr<MainForm> form_;
  std::optional<AttachedDevice> place_;
};

// The device as the window shows it, and its record.
Json DeviceJson(const MainForm& form);
