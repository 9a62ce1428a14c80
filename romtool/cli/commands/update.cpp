// update: check the file against the device, back up the device's ROM to a new file,
// write the file, wait for the device and read it back.
#include <filesystem>
#include <iostream>

#include "command.h"
#include "exit_codes.h"
#include "fleet_words.h"
#include "flow_steps.h"
#include "interrupts.h"
#include "qor720kx.h"
#include "text.h"
#include "update_all.h"

namespace {

namespace fs = std::filesystem;

class UpdateCommand final : public Command {
 public:
  CLI::App* Register(CLI::App& app) override {
    CLI::App* command = app.add_subcommand(
        "update",
        "Check that FILE is meant for the device, save a backup of the device's current ROM\n"
        "to a new file, write FILE, wait for the device and read it back to compare.");
    command->add_option("FILE", o_.file, "The .zfw file to write")->required();
    command->add_flag("--yes,-y", o_.yes, "Do not ask before writing");
    command->add_flag("--no-backup", o_.noBackup, "Do not save the device's current ROM first");
    command->add_option("--backup", o_.backup,
                        "Where to save the backup, a file that must not exist yet\n"
                        "(default: <product>-backup-<date>-<time>.zfw)");
    command->add_flag("--force", o_.force,
                      "Write to a device whose flags say it takes no updates, or that has\n"
                      "mounted partitions");
    command->add_flag("--allow-older", o_.allowOlder,
                      "Write a file whose firmware is older than the device's");
    command->add_flag("--allow-reinstall", o_.allowReinstall,
                      "Write a file whose firmware is the device's own version");
    command->add_flag("--dry-run", o_.dryRun,
                      "Make every check and say which blocks would be written, writing nothing");
    command->add_flag("--all", o_.all,
                      "Update every attached device FILE is meant for, all at once, each with\n"
                      "its own backup (<product>-backup-<date>-<time>-<address>.zfw) and\n"
                      "every check; one line per device, and the exit code of the worst");
    return command;
  }

  CommandResult Run(const GlobalOptions& global) override {
    if (o_.all) return UpdateAll(global, o_);
    CommandResult result;
    result.json["file"] = o_.file;
    // Nothing is read or written when nobody can say yes.
    if (!o_.yes && !global.interactive && !o_.dryRun) {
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
    if (!LoadForDevice(session, result, o_.file)) return result;
    if (!CheckDeviceTakesWrites(session, result, o_.force)) return result;
    if (!CheckNotMounted(session, result, o_.force)) return result;
    if (!CheckVersions(session, result, o_.allowOlder, o_.allowReinstall)) return result;
    std::string backup;
    if (!o_.noBackup) {
      backup = o_.backup.empty() ? NewBackupName(TrimField(form.DeviceInfo.productId)) : o_.backup;
      if (!o_.backup.empty() && Exists(backup)) {
        std::error_code error;
        const bool image = fs::equivalent(PathOfUtf8(backup), PathOfUtf8(o_.file), error);
        // "The backup file exists already."
        Refuse(session, result, kExitFileExists,
               "バックアップファイルが既に存在します: " + backup +
                   (image ? " (it is the file to write)" : " (a backup never replaces a file)"));
        return result;
      }
      result.json["backup"] = backup;
    }
    // A worker of --all holds here, checked, until every other one is.
    if (global.fleetWorker && !(std::cout << kReadyLine << std::flush && AwaitWord(kWordGo))) {
      result.json.erase("backup");
      Refuse(session, result, kExitCancelled,
             "the update of every device stopped before this one was written");
      return result;
    }
    if (o_.dryRun) {
      const RomFileHeader& h = form.RomHeader;
      session.dialogs().Say("Would write these 64 KiB blocks (nothing is written):");
      ReportBlocks(session, result, h.imageStart, h.imageEnd, h.imageStart & ~0xFFFFu,
                   std::uint64_t{BlockLast(h.imageEnd)} + 1);
      result.json["dryRun"] = true;
      result.exitCode = kExitOk;
      return result;
    }
    if (!o_.yes) {
      const InterruptPhaseScope asking(InterruptPhase::kDeferred);
      if (!AskYesNo(form.DpProductLabel.text + " のファームウェア更新を開始してよろしいですか？") ||
          Interrupted()) {
        session.Finish(result, Outcome::kCancelled);
        return result;
      }
    }

    // From here on an interrupt stops the run at the next check, with the backup removed.
    const InterruptPhaseScope finishing(InterruptPhase::kDeferred);
    HistoryRecord record = HistoryOf(session, "update");
    record.file = o_.file;
    if (!backup.empty()) {
      session.dialogs().Say("Saving a backup of the device's ROM to " + backup);
      const Outcome saved = form.DownloadTo(backup, RomFileSaveMode::kNewFileOnly);
      // Recorded at once: should the update go wrong, this is the file to restore.
      HistoryRecord backupRecord = HistoryOf(session, "backup");
      backupRecord.file = backup;
      if (saved == Outcome::kDownloaded) {
        backupRecord.fileSha256 = Sha256OfFile(PathOfUtf8(backup)).value_or("");
      }
      RecordHistory(session, result, backupRecord, saved, ExitCodeOf(saved));
      if (saved != Outcome::kDownloaded) {
        session.Finish(result, saved);
        return result;
      }
      record.backup = backup;
      record.backupSha256 = backupRecord.fileSha256;
      if (Interrupted()) return Interrupt(session, result, backup);
      // The backup took the image buffer: load the file again, checked as before.
      if (!LoadForDevice(session, result, o_.file)) return result;
    }
    if (Interrupted()) return Interrupt(session, result, backup);

    TerminalOptions answers;
    answers.assumeYes = true;  // asked above, or --yes
    session.Answer(answers);
    record.fileSha256 = Sha256OfFile(PathOfUtf8(o_.file)).value_or("");
    const InterruptPhaseScope programming(InterruptPhase::kProgramming);
    const Outcome updated = form.FwUpdateButtonClick();
    session.Finish(result, updated);
    record.after = VersionsNow();
    RecordHistory(session, result, record, updated, result.exitCode);
    return result;
  }

 private:
  // Ends a run interrupted before its first write: the backup it made goes too, so that
  // every file is as it was.
  static CommandResult& Interrupt(Session& session, CommandResult& result,
                                  const std::string& backup) {
    if (!backup.empty()) {
      std::error_code error;
      fs::remove(PathOfUtf8(backup), error);
      result.json.erase("backup");
      // The backup's record stays; this one says it is gone and nothing was written.
      RecordHistory(session, result, HistoryOf(session, "update"), Outcome::kCancelled,
                    kExitInterrupted);
    }
    Refuse(session, result, kExitInterrupted,
           "中断しました. 機器には何も書き込んでいません. (interrupted before writing)");
    return result;
  }

  UpdateOptions o_;
};

}  // namespace

std::unique_ptr<Command> MakeUpdateCommand() {
  return std::make_unique<UpdateCommand>();
}
