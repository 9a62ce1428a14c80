#include "update_all.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "device_lines.h"
#include "diagnose_report.h"
#include "exit_codes.h"
#include "file_names.h"
#include "fleet_progress.h"
#include "fleet_words.h"
#include "interrupts.h"
#include "text.h"
#include "worker_process.h"

namespace {

// How long a worker's search runs alone before the next one starts beside it: longer than
// a search over every device takes when none answers busy.
constexpr std::chrono::milliseconds kSearchAlone{2500};

// What names the device for its worker: its address, else its node, else its index.
std::string SelectorOf(const AttachedDevice& device, std::size_t index) {
  if (!device.address.empty()) return device.address;
  if (!device.node.empty()) return device.node;
  return std::to_string(index);
}

std::vector<std::string> WorkerArguments(const UpdateOptions& o, const AttachedDevice& device,
                                         std::size_t index, const std::string& backup) {
  std::vector<std::string> args = {"--json", "--fleet-worker", "--device",
                                   SelectorOf(device, index)};
  // A worker told the model and slot searches once, for that model, and checks that its
  // device is the one listed.
  args.push_back("--fleet-device=" + std::string(device.model->product) + "/" +
                 std::to_string(device.slot));
  args.push_back("update");
  if (o.dryRun) {
    args.push_back("--dry-run");
  } else {
    args.push_back("--yes");  // asked once for every device, or --yes
  }
  if (o.noBackup) args.push_back("--no-backup");
  if (!backup.empty()) args.insert(args.end(), {"--backup", backup});
  if (o.force) args.push_back("--force");
  if (o.allowOlder) args.push_back("--allow-older");
  if (o.allowReinstall) args.push_back("--allow-reinstall");
  if (!o.sha256.empty()) args.insert(args.end(), {"--sha256", o.sha256});
  args.insert(args.end(), {"--", o.file});
  return args;
}

struct DeviceRun {
  const AttachedDevice* device = nullptr;
  std::size_t index = 0;
  std::string backup;  // the name given to its worker
  WorkerProcess worker;
  bool started = false;
  bool ready = false;     // its checks passed; waiting for the word to go
  bool toldToGo = false;  // only then may it write
  std::string output;
  WorkerEnd end;
  int exitCode = kExitNotCompleted;
  bool skipped = false;  // the file is not meant for it
  // Its place is not surely one of the library's slots: it is never started, so that no
  // worker writes another device in its stead.
  bool unusable = false;
  Json entry;
};

// The worker's output up to its first line that is no phase line: its phases go to
// `progress`, a damaged phase line nowhere. That line, or nothing at the end of the output.
std::optional<std::string> NextReportLine(DeviceRun& run, FleetProgress& progress) {
  while (std::optional<std::string> line = run.worker.ReadLine()) {
    const WorkerLine parsed = ParseWorkerLine(*line);
    if (parsed.kind == WorkerLine::kOther) return line;
    if (parsed.kind == WorkerLine::kPhase) progress.SetPhase(run.index, parsed.phase);
  }
  return std::nullopt;
}

}  // namespace

bool ReportMatchesExit(const Json& report, int exitCode) {
  const auto it = report.find("exitCode");
  if (it == report.end() || !it->is_number_integer()) return false;
  // Compared whole: 4294967302 is not 6.
  return it->is_number_unsigned()
             ? it->get<std::uint64_t>() == static_cast<std::uint64_t>(exitCode) && exitCode >= 0
             : it->get<std::int64_t>() == exitCode;
}

namespace {

// The device's entry and exit code from its worker's report. A worker that ended without
// one (killed, crashed) after the word to go may have stopped in the middle of a write:
// not completed.
void ReadReport(DeviceRun& run) {
  run.entry = DeviceEntry(*run.device, run.index);
  run.entry.erase("used");
  if (run.unusable) {
    run.exitCode = ExitCodeOf(run.device->pairing == Pairing::kSilent ? Outcome::kDeviceSilent
                                                                      : Outcome::kDeviceUncertain);
    run.entry["exitCode"] = run.exitCode;
    run.entry["result"] = ResultName(run.exitCode);
    run.entry["message"] = PairingText(*run.device) + ": nothing was sent to it";
    return;
  }
  // An interrupt before the word to go stops every device unwritten, whatever its worker
  // made of the end of its input.
  if (!run.toldToGo && Interrupted()) {
    run.exitCode = kExitInterrupted;
    run.entry["exitCode"] = run.exitCode;
    run.entry["result"] = ResultName(run.exitCode);
    run.entry["message"] = "stopped before writing anything";
    return;
  }
  const std::optional<Json> report = run.started ? ParseJsonObject(run.output) : std::nullopt;
  // The report must be the worker's own last word: its exit code and the one it reports agree.
  const bool reported = report && run.end.exited && ReportMatchesExit(*report, run.end.exitCode);
  if (!reported) {
    const std::string why = !run.started ? run.worker.error()
                            : run.end.error.empty()
                                ? "exit code " + std::to_string(run.end.exitCode)
                                : run.end.error;
    // Before the word to go it cannot have written.
    run.exitCode = run.toldToGo    ? kExitNotCompleted
                   : Interrupted() ? kExitInterrupted
                                   : kExitCancelled;
    run.entry["exitCode"] = run.exitCode;
    run.entry["result"] = ResultName(run.exitCode);
    run.entry["message"] = run.toldToGo ? "its update ended without a report (" + why +
                                              "): check the device with verify before using it"
                                        : "it stopped before writing anything (" + why + ")";
    return;
  }
  run.exitCode = run.end.exitCode;
  for (const char* key : {"outcome", "message", "backup", "versions", "blocks", "mounts", "history",
                          "historyError"}) {
    const auto field = report->find(key);
    if (field != report->end()) run.entry[key] = *field;
  }
  run.entry["exitCode"] = run.exitCode;
  run.entry["result"] = ResultName(run.exitCode);
  run.skipped = run.exitCode == kExitWrongDevice;
  run.entry["skipped"] = run.skipped;
}

// What became of the device.
std::string OutcomeText(const DeviceRun& run, bool dryRun) {
  std::string line = DeviceLine(*run.device, run.index) + ": ";
  if (run.skipped) return line + "skipped, the file is not meant for this device";
  if (run.exitCode == kExitInterrupted && !run.toldToGo) {
    return line + "stopped, nothing was written (exit " + std::to_string(run.exitCode) + ")";
  }
  if (run.exitCode == kExitOk) {
    line += dryRun ? "would be updated" : "updated";
    const Json& versions = run.entry.contains("versions") ? run.entry["versions"] : Json::array();
    for (const Json& v : versions) {
      line += ", " + StringField(v, "name") + " " + StringField(v, "device") + " --> " +
              StringField(v, "file");
    }
    if (dryRun && run.entry.contains("blocks") && run.entry["blocks"].is_array()) {
      line += ", " + std::to_string(run.entry["blocks"].size()) + " blocks of 64 KiB";
    }
    const std::string backup = StringField(run.entry, "backup");
    if (!backup.empty() && !dryRun) line += ", backup " + ShownName(backup);
    return line;
  }
  line += "FAILED (" + std::string(ResultName(run.exitCode)) + ", exit " +
          std::to_string(run.exitCode) + ")";
  const std::string message = StringField(run.entry, "message");
  if (!message.empty()) line += ": " + message;
  const std::string backup = StringField(run.entry, "backup");
  if (!backup.empty()) line += "  (its backup: " + ShownName(backup) + ")";
  return line;
}

std::string Line(const DeviceRun& run, bool dryRun) {
  // A history that could not be written is said, never hidden in the worker's report.
  const std::string history = StringField(run.entry, "historyError");
  return OutcomeText(run, dryRun) +
         (history.empty() ? "" : "  (warning: the history could not be written: " + history + ")");
}

}  // namespace

CommandResult UpdateAll(const GlobalOptions& global, const UpdateOptions& o) {
  CommandResult result;
  result.json["file"] = o.file;
  result.json["all"] = true;
  const auto refuse = [&](int exitCode, const std::string& text) {
    result.exitCode = exitCode;
    result.json["message"] = text;
    if (!global.json) std::cerr << "romtool-cli: " << ShownName(text) << "\n";
    return result;
  };
  if (!global.device.empty()) return refuse(kExitUsage, "--all and --device exclude each other");
  // One name for many backups would make all but one fail.
  if (!o.backup.empty()) {
    return refuse(kExitUsage,
                  "--all names each device's backup itself: --backup takes one device's");
  }
  if (!o.yes && !global.interactive && !o.dryRun) {
    return refuse(kExitCancelled, "update changes the devices' ROMs: confirm with --yes");
  }
  if (!NameTaken(PathOfUtf8(o.file))) {
    return refuse(kExitFileUnusable, "no file '" + ShownName(o.file) + "'");
  }
  const std::string program = OwnExecutable();
  if (program.empty()) return refuse(kExitUsage, "cannot find this program to run per device");

  // Where the system tells places, the list is theirs and each worker's search pairs its own
  // place with its slot: no search here, which a device answering busy would make wait.
  const std::vector<AttachedDevice> devices =
      SystemTellsPlaces() ? ListPlacedDevices() : ListAttachedDevices("", false);
  if (devices.empty()) {
    TerminalProgress progress([] { return std::string(); });
    TerminalOptions options;
    options.quiet = global.json;
    TerminalDialogs dialogs(options, progress);
    result.exitCode = kExitNoDevice;
    ReportNoDevice(result, dialogs);
    return result;
  }
  if (!o.yes && !o.dryRun) {
    // With the question on standard error: standard output keeps only the JSON.
    std::cerr << devices.size() << " devices attached:\n";
    for (std::size_t i = 0; i < devices.size(); ++i) {
      std::cerr << ShownName(DeviceLine(devices[i], i)) << "\n";
    }
    const InterruptPhaseScope asking(InterruptPhase::kDeferred);
    if (!AskYesNo("Update every one of them that " + ShownName(o.file) + " is meant for?") ||
        Interrupted()) {
      result.json["outcome"] = std::string(NameOf(Outcome::kCancelled));
      result.exitCode = kExitCancelled;
      return result;
    }
  }

  // The backups go where a single update's go, the program's own folder.
  const std::filesystem::path backups = DefaultBackupDirectory();
  if (!o.noBackup && !o.dryRun && !backups.empty()) {
    if (const std::string why = MakeStateFolder(backups); !why.empty()) {
      return refuse(ExitCodeOf(Outcome::kBackupFailed),
                    "cannot save backups in " + ShownName(Utf8OfPath(backups)) + ": " + why);
    }
  }
  std::vector<DeviceRun> runs(devices.size());
  for (std::size_t i = 0; i < devices.size(); ++i) {
    runs[i].device = &devices[i];
    runs[i].index = i;
    runs[i].unusable =
        devices[i].pairing == Pairing::kSilent || devices[i].pairing == Pairing::kUncertain;
    // Each its own name, chosen here: workers never race for one.
    if (!o.noBackup && !o.dryRun && !runs[i].unusable) {
      runs[i].backup =
          Utf8OfPath(NewBackupName(backups, devices[i].model->product, SelectorOf(devices[i], i)));
    }
  }
  if (!global.json) {
    std::cout << (o.dryRun ? "Checking " : "Updating ") << devices.size()
              << " devices at once with " << ShownName(o.file) << std::endl;
  }
  std::vector<std::string> names;
  for (const DeviceRun& run : runs) names.push_back(SelectorOf(*run.device, run.index));
  FleetProgress progress(FleetProgress::ModeFor(global.json), names, std::cerr, std::cout);

  // The workers take interrupts themselves (one before its first write stops and removes its
  // backup; one writing finishes); this process waits for all of them and reports.
  const InterruptPhaseScope waiting(InterruptPhase::kDeferred);
  // All started at once; then, one after the other, each searches for its device, makes
  // its checks and holds the device; none reads or writes the ROM before all have. A device
  // search never meets another worker's command, on which the library would wait a whole
  // second.
  for (DeviceRun& run : runs) {
    if (run.unusable) continue;
    run.started = run.worker.Start(program, WorkerArguments(o, *run.device, run.index, run.backup));
  }
  // A search that has not ended after a while waits on a device that answers busy: the
  // next one starts beside it rather than after it, so that such a device's tries are paid
  // about once in the run, not once per device.
  {
    std::mutex mutex;
    std::condition_variable answered;
    std::vector<char> done(runs.size(), 0);
    std::vector<std::thread> checks;
    for (DeviceRun& run : runs) {
      if (!run.started || Interrupted()) continue;
      progress.SetPhase(run.index, WorkerPhase::kChecking);
      run.worker.Send(kWordSearch);
      checks.emplace_back([&, runPointer = &run] {
        DeviceRun& r = *runPointer;
        const std::optional<std::string> first = NextReportLine(r, progress);
        r.ready = first == kReadyLine;
        if (r.ready) progress.SetPhase(r.index, WorkerPhase::kChecked);
        if (!r.ready) r.output = first.value_or("");
        const std::lock_guard<std::mutex> lock(mutex);
        done[r.index] = 1;
        answered.notify_all();
      });
      std::unique_lock<std::mutex> lock(mutex);
      answered.wait_for(lock, kSearchAlone, [&] { return done[run.index] != 0; });
    }
    for (std::thread& t : checks) t.join();
  }
  // The word to go, or, after an interrupt, the end of their input: they stop unwritten.
  for (DeviceRun& run : runs) {
    run.toldToGo = run.ready && !Interrupted() && run.worker.Send(kWordGo);
    run.worker.CloseInput();
  }

  std::atomic<std::size_t> finished{0};
  std::vector<std::thread> threads;
  for (DeviceRun& run : runs) {
    threads.emplace_back([&, runPointer = &run] {
      DeviceRun& r = *runPointer;
      if (r.started) {
        while (const std::optional<std::string> line = NextReportLine(r, progress)) {
          r.output += *line;
        }
        r.end = r.worker.Wait();
      }
      ReadReport(r);
      const DeviceEnd end = r.skipped               ? DeviceEnd::kSkipped
                            : r.exitCode == kExitOk ? DeviceEnd::kDone
                                                    : DeviceEnd::kFailed;
      progress.End(r.index, end, global.json ? std::string() : Line(r, o.dryRun));
      ++finished;
    });
  }
  // An interrupt sent to this process alone reaches the workers writing too; the others
  // end at the end of their input.
  for (bool forwarded = false; finished < runs.size();) {
    if (!forwarded && Interrupted()) {
      for (DeviceRun& run : runs) {
        if (run.toldToGo) run.worker.Interrupt();
      }
      forwarded = true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  for (std::thread& t : threads) t.join();
  progress.Finish();

  Json entries = Json::array();
  int worst = kExitOk, succeeded = 0, failed = 0, skipped = 0;
  for (const DeviceRun& run : runs) {
    entries.push_back(run.entry);
    if (run.skipped) {
      ++skipped;
    } else {
      worst = WorseExitCode(worst, run.exitCode);
      ++(run.exitCode == kExitOk ? succeeded : failed);
    }
  }
  result.json["devices"] = entries;
  result.json["summary"] = {{"devices", runs.size()},
                            {o.dryRun ? "wouldUpdate" : "updated", succeeded},
                            {"failed", failed},
                            {"skipped", skipped}};
  // Stopped by an interrupt with nothing written anywhere: as a single update says it.
  if (Interrupted() && worst == kExitCancelled) worst = kExitInterrupted;
  result.exitCode = succeeded + failed == 0 ? kExitWrongDevice : worst;
  if (!global.json) {
    std::cout << (o.dryRun ? "Would update " : "Updated ") << succeeded << " of " << runs.size()
              << " devices; " << failed << " failed, " << skipped
              << " skipped (the file is not meant for them)\n";
  }
  return result;
}
