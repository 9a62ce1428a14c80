// A command of romtool-cli: its options registered with CLI11, then one run.
#pragma once

#include <CLI/CLI.hpp>
#include <memory>
#include <vector>

#include "session.h"

class Command {
 public:
  virtual ~Command() = default;
  // Adds the subcommand and its options to `app`.
  virtual CLI::App* Register(CLI::App& app) = 0;
  // Runs the command once the command line is parsed.
  virtual CommandResult Run(const GlobalOptions& global) = 0;
};

std::unique_ptr<Command> MakeInfoCommand();
std::unique_ptr<Command> MakeListCommand();
std::unique_ptr<Command> MakeInspectCommand();
std::unique_ptr<Command> MakeUpdateCommand();
std::unique_ptr<Command> MakeDownloadCommand();
std::unique_ptr<Command> MakeEraseCommand();
std::unique_ptr<Command> MakeVerifyCommand();
std::unique_ptr<Command> MakeHistoryCommand();
