// list: every supported device attached, with what --device takes to name it.
#include <iostream>

#include "command.h"
#include "device_lines.h"
#include "diagnose_report.h"
#include "exit_codes.h"
#include "text.h"

namespace {

// Searches for the supported devices once and turns each into a JSON entry and, without --json, a
// line of text. No session is opened, as no single device is chosen. An empty search ends in
// ReportNoDevice, which fills in the result.
class ListCommand final : public Command {
 public:
  CLI::App* Register(CLI::App& app) override {
    return app.add_subcommand(
        "list",
        "List every supported device attached: index, SCSI address, node, model, product\n"
        "code, versions, whether it takes updates, and whether another process holds it.\n"
        "Each of the index, the address and the node names the device for --device.");
  }

  CommandResult Run(const GlobalOptions& global) override {
    CommandResult result;
    const std::vector<AttachedDevice> devices = ListAttachedDevices();
    Json list = Json::array();
    for (std::size_t i = 0; i < devices.size(); ++i) {
      // Entry and line get the same position i, the index that --device accepts.
      list.push_back(DeviceEntry(devices[i], i));
      if (!global.json) std::cout << ShownName(DeviceLine(devices[i], i)) << "\n";
    }
    result.json["devices"] = list;
    if (devices.empty()) {
      TerminalProgress progress([] { return std::string(); });
      TerminalOptions options;
      // With --json the dialogs are quiet, so the result is not mixed with their text.
      options.quiet = global.json;
      TerminalDialogs dialogs(options, progress);
      ReportNoDevice(result, dialogs);
    }
    return result;
  }
};

}  // namespace

std::unique_ptr<Command> MakeListCommand() {
  return std::make_unique<ListCommand>();
}
