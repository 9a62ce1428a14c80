// download: the device's ROM saved as a file.
#include <filesystem>

#include "command.h"
#include "exit_codes.h"
#include "file_names.h"
#include "session.h"
#include "text.h"

namespace {

class DownloadCommand final : public Command {
 public:
  CLI::App* Register(CLI::App& app) override {
    CLI::App* command =
        app.add_subcommand("download", "Read the device's ROM and save it as FILE.");
    command->add_option("FILE", file_, "The .zfw file to save")->required();
    command->add_flag("--force,-f", force_, "Replace FILE without asking when it exists");
    return command;
  }

  // The question about an existing FILE is settled before Download is called, and a refusal or a
  // no ends the run there.
  CommandResult Run(const GlobalOptions& global) override {
    CommandResult result;
    // Set before the session starts, so the JSON names the file even when Start fails.
    result.json["file"] = file_;
    Session session(global);
    if (!session.Start(result)) return result;
    const auto path = PathOfUtf8(file_);
    // Turns true only by --force or a yes. It stays false when the name was free, so Download is
    // not told to replace a file that appears after the check.
    bool replace = force_;
    if (NameTaken(path) && !force_) {
      if (!global.interactive) {
        // "The file exists already."
        Refuse(session, result, kExitFileExists,
               "ファイルが既に存在します: " + ShownName(file_) + " (--force replaces it)");
        return result;
      }
      if (!AskYesNo("上書きしますか？")) {
        session.Finish(result, Outcome::kCancelled);
        return result;
      }
      replace = true;
    }
    // Passed on with its defaults: --force here concerns FILE alone.
    Safeguards guards;
    session.FinishReport(result,
                         session.engine().Download(path, replace, guards, session.observer()));
    return result;
  }

 private:
  std::string file_;
  bool force_ = false;
};

}  // namespace

std::unique_ptr<Command> MakeDownloadCommand() {
  return std::make_unique<DownloadCommand>();
}
