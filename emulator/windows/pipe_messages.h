// The messages between a program's emulated system calls (the test nvrscio.dll) and
// qor-emu.exe, which holds the devices: one request, one reply, each a frame of a 32-bit
// little-endian length and that many bytes. The client turns the system's records (the
// SCSI_PASS_THROUGH_DIRECT of its own word size, the volume extents, ...) into these
// messages and back, so the host knows nothing of the client's layout.
//
// Decoding is a pure function of the bytes with every length checked: whatever a client
// sends, the host reads it or refuses it, never beyond it. Nothing here needs Windows.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace emulator::pipe {

// The environment variable that names the host's pipe to the programs it starts.
inline constexpr const char* kPipeVariable = "QOR_EMU_PIPE";

// The system's error codes the host answers with (their values in winerror.h).
namespace win_error {
inline constexpr std::uint32_t kInvalidFunction = 1;
inline constexpr std::uint32_t kFileNotFound = 2;
inline constexpr std::uint32_t kAccessDenied = 5;
inline constexpr std::uint32_t kInvalidHandle = 6;
inline constexpr std::uint32_t kNoMoreFiles = 18;
inline constexpr std::uint32_t kGenFailure = 31;
inline constexpr std::uint32_t kInvalidParameter = 87;
inline constexpr std::uint32_t kSemTimeout = 121;
inline constexpr std::uint32_t kInsufficientBuffer = 122;
inline constexpr std::uint32_t kNotLocked = 158;
inline constexpr std::uint32_t kFilenameTooLong = 206;  // ERROR_FILENAME_EXCED_RANGE
inline constexpr std::uint32_t kMoreData = 234;
inline constexpr std::uint32_t kIoDevice = 1117;
inline constexpr std::uint32_t kDeviceNotConnected = 1167;
}  // namespace win_error

// Bounds of what a message may carry.
inline constexpr std::size_t kMaxPath = 260;        // a path or a volume name, without its zero
inline constexpr std::size_t kMaxCdb = 16;          // SCSI_PASS_THROUGH_DIRECT's Cdb
inline constexpr std::size_t kMaxSense = 255;       // SenseInfoLength is one byte
inline constexpr std::uint32_t kMaxData = 0x10000;  // the adapter's MaximumTransferLength
inline constexpr std::size_t kMaxExtents = 8;
inline constexpr std::uint32_t kMaxFrame = kMaxData + 1024;

enum class Op : std::uint8_t {
  kOpen = 1,         // CreateFile of a drive or a volume
  kClose,            // CloseHandle of a handle the host gave
  kScsiAddress,      // IOCTL_SCSI_GET_ADDRESS
  kDeviceNumber,     // IOCTL_STORAGE_GET_DEVICE_NUMBER
  kAdapter,          // IOCTL_STORAGE_QUERY_PROPERTY, the adapter's standard descriptor
  kPassThrough,      // IOCTL_SCSI_PASS_THROUGH_DIRECT
  kVolumeExtents,    // IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS
  kVolumeControl,    // FSCTL_LOCK_VOLUME, FSCTL_DISMOUNT_VOLUME, FSCTL_UNLOCK_VOLUME
  kFindFirstVolume,  // FindFirstVolume
  kFindNextVolume,   // FindNextVolume
  kFindVolumeClose,  // FindVolumeClose
};
inline constexpr std::uint8_t kLastOp = static_cast<std::uint8_t>(Op::kFindVolumeClose);

enum class VolumeAction : std::uint8_t { kLock = 1, kDismount, kUnlock };

// SCSI_PASS_THROUGH_DIRECT's DataIn values.
inline constexpr std::uint8_t kDataOut = 0;
inline constexpr std::uint8_t kDataIn = 1;
inline constexpr std::uint8_t kDataUnspecified = 2;

// Whether a pass-through of that direction carries the caller's bytes to the device, or
// brings the device's back.
inline bool SendsData(std::uint8_t dataIn) {
  return dataIn != kDataIn;
}
inline bool ReceivesData(std::uint8_t dataIn) {
  return dataIn != kDataOut;
}

struct Request {
  Op op = Op::kOpen;
  std::uint32_t handle = 0;                   // every op but kOpen and kFindFirstVolume
  std::string path;                           // kOpen
  VolumeAction action = VolumeAction::kLock;  // kVolumeControl
  // kPassThrough:
  std::vector<std::uint8_t> cdb;  // 1 to kMaxCdb bytes
  std::uint8_t dataIn = kDataUnspecified;
  std::uint32_t transferLength = 0;  // at most kMaxData
  std::uint32_t bufferAddress = 0;   // the low 32 bits of the caller's data buffer's address
  std::uint32_t timeoutSeconds = 0;
  std::uint8_t senseLength = 0;       // the room the caller gave for sense data
  std::vector<std::uint8_t> dataOut;  // transferLength bytes when SendsData, else none
};

struct Extent {
  std::uint32_t diskNumber = 0;
  std::uint64_t startingOffset = 0;
  std::uint64_t length = 0;
};

// A reply of an error carries only `op` and `error`; the others carry what their op answers.
struct Reply {
  Op op = Op::kOpen;
  std::uint32_t error = 0;   // 0: the call succeeded; else the system's error code
  std::uint32_t handle = 0;  // kOpen, kFindFirstVolume
  std::string name;          // kFindFirstVolume, kFindNextVolume
  // kScsiAddress:
  std::uint8_t portNumber = 0, pathId = 0, targetId = 0, lun = 0;
  // kDeviceNumber:
  std::uint32_t deviceType = 0, deviceNumber = 0, partitionNumber = 0;
  // kAdapter:
  std::uint32_t maximumTransferLength = 0, alignmentMask = 0;
  std::uint8_t busType = 0;
  // kPassThrough:
  std::uint8_t scsiStatus = 0;
  std::uint32_t moved = 0;           // bytes of the data phase that moved
  std::vector<std::uint8_t> sense;   // at most the request's senseLength
  std::vector<std::uint8_t> dataIn;  // `moved` bytes when ReceivesData, else none
  // kVolumeExtents:
  std::vector<Extent> extents;  // at most kMaxExtents
};

// A message body (without its length) and back. Decoding refuses (nullopt) whatever breaks
// a bound above, ends early or leaves bytes over.
std::vector<std::uint8_t> EncodeRequest(const Request& request);
std::optional<Request> DecodeRequest(std::span<const std::uint8_t> body);
std::vector<std::uint8_t> EncodeReply(const Reply& reply);
std::optional<Reply> DecodeReply(std::span<const std::uint8_t> body);

// The 4 bytes that go before a body of `length` bytes, and the body length such 4 bytes
// announce (nullopt beyond kMaxFrame or for an empty body).
std::array<std::uint8_t, 4> FrameHeader(std::size_t length);
std::optional<std::uint32_t> FrameLength(std::span<const std::uint8_t, 4> header);

}  // namespace emulator::pipe
