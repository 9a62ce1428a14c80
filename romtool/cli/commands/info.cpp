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
    Session session(global, TerminalMessageOf);
    if (!session.Start(result)) return result;
    const MainForm& form = session.form();
    std::vector<std::string> lines;
    result.json["attached"] = AttachedDevices(lines);
    // A device whose block could not be read is listed, but its identity is not known.
    result.exitCode = ExitCodeOf(form.StartOutcome);
    result.json["outcome"] = std::string(NameOf(form.StartOutcome));
    if (!global.json) {
      Print(form);
      std::cout << "attached:\n";
      for (const auto& line : lines) std::cout << line << "\n";
    }
    if (form.StartOutcome == Outcome::kDeviceInfoUnread) {
      const std::string text(MessageOf(Outcome::kDeviceInfoMissing).text);
      result.json["message"] = text;
      session.dialogs().Say("エラー: " + text, true);
    }
    return result;
  }

 private:
  static void Print(const MainForm& form) {
    std::cout << "製品名: " << form.DpProductLabel.text << "\n"
              << "製品コード: " << form.DpProductCodeLabel.text << "\n"
              << "BIOS バージョン: " << form.DpBiosVerLabel.text << "\n"
              << "カードI/F バージョン: " << form.DpAppVerLabel.text << "\n"
              << "ファームウェア更新: " << form.DpCanUpdateLabel.text << "\n"
              << "flags: canUpdate=" << int{form.DeviceInfo.canUpdate}
              << " waitAfterWrite=" << int{form.DeviceInfo.waitAfterWrite}
              << " verifyAfterUpdate=" << int{form.DeviceInfo.verifyAfterUpdate} << "\n";
    if (form.DeviceInfoState == InfoBlockRead::kWrongMagic) {
      std::cout << "(the device's information block has no magic: its flags and regions say "
                   "nothing, and nothing can be written to it)\n";
    }
  }

  // Every supported device attached; a line for each goes to `lines`.
  static Json AttachedDevices(std::vector<std::string>& lines) {
    Json list = Json::array();
    const std::vector<AttachedDevice> devices = ListAttachedDevices(OpenedDeviceName());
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
