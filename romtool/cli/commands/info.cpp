// info: the device as the window shows it, and every supported device attached.
#include <algorithm>
#include <iostream>

#include "command.h"
#include "device_hold.h"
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
    std::vector<std::string> lines;
    result.json["attached"] = AttachedDevices(device, lines);
    // A device whose block could not be read is listed, but its identity is not known.
    result.exitCode = ExitCodeOf(device.openOutcome());
    result.json["outcome"] = std::string(NameOf(device.openOutcome()));
    if (!global.json) {
      Print(result.json["device"], device);
      std::cout << "attached:\n";
      for (const auto& line : lines) std::cout << ShownName(line) << "\n";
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
    // The device's own texts, shown as names: a device cannot write to the terminal.
    const auto field = [&shown](const char* key) { return ShownName(StringField(shown, key)); };
    std::cout << "製品名: " << field("productName") << "\n"
              << "製品コード: " << field("productCode") << "\n"
              << "BIOS バージョン: " << field("biosVersion") << "\n"
              << "カードI/F バージョン: " << field("cardIfVersion") << "\n"
              << "ファームウェア更新: " << field("update") << "\n"
              << "flags: canUpdate=" << int{info.canUpdate}
              << " waitAfterWrite=" << int{info.waitAfterWrite}
              << " verifyAfterUpdate=" << int{info.verifyAfterUpdate} << "\n";
    if (device.infoState() == InfoBlockRead::kWrongMagic) {
      std::cout << "(the device's information block has no magic: its flags and regions say "
                   "nothing, and nothing can be written to it)\n";
    }
  }

  // Every supported device attached; a line for each goes to `lines`.
  // Every supported device attached. Where the session's own search knows them all (their
  // places, all of the model it scanned), each one's block is read from that search;
  // otherwise every model is searched again.
  static Json AttachedDevices(const DeviceSession& session, std::vector<std::string>& lines) {
    Json list = Json::array();
    const AttachedDevice& used = session.device();
    std::vector<AttachedDevice> devices = session.attached();
    const bool known = std::all_of(devices.begin(), devices.end(), [&](const AttachedDevice& d) {
      return !d.address.empty() && d.model == used.model;
    });
    if (!known) {
      devices = ListAttachedDevices(HoldNameOf(used));
    } else {
      for (AttachedDevice& d : devices) {
        // A device not surely in a slot is not read: another's information would be shown.
        if (d.pairing != Pairing::kCertain) continue;
        d.looked = true;
        if (d.used) {
          d.infoRead = session.infoState();
          d.info = session.info();
          continue;
        }
        DeviceHold hold(HoldNameOf(d), d.node);
        d.busy = !hold.TryAcquire();
        d.looked = !d.busy;
        if (d.looked) d.infoRead = ReadDeviceInfoBlockAt(d.slot, d.info);
      }
    }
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
