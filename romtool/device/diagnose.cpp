/*
 * Works out why a search found no device, and where a disk's file systems are mounted. On Linux it
 * tries the node of each supported device, then weighs the causes in a fixed order: permission
 * refused, a lock held, a node in exclusive use, no generic node; the first that fits is returned.
 * On Windows the one cause looked for is missing administrator rights. A default reason means that
 * no cause was found. The mount lookup stands apart: it collects the block devices built on a disk
 * and matches them with the mount table.
 */
#include "diagnose.h"

#include "diagnose_system.h"
#include "models.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>

namespace diagnose {

namespace fs = std::filesystem;

namespace {

using detail::kAccessDenied;
using detail::kFileNotFound;
using detail::kPathNotFound;

// The library's nodes: drives 1 to 31 are /dev/sg0 to /dev/sg30.
constexpr int kLastSgNode = 30;
constexpr int kLastDrive = 31;

bool IsSupportedModel(const std::string& vendor, const std::string& model) {
  if (vendor != kSupportedVendor) return false;
  for (const SupportedModel& supported : kModels) {
    if (model == supported.product) return true;
  }
  return false;
}

// A sysfs attribute without its trailing blanks and newline; empty when unreadable.
std::string ReadAttribute(const fs::path& path) {
  std::ifstream in(path);
  std::string text;
  std::getline(in, text);
  // INQUIRY text is padded with blanks on the right, and IsSupportedModel() compares whole
  // strings, so the padding must go.
  while (!text.empty() && (text.back() == ' ' || text.back() == '\n' || text.back() == '\r')) {
    text.pop_back();
  }
  return text;
}

std::string Join(const std::vector<std::string>& items) {
  std::string text;
  for (const std::string& item : items) text += (text.empty() ? "" : ", ") + item;
  return text;
}

NoDeviceReason NodeReason(NoDeviceCause cause, std::vector<std::string> nodes,
                          const std::string& message) {
  NoDeviceReason reason;
  reason.cause = cause;
  // `nodes` must not be empty. Its first entry is copied before the list is moved away on the next
  // line.
  reason.path = nodes.front();
  reason.paths = std::move(nodes);
  reason.message = message;
  return reason;
}

// The first lock another process holds on `files` (the supported devices' nodes, then the
// lock files), as the system's lock table tells it.
std::optional<std::pair<std::string, long long>> HeldBy(const DiagnoseSystem& system,
                                                        const std::vector<std::string>& files) {
  std::ifstream in(system.lockTable);
  // An unreadable lock table gives the same answer as one without a matching lock.
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  const std::vector<HeldLock> locks = ParseLockTable(text.str());
  // The order of `files` decides which lock is reported, not the order of the table: a lock on a
  // node comes before one on a lock file.
  for (const std::string& file : files) {
    const std::string key = detail::LockTableKey(file);
    if (key.empty()) continue;
    for (const HeldLock& lock : locks) {
      if (lock.file == key) return std::make_pair(file, lock.pid);
    }
  }
  return std::nullopt;
}

}  // namespace

// The sample line below gives the file "08:01:131090" and the process 1234. Lines that do not have
// this form are dropped, and the rest of the table is still read.
std::vector<HeldLock> ParseLockTable(std::string_view text) {
  // "1: FLOCK  ADVISORY  WRITE 1234 08:01:131090 0 EOF"; a waiter has "->" after the number.
  std::vector<HeldLock> locks;
  std::istringstream lines{std::string(text)};
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string number, kind, mode, access, pid, file;
    if (!(words >> number >> kind) || number.empty() || number.back() != ':' || kind == "->") {
      continue;
    }
    if (!(words >> mode >> access >> pid >> file)) continue;
    // The patterns also bound the lengths, so the conversions below cannot throw: ten decimal
    // digits fit a long long, and eight hexadecimal digits fit an unsigned long even where that
    // has 32 bits.
    static const std::regex kPid("-1|[0-9]{1,10}");
    static const std::regex kFile("[0-9a-f]{2,8}:[0-9a-f]{2,8}:[0-9]{1,20}");
    if (!std::regex_match(pid, kPid) || !std::regex_match(file, kFile)) continue;
    // A device number written with more digits than it needs is the same device.
    const auto colon = file.find(':');
    const auto second = file.find(':', colon + 1);
    const unsigned long major = std::stoul(file.substr(0, colon), nullptr, 16);
    const unsigned long minor = std::stoul(file.substr(colon + 1, second - colon - 1), nullptr, 16);
    char device[40];
    // "0008:0001:5" becomes "08:01:5". The text must agree with what LockTableKey() gives, as
    // HeldBy() compares the two as strings.
    std::snprintf(device, sizeof device, "%02lx:%02lx:", major, minor);
    // Linux shows -1 for an open-file lock, such as DeviceHold takes on a node, since no single
    // process owns it.
    locks.push_back({device + file.substr(second + 1), pid == "-1" ? -1 : std::stoll(pid)});
  }
  return locks;
}

DiagnoseSystem DiagnoseSystem::WithDefaults() const {
  // Works on a copy: functions the caller has set are kept, and the empty ones are filled so that
  // the searches can call them without a test.
  DiagnoseSystem system = *this;
  if (!system.tryOpen) system.tryOpen = detail::SystemOpen;
  if (!system.tryAccess) system.tryAccess = detail::SystemAccess;
  if (!system.tryOpenDrive) system.tryOpenDrive = detail::SystemOpenDrive;
  if (!system.isSupported) system.isSupported = IsSupportedModel;
  return system;
}

// All nodes are tried before any cause is chosen, so one refused node outweighs a lock or a busy
// node found on another device.
NoDeviceReason FindWhyNoDeviceOnLinux(const DiagnoseSystem& given) {
  const DiagnoseSystem system = given.WithDefaults();
  std::vector<std::string> denied, busy, nodes;
  int supported = 0;
  for (int k = 0; k <= kLastSgNode; ++k) {
    const std::string name = "sg" + std::to_string(k);
    const fs::path node = fs::path(system.devRoot) / name;
    std::error_code error;
    if (!fs::exists(node, error)) continue;
    // Only the program's own devices: the nodes of other disks are commonly closed to users.
    const fs::path device = fs::path(system.sysRoot) / "class/scsi_generic" / name / "device";
    if (!system.isSupported(ReadAttribute(device / "vendor"), ReadAttribute(device / "model"))) {
      continue;
    }
    ++supported;
    nodes.push_back(node.string());
    // With O_NONBLOCK the sg driver answers EBUSY at once when another opener has the node
    // exclusively; without it, open() could wait. A failure of another kind goes into neither
    // list, but the device still counts as supported.
    const int failure = system.tryOpen(node.string(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (failure == EACCES || failure == EPERM) denied.push_back(node.string());
    if (failure == EBUSY) busy.push_back(node.string());
  }

  if (!denied.empty()) {
    // The group is asked of the first refused node alone; when it is empty, the advice to join a
    // group is left out.
    const std::string group = detail::GroupOf(denied.front());
    return NodeReason(
        NoDeviceCause::kNodePermission, denied,
        "A QOR device is attached, but this user may not open " + Join(denied) +
            " (permission denied).\n"
            "Install the udev rule that gives the logged-in user access (see the README, "
            "\"Device access on Linux\"):\n"
            "  sudo install -m 644 70-navir-qor.rules /etc/udev/rules.d/\n"
            "  sudo udevadm control --reload && sudo udevadm trigger\n"
            "then unplug and replug the device" +
            (group.empty() ? std::string(".")
                           : "; or add the user to the group " + group +
                                 " that owns the node and log in again."));
  }

  // The locks matter only where a device could have been found.
  if (supported > 0) {
    // Nodes first, then lock files, because HeldBy() reports the first file in this order that has
    // a lock. A missing lock directory adds nothing.
    std::vector<std::string> files = nodes;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(system.lockDirectory, error)) {
      files.push_back(entry.path().string());
    }
    if (const auto held = HeldBy(system, files)) {
      NoDeviceReason reason;
      reason.cause = NoDeviceCause::kLockHeld;
      reason.path = held->first;
      // A process number of -1 names nobody, so the message then says "another process" and leaves
      // out the kill command.
      const std::string holder =
          held->second > 0 ? "process " + std::to_string(held->second) : "another process";
      reason.message =
          "A QOR device is attached, but " + holder + " holds its lock " + held->first +
          ", so the search passed it by (busy).\n" + "Let that program finish, or end it" +
          (held->second > 0 ? " (kill " + std::to_string(held->second) + ")" : std::string()) +
          ", and try again.";
      return reason;
    }
  }

  // Comes after the locks because a lock can name the process to end, while EBUSY tells only that
  // there is one.
  if (!busy.empty()) {
    return NodeReason(NoDeviceCause::kNodeBusy, busy,
                      "A QOR device is attached, but another program holds " + Join(busy) +
                          " for itself alone (busy).\nEnd that program and try again.");
  }

  // A supported device that the SCSI layer shows, but without a generic node.
  std::error_code error;
  for (const auto& entry :
       fs::directory_iterator(fs::path(system.sysRoot) / "bus/scsi/devices", error)) {
    const fs::path device = entry.path();
    // Hosts and targets are listed here beside the devices; they have no vendor or model
    // attribute, read as empty text and are passed over by IsSupportedModel().
    if (!system.isSupported(ReadAttribute(device / "vendor"), ReadAttribute(device / "model")) ||
        fs::exists(device / "scsi_generic", error)) {
      continue;
    }
    NoDeviceReason reason;
    reason.cause = NoDeviceCause::kNoGenericNode;
    reason.path = device.filename().string();
    reason.message = "A QOR device is attached at SCSI address " + reason.path +
                     ", but the system gives it no SCSI generic node (/dev/sgN): the sg "
                     "driver is not loaded.\nLoad it (sudo modprobe sg), or for every boot:\n"
                     "  echo sg | sudo tee /etc/modules-load.d/sg.conf";
    return reason;
  }
  return {};
}

NoDeviceReason FindWhyNoDeviceOnWindows(const DiagnoseSystem& given) {
  const DiagnoseSystem system = given.WithDefaults();
  int present = 0, denied = 0;
  for (int n = 1; n <= kLastDrive; ++n) {
    const unsigned long failure = system.tryOpenDrive(n);
    // No drive has this number, so it counts neither as present nor as denied.
    if (failure == kFileNotFound || failure == kPathNotFound) continue;
    ++present;
    if (failure == kAccessDenied) ++denied;
  }
  // Rights are blamed only when all drives present refused. With three present and three denied
  // the reason is given; with two of three denied, the rights suffice for one drive and the cause
  // lies elsewhere.
  if (present == 0 || denied != present) return {};
  NoDeviceReason reason;
  reason.cause = NoDeviceCause::kAdministratorRights;
  reason.message =
      "Administrator rights needed: every drive refused this program (access denied).\n"
      "Start it from a command prompt opened with \"Run as administrator\".";
  return reason;
}

namespace {

// The mount table escapes blanks, tabs, newlines and backslashes as \ooo.
std::string Unescape(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // An escape needs three digits after the backslash; a shorter one at the end of the text is
    // copied as it stands. For example \040 gives 0 * 64 + 4 * 8 + 0 = 32, a blank.
    if (text[i] == '\\' && i + 3 < text.size() &&
        std::isdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isdigit(static_cast<unsigned char>(text[i + 2])) &&
        std::isdigit(static_cast<unsigned char>(text[i + 3]))) {
      out += static_cast<char>((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 +
                               (text[i + 3] - '0'));
      // Skips the three digits; the loop's own step passes the backslash.
      i += 3;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Adds block device `name`, whose sysfs directory is `dir`, and everything built on it,
// to `devices` (its "major:minor" to its name).
void AddBlockDevice(const fs::path& sysRoot, const std::string& name, const fs::path& dir,
                    std::map<std::string, std::string>& devices, int depth) {
  const std::string number = ReadAttribute(dir / "dev");
  // Without a number the device cannot be matched with the mount table. The depth limit ends the
  // recursion on a long chain of holders.
  if (number.empty() || depth > 8) return;
  bool added = false;
  // A holder can be reached by several ways, as a RAID array is from each of its member
  // partitions; its own holders are followed once.
  for (const auto& [known, knownName] : devices) added = added || knownName == name;
  if (added) return;
  devices[number] = name;
  std::error_code error;
  // Holders are the devices stacked on this one, such as a device-mapper volume on a partition. A
  // file system on the volume is mounted under the volume's number, not the partition's.
  for (const auto& entry : fs::directory_iterator(dir / "holders", error)) {
    const std::string holder = entry.path().filename().string();
    AddBlockDevice(sysRoot, holder, sysRoot / "class/block" / holder, devices, depth + 1);
  }
}

}  // namespace

DiskMounts MountPointsOf(const std::string& device, const DiagnoseSystem& system) {
  DiskMounts result;
  static const std::regex sgNode("^(?:/dev/)?(sg[0-9]+)$");
  static const std::regex address("^[0-9]+:[0-9]+:[0-9]+:[0-9]+$");
  const fs::path sysRoot = system.sysRoot;
  fs::path blockDir;
  std::smatch match;
  // Both "sg3" and "/dev/sg3" leave "sg3" in the first group. Text that is neither a node nor an
  // address returns with diskFound false.
  if (std::regex_match(device, match, sgNode)) {
    blockDir = sysRoot / "class/scsi_generic" / match[1].str() / "device/block";
  } else if (std::regex_match(device, address)) {
    blockDir = sysRoot / "bus/scsi/devices" / device / "block";
  } else {
    return result;
  }

  std::error_code error;
  std::string disk;
  // The block directory has an entry named after the disk, and the first one is taken. With no
  // entry the device has no disk, and diskFound stays false.
  for (const auto& entry : fs::directory_iterator(blockDir, error)) {
    disk = entry.path().filename().string();
    break;
  }
  if (disk.empty()) return result;
  result.diskFound = true;
  result.disk = "/dev/" + disk;

  // The disk, its partitions (subdirectories with a "partition" attribute) and their holders.
  std::map<std::string, std::string> devices;
  const fs::path diskDir = blockDir / disk;
  AddBlockDevice(sysRoot, disk, diskDir, devices, 0);
  for (const auto& entry : fs::directory_iterator(diskDir, error)) {
    if (fs::exists(entry.path() / "partition")) {
      AddBlockDevice(sysRoot, entry.path().filename().string(), entry.path(), devices, 0);
    }
  }
  std::set<std::string> sources;
  for (const auto& [number, name] : devices) sources.insert("/dev/" + name);
  // Only a file system kept on a block device can be on the disk: any user may mount a
  // FUSE file system and give it whatever source name she likes.
  std::set<std::string> onBlockDevices;
  {
    std::ifstream types(system.fileSystems);
    for (std::string typeLine; std::getline(types, typeLine);) {
      std::istringstream words(typeLine);
      std::string first, second;
      words >> first >> second;
      // A line "nodev proc" is left out, while one with the single word "ext4" is kept. If the
      // list cannot be read, mounts are matched by device number alone.
      if (!first.empty() && first != "nodev" && second.empty()) onBlockDevices.insert(first);
    }
  }

  // id parent major:minor root mount-point options [optional...] - type source options
  std::ifstream table(system.mountInfo);
  std::string line;
  while (std::getline(table, line)) {
    std::istringstream in(line);
    std::vector<std::string> fields;
    for (std::string field; in >> field;) fields.push_back(field);
    if (fields.size() < 5) continue;
    std::string source, type;
    // The number of optional fields varies, so the lone "-" is searched for. In "36 25 8:1 / /mnt
    // rw - ext4 /dev/sda1 rw" it is field 6, which puts the type in field 7 and the source in
    // field 8.
    for (std::size_t i = 5; i + 2 < fields.size(); ++i) {
      if (fields[i] == "-") {
        type = Unescape(fields[i + 1]);
        source = Unescape(fields[i + 2]);
        break;
      }
    }
    // The device number is tried first, as it does not depend on the name the mount was made with;
    // in the line above it is "8:1", field 2.
    const auto byNumber = devices.find(fields[2]);
    std::string name;
    if (byNumber != devices.end()) {
      name = "/dev/" + byNumber->second;
    } else if (sources.count(source) && onBlockDevices.count(type)) {
      name = source;  // file systems that report a number of their own (btrfs)
    } else {
      continue;
    }
    // A mount point written /mnt/my\040disk is returned with its blank. A file system mounted in
    // two places gives two entries, in the order of the table.
    result.mounts.push_back({name, Unescape(fields[4])});
  }
  return result;
}

}  // namespace diagnose
