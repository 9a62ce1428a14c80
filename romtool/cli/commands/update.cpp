// update: check the file against the device, back up the device's ROM to a new file,
// write the file, wait for the device and read it back.
#include <unistd.h>

#include <ctime>
#include <filesystem>

#include "command.h"
#include "exit_codes.h"
#include "flow_steps.h"
#include "interrupts.h"
#include "qor720kx.h"
#include "text.h"

namespace {

namespace fs = std::filesystem;

fs::path PathOf(const std::string& name) {
  return fs::path(std::u8string(name.begin(), name.end()));
}

bool Exists(const std::string& name) {
  std::error_code error;
  return fs::symlink_status(PathOf(name), error).type() != fs::file_type::not_found;
}

// "<product>-backup-<date>-<time>.zfw" in the current directory, with "-2", "-3", ... when
// that name is taken: two backups never share a name.
std::string DefaultBackupName(const MainForm& form) {
  const std::time_t now = std::time(nullptr);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", std::localtime(&now));
  std::string product = TrimField(form.DeviceInfo.productId);
  for (char& c : product) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') c = '_';
  }
  const std::string stem = product + "-backup-" + stamp;
  std::string name = stem + ".zfw";
  for (int n = 2; Exists(name); ++n) name = stem + "-" + std::to_string(n) + ".zfw";
  return name;
}

class UpdateCommand final : public Command {
 public:
  CLI::App* Register(CLI::App& app) override {
    CLI::App* command = app.add_subcommand(
        "update",
        "Check that FILE is meant for the device, save a backup of the device's current ROM\n"
        "to a new file, write FILE, wait for the device and read it back to compare.");
    command->add_option("FILE", file_, "The .zfw file to write")->required();
    command->add_flag("--yes,-y", yes_, "Do not ask before writing");
    command->add_flag("--no-backup", noBackup_, "Do not save the device's current ROM first");
    command->add_option("--backup", backup_,
                        "Where to save the backup, a file that must not exist yet\n"
                        "(default: <product>-backup-<date>-<time>.zfw)");
    command->add_flag("--force", force_,
                      "Write to a device whose flags say it takes no updates, or that has\n"
                      "mounted partitions");
    command->add_flag("--allow-older", allowOlder_,
                      "Write a file whose firmware is older than the device's");
    command->add_flag("--allow-reinstall", allowReinstall_,
                      "Write a file whose firmware is the device's own version");
    command->add_flag("--dry-run", dryRun_,
                      "Make every check and say which blocks would be written, writing nothing");
    return command;
  }

  CommandResult Run(const GlobalOptions& global) override {
    CommandResult result;
    result.json["file"] = file_;
    // Nothing is read or written when nobody can say yes.
    if (!yes_ && !global.interactive && !dryRun_) {
      result.exitCode = kExitCancelled;
      if (!global.json) {
        std::cerr << "romtool-cli: update changes the device's ROM: confirm with --yes\n";
      }
      return result;
    }
    Session session(global, TerminalMessageOf);
    if (!session.Start(result, /*writes=*/true)) return result;
    MainForm& form = session.form();

    // Everything that can refuse comes before the backup and the first write.
    if (!LoadForDevice(session, result, file_)) return result;
    if (!CheckDeviceTakesWrites(session, result, force_)) return result;
    if (!CheckNotMounted(session, result, force_)) return result;
    if (!CheckVersions(session, result, allowOlder_, allowReinstall_)) return result;
    std::string backup;
    if (!noBackup_) {
      backup = backup_.empty() ? DefaultBackupName(form) : backup_;
      if (!backup_.empty() && Exists(backup)) {
        std::error_code error;
        const bool image = fs::equivalent(PathOf(backup), PathOf(file_), error);
        // "The backup file exists already."
        Refuse(session, result, kExitFileExists,
               "バックアップファイルが既に存在します: " + backup +
                   (image ? " (it is the file to write)" : " (a backup never replaces a file)"));
        return result;
      }
      result.json["backup"] = backup;
    }
    if (dryRun_) {
      const RomFileHeader& h = form.RomHeader;
      session.dialogs().Say("Would write these 64 KiB blocks (nothing is written):");
      ReportBlocks(session, result, h.imageStart, h.imageEnd, h.imageStart & ~0xFFFFu,
                   std::uint64_t{BlockLast(h.imageEnd)} + 1);
      result.json["dryRun"] = true;
      result.exitCode = kExitOk;
      return result;
    }
    if (!yes_) {
      const InterruptPhaseScope asking(InterruptPhase::kDeferred);
      if (!AskYesNo(form.DpProductLabel.text + " のファームウェア更新を開始してよろしいですか？") ||
          Interrupted()) {
        session.Finish(result, Outcome::kCancelled);
        return result;
      }
    }

    // From here on an interrupt stops the run at the next check, with the backup removed.
    const InterruptPhaseScope finishing(InterruptPhase::kDeferred);
    if (!backup.empty()) {
      session.dialogs().Say("Saving a backup of the device's ROM to " + backup);
      const Outcome saved = form.DownloadTo(backup, RomFileSaveMode::kNewFileOnly);
      if (saved != Outcome::kDownloaded) {
        session.Finish(result, saved);
        return result;
      }
      if (Interrupted()) return Interrupt(session, result, backup);
      // The backup took the image buffer: load the file again, checked as before.
      if (!LoadForDevice(session, result, file_)) return result;
    }
    if (Interrupted()) return Interrupt(session, result, backup);

    TerminalOptions answers;
    answers.assumeYes = true;  // asked above, or --yes
    session.Answer(answers);
    const InterruptPhaseScope programming(InterruptPhase::kProgramming);
    session.Finish(result, form.FwUpdateButtonClick());
    return result;
  }

 private:
  // Ends a run interrupted before its first write: the backup it made goes too, so that
  // every file is as it was.
  static CommandResult& Interrupt(Session& session, CommandResult& result,
                                  const std::string& backup) {
    if (!backup.empty()) {
      std::error_code error;
      fs::remove(PathOf(backup), error);
      result.json.erase("backup");
    }
    Refuse(session, result, kExitInterrupted,
           "中断しました. 機器には何も書き込んでいません. (interrupted before writing)");
    return result;
  }

  std::string file_, backup_;
  bool yes_ = false, noBackup_ = false, force_ = false;
  bool allowOlder_ = false, allowReinstall_ = false, dryRun_ = false;
};

}  // namespace

std::unique_ptr<Command> MakeUpdateCommand() {
  return std::make_unique<UpdateCommand>();
}
