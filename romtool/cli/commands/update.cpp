// update: check the file against the device, back up the device's ROM to a new file,
// write the file, wait for the device and read it back.
#include <filesystem>
#include <iostream>

#include "command.h"
#include "exit_codes.h"
#include "file_digest.h"
#include "file_names.h"
#include "fleet_progress.h"
#include "fleet_words.h"
#include "interrupts.h"
#include "qor720kx.h"
#include "session.h"
#include "text.h"
#include "update_all.h"
#include "versions.h"
#include "worker_process.h"

namespace {

namespace fs = std::filesystem;

// Writes one ROM file to one device, or hands the work to UpdateAll for --all. Run loads the file,
// collects the user's choices into safeguards and lets the engine do the update; the engine calls
// back through onGate, where the versions are shown and the go-ahead is obtained. Finish then
// turns the engine's outcome into messages and an exit code. A process started by UpdateAll runs
// this same path, but waits at the gate for the word to go.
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
                        "(default: <product>-backup-<date>-<time>.zfw in the backups folder\n"
                        "beside the history, ~/.local/state/romtool/backups)");
    command->add_flag("--force", o_.force,
                      "Write to a device whose flags say it takes no updates, or that has\n"
                      "mounted partitions");
    command->add_flag("--allow-older", o_.allowOlder,
                      "Write a file whose firmware is older than the device's");
    command->add_flag("--allow-reinstall", o_.allowReinstall,
                      "Write a file whose firmware is the device's own version");
    command->add_flag("--dry-run", o_.dryRun,
                      "Make every check and say which blocks would be written, writing nothing");
    command
        ->add_option("--sha256", o_.sha256,
                     "Write FILE only if its SHA-256 is HEX (64 hex digits): the digest of\n"
                     "the approved image; anything else is refused with exit 17 before the\n"
                     "device is written")
        ->check(CheckSha256Option, "")
        ->type_name("HEX");
    command->add_flag("--all", o_.all,
                      "Update every attached device FILE is meant for, all at once, each with\n"
                      "its own backup (<product>-backup-<date>-<time>-<address>.zfw) and\n"
                      "every check; one line per device, and the exit code of the worst");
    return command;
  }

  CommandResult Run(const GlobalOptions& global) override {
    o_.sha256 = ParseSha256(o_.sha256).value_or("");
    // UpdateAll starts this command again once per device, without --all, so those processes go on
    // past this line.
    if (o_.all) return UpdateAll(global, o_);
    if (global.fleetWorker) SendOutputUnchanged();  // its lines go to the run as written
    CommandResult result;
    result.json["file"] = o_.file;
    // Nothing is read or written when nobody can say yes.
    if (!o_.yes && !global.interactive && !o_.dryRun) {
      // A dry run gets past this test without --yes, because it writes nothing.
      result.exitCode = kExitCancelled;
      if (!global.json) {
        std::cerr << "romtool-cli: update changes the device's ROM: confirm with --yes\n";
      }
      return result;
    }
    Session session(global);
    if (!session.Start(result, /*writes=*/true)) return result;

    // A worker of --all tells the run each phase it enters.
    PhaseReporter phases(session.observer(), std::cout);
    // The cast gives both branches of the conditional one type; the PhaseReporter wraps the
    // session's observer, so it is declared after the session and used only for a worker.
    OperationObserver& observer =
        global.fleetWorker ? static_cast<OperationObserver&>(phases) : session.observer();
    Safeguards guards;
    // The digest is set before Load, which receives the guards; the remaining ones are filled in
    // afterwards, ahead of Update.
    guards.expectedSha256 = o_.sha256;
    LoadedFile file;
    const Outcome loaded = session.engine().Load(PathOfUtf8(o_.file), file, observer, guards);
    if (loaded != Outcome::kLoaded) {
      session.Finish(result, loaded);
      // Called on the failing path too, so that a digest refusal can show both the expected and
      // the actual value.
      ReportDigest(session, result, o_.sha256, file.sha256);
      return result;
    }
    ReportDigest(session, result, o_.sha256, file.sha256);
    guards.backupFirst = !o_.noBackup;
    guards.backupFile = PathOfUtf8(o_.backup);
    guards.backupDirectory = DefaultBackupDirectory();
    // One option lifts two separate guards: the device's flag against updates and the check for
    // mounted partitions.
    guards.allowNoUpdateFlag = o_.force;
    guards.allowMounted = o_.force;
    guards.allowOlder = o_.allowOlder;
    guards.allowReinstall = o_.allowReinstall;
    guards.dryRun = o_.dryRun;

    // Past the checks: the versions, a worker's word from the run, the question; then, with
    // the backup saved, the last look for an interrupt before the first write.
    session.observer().onGate = [&](OperationGate gate, const OperationReport& report) {
      // The later gate is answered first and on its own, so that the versions, the wait and the
      // question below are not repeated just before the write.
      if (gate == OperationGate::kBeforeWrite) return !Interrupted();
      // From here on an interrupt is noted rather than acted on at once, which is why the code
      // below asks Interrupted() itself.
      SetInterruptPhase(InterruptPhase::kDeferred);
      ShowVersions(session, result, report);
      // The name is recorded while the backup is still only planned; Run corrects the entry once
      // the final report is in.
      if (!report.backup.empty()) result.json["backup"] = Utf8OfPath(report.backup);
      // A worker of --all holds here, checked, until every other one is.
      if (global.fleetWorker && !(std::cout << kReadyLine << std::flush && AwaitWord(kWordGo))) {
        // Remembered so that Finish can tell a stop by the run from a "no" typed by the user; both
        // return false here.
        stoppedByRun_ = true;
        return false;
      }
      // With --yes neither the question nor the interrupt test behind it is evaluated. Otherwise
      // the interrupt is looked at after the answer, so one that arrives during the question still
      // stops the update, even after a "yes".
      if (!o_.yes && (!AskYesNo(TrimProductName(session.device().info().productId) +
                                " のファームウェア更新を開始してよろしいですか？") ||
                      Interrupted())) {
        return false;
      }
      if (!report.backup.empty()) {
        session.dialogs().Say("Saving a backup of the device's ROM to " +
                              ShownName(Utf8OfPath(report.backup)));
      }
      return true;
    };
    const OperationReport report = session.engine().Update(file, guards, observer);
    // Covers an update that ended without reaching the gate but has versions to show; if the gate
    // has shown them already, this call does nothing.
    if (!report.versions.empty()) ShowVersions(session, result, report);
    if (!report.backup.empty()) {
      result.json["backup"] = Utf8OfPath(report.backup);
    } else {
      // The gate may have entered a backup name that the final report no longer has; leaving it
      // would point the reader to a file the report does not vouch for.
      result.json.erase("backup");
    }
    return Finish(session, result, report);
  }

 private:
  // Outcomes that need their own wording return from inside the switch; those that break out of it
  // get the session's general report at the end.
  CommandResult Finish(Session& session, CommandResult& result, const OperationReport& report) {
    switch (report.outcome) {
      case Outcome::kRefusedNoUpdates:
        // "This device does not accept updates."
        Refuse(session, result, kExitRefused,
               "この機器は更新を受け付けません. (the device's flags say it takes no updates; "
               "--force writes all the same, then waits and reads back)");
        return result;
      case Outcome::kRefusedMounted:
        session.RefuseMounted(result, report);
        return result;
      case Outcome::kRefusedOlder:
        // "The file's firmware is older than the device's."
        Refuse(session, result, kExitRefused,
               "ファイルのファームウェアは機器のものより古いです. (--allow-older writes it)");
        return result;
      case Outcome::kRefusedSame:
        // "The file's firmware is the device's own version."
        Refuse(session, result, kExitRefused,
               "ファイルのファームウェアは機器と同じバージョンです. (--allow-reinstall writes it)");
        return result;
      case Outcome::kBackupExists: {
        std::error_code error;
        // The overload with an error code does not throw: if the paths cannot be compared, image
        // is false and the general wording is used.
        const bool image = fs::equivalent(PathOfUtf8(o_.backup), PathOfUtf8(o_.file), error);
        // "The backup file exists already."
        Refuse(session, result, kExitFileExists,
               "バックアップファイルが既に存在します: " + ShownName(o_.backup) +
                   (image ? " (it is the file to write)" : " (a backup never replaces a file)"));
        return result;
      }
      // The end of a dry run: the plan is listed and the exit code is that of success.
      case Outcome::kChecked:
        session.dialogs().Say("Would write these 64 KiB blocks (nothing is written):");
        ReportBlocks(session, result, report.plan);
        result.json["dryRun"] = true;
        result.exitCode = kExitOk;
        return result;
      case Outcome::kCancelled:
        // Only a stop by the run gets this message; any other cancellation goes on to the general
        // report.
        if (stoppedByRun_) {
          Refuse(session, result, kExitCancelled,
                 "the update of every device stopped before this one was written");
          return result;
        }
        break;
      case Outcome::kInterrupted:
        // Set before Refuse, because this branch returns without passing through FinishReport.
        if (!report.historyPath.empty()) result.json["history"] = report.historyPath;
        Refuse(session, result, kExitInterrupted,
               "中断しました. 機器には何も書き込んでいません. (interrupted before writing)");
        return result;
      default:
        break;
    }
    session.FinishReport(result, report);
    return result;
  }

  // The versions of the regions both have, once: on the terminal and in "versions".
  void ShowVersions(Session& session, CommandResult& result, const OperationReport& report) {
    // Both the gate and Run call this, so the first call wins and the versions are neither printed
    // nor recorded twice.
    if (versionsShown_) return;
    versionsShown_ = true;
    Json versions = Json::array();
    for (const RegionStep& step : report.versions) {
      std::string name;
      RegionName(step.region, name);
      // The direction is that of the file against the device: a device at 1.2 and a file at 1.1
      // give "older". Whatever is neither kOlder nor kSame is called "newer".
      const char* direction = step.direction == RegionStep::kOlder  ? "older"
                              : step.direction == RegionStep::kSame ? "same"
                                                                    : "newer";
      versions.push_back({{"region", step.region},
                          {"name", TrimField(name)},
                          {"device", FormatVersion(step.device)},
                          {"file", FormatVersion(step.file)},
                          {"step", direction}});
      // The JSON name is trimmed, while this line prints it as it is, with the version straight
      // after it.
      session.dialogs().Say("  " + name + FormatVersion(step.device) + " --> " +
                            FormatVersion(step.file) + " (" + direction + ")");
    }
    result.json["versions"] = versions;
  }

  bool versionsShown_ = false;
  // Set only in the gate, when a worker does not get the word to go.
  bool stoppedByRun_ = false;
  // Filled by CLI11 during parsing; Run then replaces the digest with its parsed form before
  // anything uses it.
  UpdateOptions o_;
};

}  // namespace

std::unique_ptr<Command> MakeUpdateCommand() {
  return std::make_unique<UpdateCommand>();
}
