/*
 * Turns the text of one --device or --fault option into a filled-in struct, and a received command
 * into a log line. Both option parsers take their fields from Split, whose map is sorted by key,
 * so settings are applied in alphabetical order and not as typed; a rule that involves two
 * settings has to wait until the loop is over. The small value parsers check range and form before
 * narrowing and throw std::invalid_argument with a message for the user. Settings that are not
 * named keep the defaults of the option structs.
 */
#include "device_options.h"

#include <cstdio>
#include <map>
#include <sstream>
#include <stdexcept>

namespace emulator {

// Nothing ties this text to the parser, so a new key, default or limit must be changed in both.
// The 0 to 8 for volumes, for example, is typed out here, while ParseDeviceOption tests against
// kMaxVolumesPerDevice.
const char* const kDeviceOptionHelp =
    "Adds an emulated device (repeatable; none given: one QOR-720KX with the default ROM).\n"
    "Comma-separated KEY=VALUE:\n"
    "  model=720|508|other     QOR-720KX (default), QOR-508, or a disk of another maker\n"
    "  sg=K                    its node is /dev/sgK (default: its position, from 0); on\n"
    "                          Windows its drive is \\\\.\\PhysicalDrive<K+1>\n"
    "  address=H:C:T:L         its SCSI address (default: the first free 0:0:T:0; H up to\n"
    "                          65535)\n"
    "  product-tail=XY         INQUIRY product bytes 14-15 (bytes 30-31 of its answer)\n"
    "  no-address              the SCSI address query fails\n"
    "  base=A, size=N          the ROM's first address and size (default 0, 0x80000)\n"
    "  bios=V[@S-E]            region 0: version V (e.g. 1.00, or 'absent'), start S, end E\n"
    "  cardif=V[@S-E]          region 2, likewise\n"
    "  update=1|0              whether the device takes updates (flag bit 0x20; default 1)\n"
    "  magic=bad               an information block without its magic\n"
    "  code=N                  product code\n"
    "  programming-ms=N        how long programming takes (default 200)\n"
    "  noisy-blocks=1|0        a read counter in a word of both blocks that no host\n"
    "                          interprets (information 0x14, status 0x0C; default 0)\n"
    "  rom=FILE                ROM contents: loaded when FILE exists, saved back at the end\n"
    "Linux only (qor-emu; qor-emu.exe ignores them):\n"
    "  holder=exclusive|none   another program holds the disk: opening its block node\n"
    "                          exclusively fails with EBUSY (default none)\n"
    "  mounted=PATH            the disk's partition (sdX1) is mounted on PATH: the mount\n"
    "                          table lists it and exclusive opens of the disk fail (EBUSY)\n"
    "Windows only (qor-emu.exe; qor-emu on Linux ignores them):\n"
    "  volumes=N               volumes on the device's disk, 0 to 8 (default 1)\n"
    "  volume-busy=1|0         the disk's last volume is in use and refuses the lock\n"
    "  alignment-mask=N        the adapter's AlignmentMask for data buffers (default 0)\n";

// The kinds listed here must match ParseKind and KindName, and the types must match
// ParseFaultType.
const char* const kFaultOptionHelp =
    "Injects a fault (repeatable). Comma-separated KEY=VALUE:\n"
    "  device=I                which device (default 0)\n"
    "  kind=K                  any, inquiry, info-read, status-read, rom-read, rom-write,\n"
    "                          commit, other (default any)\n"
    "  at=N | from=N           the Nth command of that kind (default 1), or every one from it\n"
    "  type=T                  busy, check:KEY/ASC/ASCQ (hex), status:S (hex, no sense),\n"
    "                          host (transport failure), request (the ioctl fails),\n"
    "                          gone (device unplugged from then on), status-bits:BITS,\n"
    "                          never-finish, flip:INDEX, short:BYTES, slow:MS\n";

namespace {

// Cuts at commas, then each item at its first '=', so "rom=a=b" gives key "rom" and value "a=b". A
// value therefore cannot contain a comma. Empty items are skipped, which makes an empty text a
// valid one with no settings.
std::map<std::string, std::string> Split(const std::string& text) {
  std::map<std::string, std::string> fields;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) {
    if (item.empty()) continue;
    const auto eq = item.find('=');
    // Without '=' eq is npos and substr takes the whole item, so "no-address" becomes a key with
    // an empty value.
    const std::string key = item.substr(0, eq);
    // Tested before the assignment below, which would silently replace the earlier value.
    if (fields.count(key))
      throw std::invalid_argument("'" + key + "' given twice in '" + text + "'");
    fields[key] = eq == std::string::npos ? "" : item.substr(eq + 1);
  }
  return fields;
}

// Reads a whole text as one unsigned number of up to 64 bits. Base 0 lets the prefix choose the
// base: "16" is decimal, "0x10" is hex, and a leading 0 means octal, so "010" is 8.
std::uint64_t Number(const std::string& text, const std::string& what) {
  std::size_t used = 0;
  std::uint64_t value = 0;
  try {
    value = std::stoull(text, &used, 0);
  } catch (const std::exception&) {
    // stoull throws when there are no digits or the value overflows. Zero makes the length test
    // below fail for a text that is not empty, so both cases end in the same message.
    used = 0;
  }
  // An empty text needs its own test because its size equals used, both 0. Comparing the sizes
  // refuses trailing characters as in "12k". The sign is tested because stoull accepts "-1" and
  // wraps it to 2^64 - 1.
  if (text.empty() || used != text.size() || text[0] == '-') {
    throw std::invalid_argument(what + ": '" + text + "' is not a number");
  }
  return value;
}

std::uint32_t Number32(const std::string& text, const std::string& what) {
  const std::uint64_t value = Number(text, what);
  // Must come before the cast, which would turn 0x100000000 into 0.
  if (value > 0xFFFFFFFFu) throw std::invalid_argument(what + ": '" + text + "' is too large");
  return static_cast<std::uint32_t>(value);
}

// Takes hex digits without a prefix, so "10" is 16. The added "0x" makes Number refuse a text that
// brings its own prefix, since parsing stops at the second 'x', and also an empty text, where only
// the "0" of "0x" is a number.
std::uint8_t Hex8(const std::string& text, const std::string& what) {
  const std::uint64_t value = Number("0x" + text, what);
  if (value > 0xFF) throw std::invalid_argument(what + ": '" + text + "' is not one byte");
  return static_cast<std::uint8_t>(value);
}

// Works on a copy of the region passed in, so a text without "@S-E" changes only the version and
// keeps start and end. "1.20@0x80000-0x8FFFF" sets version 0x00010200, start 0x80000 and end
// 0x8FFFF.
RomRegion ParseRegion(const std::string& text, RomRegion region) {
  const auto at = text.find('@');
  region.version = ParseVersion(text.substr(0, at));
  if (at != std::string::npos) {
    const std::string range = text.substr(at + 1);
    const auto dash = range.find('-');
    if (dash == std::string::npos)
      throw std::invalid_argument("region range '" + range + "' is not S-E");
    region.start = Number32(range.substr(0, dash), "region start");
    region.end = Number32(range.substr(dash + 1), "region end");
  }
  return region;
}

// The inverse of KindName; a new kind needs an entry in both. Names must match exactly, including
// case.
CommandKind ParseKind(const std::string& text) {
  static const std::map<std::string, CommandKind> kinds = {
      {"any", CommandKind::kAny},
      {"inquiry", CommandKind::kInquiry},
      {"info-read", CommandKind::kInfoRead},
      {"status-read", CommandKind::kStatusRead},
      {"rom-read", CommandKind::kRomRead},
      {"rom-write", CommandKind::kRomWrite},
      {"commit", CommandKind::kCommit},
      {"other", CommandKind::kOther},
  };
  const auto it = kinds.find(text);
  if (it == kinds.end()) throw std::invalid_argument("unknown command kind '" + text + "'");
  return it->second;
}

const char* KindName(CommandKind kind) {
  switch (kind) {
    case CommandKind::kAny:
      return "any";
    case CommandKind::kInquiry:
      return "inquiry";
    case CommandKind::kInfoRead:
      return "info-read";
    case CommandKind::kStatusRead:
      return "status-read";
    case CommandKind::kRomRead:
      return "rom-read";
    case CommandKind::kRomWrite:
      return "rom-write";
    case CommandKind::kCommit:
      return "commit";
    case CommandKind::kOther:
      return "other";
  }
  // Reached only by a value that is none of the cases above. With no default case, compilers that
  // check switches can point out a kind that was added but not named here.
  return "?";
}

// The part before the first colon picks the type and the rest is its argument. "check:3/0C/00"
// gives name "check" and argument "3/0C/00", which becomes sense key 0x03, ASC 0x0C and ASCQ 0x00.
Fault ParseFaultType(const std::string& text) {
  const auto colon = text.find(':');
  const std::string name = text.substr(0, colon);
  const std::string arg = colon == std::string::npos ? "" : text.substr(colon + 1);
  if (name == "busy") return Fault::Busy();
  if (name == "check") {
    std::stringstream in(arg);
    std::string key, asc, ascq;
    // The last getline has no '/' delimiter and takes all that is left, so a fourth part stays in
    // ascq ("00/1") and Hex8 refuses it. A missing or empty last part makes getline fail and ends
    // in the message below.
    if (!std::getline(in, key, '/') || !std::getline(in, asc, '/') || !std::getline(in, ascq)) {
      throw std::invalid_argument("check takes KEY/ASC/ASCQ, got '" + arg + "'");
    }
    return Fault::CheckCondition(Hex8(key, "sense key"), Hex8(asc, "ASC"), Hex8(ascq, "ASCQ"));
  }
  if (name == "status") return Fault::StatusOnly(Hex8(arg, "status"));
  if (name == "host") return Fault::HostFailure();
  if (name == "request") return Fault::RequestFailed();
  if (name == "gone") return Fault::DeviceGone();
  // Number32 needs the 0x prefix for hex, unlike status and check: "status-bits:10" is ten,
  // "status:10" is 0x10.
  if (name == "status-bits") return Fault::StatusFailureBits(Number32(arg, "status bits"));
  if (name == "never-finish") return Fault::NeverFinish();
  if (name == "flip") return Fault::FlipByte(Number32(arg, "byte index"));
  if (name == "short") return Fault::ShortTransfer(Number32(arg, "bytes moved"));
  if (name == "slow") return Fault::Slow(std::chrono::milliseconds(Number32(arg, "latency")));
  throw std::invalid_argument("unknown fault type '" + text + "'");
}

}  // namespace

// Gives each digit its own byte, so versions compare as integers in the right order: 1.09 is
// 0x00010009 and 1.10 is 0x00010100. "absent" is all ones, above every D.DD version.
std::uint32_t ParseVersion(const std::string& text) {
  if (text == "absent") return 0xFFFFFFFF;
  // The length is tested first so that the indexes after it are in range. The casts are needed
  // because isdigit is undefined for a negative char.
  if (text.size() != 4 || text[1] != '.' || !std::isdigit(static_cast<unsigned char>(text[0])) ||
      !std::isdigit(static_cast<unsigned char>(text[2])) ||
      !std::isdigit(static_cast<unsigned char>(text[3]))) {
    throw std::invalid_argument("version '" + text + "' is not D.DD or 'absent'");
  }
  return (std::uint32_t(text[0] - '0') << 16) | (std::uint32_t(text[2] - '0') << 8) |
         std::uint32_t(text[3] - '0');
}

// Starts from the defaults and overwrites one setting per key; an unknown key is an error, so a
// typing mistake does not pass unnoticed. Conflicts between devices, such as a shared address, are
// left to MakeDevices.
DeviceOption ParseDeviceOption(const std::string& text) {
  DeviceOption option;
  QorDeviceConfig& c = option.config;
  for (const auto& [key, value] : Split(text)) {
    if (key == "model") {
      if (value == "720") {
        c.model = QorModel::kQor720kx;
      } else if (value == "508") {
        c.model = QorModel::kQor508;
      } else if (value == "other") {
        c.model = QorModel::kCustom;
      } else {
        throw std::invalid_argument("model is 720, 508 or other, not '" + value + "'");
      }
    } else if (key == "sg") {
      option.sgIndex = static_cast<int>(Number32(value, "sg"));
    } else if (key == "address") {
      unsigned h, ch, t, l;
      char tail;
      // Exactly four conversions means nothing follows the last number: "1:0:3:0x" also fills tail
      // and returns 5. The range tests run only after all four numbers were read, and they keep
      // the casts below from cutting off bits.
      if (std::sscanf(value.c_str(), "%u:%u:%u:%u%c", &h, &ch, &t, &l, &tail) != 4 || h > 65535 ||
          ch > 255 || t > 255 || l > 255) {
        throw std::invalid_argument("address is H:C:T:L, not '" + value + "'");
      }
      c.address = {static_cast<std::uint16_t>(h), static_cast<std::uint8_t>(ch),
                   static_cast<std::uint8_t>(t), static_cast<std::uint8_t>(l)};
      // Tells MakeDevices to keep this address; without it the device gets the first free one.
      option.addressGiven = true;
    } else if (key == "product-tail") {
      if (value.size() != 2) throw std::invalid_argument("product-tail is two characters");
      c.inquiryProductTail = value;
    } else if (key == "no-address") {
      c.addressQueryFails = true;
    } else if (key == "base") {
      c.romBase = Number32(value, "base");
    } else if (key == "size") {
      c.romSize = Number32(value, "size");
      // Checked here so that an oversized ROM is refused before a device is built. The limit in
      // the message is typed out and must follow kMaxRomSize.
      if (c.romSize == 0 || c.romSize > kMaxRomSize) {
        throw std::invalid_argument("size=" + value +
                                    ": a device's ROM is 1 to 0x1000000 bytes (16 MiB)");
      }
    } else if (key == "bios") {
      // Passes the current region in, so "bios=1.00" keeps the default start and end.
      c.bios = ParseRegion(value, c.bios);
    } else if (key == "cardif") {
      c.cardInterface = ParseRegion(value, c.cardInterface);
    } else if (key == "update") {
      if (value != "0" && value != "1") throw std::invalid_argument("update is 0 or 1");
      // Sets or clears the update bit alone and leaves the other flags as they were.
      c.flagWord = value == "1" ? (c.flagWord | kQorFlagUpdate) : (c.flagWord & ~kQorFlagUpdate);
    } else if (key == "magic") {
      if (value != "bad") throw std::invalid_argument("magic takes only 'bad'");
      c.infoMagic = 0;
    } else if (key == "code") {
      c.productCode = Number32(value, "code");
    } else if (key == "programming-ms") {
      c.programmingTime = std::chrono::milliseconds(Number32(value, "programming-ms"));
    } else if (key == "noisy-blocks") {
      if (value != "0" && value != "1") throw std::invalid_argument("noisy-blocks is 0 or 1");
      c.noisyBlocks = value == "1";
    } else if (key == "rom") {
      if (value.empty()) throw std::invalid_argument("rom needs a file name");
      option.romFile = value;
    } else if (key == "holder") {
      if (value != "exclusive" && value != "none")
        throw std::invalid_argument("holder is exclusive or none");
      option.heldElsewhere = value == "exclusive";
    } else if (key == "mounted") {
      // In Linux mount tables blanks separate the fields and a backslash starts an octal escape,
      // such as \040 for a space, so a path with one of these could not be listed as it stands.
      if (value.empty() || value[0] != '/' || value.find_first_of(" \t\n\\") != std::string::npos)
        throw std::invalid_argument("mounted needs an absolute path without blanks or '\\'");
      option.mountPoint = value;
    } else if (key == "volumes") {
      const std::uint32_t count = Number32(value, "volumes");
      // Compared as unsigned before the cast, so a huge count cannot turn into a negative int.
      if (count > static_cast<std::uint32_t>(kMaxVolumesPerDevice)) {
        throw std::invalid_argument(
            std::string("volumes is 0 to ").append(std::to_string(kMaxVolumesPerDevice)));
      }
      option.volumes = static_cast<int>(count);
    } else if (key == "volume-busy") {
      if (value != "0" && value != "1") throw std::invalid_argument("volume-busy is 0 or 1");
      option.lastVolumeBusy = value == "1";
    } else if (key == "alignment-mask") {
      option.alignmentMask = Number32(value, "alignment-mask");
    } else {
      throw std::invalid_argument("unknown device setting '" + key + "'");
    }
  }
  // Has to follow the loop: '-' sorts before 's', so volume-busy is handled before volumes and the
  // final count is not known there. With volumes left at its default of 1, volume-busy=1 is
  // accepted.
  if (option.lastVolumeBusy && option.volumes == 0) {
    throw std::invalid_argument("volume-busy needs a volume (volumes=0)");
  }
  return option;
}

// Builds one fault from its trigger (which commands) and its type (what happens to them). The
// device index is only parsed here; MakeDevices compares it with the number of devices.
FaultOption ParseFaultOption(const std::string& text) {
  FaultOption option;
  bool typeGiven = false;
  for (const auto& [key, value] : Split(text)) {
    if (key == "device") {
      option.device = Number32(value, "device");
    } else if (key == "kind") {
      option.trigger.kind = ParseKind(value);
    } else if (key == "at") {
      option.trigger.first = Number(value, "at");
      // at fires for a single command, while from below keeps firing from the first match on. Both
      // write the same two fields; if both are given, from wins because it sorts later.
      option.trigger.count = 1;
    } else if (key == "from") {
      option.trigger.first = Number(value, "from");
      option.trigger.count = FaultTrigger::kForever;
    } else if (key == "type") {
      option.fault = ParseFaultType(value);
      typeGiven = true;
    } else {
      throw std::invalid_argument("unknown fault setting '" + key + "'");
    }
  }
  // The other settings have defaults, but there is no default type, hence the separate flag.
  if (!typeGiven) throw std::invalid_argument("a fault needs type=...");
  // Tested once after the loop, which covers both at=0 and from=0.
  if (option.trigger.first == 0) throw std::invalid_argument("occurrences count from 1");
  return option;
}

// Writes space-separated name=value fields, for example "device=0 client=1 kind=inquiry cdb=12 00
// 00 00 24 00 dir=in len=36 locked=no status=00 sense=0/00/00". The CDB bytes contain spaces
// themselves, so that field runs up to " dir=".
std::string FormatCommand(std::size_t device, const ReceivedCommand& command) {
  // Indexed by the numeric value of command.direction, so the order must match that enum, and a
  // new direction needs a name here.
  static constexpr const char* kDirections[] = {"none", "in", "out", "unspecified"};
  std::string line = "device=" + std::to_string(device) +
                     " client=" + std::to_string(command.client) +
                     " kind=" + KindName(command.kind) + " cdb=";
  // Room for the longest piece, a space and two hex digits, plus the terminating zero.
  char byte[4];
  for (std::size_t i = 0; i < command.cdb.size(); ++i) {
    std::snprintf(byte, sizeof byte, i ? " %02X" : "%02X", command.cdb[i]);
    line += byte;
  }
  line += std::string(" dir=") + kDirections[static_cast<int>(command.direction)];
  line += " len=" + std::to_string(command.dataLength);
  line += command.volumeLocked ? " locked=yes" : " locked=no";
  char answer[64];
  // In fixed-format sense data the key is the low half of byte 2, whose upper bits are flags and
  // are masked off; bytes 12 and 13 are ASC and ASCQ.
  std::snprintf(answer, sizeof answer, " status=%02X sense=%X/%02X/%02X", command.result.status,
                command.result.sense[2] & 0x0F, command.result.sense[12], command.result.sense[13]);
  line += answer;
  // The status is printed either way, so a command that was not delivered needs its own mark.
  if (command.result.transport != ScsiResult::Transport::kDelivered) line += " transport-failure";
  return line;
}

}  // namespace emulator
