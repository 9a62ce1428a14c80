// info: the device as the window shows it, and every supported device attached.
#include <iostream>

#include "command.h"
#include "device_lines.h"
#include "exit_codes.h"
#include "text.h"

namespace {

class InfoCommand final : public Command {
 public:
  CLI::App* Register(CLI::App& app) override {
    return app.add_subcommand(
        "info",
        "Show the device as the window does (product, code, versions, update possibility,\n"
        "flags), and list every supported device attached with its SCSI address.");
  }

  CommandResult Run(const GlobalOptions& global) override {
    CommandResult result;
    Session session(global);
    if (!session.Start(result)) return result;
    const DeviceSession& device = session.device();
    const AttachedDevice& used = device.device();
    std::vector<std::string> lines;
    result.json["attached"] = AttachedDevices(HoldNameOf(used), lines);
    // A device whose block could not be read is listed, but its identity is not known.
    result.exitCode = ExitCodeOf(device.openOutcome());
    result.json["outcome"] = std::string(NameOf(device.openOutcome()));
    if (!global.json) {
      Print(result.json["device"], device);
      std::cout << "attached:\n";
      for (const auto& line : lines) std::cout << line << "\n";
    }
    if (device.openOutcome() == Outcome::kDeviceInfoUnread) {
      const std::string text(MessageOf(Outcome::kDeviceInfoMissing).text);
      result.json["message"] = text;
      session.dialogs().Say("エラー: " + text, true);
    }
    return result;
  }

 private:
  static void Print(const Json& shown, const DeviceSession& device) {
    const DeviceInfo& info = device.info();
    std::cout << "製品名: " << StringField(shown, "productName") << "\n"
              << "製品コード: " << StringField(shown, "productCode") << "\n"
              << "BIOS バージョン: " << StringField(shown, "biosVersion") << "\n"
              << "カードI/F バージョン: " << StringField(shown, "cardIfVersion") << "\n"
              << "ファームウェア更新: " << StringField(shown, "update") << "\n"
              << "flags: canUpdate=" << int{info.canUpdate}
              << " waitAfterWrite=" << int{info.waitAfterWrite}
              << " verifyAfterUpdate=" << int{info.verifyAfterUpdate} << "\n";
    if (device.infoState() == InfoBlockRead::kWrongMagic) {
      std::cout << "(the device's information block has no magic: its flags and regions say "
                   "nothing, and nothing can be written to it)\n";
    }
  }

  // Every supported device attached; a line for each goes to `lines`.
  static Json AttachedDevices(const std::string& used, std::vector<std::string>& lines) {
    Json list = Json::array();
    const std::vector<AttachedDevice> devices = ListAttachedDevices(used);
    for (std::size_t i = 0; i < devices.size(); ++i) {
      list.push_back(DeviceEntry(devices[i], i));
      lines.push_back(DeviceLine(devices[i], i));
    }
    return list;
  }
};

}  // namespace

std::unique_ptr<Command> MakeInfoCommand() {
  return std::make_unique<InfoCommand>();
}
