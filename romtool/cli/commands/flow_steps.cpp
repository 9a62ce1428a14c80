/*
 * Checks made before a device is written, and the record kept of the operation. LoadForDevice puts
 * the file's header in the session's form, where CheckVersions compares it with the device's
 * information, so loading comes first. A check that returns false has already filled `result`, and
 * the caller only has to return it. For the history, HistoryOf takes the versions held in the
 * form, VersionsNow reads them afresh from the device, and RecordHistory adds the outcome and
 * appends the record.
 */
#include "flow_steps.h"

#include <algorithm>
#include <cctype>
#include <ctime>

#include "device_places.h"
#include "diagnose.h"
#include "exit_codes.h"
#include "qor720kx.h"
#include "text.h"

// Does not stop the caller, which must return by itself after it.
void Refuse(Session& session, CommandResult& result, int exitCode, const std::string& text) {
  result.exitCode = exitCode;
  result.json["message"] = text;
  session.dialogs().Say("エラー: " + text, true);
}

// Drives the form as a user would: the file name is laid ready as the dialog's answer, then the
// Load button's handler is called.
bool LoadForDevice(Session& session, CommandResult& result, const std::string& file) {
  TerminalOptions answers;
  answers.fileToOpen = file;
  answers.quietInformation = true;
  session.Answer(answers);
  MainForm& form = session.form();
  const Outcome loaded = form.FileLoadButtonClick();
  // Cleared before the outcome is looked at, so that neither the file name nor the quiet setting
  // reaches a later dialog on either path.
  session.Answer({});
  if (loaded != Outcome::kLoaded) {
    session.Finish(result, loaded);
    return false;
  }
  const RomFileHeader& h = form.RomHeader;
  // A file can load and still fail here, because writes go out in whole blocks and not just the
  // bytes of its range.
  if (!WholeBlocksFitImage(h.imageStart, h.imageEnd, h.imageBase)) {
    const OutcomeMessage message = TerminalMessageOf(Outcome::kFileRangeUnusable);
    session.dialogs().ShowMessage(std::string(message.text), message.kind);
    session.Finish(result, Outcome::kFileRangeUnusable);
    return false;
  }
  return true;
}

bool CheckDeviceTakesWrites(Session& session, CommandResult& result, bool force) {
  const MainForm& form = session.form();
  // Tested before canUpdate, which means something only once the block has been read; `force` is
  // not consulted.
  if (form.DeviceInfoState != InfoBlockRead::kRead) {
    const OutcomeMessage message = TerminalMessageOf(Outcome::kDeviceInfoMissing);
    session.dialogs().ShowMessage(std::string(message.text), message.kind);
    session.Finish(result, Outcome::kDeviceInfoMissing);
    return false;
  }
  // Only the value 1 means yes; 0 or anything else needs `force`.
  if (form.DeviceInfo.canUpdate != 1 && !force) {
    // "This device does not accept updates."
    Refuse(session, result, kExitRefused,
           "この機器は更新を受け付けません. (the device's flags say it takes no updates; "
           "--force writes all the same, then waits and reads back)");
    return false;
  }
  return true;
}

bool CheckNotMounted(Session& session, CommandResult& result, bool force) {
  const MainForm& form = session.form();
  // The device in use is the first of its model in the library's order.
  const std::vector<std::string> addresses =
      DeviceAddresses(TrimField(form.DeviceInfo.vendorId), TrimField(form.DeviceInfo.productId));
  // With differing counts the two listings do not match and the first address could be another
  // device, so no mount points are looked up and the check passes.
  if (addresses.size() != static_cast<std::size_t>(form.DeviceCount)) return true;
  const diagnose::DiskMounts disk = diagnose::MountPointsOf(addresses.front());
  if (disk.mounts.empty()) return true;
  std::string where;
  Json mounts = Json::array();
  for (const auto& m : disk.mounts) {
    where += "\n  " + m.device + " on " + m.mountPoint;
    mounts.push_back({{"device", m.device}, {"mountPoint", m.mountPoint}});
  }
  // Stored before `force` is looked at, so the JSON lists the mounts whether the write is refused
  // or goes on.
  result.json["mounts"] = mounts;
  if (force) {
    session.dialogs().Say(
        "romtool-cli: writing although the device has mounted partitions:" + where, true);
    return true;
  }
  // "The device has mounted partitions."
  Refuse(
      session, result, kExitRefused,
      "機器のパーティションがマウントされています. (unmount them first, or use --force):" + where);
  return false;
}

bool CheckVersions(Session& session, CommandResult& result, bool allowOlder, bool allowReinstall) {
  const MainForm& form = session.form();
  const RomFileHeader& file = form.RomHeader;
  const DeviceInfo& device = form.DeviceInfo;
  Json versions = Json::array();
  int compared = 0, older = 0, same = 0;
  for (const int region : {kRegionBios, kRegionCardIf}) {
    const std::uint32_t fileVersion = file.regions[region].version;
    const std::uint32_t deviceVersion = device.regions[region].version;
    // A region counts only when the file's mask includes it and both sides have a version. Skipped
    // regions do not enter `compared`, so they cannot affect the verdict below.
    if (!(file.regionMask & kRegionMaskBits[region]) || fileVersion == kVersionAbsent ||
        deviceVersion == kVersionAbsent) {
      continue;
    }
    const int from = VersionValue(deviceVersion), to = VersionValue(fileVersion);
    ++compared;
    // Each comparison adds 0 or 1.
    older += to < from;
    same += to == from;
    std::string name;
    RegionName(region, name);
    const char* step = to < from ? "older" : to == from ? "same" : "newer";
    versions.push_back({{"region", region},
                        {"name", TrimField(name)},
                        {"device", FormatVersion(deviceVersion)},
                        {"file", FormatVersion(fileVersion)},
                        {"step", step}});
    session.dialogs().Say("  " + name + FormatVersion(deviceVersion) + " --> " +
                          FormatVersion(fileVersion) + " (" + step + ")");
  }
  result.json["versions"] = versions;
  // One older region is enough: if region 0 goes up and region 2 goes down, `older` is 1 and the
  // file is refused.
  if (older > 0 && !allowOlder) {
    // "The file's firmware is older than the device's."
    Refuse(session, result, kExitRefused,
           "ファイルのファームウェアは機器のものより古いです. (--allow-older writes it)");
    return false;
  }
  // Without `compared > 0`, a file with nothing to compare would be refused as the same, 0 being
  // equal to 0. One same and one newer region give 1 against 2 and pass.
  if (compared > 0 && same == compared && !allowReinstall) {
    // "The file's firmware is the device's own version."
    Refuse(session, result, kExitRefused,
           "ファイルのファームウェアは機器と同じバージョンです. (--allow-reinstall writes it)");
    return false;
  }
  return true;
}

void ReportBlocks(Session& session, CommandResult& result, std::uint32_t start, std::uint32_t end,
                  std::uint64_t bottom, std::uint64_t top) {
  Json blocks = Json::array();
  // `top` is exclusive. The 64-bit counter lets the block at 0xFFFF0000 be followed by 0x100000000
  // and end the loop, where 32 bits would wrap to 0.
  for (std::uint64_t block = bottom; block < top; block += 0x10000) {
    const std::uint64_t last = block + 0xFFFF;
    // Clips the range to this block. For 0x12345 to 0x2FFFF, block 0x10000 gives 0x12345 to
    // 0x1FFFF, and block 0x20000 is filled whole. A block at 0x30000 would give `from` above `to`,
    // meaning it holds no new bytes.
    const std::uint64_t from = std::max<std::uint64_t>(block, start);
    const std::uint64_t to = std::min<std::uint64_t>(last, end);
    Json entry = {{"start", Hex8(static_cast<std::uint32_t>(block))},
                  {"end", Hex8(static_cast<std::uint32_t>(last))}};
    std::string line = "  " + Hex8(static_cast<std::uint32_t>(block)) + " - " +
                       Hex8(static_cast<std::uint32_t>(last)) + ": ";
    if (from <= to) {
      entry["dataStart"] = Hex8(static_cast<std::uint32_t>(from));
      entry["dataEnd"] = Hex8(static_cast<std::uint32_t>(to));
      line += "new bytes " + Hex8(static_cast<std::uint32_t>(from)) + " - " +
              Hex8(static_cast<std::uint32_t>(to));
      if (from != block || to != last) line += ", the device's own bytes around them";
    } else {
      line += "the device's own bytes";
    }
    blocks.push_back(entry);
    session.dialogs().Say(line);
  }
  result.json["blocks"] = blocks;
}

// symlink_status does not follow links, so a dangling link counts as present. So does a name whose
// status cannot be read, since its type is then not not_found.
bool Exists(const std::string& name) {
  std::error_code error;
  return std::filesystem::symlink_status(PathOfUtf8(name), error).type() !=
         std::filesystem::file_type::not_found;
}

std::string NewBackupName(const std::string& product, const std::string& tag) {
  const std::time_t now = std::time(nullptr);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", std::localtime(&now));
  // Only letters, digits and '-' from the device's texts: never a path of its making.
  const auto plain = [](std::string text) {
    // The cast is needed because isalnum is undefined for negative char values. "A/B 1" becomes
    // "A_B_1".
    for (char& c : text) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') c = '_';
    }
    return text;
  };
  const std::string stem =
      plain(product) + "-backup-" + stamp + (tag.empty() ? "" : "-" + plain(tag));
  std::string name = stem + ".zfw";
  for (int n = 2; Exists(name); ++n) name = stem + "-" + std::to_string(n) + ".zfw";
  return name;
}

namespace {

// An absent version becomes an empty text, so the marker value is not formatted as if it were a
// real version.
HistoryVersions VersionsOf(const DeviceInfo& info) {
  const auto text = [](std::uint32_t version) {
    return version == kVersionAbsent ? std::string() : FormatVersion(version);
  };
  return {text(info.regions[kRegionBios].version), text(info.regions[kRegionCardIf].version)};
}

}  // namespace

HistoryRecord HistoryOf(const Session& session, const char* operation) {
  HistoryRecord record;
  record.operation = operation;
  // `place` can be null; the address and node are then left as the record's defaults.
  if (const AttachedDevice* place = session.place()) {
    record.address = place->address;
    record.node = place->node;
  }
  const MainForm& form = session.form();
  // Wider than CheckDeviceTakesWrites, which insists on kRead: here any state but kFailed is good
  // enough to record.
  if (form.DeviceInfoState != InfoBlockRead::kFailed) {
    record.productCode = Hex8(form.DeviceInfo.productCode);
    record.productName = TrimField(form.DeviceInfo.productId);
    record.before = VersionsOf(form.DeviceInfo);
  }
  return record;
}

// Reads into a local block, so the form keeps the information that HistoryOf and the checks use.
HistoryVersions VersionsNow() {
  DeviceInfo info{};
  if (ReadDeviceInfoBlock(info) == InfoBlockRead::kFailed) return {};
  return VersionsOf(info);
}

// `record` is taken by value and moved into AppendHistory, so its fields must be complete before
// that call.
void RecordHistory(Session& session, CommandResult& result, HistoryRecord record, Outcome outcome,
                   int exitCode) {
  record.outcome = std::string(NameOf(outcome));
  record.exitCode = exitCode;
  record.result = ResultName(exitCode);
  const HistoryWrite written = AppendHistory(std::move(record));
  if (!written.path.empty()) result.json["history"] = written.path;
  // A record that was written but came with an error still gets the warning. `result.exitCode` is
  // left alone in either case.
  if (written.written && written.error.empty()) return;
  const std::string where = written.path.empty() ? "no state directory" : written.path;
  result.json["historyError"] = where + ": " + written.error;
  session.dialogs().Say("romtool-cli: warning: the history could not be written (" + where + ": " +
                            written.error + "); the operation itself is not affected",
                        true);
}
