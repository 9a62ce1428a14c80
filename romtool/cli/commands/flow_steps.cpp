#include "flow_steps.h"

#include "exit_codes.h"
#include "qor720kx.h"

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
