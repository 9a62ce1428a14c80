// history: the writes and backups romtool-cli recorded, oldest first.
#include <iostream>

#include "command.h"
#include "exit_codes.h"
#include "history.h"
#include "text.h"

namespace {

// "H:C:T:L": four decimal numbers.
std::string CheckAddress(const std::string& text) {
  // The scan tracks two things: how many numbers have begun, and whether the current one has a
  // digit yet. For "1::0:0" the second colon arrives with digit false, so the text is refused
  // there.
  int parts = 1;
  bool digit = false;
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      digit = true;
    } else if (c == ':' && digit) {
      ++parts;
      digit = false;
    } else {
      return "a SCSI address is H:C:T:L, four numbers";
    }
  }
  // The last number needs its own digit test, since no colon follows it: "0:0:0:" ends with parts
  // at 4 but digit false and is refused. An empty string tells CLI11 that the value is good; other
  // text is its error message.
  return parts == 4 && digit ? std::string() : "a SCSI address is H:C:T:L, four numbers";
}

// "NAME before -> after" for an operation that writes; a backup or a download changes
// nothing, so its versions are the device's, as they were.
std::string Versions(const char* name, const std::string& before, const std::string& after,
                     bool writes) {
  // With neither version known the result is empty, so HistoryLine can leave the whole part out;
  // with just one known, "?" stands for the other.
  if (before.empty() && after.empty()) return "";
  if (!writes) return std::string(name) + " " + (before.empty() ? "?" : before);
  return std::string(name) + " " + (before.empty() ? "?" : before) + " -> " +
         (after.empty() ? "?" : after);
}

// The first 12 digits of a hash are enough to tell files apart by eye.
std::string Short(const std::string& sha256) {
  return sha256.substr(0, 12);
}

// Builds one line from left to right, for example "TIME  update  0:0:1:0  CODE  BIOS 1.0 -> 1.1,
// CardIF ? -> 2.0", followed by range, result, file and backup where the record has them.
std::string HistoryLine(const HistoryRecord& r) {
  std::string line = r.time + "  " + r.operation;
  // The two-space separator is added together with its part, so an empty field leaves no gap
  // behind.
  const auto add = [&line](const std::string& part) {
    if (!part.empty()) line += "  " + part;
  };
  // The address and the product code get placeholders instead of being dropped, so the fields
  // after them keep their place in the line.
  add(r.address.empty() ? "?:?:?:?" : r.address);
  add(r.productCode.empty() ? "-" : r.productCode);
  const bool writes = r.operation == "update" || r.operation == "erase";
  std::string versions = Versions("BIOS", r.before.bios, r.after.bios, writes);
  const std::string cardIf = Versions("CardIF", r.before.cardIf, r.after.cardIf, writes);
  // The comma belongs between two version texts only; a record with just one of them must show
  // none.
  if (!versions.empty() && !cardIf.empty()) versions += ", ";
  add(versions + cardIf);
  add(r.range);
  // A record without a result text still says how it ended, through its exit code.
  add(r.result.empty() ? "exit " + std::to_string(r.exitCode) : r.result);
  if (!r.file.empty()) {
    add("file " + r.file + (r.fileSha256.empty() ? "" : " (sha256 " + Short(r.fileSha256) + ")"));
  }
  if (!r.backup.empty()) add("backup " + r.backup);
  return line;
}

// Reads the recorded history, narrows it by address and then by count, and gives each remaining
// record both to the JSON result and, without --json, to standard output. Register fills address_
// and last_ while the command line is parsed, so it has to come before Run. Having no place for a
// history, or no file yet, is reported as an empty list; an unreadable one sets a failing exit
// code.
class HistoryCommand final : public Command {
 public:
  CLI::App* Register(CLI::App& app) override {
    CLI::App* command = app.add_subcommand(
        "history",
        "List the writes and backups romtool-cli made, oldest first: time, operation, device,\n"
        "versions before -> after, result, the file written or saved (with the start of its\n"
        "SHA-256) and the backup made before an update. They are recorded in\n"
        "$XDG_STATE_HOME/romtool/history.jsonl (~/.local/state/romtool/history.jsonl;\n"
        "on Windows %LOCALAPPDATA%\\romtool\\history.jsonl); beyond 2000 records or a\n"
        "year, the oldest move to history.1.jsonl beside it, which keeps 4000 and every\n"
        "record of a backup still on disk. Both are listed.");
    command
        ->add_option("--address", address_,
                     "Only the records of the device at this SCSI address (H:C:T:L)")
        ->check(CheckAddress, "")
        ->type_name("H:C:T:L");
    // PositiveNumber refuses 0, which leaves 0 free to mean that --last was not given.
    command->add_option("--last", last_, "Only the last N records (after --address)")
        ->check(CLI::Validator(CLI::PositiveNumber).description(""))
        ->type_name("N");
    return command;
  }

  CommandResult Run(const GlobalOptions& global) override {
    CommandResult result;
    const std::filesystem::path path = HistoryFilePath();
    const std::string where = Utf8OfPath(path);
    // These keys are set before the first early return, so the JSON has a path, records and
    // skipped however the command ends.
    result.json["path"] = path.empty() ? Json(nullptr) : Json(where);
    result.json["records"] = Json::array();
    result.json["skipped"] = 0;
    if (path.empty()) {
      // Nothing can have been recorded either.
      if (!global.json) {
        std::cout << "No history: no place for it ("
                  <<
#ifdef _WIN32
            "LOCALAPPDATA is not set"
#else
            "neither XDG_STATE_HOME nor HOME is set"
#endif
                  << ").\n";
      }
      return result;
    }

    HistoryRead read = ReadWholeHistory(path);
    result.json["rotated"] = read.rotated.empty() ? Json(nullptr) : Json(read.rotated);
    if (!read.error.empty()) {
      const std::string message = "cannot read the history " + where + ": " + read.error;
      result.exitCode = kExitFileUnusable;
      result.json["message"] = message;
      if (!global.json) std::cerr << "romtool-cli: " << ShownName(message) << "\n";
      return result;
    }
    if (!read.found) {
      if (!global.json)
        std::cout << "No history yet; it will be kept in " << ShownName(where) << ".\n";
      return result;
    }

    // The pointers refer into read.records, so that vector must not change or go away while shown
    // is in use.
    std::vector<const HistoryRecord*> shown;
    for (const HistoryRecord& record : read.records) {
      // Addresses are compared as text, not as numbers, so the option has to be spelled as the
      // record spells it.
      if (address_.empty() || record.address == address_) shown.push_back(&record);
    }
    // Counting comes after the address filter. With 10 matches and --last 3 the first 7 are
    // erased; the size test keeps end() - 3 from pointing before begin().
    if (last_ > 0 && shown.size() > last_) {
      shown.erase(shown.begin(), shown.end() - static_cast<std::ptrdiff_t>(last_));
    }
    Json records = Json::array();
    for (const HistoryRecord* record : shown) {
      records.push_back(HistoryJson(*record));
      if (!global.json) std::cout << ShownName(HistoryLine(*record)) << "\n";
    }
    result.json["records"] = std::move(records);
    result.json["skipped"] = read.skipped;
    if (!global.json) {
      // Standard output keeps one line per record.
      if (!read.rotated.empty()) {
        std::cerr << "romtool-cli: the oldest records come from " << ShownName(read.rotated)
                  << "\n";
      }
      // Reached when the history exists but nothing passed the filter; naming the address tells
      // this apart from an empty history.
      if (shown.empty())
        std::cout << "No records" << (address_.empty() ? "" : " of " + address_) << " in "
                  << ShownName(where) << ".\n";
      if (read.skipped > 0) {
        std::cerr << "romtool-cli: skipped " << read.skipped
                  << (read.skipped == 1 ? " line that is" : " lines that are")
                  << " not a record in " << ShownName(where) << "\n";
      }
    }
    return result;
  }

 private:
  // Empty means the records of every device.
  std::string address_;
  // Zero means no limit.
  std::size_t last_ = 0;
};

}  // namespace

std::unique_ptr<Command> MakeHistoryCommand() {
  return std::make_unique<HistoryCommand>();
}
