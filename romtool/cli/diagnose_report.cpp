#include "diagnose_report.h"

#include "diagnose.h"
#include "exit_codes.h"
#include "versions.h"

void ReportNoDevice(CommandResult& result, TerminalDialogs& dialogs) {
  const diagnose::NoDeviceReason why = diagnose::FindWhyNoDevice();
  if (why.cause == diagnose::NoDeviceCause::kNoDevice) {
    // "No product found", as the window's labels say.
    const std::string text = kNoProductText;
    result.exitCode = kExitNoDevice;
    result.json["message"] = text;
    dialogs.Say("エラー: " + text, true);
    return;
  }
  // Devices are there, but this process cannot use them: say why and what helps.
  result.exitCode = why.cause == diagnose::NoDeviceCause::kNodeBusy ||
                            why.cause == diagnose::NoDeviceCause::kLockHeld
                        ? kExitBusy
                        : kExitNoAccess;
  result.json["message"] = why.message;
  if (!why.paths.empty()) result.json["nodes"] = why.paths;
  dialogs.Say("romtool-cli: " + why.message, true);
}
