#include "flow_steps.h"

#include "device_addresses.h"
#include "diagnose.h"
#include "exit_codes.h"
#include "qor720kx.h"
#include "text.h"

void Refuse(Session& session, CommandResult& result, int exitCode, const std::string& text) {
  result.exitCode = exitCode;
  result.json["message"] = text;
  session.dialogs().Say("エラー: " + text, true);
}

bool LoadForDevice(Session& session, CommandResult& result, const std::string& file) {
  TerminalOptions answers;
  answers.fileToOpen = file;
  answers.quietInformation = true;
  session.Answer(answers);
  MainForm& form = session.form();
  const Outcome loaded = form.FileLoadButtonClick();
  session.Answer({});
  if (loaded != Outcome::kLoaded) {
    session.Finish(result, loaded);
    return false;
  }
  const RomFileHeader& h = form.RomHeader;
  if (!WholeBlocksFitImage(h.imageStart, h.imageEnd, h.imageBase)) {
    const OutcomeMessage message = TerminalMessageOf(Outcome::kFileRangeUnusable);
    session.dialogs().ShowMessage(std::string(message.text), message.kind);
    session.Finish(result, Outcome::kFileRangeUnusable);
    return false;
  }
  return true;
}

bool CheckDeviceTakesWrites(Session& session, CommandResult& result, bool force) {
  const MainForm& form = session.form();
  if (form.DeviceInfoState != InfoBlockRead::kRead) {
    const OutcomeMessage message = TerminalMessageOf(Outcome::kDeviceInfoMissing);
    session.dialogs().ShowMessage(std::string(message.text), message.kind);
    session.Finish(result, Outcome::kDeviceInfoMissing);
    return false;
  }
  if (form.DeviceInfo.canUpdate != 1 && !force) {
    // "This device does not accept updates."
    Refuse(session, result, kExitRefused,
           "この機器は更新を受け付けません. (the device's flags say it takes no updates; "
           "--force writes all the same, then waits and reads back)");
    return false;
  }
  return true;
}

bool CheckNotMounted(Session& session, CommandResult& result, bool force) {
  const MainForm& form = session.form();
  // The device in use is the first of its model in the library's order.
  const std::vector<std::string> addresses =
      DeviceAddresses(TrimField(form.DeviceInfo.vendorId), TrimField(form.DeviceInfo.productId));
  if (addresses.size() != static_cast<std::size_t>(form.DeviceCount)) return true;
  const diagnose::DiskMounts disk = diagnose::MountPointsOf(addresses.front());
  if (disk.mounts.empty()) return true;
  std::string where;
  Json mounts = Json::array();
  for (const auto& m : disk.mounts) {
    where += "\n  " + m.device + " on " + m.mountPoint;
    mounts.push_back({{"device", m.device}, {"mountPoint", m.mountPoint}});
  }
  result.json["mounts"] = mounts;
  if (force) {
    session.dialogs().Say(
        "romtool-cli: writing although the device has mounted partitions:" + where, true);
    return true;
  }
  // "The device has mounted partitions."
  Refuse(
      session, result, kExitRefused,
      "機器のパーティションがマウントされています. (unmount them first, or use --force):" + where);
  return false;
}
