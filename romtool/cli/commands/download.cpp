// download: the device's ROM saved as a file.
#include <filesystem>

#include "command.h"
#include "exit_codes.h"
#include "flow_steps.h"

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

  CommandResult Run(const GlobalOptions& global) override {
    CommandResult result;
    result.json["file"] = file_;
    Session session(global, TerminalMessageOf);
    if (!session.Start(result)) return result;
    std::error_code error;
    const auto path = PathOfUtf8(file_);
    if (std::filesystem::exists(path, error) && !force_ && !global.interactive) {
      // "The file exists already."
      Refuse(session, result, kExitFileExists,
             "ファイルが既に存在します: " + file_ + " (--force replaces it)");
      return result;
    }
    TerminalOptions answers;
    answers.fileToSave = file_;
    answers.assumeYes = force_;
    session.Answer(answers);
    const Outcome downloaded = session.form().FwDownloadButtonClick();
    session.Finish(result, downloaded);
    if (downloaded != Outcome::kCancelled) {
      HistoryRecord record = HistoryOf(session, "download");
      record.file = file_;
      if (downloaded == Outcome::kDownloaded) {
        record.fileSha256 = Sha256OfFile(PathOfUtf8(file_)).value_or("");
      }
      RecordHistory(session, result, record, downloaded, result.exitCode);
    }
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
