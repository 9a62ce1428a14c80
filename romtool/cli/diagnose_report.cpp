#include "diagnose_report.h"

#include "exit_codes.h"

void ReportNoDevice(CommandResult& result, TerminalDialogs& dialogs) {
  // "No product found", as the window's labels say.
  const std::string text = "製品が見つかりません";
  result.exitCode = kExitNoDevice;
  result.json["message"] = text;
  dialogs.Say("エラー: " + text, true);
}
