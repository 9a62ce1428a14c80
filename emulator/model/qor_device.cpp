/*
 * Emulates a SCSI block device with a firmware ROM that a host can read and reprogram through READ
 * BUFFER and WRITE BUFFER. Execute is the way in: it logs the command, checks its data phase,
 * applies injected faults, and otherwise lets Dispatch pick a handler whose Reply it copies to the
 * host. Firmware bytes are staged first, then a commit with the right checksum turns them into a
 * job, and the ROM changes when that job finishes. Time comes from the clock passed in and is
 * looked at through Settle, so entry points that touch the ROM or the job call it first.
 */
#include "emulator/qor_device.h"

#include "emulator/fat_medium.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <utility>

namespace emulator {
namespace {

namespace op {
// An opcode also needs a length in CdbLengthOf and a case in Dispatch. Without a length it is
// refused as unknown before any handler runs, and without an entry in DataPhaseOf it counts as a
// command that moves no data.
constexpr std::uint8_t kTestUnitReady = 0x00;
constexpr std::uint8_t kRezeroUnit = 0x01;
constexpr std::uint8_t kRequestSense = 0x03;
constexpr std::uint8_t kRead6 = 0x08;
constexpr std::uint8_t kWrite6 = 0x0A;
constexpr std::uint8_t kInquiry = 0x12;
constexpr std::uint8_t kModeSense6 = 0x1A;
constexpr std::uint8_t kStartStopUnit = 0x1B;
constexpr std::uint8_t kPreventAllow = 0x1E;
constexpr std::uint8_t kReadCapacity10 = 0x25;
constexpr std::uint8_t kRead10 = 0x28;
constexpr std::uint8_t kWrite10 = 0x2A;
constexpr std::uint8_t kSynchronizeCache10 = 0x35;
constexpr std::uint8_t kWriteBuffer = 0x3B;
constexpr std::uint8_t kReadBuffer = 0x3C;
constexpr std::uint8_t kModeSense10 = 0x5A;
constexpr std::uint8_t kRead12 = 0xA8;
constexpr std::uint8_t kWrite12 = 0xAA;
}  // namespace op

constexpr std::uint8_t kKeyNoSense = 0x00;
constexpr std::uint8_t kKeyNotReady = 0x02;
constexpr std::uint8_t kKeyIllegalRequest = 0x05;
constexpr std::uint8_t kKeyAbortedCommand = 0x0B;

// Compared with the whole of CDB byte 1, so a CDB with any further bit set there matches none of
// these modes and is refused as an invalid field.
constexpr std::uint8_t kModeData = 0x02;
constexpr std::uint8_t kModeDownload = 0x04;
constexpr std::uint8_t kModeDownloadSave = 0x05;

// The same additional sense pair, 0x04/0x07, is what RequestSense reports while a job runs, so a
// refused command and a later poll tell the host the same thing.
ScsiResult NotReadyInProgress() {
  return ScsiResult::CheckCondition(kKeyNotReady, 0x04, 0x07);
}
ScsiResult InvalidOpcode() {
  return ScsiResult::CheckCondition(kKeyIllegalRequest, 0x20, 0x00);
}
ScsiResult OutOfRange() {
  return ScsiResult::CheckCondition(kKeyIllegalRequest, 0x21, 0x00);
}
ScsiResult InvalidField() {
  return ScsiResult::CheckCondition(kKeyIllegalRequest, 0x24, 0x00);
}
ScsiResult SavingNotSupported() {
  return ScsiResult::CheckCondition(kKeyIllegalRequest, 0x39, 0x00);
}
ScsiResult InvalidParameter() {
  return ScsiResult::CheckCondition(kKeyIllegalRequest, 0x26, 0x00);
}
// Answers a command whose data phase CheckDataPhase found impossible. The handler is not run in
// that case, so nothing is staged, programmed or written to the medium.
ScsiResult DataPhaseError() {
  return ScsiResult::CheckCondition(kKeyAbortedCommand, 0x4B, 0x00);
}

ScsiResult Transport(ScsiResult::Transport transport) {
  ScsiResult r;
  r.transport = transport;
  return r;
}

// These readers do not check bounds: the caller must have made sure that the CDB reaches the last
// byte read, which the length test against CdbLengthOf does. The wider ones build on the narrower,
// so Be32 at 2 reads bytes 2 to 5.
std::uint32_t Be16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) << 8 | b[at + 1];
}
std::uint32_t Be24(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) << 16 | Be16(b, at + 1);
}
std::uint32_t Be32(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) << 24 | Be24(b, at + 1);
}
// Most significant byte first, as SCSI parameter data wants it: 0x00000200 becomes 00 00 02 00.
// The vector must already hold at least four bytes from the given position.
void PutBe32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  for (std::size_t i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}
// Least significant byte first, the order used in the vendor information and status blocks:
// 0x12345678 becomes 78 56 34 12.
void PutLe32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  for (std::size_t i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
// Up to the end of b, byte by byte: GCC 12 at -O3 sees every write bounded (a bounded
// std::copy still draws a false -Wstringop-overflow on x86-64, the plain one on i686).
void PutText(std::vector<std::uint8_t>& b, std::size_t at, std::string_view text) {
  for (std::size_t i = 0; i < text.size() && at + i < b.size(); ++i) {
    b[at + i] = static_cast<std::uint8_t>(text[i]);
  }
}

// Gives exactly width characters, cutting or filling with spaces as needed: "QOR-508" at width 16
// gets nine spaces. InquiryProductId depends on that fixed length when it writes to positions 14
// and 15.
std::string Padded(std::string_view text, std::size_t width) {
  std::string out(text.substr(0, width));
  out.resize(width, ' ');
  return out;
}

std::string Hex(std::uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(value));
  return text;
}

// The CDB length each supported opcode needs; nullopt for opcodes the device does not know.
std::optional<std::size_t> CdbLengthOf(std::uint8_t opcode) {
  switch (opcode) {
    case op::kTestUnitReady:
    case op::kRezeroUnit:
    case op::kRequestSense:
    case op::kRead6:
    case op::kWrite6:
    case op::kInquiry:
    case op::kStartStopUnit:
    case op::kPreventAllow:
    case op::kModeSense6:
      return 6;
    case op::kSynchronizeCache10:
    case op::kModeSense10:
    case op::kReadCapacity10:
    case op::kRead10:
    case op::kWrite10:
    case op::kWriteBuffer:
    case op::kReadBuffer:
      return 10;
    case op::kRead12:
    case op::kWrite12:
      return 12;
    default:
      return std::nullopt;
  }
}

// The data phase a complete CDB of a supported opcode asks for.
CdbDataPhase DataPhaseOf(std::span<const std::uint8_t> cdb, std::uint32_t blockSize) {
  // Widened to 64 bits before multiplying, since a 12-byte read can ask for more than 32 bits of
  // bytes: 0x00800000 blocks of 512 bytes are already 2^32.
  const std::uint64_t block = blockSize;
  switch (cdb[0]) {
    case op::kRequestSense:
      return {DataDirection::FromDevice, cdb[4]};
    case op::kInquiry:
      return {DataDirection::FromDevice, Be16(cdb, 3)};
    case op::kModeSense6:
      return {DataDirection::FromDevice, cdb[4]};
    case op::kModeSense10:
      return {DataDirection::FromDevice, Be16(cdb, 7)};
    case op::kReadCapacity10:
      return {DataDirection::FromDevice, 8};
    case op::kRead6:
    case op::kWrite6: {
      // In the 6-byte commands a block count of 0 means 256, so with 512-byte blocks it asks for
      // 131072 bytes. MediumTransfer decodes the count in the same way, and the two must agree or
      // the write handler would run past its data.
      const std::uint64_t count = cdb[4] == 0 ? 256 : cdb[4];
      return {cdb[0] == op::kRead6 ? DataDirection::FromDevice : DataDirection::ToDevice,
              count * block};
    }
    case op::kRead10:
      return {DataDirection::FromDevice, Be16(cdb, 7) * block};
    case op::kWrite10:
      return {DataDirection::ToDevice, Be16(cdb, 7) * block};
    case op::kRead12:
      return {DataDirection::FromDevice, Be32(cdb, 6) * block};
    case op::kWrite12:
      return {DataDirection::ToDevice, Be32(cdb, 6) * block};
    case op::kReadBuffer:
      return {DataDirection::FromDevice, Be24(cdb, 6)};
    case op::kWriteBuffer:
      return {DataDirection::ToDevice, Be24(cdb, 6)};
    default:
      return {DataDirection::None, 0};
  }
}

// The data phase of a command the device knows, when its CDB is long enough to say.
std::optional<CdbDataPhase> PhaseOf(std::span<const std::uint8_t> cdb, std::uint32_t blockSize) {
  if (cdb.empty()) return std::nullopt;
  const auto needed = CdbLengthOf(cdb[0]);
  if (!needed || cdb.size() < *needed) return std::nullopt;
  return DataPhaseOf(cdb, blockSize);
}

// Sorts a command for the occurrence counters and the fault triggers. It works on CDBs of any
// length, since Execute calls it before the length is checked, hence the size test ahead of the
// deeper bytes.
CommandKind Classify(std::span<const std::uint8_t> cdb) {
  if (cdb.empty()) return CommandKind::kOther;
  if (cdb[0] == op::kInquiry) return CommandKind::kInquiry;
  if (cdb.size() < 10) return CommandKind::kOther;
  if (cdb[0] == op::kReadBuffer && cdb[1] == kModeData) {
    // Any buffer id other than the vendor one counts as a ROM read, even when the address turns
    // out to lie outside the ROM, so such a refused read still advances the counter.
    if (cdb[2] != kQorVendorBuffer) return CommandKind::kRomRead;
    const std::uint32_t offset = Be24(cdb, 3);
    if (offset == kQorInfoOffset) return CommandKind::kInfoRead;
    if (offset == kQorStatusOffset) return CommandKind::kStatusRead;
    return CommandKind::kOther;
  }
  if (cdb[0] == op::kWriteBuffer && cdb[1] == kModeDownload) return CommandKind::kRomWrite;
  if (cdb[0] == op::kWriteBuffer && cdb[1] == kModeDownloadSave) return CommandKind::kCommit;
  return CommandKind::kOther;
}

// CommandKind values index the occurrence counters directly. A kind added after kOther, or a count
// left behind, stops the build here instead of indexing past the end.
static_assert(static_cast<std::size_t>(CommandKind::kOther) + 1 == kCommandKindCount);

// Occurrences count from 1 because Execute increments before it matches. With first = 3 and count
// = 2, occurrences 3 and 4 match and 5 does not, since 5 - 3 is no longer below 2. The early
// return also keeps the unsigned subtraction from wrapping.
bool Matches(const FaultTrigger& trigger, std::uint64_t occurrence) {
  if (occurrence < trigger.first) return false;
  return trigger.count == FaultTrigger::kForever || occurrence - trigger.first < trigger.count;
}

std::vector<std::uint8_t> FixedSense(std::uint8_t key, std::uint8_t asc, std::uint8_t ascq) {
  std::vector<std::uint8_t> sense(18, 0);
  sense[0] = 0x70;
  sense[2] = key;
  // The additional length counts the bytes after byte 7, so 18 bytes in total give 10.
  // RequestSense relies on the 18 bytes when it fills in positions 15 to 17.
  sense[7] = 10;
  sense[12] = asc;
  sense[13] = ascq;
  return sense;
}

// Shortens only; a reply smaller than the allocation length keeps its size, and the host learns of
// the difference through the residual.
void Truncate(std::vector<std::uint8_t>& bytes, std::uint64_t allocation) {
  if (bytes.size() > allocation) bytes.resize(static_cast<std::size_t>(allocation));
}

}  // namespace

// Collects the effects of matching faults that change how a command runs instead of replacing its
// answer. One is built afresh for each command in Execute; Dispatch hands it to the buffer
// handlers, while latency, flips and the move limit are applied by Execute after the handler
// returns.
struct QorDevice::Modifiers {
  std::chrono::milliseconds latency{0};
  std::optional<std::uint32_t> statusBits;
  bool neverFinish = false;
  std::vector<std::pair<std::uint32_t, std::uint8_t>> flips;
  std::optional<std::uint32_t> moveLimit;
};

// What a handler gives back to Execute: a result and the bytes meant for the host. Handlers that
// produce data never touch the host's buffer themselves, which lets faults alter or shorten the
// bytes on the way out.
struct QorDevice::Reply {
  ScsiResult result;
  std::vector<std::uint8_t> dataIn;  // already cut to the allocation length

  static Reply Of(ScsiResult result) { return {std::move(result), {}}; }
  static Reply Data(std::vector<std::uint8_t> bytes) {
    return {ScsiResult::Good(), std::move(bytes)};
  }
};

// Rejects configurations the rest of the class could not compute with, then fills the ROM and
// formats the medium. The end of the ROM may be exactly 2^32, so base 0xFF000000 with size
// 0x01000000 is accepted; that bound keeps each ROM address within the 32 bits the commands carry.
// The sum is taken in 64 bits so that it cannot wrap.
QorDevice::QorDevice(QorDeviceConfig config, const Clock& clock)
    : config_(std::move(config)), clock_(clock) {
  if (config_.romSize == 0 || std::uint64_t{config_.romBase} + config_.romSize > std::uint64_t{1}
                                                                                     << 32) {
    throw std::invalid_argument("ROM must be non-empty and end at or below 2^32");
  }
  if (config_.blockCount == 0 || config_.blockSize == 0) {
    throw std::invalid_argument("the medium needs at least one block of at least one byte");
  }
  rom_.assign(config_.romSize, config_.romFill);
  if (config_.medium == MediumContents::kFatPartition) {
    if (config_.blockSize != kFatSectorSize) {
      throw std::invalid_argument("a FAT partition needs 512-byte blocks");
    }
    // Only the blocks the formatter returns are stored. A block with no entry in the map reads as
    // zeros, see CopyBlocks, so a large disk costs little memory.
    for (MediumBlock& block : FormatFatDisk(config_.blockCount, MediumLabel(), VolumeId())) {
      medium_[block.lba] = std::move(block.bytes);
    }
  }
}

std::optional<CdbDataPhase> QorDevice::ExpectedDataPhase(std::span<const std::uint8_t> cdb) const {
  return PhaseOf(cdb, config_.blockSize);
}

// The product name, as a file manager shows the mounted partition.
std::string QorDevice::MediumLabel() const {
  // ProductId pads to 16 characters, so the trailing spaces are removed first. The cut to 11 is
  // the size of a FAT volume label; "QOR-720KX" has 9 characters and passes whole.
  std::string label = ProductId();
  while (!label.empty() && label.back() == ' ') label.pop_back();
  for (char& c : label) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return label.substr(0, 11);
}

// Stable per serial number (FNV-1a), so that the same device always shows the same volume.
std::uint32_t QorDevice::VolumeId() const {
  std::uint32_t hash = 2166136261u;
  for (const char c : config_.serialNumber) {
    // The cast to an unsigned byte keeps characters above 0x7F from being sign-extended where char
    // is signed, which would give a different hash on different platforms.
    hash = (hash ^ static_cast<std::uint8_t>(c)) * 16777619u;
  }
  return hash;
}

std::string QorDevice::VendorId() const {
  return Padded(config_.model == QorModel::kCustom ? config_.customVendor : "NAVIR", 8);
}

std::string QorDevice::ProductId() const {
  switch (config_.model) {
    case QorModel::kQor720kx:
      return Padded("QOR-720KX", 16);
    case QorModel::kQor508:
      return Padded("QOR-508", 16);
    case QorModel::kCustom:
      break;
  }
  return Padded(config_.customProduct, 16);
}

// Differs from ProductId only in the last two of the 16 characters, which the configured tail
// overwrites: "QOR-508" with tail "AB" becomes the name, seven spaces and "AB". The vendor
// information block uses ProductId, without the tail.
std::string QorDevice::InquiryProductId() const {
  std::string product = ProductId();
  for (std::size_t i = 0; i < config_.inquiryProductTail.size() && i < 2; ++i) {
    product[14 + i] = config_.inquiryProductTail[i];
  }
  return product;
}

// Faults are tried in the order they were added, and the first that replaces the answer wins.
// Triggers compare against the running counters, so commands executed before the injection count
// towards the trigger's first occurrence.
void QorDevice::InjectFault(const FaultTrigger& trigger, const Fault& fault) {
  faults_.emplace_back(trigger, fault);
}

std::uint64_t QorDevice::Occurrences(CommandKind kind) const {
  return occurrences_[static_cast<std::size_t>(kind)];
}

void QorDevice::PowerCycle() {
  // Settling first lets a job whose time had already run out reach the ROM. A job still running at
  // this moment is dropped with its bytes, leaving the ROM as it was before the commit.
  Settle();
  staged_.clear();
  stagedSum_ = 0;
  stagedBytes_ = 0;
  job_.reset();
  status_ = {};
  gone_ = false;
  preventRemoval_ = false;
}

bool QorDevice::IsProgramming() {
  Settle();
  return job_.has_value();
}

// The span looks into the live image, so later changes show through it. LoadRom replaces the
// storage, so a span taken before that call must not be used afterwards.
std::span<const std::uint8_t> QorDevice::Rom() {
  Settle();
  return rom_;
}

// The comparison with the base comes first because the subtraction would wrap for lower addresses.
// With 32-bit addresses the 64-bit sum cannot overflow. A length of 0 is accepted right up to the
// address just past the end.
bool QorDevice::InRom(std::uint64_t address, std::uint64_t length) const {
  return address >= config_.romBase && address - config_.romBase + length <= config_.romSize;
}

// Prefers the version recorded in the ROM itself: the last kQorVersionRecordLength bytes of the
// region are checked for the tag, and the version follows in little-endian order at byte 4. The
// configured version is the fallback when the region is too short, the record lies outside the ROM
// or the tag differs. As the live ROM is read, a programmed image changes the version the host
// sees.
std::uint32_t QorDevice::ShownVersion(const RomRegion& region) const {
  // Region ends are inclusive, so the length is end - start + 1, taken in 64 bits to allow a
  // region covering the whole address range. The reversed case is tested first, as the subtraction
  // would wrap.
  if (region.version == kQorAbsentVersion || region.end < region.start ||
      std::uint64_t{region.end} - region.start + 1 < kQorVersionRecordLength) {
    return region.version;
  }
  const std::uint32_t record = region.end - (kQorVersionRecordLength - 1);
  if (!InRom(record, kQorVersionRecordLength)) return region.version;
  const auto at = rom_.begin() + (record - config_.romBase);
  if (!std::equal(std::begin(kQorVersionTag), std::end(kQorVersionTag), at)) return region.version;
  return static_cast<std::uint32_t>(at[4]) | static_cast<std::uint32_t>(at[5]) << 8 |
         static_cast<std::uint32_t>(at[6]) << 16 | static_cast<std::uint32_t>(at[7]) << 24;
}

bool QorDevice::ReadRom(std::uint32_t address, std::span<std::uint8_t> out) {
  Settle();
  if (!InRom(address, out.size())) return false;
  std::copy_n(rom_.begin() + (address - config_.romBase), out.size(), out.begin());
  return true;
}

// Changes the ROM directly, past staging and checksum. A job that is still running is not
// cancelled and will write its own chunks over these bytes when it finishes.
bool QorDevice::WriteRom(std::uint32_t address, std::span<const std::uint8_t> bytes) {
  Settle();
  if (!InRom(address, bytes.size())) return false;
  std::copy(bytes.begin(), bytes.end(), rom_.begin() + (address - config_.romBase));
  ++romGeneration_;
  return true;
}

bool QorDevice::LoadRom(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return false;
  // One byte more than the ROM is requested so that a file that is too long shows itself: only a
  // file of exactly the ROM's size yields that count. The spare byte is dropped before the image
  // is taken over.
  std::vector<std::uint8_t> image(rom_.size() + 1);
  in.read(reinterpret_cast<char*>(image.data()), static_cast<std::streamsize>(image.size()));
  if (in.bad() || static_cast<std::size_t>(in.gcount()) != rom_.size()) return false;
  image.pop_back();
  Settle();
  rom_ = std::move(image);
  ++romGeneration_;
  return true;
}

// Writes to a sibling file and renames it over the target only after a successful close, so a
// failed write leaves an earlier file at the target untouched.
bool QorDevice::SaveRom(const std::filesystem::path& file) {
  Settle();
  std::filesystem::path temporary = file;
  temporary += ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out.write(reinterpret_cast<const char*>(rom_.data()),
              static_cast<std::streamsize>(rom_.size()));
    // Closed explicitly because buffered bytes may be written only now, and an error such as a
    // full disk would otherwise go unnoticed in the destructor.
    out.close();
    if (!out) {
      std::error_code ignored;
      std::filesystem::remove(temporary, ignored);
      return false;
    }
  }
  std::error_code error;
  std::filesystem::rename(temporary, file, error);
  if (error) {
    std::filesystem::remove(temporary, error);
    return false;
  }
  return true;
}

// The lists refer to commands by their index in commands_, which starts again at 0 here, so they
// have to be emptied together. The occurrence counters are kept, so fault triggers go on counting
// as before.
void QorDevice::ClearRecord() {
  commands_.clear();
  violations_.clear();
  stagedRanges_.clear();
  programmedRanges_.clear();
  commits_.clear();
  writeBuffers_.clear();
}

// The ROM changes only here, at the first look at the device after the programming time ran
// out, so that every observer (a command or an accessor) sees the same moment.
void QorDevice::Settle() {
  if (job_ && !job_->stuck && clock_.Now() - job_->started >= config_.programmingTime) {
    FinishJob();
  }
}

// Needs a job to be present. Chunks are copied in the order they were staged, so where two overlap
// the later one wins.
void QorDevice::FinishJob() {
  const std::size_t firstRange = programmedRanges_.size();
  for (const Chunk& chunk : job_->chunks) {
    std::copy(chunk.bytes.begin(), chunk.bytes.end(),
              rom_.begin() + (chunk.address - config_.romBase));
    const auto length = static_cast<std::uint32_t>(chunk.bytes.size());
    // Merges a chunk into the previous range when it starts right where that one ends: 256 bytes
    // at 0x1000 and 256 at 0x1100 are recorded as 512 at 0x1000. The test against firstRange keeps
    // ranges of an earlier job from being extended.
    if (programmedRanges_.size() > firstRange) {
      RomRange& last = programmedRanges_.back();
      if (std::uint64_t{last.address} + last.length == chunk.address) {
        last.length += length;
        continue;
      }
    }
    programmedRanges_.push_back({chunk.address, length});
  }
  if (!job_->chunks.empty()) ++romGeneration_;
  // The status is taken from the job, so it has to be stored before the reset. After this,
  // CurrentStatus returns these stored words until another commit or a power cycle.
  status_ = {job_->expected, kQorStateFinished, job_->expected};
  job_.reset();
}

// The current value counts the bytes written so far; it reaches the expected value only when
// the job finishes, so a host that compares the two never sees completion early.
std::uint32_t QorDevice::JobProgress() const {
  if (job_->expected == 0) return 0;
  const std::uint64_t last = job_->expected - 1;
  auto elapsed =
      static_cast<std::uint64_t>(std::max<std::int64_t>(0, (clock_.Now() - job_->started).count()));
  auto total =
      static_cast<std::uint64_t>(std::max<std::int64_t>(1, config_.programmingTime.count()));
  if (elapsed >= total) return static_cast<std::uint32_t>(last);  // a job that never finishes
  // Keep expected * elapsed within 64 bits; only absurd programming times lose precision.
  while (total > 0xFFFFFFFFu) {
    total >>= 1;
    elapsed >>= 1;
  }
  return static_cast<std::uint32_t>(std::min(last, job_->expected * elapsed / total));
}

QorDevice::StatusWords QorDevice::CurrentStatus() const {
  // While a job runs the state word is 0 and the count comes from the clock. Without one, the
  // words left by the last finished or failed commit are shown.
  if (!job_) return status_;
  return {job_->expected, 0, JobProgress()};
}

void QorDevice::Violation(std::size_t index, std::string description) {
  violations_.push_back({index, std::move(description)});
}

// Records every disagreement between the CDB and the data phase the host set up. Returns
// false when the data phase cannot take place at all: the device would wait for bytes that
// never come, or would have to send into a buffer meant for the other direction.
bool QorDevice::CheckDataPhase(const ScsiCommand& command, std::size_t index) {
  const auto cdb = command.cdb;
  if (cdb.empty()) {
    Violation(index, "empty CDB");
    // Reported as possible, as are the unknown opcode and the short CDB below, so that Dispatch
    // runs and answers with the sense data for that case instead of a data phase error.
    return true;
  }
  const auto needed = CdbLengthOf(cdb[0]);
  if (!needed) return true;
  if (cdb.size() != *needed) {
    Violation(index, "CDB of " + std::to_string(cdb.size()) + " bytes for opcode " + Hex(cdb[0]) +
                         ", which takes " + std::to_string(*needed));
  }
  if (cdb.size() < *needed) return true;

  const CdbDataPhase phase = DataPhaseOf(cdb, config_.blockSize);
  // A mismatch is noted but is not in itself fatal. A read with a buffer of another size still
  // runs and moves what fits; only a write with too few bytes is stopped further down.
  if (command.data.size() != phase.length) {
    Violation(index, "data length " + std::to_string(command.data.size()) + " for opcode " +
                         Hex(cdb[0]) + ", whose CDB asks for " + std::to_string(phase.length));
  }
  bool possible = true;
  if (phase.length > 0 && command.direction != phase.direction &&
      command.direction != DataDirection::Unspecified) {
    Violation(index, "data direction does not fit opcode " + Hex(cdb[0]));
    possible = false;
  }
  if (phase.direction == DataDirection::ToDevice && command.data.size() < phase.length) {
    possible = false;
  }
  return possible;
}

// Runs one command from start to finish: log, count, check, apply faults, dispatch, move data,
// then complete the log entry. The entry is made before anything can refuse the command, so
// refused and faulted commands show up in the record too.
ScsiResult QorDevice::Execute(const ScsiCommand& command) {
  Settle();
  const std::size_t index = commands_.size();
  const CommandKind kind = Classify(command.cdb);
  {
    ReceivedCommand record;
    record.cdb.assign(command.cdb.begin(), command.cdb.end());
    record.direction = command.direction;
    record.dataLength = command.data.size();
    record.client = command.client;
    record.volumeLocked = command.volumeLocked;
    record.kind = kind;
    record.at = clock_.Now();
    commands_.push_back(std::move(record));
  }
  // Counted before the faults are matched, so the first command is occurrence 1. Each command
  // counts once under kAny and once under its own kind.
  ++occurrences_[static_cast<std::size_t>(CommandKind::kAny)];
  ++occurrences_[static_cast<std::size_t>(kind)];
  if (!command.cdb.empty() && command.cdb[0] == op::kWriteBuffer) {
    // 0xFF stands in when the CDB is too short to hold a mode byte.
    const std::uint8_t mode = command.cdb.size() > 1 ? command.cdb[1] : 0xFF;
    writeBuffers_.push_back({index, mode, command.volumeLocked, command.client});
  }

  const bool dataPhasePossible = CheckDataPhase(command, index);

  Modifiers mods;
  std::optional<ScsiResult> replaced;
  if (gone_) replaced = Transport(ScsiResult::Transport::kHostFailure);
  // The loop runs through all faults even after one has replaced the answer, so that a later
  // kDeviceGone or kSlow still takes effect. A replaced answer means that Dispatch is skipped and
  // the command leaves staging, ROM and medium alone.
  for (const auto& [trigger, fault] : faults_) {
    if (trigger.kind != CommandKind::kAny && trigger.kind != kind) continue;
    if (!Matches(trigger, Occurrences(trigger.kind))) continue;
    switch (fault.type) {
      case Fault::Type::kCheckCondition:
        if (!replaced) replaced = ScsiResult::CheckCondition(fault.senseKey, fault.asc, fault.ascq);
        break;
      case Fault::Type::kStatusOnly:
        if (!replaced) {
          replaced = ScsiResult::Good();
          replaced->status = fault.status;
        }
        break;
      case Fault::Type::kHostFailure:
        if (!replaced) replaced = Transport(ScsiResult::Transport::kHostFailure);
        break;
      case Fault::Type::kRequestFailed:
        if (!replaced) replaced = Transport(ScsiResult::Transport::kRequestFailed);
        break;
      case Fault::Type::kDeviceGone:
        // Stays set after this command, so later ones fail with a host failure as well, until
        // PowerCycle clears it.
        gone_ = true;
        if (!replaced) replaced = Transport(ScsiResult::Transport::kHostFailure);
        break;
      case Fault::Type::kStatusFailureBits:
        mods.statusBits = mods.statusBits.value_or(0) | fault.value;
        break;
      case Fault::Type::kNeverFinish:
        mods.neverFinish = true;
        break;
      case Fault::Type::kFlipByte:
        mods.flips.emplace_back(fault.value, fault.mask);
        break;
      case Fault::Type::kShortTransfer:
        // When several such faults match, the smallest limit counts.
        mods.moveLimit = std::min(mods.moveLimit.value_or(fault.value), fault.value);
        break;
      case Fault::Type::kSlow:
        mods.latency += fault.latency;
        break;
    }
  }

  Reply reply;
  if (replaced) {
    reply = Reply::Of(*replaced);
  } else if (!dataPhasePossible) {
    reply = Reply::Of(DataPhaseError());
  } else {
    reply = Dispatch(command, index, mods);
  }

  std::size_t moved = 0;
  if (reply.result.transport == ScsiResult::Transport::kDelivered &&
      reply.result.status == scsi_status::kGood) {
    const auto phase = PhaseOf(command.cdb, config_.blockSize);
    if (phase && phase->direction == DataDirection::ToDevice) {
      moved = static_cast<std::size_t>(phase->length);  // all of it: shorter data is refused
    } else {
      // Flips hit only the reply's copy of the data, so the ROM and the medium keep their bytes
      // and a repeated read can come back unaltered. Positions past the end of the reply are
      // ignored.
      for (const auto& [at, mask] : mods.flips) {
        if (at < reply.dataIn.size()) reply.dataIn[at] ^= mask;
      }
      // The host's buffer may be smaller than the reply. What does not fit is left out here and
      // never written past the buffer's end.
      moved = std::min(reply.dataIn.size(), command.data.size());
      if (mods.moveLimit) moved = std::min<std::size_t>(moved, *mods.moveLimit);
      std::copy_n(reply.dataIn.begin(), moved, command.data.begin());
    }
  }
  // Counts the part of the host's buffer that was not used: a 36-byte INQUIRY answer in a 96-byte
  // buffer leaves 60.
  reply.result.residual = static_cast<std::uint32_t>(command.data.size() - moved);
  reply.result.latency += mods.latency;
  if (!config_.autosense) KeepSense(command.cdb, reply.result);

  // A second look at the clock, so that a job started by this very command with a programming time
  // of 0 is done by the time the caller gets the result.
  Settle();
  commands_[index].result = reply.result;
  commands_[index].bytesMoved = moved;
  return reply.result;
}

// Refuses in a fixed order: unknown opcode, CDB too short, device busy. An unknown opcode
// therefore gets the same answer during programming as at any other time. Execute must have found
// the data phase possible before calling.
QorDevice::Reply QorDevice::Dispatch(const ScsiCommand& command, std::size_t index,
                                     const Modifiers& mods) {
  const auto cdb = command.cdb;
  if (cdb.empty()) return Reply::Of(InvalidOpcode());
  const auto needed = CdbLengthOf(cdb[0]);
  if (!needed) return Reply::Of(InvalidOpcode());
  if (cdb.size() < *needed) return Reply::Of(InvalidField());

  // SCSI has INQUIRY and REQUEST SENSE answer whatever the unit is busy with; the status block
  // is how a host follows programming.
  const CommandKind kind = Classify(cdb);
  if (job_ && kind != CommandKind::kStatusRead && kind != CommandKind::kInquiry &&
      cdb[0] != op::kRequestSense) {
    return Reply::Of(NotReadyInProgress());
  }

  const CdbDataPhase phase = DataPhaseOf(cdb, config_.blockSize);
  std::span<const std::uint8_t> out;
  if (phase.direction == DataDirection::ToDevice) {
    // Takes just the bytes the CDB asks for; surplus host data has been noted as a violation and
    // is ignored. The call needs at least that many bytes, which CheckDataPhase has established.
    out = std::span<const std::uint8_t>(command.data).first(static_cast<std::size_t>(phase.length));
  }

  Reply reply;
  switch (cdb[0]) {
    case op::kTestUnitReady:
    case op::kRezeroUnit:
    case op::kStartStopUnit:
      reply = Reply::Of(ScsiResult::Good());
      break;
    case op::kPreventAllow:
      preventRemoval_ = (cdb[4] & 0x03) != 0;
      reply = Reply::Of(ScsiResult::Good());
      break;
    case op::kRequestSense:
      reply = RequestSense(cdb);
      break;
    case op::kModeSense6:
    case op::kModeSense10:
      reply = ModeSense(cdb);
      break;
    case op::kSynchronizeCache10:
      reply = SynchronizeCache(cdb);
      break;
    case op::kInquiry:
      reply = Inquiry(cdb);
      break;
    case op::kReadCapacity10:
      reply = ReadCapacity(cdb);
      break;
    case op::kRead6:
    case op::kWrite6:
    case op::kRead10:
    case op::kWrite10:
    case op::kRead12:
    case op::kWrite12:
      reply = MediumTransfer(cdb, out, command.data.size());
      break;
    case op::kReadBuffer:
      reply = ReadBuffer(cdb, mods);
      break;
    case op::kWriteBuffer:
      reply = WriteBuffer(cdb, out, index, mods);
      break;
    default:
      reply = Reply::Of(InvalidOpcode());
      break;
  }
  // Handlers build their full answer and the cut to the allocation length happens once, here.
  // Length bytes inside the answer keep describing the uncut data, which lets a host ask again
  // with a larger buffer.
  Truncate(reply.dataIn, phase.length);
  return reply;
}

QorDevice::Reply QorDevice::Inquiry(std::span<const std::uint8_t> cdb) const {
  const bool vitalProductData = (cdb[1] & 0x01) != 0;
  const std::uint8_t page = cdb[2];
  if (!vitalProductData) {
    // A page code makes sense only together with the vital product data bit, so a nonzero one
    // without it is refused.
    if (page != 0) return Reply::Of(InvalidField());
    std::vector<std::uint8_t> data(36, 0);
    data[0] = 0x00;  // connected direct-access block device
    data[1] = 0x80;  // removable medium
    data[2] = 0x05;  // SPC-3
    data[3] = 0x02;  // response data format
    // The additional length counts what follows byte 4, hence 31 for 36 bytes.
    data[4] = 36 - 5;
    PutText(data, 8, VendorId());
    PutText(data, 16, InquiryProductId());
    PutText(data, 32, Padded(config_.revision, 4));
    return Reply::Data(std::move(data));
  }
  // Lists the two pages answered here, 0x00 and 0x80. A page added below has to be entered in this
  // list and counted in its length byte.
  if (page == 0x00) return Reply::Data({0x00, 0x00, 0x00, 0x02, 0x00, 0x80});
  if (page == 0x80) {
    // With at most 251 characters the page is no longer than 255 bytes and the serial's length
    // fits in the single byte data[3].
    const std::string serial = config_.serialNumber.substr(0, 251);
    std::vector<std::uint8_t> data(4 + serial.size(), 0);
    data[1] = 0x80;
    data[3] = static_cast<std::uint8_t>(serial.size());
    PutText(data, 4, serial);
    return Reply::Data(std::move(data));
  }
  return Reply::Of(InvalidField());
}

QorDevice::Reply QorDevice::RequestSense(std::span<const std::uint8_t> cdb) const {
  if ((cdb[1] & 0x01) != 0) return Reply::Of(InvalidField());  // descriptor format: not offered
  // Sense kept from the previous failed command takes precedence over job progress. It is not
  // cleared here; KeepSense does that once the command has succeeded.
  if (pendingSense_) {
    const auto begin = pendingSense_->sense.begin();
    return Reply::Data({begin, begin + pendingSense_->senseLength});
  }
  if (!job_) return Reply::Data(FixedSense(kKeyNoSense, 0x00, 0x00));
  std::vector<std::uint8_t> sense = FixedSense(kKeyNotReady, 0x04, 0x07);
  // Progress indication in the sense-key specific bytes, as a fraction of 65536.
  const std::uint32_t progress =
      job_->expected == 0
          ? 0
          : static_cast<std::uint32_t>(std::uint64_t{JobProgress()} * 65536 / job_->expected);
  sense[15] = 0x80;
  sense[16] = static_cast<std::uint8_t>(progress >> 8);
  sense[17] = static_cast<std::uint8_t>(progress);
  return Reply::Data(std::move(sense));
}

QorDevice::Reply QorDevice::ReadCapacity(std::span<const std::uint8_t> cdb) const {
  const bool partialMedium = (cdb[8] & 0x01) != 0;
  // The address field must be 0 unless the partial medium bit is set. With the bit set the address
  // is not used and the answer is the same.
  if (!partialMedium && Be32(cdb, 2) != 0) return Reply::Of(InvalidField());
  std::vector<std::uint8_t> data(8, 0);
  // The answer carries the last block address, not the number of blocks: 2048 blocks are reported
  // as 2047. The constructor refuses a count of 0, so this cannot wrap.
  PutBe32(data, 0, config_.blockCount - 1);
  PutBe32(data, 4, config_.blockSize);
  return Reply::Data(std::move(data));
}

// Serves both the 6-byte and the 10-byte form, which differ in header size and in where the length
// fields sit. The caching page is the only page there is, so asking for all pages gives the same
// data.
QorDevice::Reply QorDevice::ModeSense(std::span<const std::uint8_t> cdb) const {
  const bool ten = cdb[0] == op::kModeSense10;
  const bool noBlockDescriptors = (cdb[1] & 0x08) != 0;
  const std::uint8_t control = cdb[2] >> 6;
  const std::uint8_t page = cdb[2] & 0x3F;
  const std::uint8_t subpage = cdb[3];
  constexpr std::uint8_t kSaved = 3;
  constexpr std::uint8_t kCachingPage = 0x08;
  constexpr std::uint8_t kAllPages = 0x3F;
  if (control == kSaved) return Reply::Of(SavingNotSupported());
  if ((page != kCachingPage && page != kAllPages) || (subpage != 0 && subpage != 0xFF)) {
    return Reply::Of(InvalidField());
  }
  if (page == kCachingPage && subpage != 0) return Reply::Of(InvalidField());

  const std::size_t header = ten ? 8 : 4;
  const std::size_t descriptor = noBlockDescriptors ? 0 : 8;
  std::vector<std::uint8_t> data(header + descriptor + 20, 0);
  // Header: the medium type and the device-specific byte (write protect, DPOFUA) stay 0.
  const std::size_t dataLength = data.size() - (ten ? 2 : 1);
  if (ten) {
    data[0] = static_cast<std::uint8_t>(dataLength >> 8);
    data[1] = static_cast<std::uint8_t>(dataLength);
    data[7] = static_cast<std::uint8_t>(descriptor);
  } else {
    data[0] = static_cast<std::uint8_t>(dataLength);
    data[3] = static_cast<std::uint8_t>(descriptor);
  }
  if (descriptor != 0) {
    // Short LBA block descriptor: the block count, a reserved byte, the block length.
    PutBe32(data, header, config_.blockCount);
    PutBe32(data, header + 4, config_.blockSize & 0xFFFFFF);
  }
  // Caching page: every bit clear, current and changeable alike: the write cache is off (a
  // write is on the medium when it completes) and the read cache on.
  data[header + descriptor] = kCachingPage;
  // The page length leaves out the page code and this byte: 18 of the 20 bytes reserved for the
  // page.
  data[header + descriptor + 1] = 0x12;
  return Reply::Data(std::move(data));
}

QorDevice::Reply QorDevice::SynchronizeCache(std::span<const std::uint8_t> cdb) const {
  const std::uint64_t lba = Be32(cdb, 2);
  const std::uint64_t count = Be16(cdb, 7);  // 0: to the end of the medium
  // Both values are 64 bits wide, so an address near 2^32 plus a count cannot wrap around to pass
  // the test.
  if (lba + count > config_.blockCount) return Reply::Of(OutOfRange());
  return Reply::Of(ScsiResult::Good());  // nothing is cached
}

// Used only when autosense is off. Sense lasts for one command: a failure with sense stores it,
// and the next command, whatever it is, either fetches it through REQUEST SENSE or replaces or
// drops it.
void QorDevice::KeepSense(std::span<const std::uint8_t> cdb, const ScsiResult& result) {
  const bool delivered = result.transport == ScsiResult::Transport::kDelivered;
  if (delivered && result.status == scsi_status::kGood && !cdb.empty() &&
      cdb[0] == op::kRequestSense) {
    pendingSense_.reset();  // handed over
    return;
  }
  if (delivered && result.status == scsi_status::kCheckCondition && result.senseLength > 0) {
    pendingSense_ = result;
  } else {
    pendingSense_.reset();
  }
}

// Decodes address and count for the three command sizes, then reads or writes the sparse block
// map. The range is checked before any block changes, so a write that would run past the end
// changes nothing.
QorDevice::Reply QorDevice::MediumTransfer(std::span<const std::uint8_t> cdb,
                                           std::span<const std::uint8_t> out, std::size_t wanted) {
  std::uint64_t lba = 0;
  std::uint64_t count = 0;
  bool write = false;
  switch (cdb[0]) {
    case op::kRead6:
    case op::kWrite6:
      // The 6-byte form has a 21-bit address: the low five bits of byte 1 on top of bytes 2 and 3.
      // The longer forms take a count of 0 literally and move nothing.
      lba = (cdb[1] & 0x1Fu) << 16 | Be16(cdb, 2);
      count = cdb[4] == 0 ? 256 : cdb[4];
      write = cdb[0] == op::kWrite6;
      break;
    case op::kRead10:
    case op::kWrite10:
      lba = Be32(cdb, 2);
      count = Be16(cdb, 7);
      write = cdb[0] == op::kWrite10;
      break;
    default:
      lba = Be32(cdb, 2);
      count = Be32(cdb, 6);
      write = cdb[0] == op::kWrite12;
      break;
  }
  if (lba + count > config_.blockCount) return Reply::Of(OutOfRange());
  const std::size_t size = config_.blockSize;
  if (write) {
    for (std::uint64_t block = 0; block < count; ++block) {
      const auto bytes = out.subspan(static_cast<std::size_t>(block) * size, size);
      // A block of zeros is removed from the map instead of stored. It still reads as zeros, and
      // wiping a medium frees its memory.
      if (std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; })) {
        medium_.erase(lba + block);
      } else {
        medium_[lba + block].assign(bytes.begin(), bytes.end());
      }
    }
    return Reply::Of(ScsiResult::Good());
  }
  // Only what the host's buffer can take is produced: a large medium may be asked for more
  // than memory holds.
  const std::uint64_t blocks = std::min<std::uint64_t>(count, (wanted + size - 1) / size);
  std::vector<std::uint8_t> data;
  CopyBlocks(lba, blocks, data);
  return Reply::Data(std::move(data));
}

// Starts from zeros and lays the stored blocks over them, walking only the map entries in range.
// It does no range check against the medium, so callers make it first.
void QorDevice::CopyBlocks(std::uint64_t lba, std::uint64_t count,
                           std::vector<std::uint8_t>& into) const {
  const std::size_t size = config_.blockSize;
  into.assign(static_cast<std::size_t>(count) * size, 0);
  for (auto it = medium_.lower_bound(lba); it != medium_.end() && it->first < lba + count; ++it) {
    std::copy(it->second.begin(), it->second.end(),
              into.begin() + static_cast<std::ptrdiff_t>((it->first - lba) * size));
  }
}

// A range that reaches past the medium gives an empty vector, as does a count of 0.
std::vector<std::uint8_t> QorDevice::MediumBlocks(std::uint32_t lba, std::uint32_t count) const {
  std::vector<std::uint8_t> data;
  if (std::uint64_t{lba} + count <= config_.blockCount) CopyBlocks(lba, count, data);
  return data;
}

QorDevice::Reply QorDevice::ReadBuffer(std::span<const std::uint8_t> cdb,
                                       const Modifiers& mods) const {
  if (cdb[1] != kModeData) return Reply::Of(InvalidField());
  const std::uint8_t buffer = cdb[2];
  const std::uint32_t offset = Be24(cdb, 3);
  const std::uint32_t length = Be24(cdb, 6);

  if (buffer == kQorVendorBuffer) {
    std::vector<std::uint8_t> block(kQorBlockLength, 0);
    if (offset == kQorInfoOffset) {
      PutLe32(block, 0x00, config_.infoMagic);
      // The version comes from the ROM where a tagged record exists, so after a successful update
      // this block shows the new one.
      PutLe32(block, 0x04, ShownVersion(config_.bios));
      PutLe32(block, 0x08, config_.flagWord);
      PutLe32(block, 0x0C, config_.productCode);
      PutLe32(block, 0x10, ShownVersion(config_.cardInterface));
      PutText(block, 0x20, VendorId());
      PutText(block, 0x28, ProductId());
      PutLe32(block, 0x38, config_.bios.start);
      // The configured ends are inclusive, while the block carries the address just past the
      // region.
      PutLe32(block, 0x3C, config_.bios.end + 1);
      PutLe32(block, 0x40, config_.cardInterface.start);
      PutLe32(block, 0x44, config_.cardInterface.end + 1);
      if (config_.noisyBlocks) {
        // The counter was raised before this handler ran, so the first read shows 1 and each
        // further one a different number. Two reads of an otherwise unchanged block therefore
        // differ.
        PutLe32(block, kQorInfoNoiseOffset,
                static_cast<std::uint32_t>(Occurrences(CommandKind::kInfoRead)));
      }
    } else if (offset == kQorStatusOffset) {
      const StatusWords status = CurrentStatus();
      PutLe32(block, 0x00, status.expected);
      PutLe32(block, 0x04, status.state | mods.statusBits.value_or(0));
      PutLe32(block, 0x08, status.current);
      if (config_.noisyBlocks) {
        PutLe32(block, kQorStatusNoiseOffset,
                static_cast<std::uint32_t>(Occurrences(CommandKind::kStatusRead)));
      }
    } else {
      return Reply::Of(InvalidField());
    }
    return Reply::Data(std::move(block));
  }

  // Reads address the ROM relative to 0x60000000: buffer id 0xA0 is ROM address 0.
  const std::uint32_t address =
      static_cast<std::uint32_t>(static_cast<std::uint8_t>(buffer - 0xA0)) << 24 | offset;
  if (!InRom(address, length)) return Reply::Of(OutOfRange());
  const auto begin = rom_.begin() + (address - config_.romBase);
  return Reply::Data({begin, begin + length});
}

QorDevice::Reply QorDevice::WriteBuffer(std::span<const std::uint8_t> cdb,
                                        std::span<const std::uint8_t> out, std::size_t index,
                                        const Modifiers& mods) {
  if (cdb[1] == kModeDownload) return Stage(cdb, out);
  if (cdb[1] == kModeDownloadSave) return Commit(cdb, out, index, mods);
  return Reply::Of(InvalidField());
}

// Holds the bytes back for a later commit and leaves the ROM alone. A chunk is taken whole or
// refused whole, and a refused one does not enter the checksum or the byte count.
QorDevice::Reply QorDevice::Stage(std::span<const std::uint8_t> cdb,
                                  std::span<const std::uint8_t> out) {
  const std::uint32_t address = std::uint32_t{cdb[2]} << 24 | Be24(cdb, 3);
  if (!InRom(address, out.size())) return Reply::Of(OutOfRange());
  if (out.empty()) return Reply::Of(ScsiResult::Good());
  // The checksum is the sum of the staged bytes modulo 256, carried on from chunk to chunk: 0xFF
  // and 0x02 give 0x01. The order of the chunks does not affect it.
  for (const std::uint8_t byte : out) stagedSum_ = static_cast<std::uint8_t>(stagedSum_ + byte);
  stagedBytes_ += static_cast<std::uint32_t>(out.size());
  staged_.push_back({address, {out.begin(), out.end()}});
  stagedRanges_.push_back({address, static_cast<std::uint32_t>(out.size())});
  return Reply::Of(ScsiResult::Good());
}

// Expects two data bytes, the checksum and a zero. A malformed commit is refused before anything
// is cleared, so the staged bytes survive and the host can try again. A wrong checksum still ends
// with good status and shows up only in the status block, so the host has to read that to learn
// the outcome.
QorDevice::Reply QorDevice::Commit(std::span<const std::uint8_t> cdb,
                                   std::span<const std::uint8_t> out, std::size_t index,
                                   const Modifiers& mods) {
  if (cdb[2] != 0 || Be24(cdb, 3) != 0 || out.size() != 2) return Reply::Of(InvalidField());
  if (out[1] != 0) return Reply::Of(InvalidParameter());

  const bool matched = out[0] == stagedSum_;
  commits_.push_back({index, out[0], stagedSum_, stagedBytes_, matched});
  std::vector<Chunk> chunks = std::move(staged_);
  const std::uint32_t expected = stagedBytes_;
  // Staging starts afresh whatever the outcome. After a failed checksum the host has to send the
  // chunks again, and the next sum does not carry over old bytes.
  staged_.clear();
  stagedSum_ = 0;
  stagedBytes_ = 0;

  // For staged bytes 01 02 03 the sum is 06: data 06 00 goes on to programming, while 07 00 stops
  // here with the checksum bit set and the ROM unchanged. Injected status bits stop a matching
  // commit in the same way.
  if (!matched || mods.statusBits) {
    const std::uint32_t state =
        (matched ? 0 : kQorStateChecksumFailed) | mods.statusBits.value_or(0);
    status_ = {expected, state, 0};
    return Reply::Of(ScsiResult::Good());
  }
  // Has to be read before the chunks are moved into the job on the next line.
  const bool empty = chunks.empty();
  job_ = Job{clock_.Now(), expected, mods.neverFinish, std::move(chunks)};
  // A device that does not announce updates gives the host nothing to wait for, so its
  // commit returns only once the ROM holds the new bytes. With nothing staged there is
  // nothing to wait for either.
  const bool synchronous = (config_.flagWord & kQorFlagUpdate) == 0;
  // Finishing here ignores the programming time, so the device is not busy afterwards. A job
  // marked to never finish is left running even in the synchronous case, and later commands then
  // find the device busy.
  if ((synchronous || empty) && !mods.neverFinish) FinishJob();
  return Reply::Of(ScsiResult::Good());
}

}  // namespace emulator
