// The QOR storage device as a SCSI target: identity, the vendor protocol over READ BUFFER and
// WRITE BUFFER (information block, ROM chunks, checksum commit, status block), a small storage
// medium for the standard block commands, fault injection and a record of everything received.
//
// Time comes only from the Clock given at construction; nothing here sleeps or touches files
// except LoadRom/SaveRom. The device looks at the clock whenever it is called, so accessors
// whose answer depends on time (the ROM, the programmed ranges) are not const. The class is
// not thread-safe: whoever attaches it serialises calls.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "emulator/scsi_target.h"

namespace emulator {

// The vendor protocol's fixed values.
inline constexpr std::uint32_t kQorInfoMagic = 0x30323751;  // "Q720" as a little-endian word
inline constexpr std::uint32_t kQorFlagUpdate = 0x20;       // flag word: accepts firmware updates
inline constexpr std::uint32_t kQorAbsentVersion = 0xFFFFFFFF;
inline constexpr std::uint8_t kQorVendorBuffer = 4;  // READ BUFFER id of the two blocks
inline constexpr std::uint32_t kQorInfoOffset = 0x1000;
inline constexpr std::uint32_t kQorStatusOffset = 0x1080;
inline constexpr std::size_t kQorBlockLength = 128;          // both blocks
inline constexpr std::uint32_t kQorStateFinished = 0x00001;  // status block state bits
inline constexpr std::uint32_t kQorStateChecksumFailed = 0x10000;
// Where a noisy device (QorDeviceConfig::noisyBlocks) counts the reads of each block: words
// that no host interprets.
inline constexpr std::uint32_t kQorInfoNoiseOffset = 0x14;
inline constexpr std::uint32_t kQorStatusNoiseOffset = 0x0C;

// Firmware that carries its own version: a region whose last 8 bytes are this tag and a
// version word (little-endian) reports that version in the information block, so that a
// programmed image's versions show there; any other region reports its configured version.
inline constexpr std::uint8_t kQorVersionTag[4] = {'Q', 'V', 'E', 'R'};
inline constexpr std::uint32_t kQorVersionRecordLength = 8;

enum class QorModel : std::uint8_t {
  kQor720kx,  // "NAVIR   " / "QOR-720KX       "
  kQor508,    // "NAVIR   " / "QOR-508         "
  kCustom,    // customVendor / customProduct: a disk the firmware tool must skip
};

struct RomRegion {
  std::uint32_t version = kQorAbsentVersion;  // digits in bits 16-19, 8-11, 0-3
  std::uint32_t start = 0;
  std::uint32_t end = 0;  // inclusive; the information block carries end + 1 (32-bit, wraps)
};

// Where an attachment presents the device; the model itself does not use it.
struct ScsiAddress {
  std::uint16_t port = 0;  // a host number; the library's query keeps one byte of it
  std::uint8_t path = 0;
  std::uint8_t target = 0;
  std::uint8_t lun = 0;
};

// What a new device's medium holds.
enum class MediumContents : std::uint8_t {
  kBlank,         // zeros
  kFatPartition,  // a partition table with one FAT partition labelled with the product name
                  // (512-byte blocks; see fat_medium.h)
};

struct QorDeviceConfig {
  QorModel model = QorModel::kQor720kx;
  std::string customVendor = "OTHERCO";      // space-padded or cut to 8 bytes
  std::string customProduct = "PLAIN DISK";  // space-padded or cut to 16 bytes
  std::string revision = "1.00";             // space-padded or cut to 4 bytes
  // The last two bytes of the INQUIRY product identification (bytes 30-31), which the
  // information block does not carry; empty: spaces.
  std::string inquiryProductTail;
  std::string serialNumber = "QOR0000001";  // INQUIRY page 0x80

  ScsiAddress address;
  bool addressQueryFails = false;

  // ROM address space: [romBase, romBase + romSize), which must fit in 32 bits.
  std::uint32_t romBase = 0;
  std::uint32_t romSize = 0x80000;
  std::uint8_t romFill = 0xFF;  // contents of a new device's ROM

  RomRegion bios{0x00010000, 0x00000, 0x0FFFF};           // region 0
  RomRegion cardInterface{0x00010000, 0x10000, 0x7FFFF};  // region 2
  std::uint32_t infoMagic = kQorInfoMagic;  // anything else makes the host ignore the layout
  std::uint32_t flagWord = kQorFlagUpdate;  // without kQorFlagUpdate a commit programs at once
  std::uint32_t productCode = 0x07200001;

  // How long a commit keeps the device busy before the ROM holds the new bytes.
  std::chrono::milliseconds programmingTime{200};
  // Each block carries, in a word no host interprets, how many times it has been read (this
  // read included), so that no two reads of a block are alike.
  bool noisyBlocks = false;

  // The storage medium behind READ CAPACITY and READ/WRITE(6/10/12).
  std::uint32_t blockCount = 2048;
  std::uint32_t blockSize = 512;
  MediumContents medium = MediumContents::kBlank;

  // Whether the transport hands the sense data to the host with a CHECK CONDITION (SG_IO,
  // SPTI), so the device keeps none. Without it (USB Bulk-Only) the host fetches it with
  // REQUEST SENSE: the device keeps the sense of the last command until then.
  bool autosense = true;
};

// What a command is, for fault triggers and the record.
enum class CommandKind : std::uint8_t {
  kAny,         // every command (only meaningful as a trigger)
  kInquiry,     // INQUIRY
  kInfoRead,    // READ BUFFER mode 2, buffer 4, offset 0x1000
  kStatusRead,  // READ BUFFER mode 2, buffer 4, offset 0x1080
  kRomRead,     // READ BUFFER mode 2, any other buffer id
  kRomWrite,    // WRITE BUFFER mode 4
  kCommit,      // WRITE BUFFER mode 5
  kOther,       // everything else, malformed commands included
};
inline constexpr std::size_t kCommandKindCount = 8;

// Which received commands a fault applies to: the occurrences first .. first + count - 1 of
// commands of `kind`, counted from 1 since the device was built.
struct FaultTrigger {
  static constexpr std::uint64_t kForever = std::numeric_limits<std::uint64_t>::max();

  CommandKind kind = CommandKind::kAny;
  std::uint64_t first = 1;
  std::uint64_t count = 1;

  static FaultTrigger Nth(CommandKind kind, std::uint64_t n) { return {kind, n, 1}; }
  static FaultTrigger From(CommandKind kind, std::uint64_t n) { return {kind, n, kForever}; }
};

struct Fault {
  enum class Type : std::uint8_t {
    // Answer instead of the command, which then has no effect:
    kCheckCondition,  // CHECK CONDITION with senseKey/asc/ascq
    kStatusOnly,      // SCSI status `status` with no sense data (BUSY, TASK SET FULL, ...)
    kHostFailure,     // Transport::kHostFailure, no sense
    kRequestFailed,   // Transport::kRequestFailed
    kDeviceGone,      // kHostFailure for this command and every later one
    // Change how the command is carried out:
    kStatusFailureBits,  // commit: programming fails with `value` as state bits, ROM unchanged;
                         // status read: `value` is ORed into the state bits of this reply
    kNeverFinish,        // commit: programming starts but never finishes (until PowerCycle)
    kFlipByte,           // data-in: byte `value` of the reply is XORed with `mask`
    kShortTransfer,      // data-in: at most `value` bytes are moved, the rest is residual
    kSlow,               // the answer carries `latency`
  };

  Type type = Type::kCheckCondition;
  std::uint8_t senseKey = 0;
  std::uint8_t asc = 0;
  std::uint8_t ascq = 0;
  std::uint8_t status = 0;
  std::uint8_t mask = 0;
  std::uint32_t value = 0;
  std::chrono::milliseconds latency{0};

  // NOT READY, logical unit not ready, operation in progress (04h/07h).
  static Fault Busy() { return CheckCondition(0x02, 0x04, 0x07); }
  static Fault CheckCondition(std::uint8_t key, std::uint8_t asc, std::uint8_t ascq) {
    Fault f;
    f.type = Type::kCheckCondition;
    f.senseKey = key;
    f.asc = asc;
    f.ascq = ascq;
    return f;
  }
  static Fault StatusOnly(std::uint8_t scsiStatus) {
    Fault f;
    f.type = Type::kStatusOnly;
    f.status = scsiStatus;
    return f;
  }
  static Fault HostFailure() { return Of(Type::kHostFailure); }
  static Fault RequestFailed() { return Of(Type::kRequestFailed); }
  static Fault DeviceGone() { return Of(Type::kDeviceGone); }
  static Fault StatusFailureBits(std::uint32_t bits) { return Of(Type::kStatusFailureBits, bits); }
  static Fault NeverFinish() { return Of(Type::kNeverFinish); }
  static Fault FlipByte(std::uint32_t index, std::uint8_t xorMask = 0x01) {
    Fault f = Of(Type::kFlipByte, index);
    f.mask = xorMask;
    return f;
  }
  static Fault ShortTransfer(std::uint32_t bytesMoved) {
    return Of(Type::kShortTransfer, bytesMoved);
  }
  static Fault Slow(std::chrono::milliseconds delay) {
    Fault f = Of(Type::kSlow);
    f.latency = delay;
    return f;
  }

 private:
  static Fault Of(Type type, std::uint32_t value = 0) {
    Fault f;
    f.type = type;
    f.value = value;
    return f;
  }
};

// One command as it arrived, with the answer it got.
// The data phase a CDB announces: its direction and how many bytes.
struct CdbDataPhase {
  DataDirection direction = DataDirection::None;
  std::uint64_t length = 0;
};

struct ReceivedCommand {
  std::vector<std::uint8_t> cdb;
  DataDirection direction = DataDirection::None;
  std::size_t dataLength = 0;
  std::int64_t client = 0;
  bool volumeLocked = false;
  CommandKind kind = CommandKind::kOther;
  std::chrono::milliseconds at{0};
  ScsiResult result;
  std::size_t bytesMoved = 0;
};

struct ProtocolViolation {
  std::size_t command = 0;  // index into Commands()
  std::string description;
};

struct RomRange {
  std::uint32_t address = 0;
  std::uint32_t length = 0;
  friend bool operator==(const RomRange&, const RomRange&) = default;
};

struct CommitRecord {
  std::size_t command = 0;
  std::uint8_t received = 0;  // the checksum the host sent
  std::uint8_t staged = 0;    // the 8-bit sum of the bytes staged since the previous commit
  std::uint32_t stagedBytes = 0;
  bool matched = false;
};

struct WriteBufferArrival {
  std::size_t command = 0;
  std::uint8_t mode = 0;  // 0xFF when the CDB was too short to carry one
  bool volumeLocked = false;
  std::int64_t client = 0;
};

// How the device answers, where SCSI leaves the choice to it:
// - Status block: all zero until the first commit (a noisy device's read counter aside). A
//   commit whose checksum matches shows {expected = bytes staged, state 0, current counting
//   from 0 towards expected} for the programming time, then {expected, finished, expected};
//   a mismatch shows {expected, 0x10000, 0} at once. The last outcome stays until the next
//   commit.
// - While programming, every command except status reads, INQUIRY and REQUEST SENSE answers
//   NOT READY 04h/07h. REQUEST SENSE then reports 04h/07h with the progress indication.
// - Without autosense, REQUEST SENSE first reports the sense of the command before it, once;
//   every other command replaces that sense with its own (none when it passed).
// - MODE SENSE(6)/(10) offer the caching page (08h, write cache off) alone or as all pages
//   (3Fh), after a short block descriptor unless DBD is set; the medium is never write
//   protected. Saved values are not offered (39h/00h).
// - ILLEGAL REQUEST: 20h/00h unknown opcode or empty CDB; 24h/00h a CDB shorter than its
//   opcode needs, a mode, buffer id, offset, page or length the device does not offer;
//   21h/00h a ROM address or block outside the ROM or the medium; 26h/00h a commit whose
//   second byte is not 0.
// - ABORTED COMMAND 4Bh/00h (data phase error) when the host's data phase cannot carry the
//   command: data-out shorter than the CDB announces, or a data direction against the opcode.
//   Both are also recorded as protocol violations, as is every other disagreement between the
//   CDB (its length, its length field) and the data phase.
class QorDevice final : public ScsiTarget {
 public:
  // Throws std::invalid_argument when the ROM or the medium cannot exist (zero sizes, a ROM
  // that runs past 0xFFFFFFFF, a FAT partition on blocks other than 512 bytes or on too few).
  QorDevice(QorDeviceConfig config, const Clock& clock);

  ScsiResult Execute(const ScsiCommand& command) override;

  const QorDeviceConfig& Config() const { return config_; }
  // The data phase `cdb` asks for, as this device reads it: nullopt for an opcode it does not
  // know or a CDB too short for its opcode.
  std::optional<CdbDataPhase> ExpectedDataPhase(std::span<const std::uint8_t> cdb) const;
  // The identification as INQUIRY and the information block carry it: 8 and 16 bytes.
  std::string VendorId() const;
  std::string ProductId() const;
  // The product identification as INQUIRY answers it.
  std::string InquiryProductId() const;

  // Fault injection. Faults stay armed until cleared; several may match one command, in which
  // case the first that replaces the answer wins and every modifier applies.
  void InjectFault(const FaultTrigger& trigger, const Fault& fault);
  void ClearFaults() { faults_.clear(); }
  // How many commands of a kind have arrived (kAny: all of them).
  std::uint64_t Occurrences(CommandKind kind) const;

  // Pulling the plug: every command fails with a host failure until PowerCycle.
  void Unplug() { gone_ = true; }
  bool IsGone() const { return gone_; }
  // Power off and on: staging and a running programming are dropped (the ROM keeps its old
  // bytes), the status block goes back to idle and an unplugged device is back. The ROM,
  // the medium, the faults and the record survive.
  void PowerCycle();
  bool IsProgramming();
  bool MediumRemovalPrevented() const { return preventRemoval_; }

  // The ROM. Addresses are ROM addresses; false when [address, address + size) is not all ROM.
  std::span<const std::uint8_t> Rom();
  bool ReadRom(std::uint32_t address, std::span<std::uint8_t> out);
  bool WriteRom(std::uint32_t address, std::span<const std::uint8_t> bytes);
  // Raw image of exactly romSize bytes. Load refuses a file of another size and leaves the ROM
  // as it was; save writes a temporary file and renames it over `file`.
  bool LoadRom(const std::filesystem::path& file);
  bool SaveRom(const std::filesystem::path& file);
  // Changes whenever the ROM contents change (programming finished, WriteRom, LoadRom), so an
  // attachment knows when to save a backing file.
  std::uint64_t RomGeneration() {
    Settle();
    return romGeneration_;
  }

  // The storage medium is sparse: blocks never written read as zeros, so a large medium costs
  // only what is written to it. Empty when the range is not all medium.
  std::vector<std::uint8_t> MediumBlocks(std::uint32_t lba, std::uint32_t count) const;

  // The record.
  const std::vector<ReceivedCommand>& Commands() const { return commands_; }
  const std::vector<ProtocolViolation>& Violations() const { return violations_; }
  // One entry per accepted mode-4 chunk.
  const std::vector<RomRange>& StagedRanges() const { return stagedRanges_; }
  // One entry per contiguous run of chunks, appended when programming writes them to the ROM.
  const std::vector<RomRange>& ProgrammedRanges() {
    Settle();
    return programmedRanges_;
  }
  // Every commit that reached the checksum comparison.
  const std::vector<CommitRecord>& Commits() const { return commits_; }
  // Every WRITE BUFFER, whatever became of it.
  const std::vector<WriteBufferArrival>& WriteBufferArrivals() const { return writeBuffers_; }
  void ClearRecord();

 private:
  struct Chunk {
    std::uint32_t address;
    std::vector<std::uint8_t> bytes;
  };
  struct Job {
    std::chrono::milliseconds started;
    std::uint32_t expected;
    bool stuck;
    std::vector<Chunk> chunks;
  };
  struct StatusWords {
    std::uint32_t expected = 0;
    std::uint32_t state = 0;
    std::uint32_t current = 0;
  };
  struct Modifiers;
  struct Reply;

  void Settle();
  void FinishJob();
  StatusWords CurrentStatus() const;
  std::uint32_t JobProgress() const;
  bool InRom(std::uint64_t address, std::uint64_t length) const;
  // The version the information block shows for `region`: the ROM's own, else the configured.
  std::uint32_t ShownVersion(const RomRegion& region) const;
  bool CheckDataPhase(const ScsiCommand& command, std::size_t index);
  void Violation(std::size_t index, std::string description);

  Reply Dispatch(const ScsiCommand& command, std::size_t index, const Modifiers& mods);
  Reply Inquiry(std::span<const std::uint8_t> cdb) const;
  Reply RequestSense(std::span<const std::uint8_t> cdb) const;
  Reply ReadCapacity(std::span<const std::uint8_t> cdb) const;
  Reply ModeSense(std::span<const std::uint8_t> cdb) const;
  void KeepSense(std::span<const std::uint8_t> cdb, const ScsiResult& result);
  std::string MediumLabel() const;
  std::uint32_t VolumeId() const;
  Reply SynchronizeCache(std::span<const std::uint8_t> cdb) const;
  Reply MediumTransfer(std::span<const std::uint8_t> cdb, std::span<const std::uint8_t> out,
                       std::size_t wanted);
  void CopyBlocks(std::uint64_t lba, std::uint64_t count, std::vector<std::uint8_t>& into) const;
  Reply ReadBuffer(std::span<const std::uint8_t> cdb, const Modifiers& mods) const;
  Reply WriteBuffer(std::span<const std::uint8_t> cdb, std::span<const std::uint8_t> out,
                    std::size_t index, const Modifiers& mods);
  Reply Stage(std::span<const std::uint8_t> cdb, std::span<const std::uint8_t> out);
  Reply Commit(std::span<const std::uint8_t> cdb, std::span<const std::uint8_t> out,
               std::size_t index, const Modifiers& mods);

  QorDeviceConfig config_;
  const Clock& clock_;
  std::vector<std::uint8_t> rom_;
  std::map<std::uint64_t, std::vector<std::uint8_t>> medium_;  // written blocks by LBA
  std::uint64_t romGeneration_ = 0;

  std::vector<Chunk> staged_;
  std::uint8_t stagedSum_ = 0;
  std::uint32_t stagedBytes_ = 0;
  std::optional<Job> job_;
  StatusWords status_;  // what the status block shows when no job runs
  bool gone_ = false;
  bool preventRemoval_ = false;
  std::optional<ScsiResult> pendingSense_;  // without autosense: the last command's sense

  std::vector<std::pair<FaultTrigger, Fault>> faults_;
  std::array<std::uint64_t, kCommandKindCount> occurrences_{};

  std::vector<ReceivedCommand> commands_;
  std::vector<ProtocolViolation> violations_;
  std::vector<RomRange> stagedRanges_;
  std::vector<RomRange> programmedRanges_;
  std::vector<CommitRecord> commits_;
  std::vector<WriteBufferArrival> writeBuffers_;
};

}  // namespace emulator
