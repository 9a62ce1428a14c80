// romtool-cli: romtool's firmware operations from a terminal, for scripts and fleets. It
// runs the main window's own flows; only the way the operator is asked and told differs.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstring>
#include <iostream>

#include "command.h"
#include "exit_codes.h"
#include "interrupts.h"
#include "json_output.h"
#include "scsiio.h"
#include "text.h"

namespace {

std::string VersionText() {
  std::uint32_t library = 0, backend = 0;
  const bool installed = NvrScGetVersion(&library, &backend) != 0;
  char text[128];
  std::snprintf(text, sizeof text, "romtool-cli %s\nnvrscio library version %08X%s",
                ROMTOOL_VERSION, static_cast<unsigned>(library),
                installed ? "" : " (no pass-through backend on this system)");
  return text;
}

// Ends a run: the JSON object (with --json) and the exit code.
int Exit(const GlobalOptions& global, const std::string& command, CommandResult result) {
  if (global.json) {
    Json out = {{"command", command.empty() ? Json(nullptr) : Json(command)}};
    for (auto& [key, value] : result.json.items()) out[key] = value;
    out["exitCode"] = result.exitCode;
    out["result"] = ResultName(result.exitCode);
    std::cout << JsonText(out) << std::endl;
  }
  return result.exitCode;
}

int UsageError(const GlobalOptions& global, const std::string& message) {
  if (!global.json) std::cerr << "romtool-cli: " << ShownName(message) << "\n";
  CommandResult result;
  result.exitCode = kExitUsage;
  result.json["message"] = message;
  return Exit(global, "", result);
}

}  // namespace

int main(int argc, char** argv) {
  GlobalOptions global;
  // --json counts wherever it stands, also on a command line that does not parse.
  global.json = std::any_of(argv + 1, argv + argc,
                            [](const char* a) { return std::strcmp(a, "--json") == 0; });
  global.interactive = ::isatty(STDIN_FILENO) == 1;

  CLI::App app{
      "romtool-cli: update, back up, verify and erase the firmware ROM of a NAVIR QOR-720KX or\n"
      "QOR-508 USB storage device from a terminal. It finds the first supported device at\n"
      "start, as the romtool window does, or the one --device names (update --all: every\n"
      "one), and reports each outcome with the window's own message and an exit code. Every\n"
      "write and backup is recorded in the history (see the history command).",
      "romtool-cli"};
  app.footer(kExitCodesHelp);
  app.require_subcommand(1);
  // Options of the program are taken after a command's name too.
  app.fallthrough();
  bool json = false;
  app.add_flag("--json", json, "Print one JSON object on standard output and nothing else");
  app.set_version_flag("--version", VersionText());
  std::string device;
  app.add_option("--device", device,
                 "The device to use: a SCSI address (H:C:T:L), a node (/dev/sgN) or the index\n"
                 "`list` prints. Without it, the first device found; a command that writes\n"
                 "refuses when several are attached.");

  // How update --all tells a worker its device's model and slot, found by the run's own
  // search: the worker then searches once, for that model only. Never typed by a user.
  std::string fleetDevice;
  app.add_option("--fleet-device", fleetDevice)->group("");
  // A worker of update --all: it searches and writes only when the run tells it to.
  bool fleetWorker = false;
  app.add_flag("--fleet-worker", fleetWorker)->group("");

  std::vector<std::unique_ptr<Command>> commands;
  commands.push_back(MakeListCommand());
  commands.push_back(MakeInfoCommand());
  commands.push_back(MakeInspectCommand());
  commands.push_back(MakeUpdateCommand());
  commands.push_back(MakeDownloadCommand());
  commands.push_back(MakeEraseCommand());
  commands.push_back(MakeVerifyCommand());
  commands.push_back(MakeHistoryCommand());
  std::vector<std::pair<CLI::App*, Command*>> registered;
  std::string names;
  for (const auto& command : commands) {
    CLI::App* sub = command->Register(app);
    registered.emplace_back(sub, command.get());
    names += (names.empty() ? "" : ", ") + sub->get_name();
  }

  // The command's name is the first word that is neither an option nor its value.
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--device") == 0) {
      ++i;
      continue;
    }
    if (argv[i][0] == '-') continue;
    const bool known = std::any_of(registered.begin(), registered.end(),
                                   [&](const auto& r) { return r.first->get_name() == argv[i]; });
    if (!known) {
      return UsageError(
          global, std::string("unknown command '") + argv[i] + "'; the commands are: " + names);
    }
    break;
  }

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    if (global.json) return UsageError(global, e.what());
    app.exit(e);
    return kExitUsage;
  }

  global.device = device;
  global.fleetDevice = fleetDevice;
  global.fleetWorker = fleetWorker;
  InstallInterruptHandlers(global.json);
  for (const auto& [sub, command] : registered) {
    if (sub->parsed()) return Exit(global, sub->get_name(), command->Run(global));
  }
  return UsageError(global, "a command is required; the commands are: " + names);
}
