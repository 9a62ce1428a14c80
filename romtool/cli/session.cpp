/*
 * Carries a command from opening its device to its final result. Start opens the device and either
 * lets the command go on or fills the result with the reason it cannot; while the operation runs,
 * the observer turns its steps into progress labels and moves the interrupt phase. FinishReport
 * then adds what the report found and hands over to Finish, which sets the exit code and messages.
 * The helpers write to the same CommandResult and speak through the session's dialogs, so a fact
 * reaches both the JSON object and the terminal.
 */
#include "session.h"

#include <algorithm>

#include "device_lines.h"
#include "diagnose_report.h"
#include "exit_codes.h"
#include "file_digest.h"
#include "fleet_words.h"
#include "interrupts.h"
#include "text.h"
#include "versions.h"

namespace {

// With --json the dialogs are quiet, since standard output must carry the one object and nothing
// else.
TerminalOptions BaseOptions(const GlobalOptions& global) {
  TerminalOptions options;
  options.quiet = global.json;
  options.interactive = global.interactive;
  return options;
}

}  // namespace

// Sets the label the progress bar asks for. The programming phase set at kSending is not lowered
// by the later steps, so reading back and comparing after a write stay protected too.
void TerminalObserver::Step(OperationStep step) {
  switch (step) {
    case OperationStep::kLoading:
      label_ = "読み込み中";
      break;
    case OperationStep::kReading:
    case OperationStep::kReadingBack:
      label_ = "受信中";
      break;
    case OperationStep::kSaving:
      label_ = "保存中";
      break;
    case OperationStep::kSending:
      label_ = "送信中";
      // From the first write on, an interrupt waits for the operation's end.
      SetInterruptPhase(InterruptPhase::kProgramming);
      break;
    case OperationStep::kProgramming:
      label_ = "更新中";
      break;
    case OperationStep::kErasing:
      label_ = "イレース中";
      break;
    case OperationStep::kComparing:
      label_ = "比較中";
      break;
  }
}

// Without an onGate callback every gate passes; with one, its answer decides whether the operation
// goes on.
bool TerminalObserver::Proceed(OperationGate gate, const OperationReport& report) {
  return !onGate || onGate(gate, report);
}

// The bar gets a function rather than a text, so each call sees the label the latest Step left in
// observer_.
Session::Session(const GlobalOptions& global, OutcomeMessage (*messages)(Outcome))
    : global_(global),
      messages_(messages),
      // The workers of update --all share one terminal: their bars would share its line.
      progress_([this] { return observer_.label(); }, !global.fleetWorker),
      dialogs_(BaseOptions(global), progress_),
      observer_(progress_) {}

// True means the device is open and the command may go on. On false the result already tells why,
// and the command should return it as it is.
bool Session::Start(CommandResult& result, bool writes) {
  // A worker of update --all searches when no other worker searches or writes.
  if (global_.fleetWorker && !AwaitWord(kWordSearch)) {
    // Also reached when the run closes the pipe without a word. Nothing has been opened yet, so
    // the result has no device entry.
    result.exitCode = kExitCancelled;
    result.json["message"] = "the update of every device stopped before this one was searched";
    return false;
  }
  SessionRequest request;
  request.selector = global_.device;
  // A command that writes must not take the first of several devices; Open then answers
  // kSeveralDevices, handled below. Commands that only read may take the first.
  request.refuseToGuess = writes;
  request.holdWhileOpen = true;
  const Outcome opened = device_.Open(request);
  // Refuses with a list of what is attached. The index printed for each device is its position in
  // the list, which is also what --device accepts, so the operator can choose from it directly.
  const auto refuse = [&](int exitCode, const std::string& text) {
    result.exitCode = exitCode;
    result.json["message"] = text;
    const std::vector<AttachedDevice>& devices = device_.attached();
    Json list = Json::array();
    for (std::size_t i = 0; i < devices.size(); ++i) list.push_back(DeviceEntry(devices[i], i));
    result.json["devices"] = list;
    dialogs_.Say("romtool-cli: " + text, true);
    for (std::size_t i = 0; i < devices.size(); ++i) dialogs_.Say(DeviceLine(devices[i], i), true);
    return false;
  };
  if (opened == Outcome::kNoSuchDevice) {
    return refuse(kExitNoDevice, "no supported device is '" + ShownName(global_.device) +
                                     "': give an address, a node or an index of these");
  }
  if (opened == Outcome::kSeveralDevices) {
    // Nobody writes to the wrong device by accident.
    return refuse(kExitUsage, std::to_string(device_.attached().size()) +
                                  " devices are attached: choose one with --device");
  }
  if (opened == Outcome::kDeviceSilent || opened == Outcome::kDeviceUncertain) {
    const std::vector<AttachedDevice>& devices = device_.attached();
    // Finds the device the refusal is about: without --device the first silent or uncertain one,
    // otherwise only the one the selector names. The pointer difference is the entry's own index,
    // so a selector that resolves to 1 matches devices[1] and no other.
    const auto chosen = std::find_if(devices.begin(), devices.end(), [&](const AttachedDevice& d) {
      return (d.pairing == Pairing::kSilent || d.pairing == Pairing::kUncertain) &&
             (global_.device.empty() ||
              FindDevice(devices, global_.device) == static_cast<std::size_t>(&d - devices.data()));
    });
    // A device the search passed by because another process holds its node's lock is busy:
    // the diagnosis names the holder.
    if (opened == Outcome::kDeviceSilent && chosen != devices.end()) {
      const diagnose::NoDeviceReason why = diagnose::FindWhyNoDevice();
      // The holder is named only when the held lock is on this very node; a lock on another device
      // would not explain this one's silence.
      if (why.cause == diagnose::NoDeviceCause::kLockHeld && why.path == chosen->node) {
        ReportNoDevice(result, dialogs_);
        return false;
      }
    }
    // The text grows in parts: place and pairing of the chosen device, then "; so is" with the
    // address of each other uncertain one. If no device was chosen it stays "the device", and the
    // ending added below still makes a sentence.
    std::string text = "the device";
    if (chosen != devices.end()) {
      text += " at " + (chosen->address.empty() ? chosen->node : chosen->address) + " " +
              PairingText(*chosen);
      if (opened == Outcome::kDeviceUncertain) {
        for (const AttachedDevice& d : devices) {
          if (&d != &*chosen && d.pairing == Pairing::kUncertain) text += "; so is " + d.address;
        }
      }
    }
    result.json["outcome"] = std::string(NameOf(opened));
    return refuse(ExitCodeOf(opened), text + ": nothing was sent to it");
  }
  // A worker's device must still be the one the run listed: the same place, where the
  // system tells places (which the pairing proves); else the same model and slot.
  const auto listed = [&] {
    // fleetDevice has the form product/slot. With an address, the selector already fixes the
    // place, so only the product is compared; without one, the slot must agree as well. The slash
    // belongs to the prefix so that a product name cannot match a longer one: "QOR-50/" does not
    // begin "QOR-508/1".
    const AttachedDevice& d = device_.device();
    const std::string product = std::string(d.model->product) + "/";
    if (!d.address.empty()) return global_.fleetDevice.rfind(product, 0) == 0;
    return global_.fleetDevice == product + std::to_string(d.slot);
  };
  // Checked only while a device is open, since the comparison needs its model; the other outcomes
  // go on to the handling below.
  if (!global_.fleetDevice.empty() && device_.open() && !listed()) {
    result.json["device"] = DeviceJson(device_);
    result.exitCode = kExitNoDevice;
    const std::string text = "the attached devices changed since the update began: no device is '" +
                             ShownName(global_.device) + "' now";
    result.json["message"] = text;
    dialogs_.Say("romtool-cli: " + text, true);
    return false;
  }
  // Set for failures too: without an open device the entry says only that none is present.
  result.json["device"] = DeviceJson(device_);
  // A device whose information could not be read is still open and usable, so the command goes on
  // with it.
  if (opened == Outcome::kDeviceReady || opened == Outcome::kDeviceInfoUnread) return true;
  result.exitCode = ExitCodeOf(opened);
  result.json["outcome"] = std::string(NameOf(opened));
  // These devices exist but cannot be used now. The explanation in parentheses goes only to the
  // terminal; the JSON message stays the plain text.
  if (opened == Outcome::kDeviceBusy || opened == Outcome::kDeviceProgramming) {
    const std::string text(MessageOf(opened).text);
    result.json["message"] = text;
    dialogs_.Say("エラー: " + text +
                     (opened == Outcome::kDeviceBusy
                          ? " (another process holds the device; nothing was sent)"
                          : " (the device is still programming; nothing was sent)"),
                 true);
    return false;
  }
  // No device: say why when devices are there but cannot be used.
  ReportNoDevice(result, dialogs_);
  return false;
}

// Outcomes without a message text show nothing, yet still set the exit code and outcome. The
// message is shown before the list is read, so that the list can include it.
void Session::Finish(CommandResult& result, Outcome outcome) {
  const OutcomeMessage message = messages_(outcome);
  if (!message.text.empty()) dialogs_.ShowMessage(std::string(message.text), message.kind);
  result.exitCode = ExitCodeOf(outcome);
  result.json["outcome"] = std::string(NameOf(outcome));
  Json messages = Json::array();
  for (const auto& m : dialogs_.messages()) {
    messages.push_back(
        {{"kind", m.kind == MessageKind::kError ? "error" : "information"}, {"text", m.text}});
  }
  // The last message shown replaces any "message" set earlier; with none shown, the earlier one
  // stays.
  if (!dialogs_.messages().empty()) result.json["message"] = dialogs_.messages().back().text;
  result.json["messages"] = messages;
}

namespace {

// What holds the device's disk, as far as the system tells: its mounts, else another program.
std::string DiskHolders(const OperationReport& report) {
  // Each mount becomes an indented line that starts with its own line break, so the result can be
  // appended straight after a colon.
  std::string text;
  for (const auto& m : report.mounts) {
    text.append("\n  ").append(ShownName(m.device)).append(" on ").append(ShownName(m.mountPoint));
  }
  if (text.empty()) text = "\n  another program holds the disk";
  return text;
}

}  // namespace

void Session::RefuseMounted(CommandResult& result, const OperationReport& report) {
  // Must come before Refuse: Finish, called at its end, sets the exit code and may set the
  // message, and Refuse then replaces both with the refusal's own.
  FinishReport(result, report);
  // "The device has mounted partitions."
  Refuse(*this, result, kExitRefused,
         "機器のパーティションがマウントされています. (unmount them or close the program "
         "first, or use --force):" +
             DiskHolders(report));
}

// Adds a key only when the report has something to say, so a missing key means nothing was found
// or checked. The warnings come first and the outcome's own message last.
void Session::FinishReport(CommandResult& result, const OperationReport& report) {
  if (!report.mounts.empty()) {
    Json mounts = Json::array();
    for (const auto& m : report.mounts) {
      mounts.push_back({{"device", m.device}, {"mountPoint", m.mountPoint}});
    }
    result.json["mounts"] = mounts;
  }
  // Left out when the disk was not checked, so that false means a claim was tried and not
  // obtained.
  if (report.disk != DiskClaim::kUnchecked)
    result.json["diskHeld"] = report.disk == DiskClaim::kHeld;
  if (report.disk == DiskClaim::kInUse) {
    result.json["volumeInUse"] = true;
    // Allowed: the write went ahead, with nothing keeping other programs off the disk.
    if (!report.written.empty()) {
      dialogs_.Say(
          "romtool-cli: warning: the device's disk was not held (--force):" + DiskHolders(report),
          true);
    }
  }
  if (!report.changedOutside.empty()) {
    Json blocks = Json::array();
    std::string line;
    for (const std::uint32_t block : report.changedOutside) {
      blocks.push_back(Hex8(block));
      // Blocks are 64 KiB and given by their first address; adding 0xFFFF gives the last one, so
      // 0x20000 is shown as ending at 0x2FFFF.
      line.append(" ").append(Hex8(block)).append("-").append(Hex8(block + 0xFFFF));
    }
    result.json["changedOutside"] = blocks;
    dialogs_.Say(
        "romtool-cli: blocks outside the write changed:" + line +
            (report.backup.empty() ? std::string()
                                   : "; restore them from " + ShownName(Utf8OfPath(report.backup))),
        true);
  }
  if (!report.repairedOutside.empty()) {
    Json blocks = Json::array();
    std::string line;
    for (const std::uint32_t block : report.repairedOutside) {
      blocks.push_back(Hex8(block));
      line.append(" ").append(Hex8(block)).append("-").append(Hex8(block + 0xFFFF));
    }
    result.json["repairedOutside"] = blocks;
    dialogs_.Say(std::string(kRepairedOutsideText) +
                     " (blocks outside the write had changed and were written back as the "
                     "read before the write found them:" +
                     line + ")",
                 true);
  }
  if (!report.historyPath.empty()) result.json["history"] = report.historyPath;
  // A history failure is only a warning: the exit code still comes from the operation's outcome.
  if (!report.historyError.empty()) {
    result.json["historyError"] = report.historyError;
    dialogs_.Say("romtool-cli: warning: the history could not be written (" + report.historyError +
                     "); the operation itself is not affected",
                 true);
  }
  // A failed backup is reported by its own outcome, which tells the cause rather than just that
  // the backup failed.
  Finish(result, report.outcome == Outcome::kBackupFailed ? report.backupOutcome : report.outcome);
}

// Only records and prints the refusal; the caller still has to return. An "outcome" already in the
// result is kept.
void Refuse(Session& session, CommandResult& result, int exitCode, const std::string& text) {
  result.exitCode = exitCode;
  result.json["message"] = text;
  session.dialogs().Say("エラー: " + text, true);
}

// An empty return means the text is accepted, the convention of CLI11's validators.
std::string CheckSha256Option(const std::string& text) {
  return ParseSha256(text) ? std::string()
                           : std::string("a SHA-256 is 64 hexadecimal digits, not '") + text + "'";
}

// The JSON object gets the digests whether or not they match, while the terminal lines appear only
// on a mismatch. Without an expected digest there is nothing to report.
void ReportDigest(Session& session, CommandResult& result, const std::string& expected,
                  const std::string& actual) {
  if (expected.empty()) return;
  result.json["expectedSha256"] = expected;
  // An empty digest means the file could not be read; the key is then left out.
  if (!actual.empty()) result.json["actualSha256"] = actual;
  if (CheckFileDigest(expected, actual).matches) return;
  std::string line = "  expected SHA-256: ";
  session.dialogs().Say(line.append(expected), true);
  line = "  the file's SHA-256: ";
  session.dialogs().Say(line.append(actual.empty() ? "(cannot be read)" : actual), true);
}

void ReportBlocks(Session& session, CommandResult& result, const std::vector<PlannedBlock>& plan) {
  Json blocks = Json::array();
  for (const PlannedBlock& block : plan) {
    Json entry = {{"start", Hex8(block.start)}, {"end", Hex8(block.last)}};
    std::string line = "  " + Hex8(block.start) + " - " + Hex8(block.last) + ": ";
    // dataEnd is read whenever dataStart is set, so a plan must set both or neither.
    if (block.dataStart) {
      entry["dataStart"] = Hex8(*block.dataStart);
      entry["dataEnd"] = Hex8(*block.dataEnd);
      line += "new bytes " + Hex8(*block.dataStart) + " - " + Hex8(*block.dataEnd);
      // New bytes that fill only part of the block leave the rest as the device has it. For a
      // block 0x10000 to 0x1FFFF with data 0x10000 to 0x13FFF, the ends differ and the note is
      // added; with data up to 0x1FFFF it is not.
      if (*block.dataStart != block.start || *block.dataEnd != block.last) {
        line += ", the device's own bytes around them";
      }
    } else {
      line += "the device's own bytes";
    }
    blocks.push_back(entry);
    session.dialogs().Say(line);
  }
  result.json["blocks"] = blocks;
}

// Without an open session the object holds only "present": false, and the information and place
// are not touched.
Json DeviceJson(const DeviceSession& session) {
  Json device = Json::object();
  device["present"] = session.open();
  if (!session.open()) return device;
  const DeviceInfo& info = session.info();
  // A block with the wrong magic was still read, so its fields are shown; "informationRead" below
  // is true only for a block that was read and had the right magic.
  const bool known = session.infoState() == InfoBlockRead::kRead ||
                     session.infoState() == InfoBlockRead::kWrongMagic;
  // As the window's labels show it: nothing of a block that was not read.
  const std::string notFound = kNoProductText;
  device["productName"] = known ? TrimProductName(info.productId) : notFound;
  device["productCode"] = known ? Hex8(info.productCode) : notFound;
  device["biosVersion"] =
      known ? VersionTextOrUnknown(info.regions[kRegionBios].version) : kUnknownVersion;
  device["cardIfVersion"] =
      known ? VersionTextOrUnknown(info.regions[kRegionCardIf].version) : kUnknownVersion;
  device["update"] = known && info.canUpdate == 1 ? kCanUpdateText : kNoUpdateText;
  device["informationRead"] = session.infoState() == InfoBlockRead::kRead;
  device["vendorId"] = TrimField(info.vendorId);
  device["productId"] = TrimField(info.productId);
  device["canUpdate"] = info.canUpdate == 1;
  device["waitAfterWrite"] = info.waitAfterWrite == 1;
  device["verifyAfterUpdate"] = info.verifyAfterUpdate == 1;
  const AttachedDevice& place = session.device();
  // A place the system does not tell becomes null, not an empty string.
  device["address"] = place.address.empty() ? Json(nullptr) : Json(place.address);
  device["node"] = place.node.empty() ? Json(nullptr) : Json(place.node);
  return device;
}
