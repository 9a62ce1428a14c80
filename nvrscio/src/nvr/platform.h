// The platform seam of nvrscio: the kernel services the library logic relies on. One
// implementation per platform (Linux SG_IO, Windows SPTI, an emulated one for tests); the
// logic above it is written once.
#pragma once

#include <cstdint>

namespace nvr {

// An open drive or mutex as the platform hands it out. 0 is "none"; -1 is the invalid
// value some platforms return on failure.
using Handle = std::intptr_t;
inline constexpr Handle kNullHandle = 0;
inline constexpr Handle kInvalidHandle = -1;

// The SCSI address of a drive. Length is 8 when the platform supplied it, else the whole
// record is zero.
struct ScsiAddress {
  std::uint32_t Length;
  std::uint8_t PortNumber;
  std::uint8_t PathId;
  std::uint8_t TargetId;
  std::uint8_t Lun;
};
static_assert(sizeof(ScsiAddress) == 8);

// Values of PassThroughRequest::DataIn.
inline constexpr std::uint8_t kDataOut = 0;
inline constexpr std::uint8_t kDataIn = 1;
inline constexpr std::uint8_t kDataUnspecified = 2;

// SCSI status BUSY: the device cannot take the command now.
inline constexpr std::uint8_t kScsiStatusBusy = 0x08;

inline constexpr std::uint32_t kSenseAreaSize = 32;
inline constexpr std::uint8_t kSenseInfoLength = 24;
inline constexpr std::uint32_t kTimeOutSeconds = 120;

// One direct pass-through request, written by the library before each command and handed
// to the platform, which translates it into its own request and writes ScsiStatus and the
// sense area back. The field order follows the 32-bit SCSI_PASS_THROUGH_DIRECT record, with
// the sense area after it.
struct PassThroughRequest {
  std::uint16_t Length;
  std::uint8_t ScsiStatus;
  std::uint8_t PathId;
  std::uint8_t TargetId;
  std::uint8_t Lun;
  std::uint8_t CdbLength;
  std::uint8_t SenseInfoLength;
  std::uint8_t DataIn;
  std::uint32_t DataTransferLength;
  std::uint32_t TimeOutValue;  // seconds
  void* DataBuffer;
  std::uint32_t SenseInfoOffset;
  std::uint8_t Cdb[16];
  std::uint32_t filler;
  std::uint8_t senseArea[kSenseAreaSize];
};
static_assert(sizeof(void*) != 4 || sizeof(PassThroughRequest) == 80);

// How a pass-through request ended, before its sense data is read.
enum class PassThroughOutcome : std::uint8_t {
  kCompleted,        // the device answered; ScsiStatus and the sense area hold its answer
  kTransportFailed,  // the request was issued but lost on the way (no usable answer)
  kRequestFailed,    // the system refused or failed the request itself
};

class Platform {
 public:
  virtual ~Platform() = default;

  // Whether the pass-through backend can run here at all; asked once, when attaching.
  virtual bool CheckPlatform() = 0;
  // Opens physical drive n (1 to 31) for reading and writing, shared. Returns kNullHandle
  // or kInvalidHandle when it cannot be opened.
  virtual Handle OpenDrive(int n) = 0;
  // Fills `address` (Length 8) and returns true, or returns false and leaves it alone.
  virtual bool QueryScsiAddress(Handle drive, ScsiAddress& address) = 0;
  // Issues `request` and waits for it (at most TimeOutValue seconds). The data moves
  // directly to or from request.DataBuffer; sense data goes into request.senseArea.
  virtual PassThroughOutcome PassThrough(Handle drive, PassThroughRequest& request) = 0;
  // Locks the drive's volume against other users; false when refused.
  virtual bool LockVolume(Handle drive) = 0;
  // Takes the file system off the locked volume; the outcome does not matter.
  virtual void DismountVolume(Handle drive) = 0;
  // Gives the volume back; false when refused.
  virtual bool UnlockVolume(Handle drive) = 0;
  // Whether a mutex of that name can exist here at all (the name fits what the platform
  // stores it in); asked before a scan with the longest name it can give.
  virtual bool MutexNameFits(const char* /*name*/) { return true; }
  // The cross-process mutex of that name if it exists, else kNullHandle.
  virtual Handle OpenNamedMutex(const char* name) = 0;
  // Creates the mutex (not owned), or opens it when it appeared meanwhile; kNullHandle on
  // failure.
  virtual Handle CreateNamedMutex(const char* name) = 0;
  // Takes the mutex without waiting; false when another holder has it.
  virtual bool TryTakeMutex(Handle mutex) = 0;
  virtual void ReleaseMutex(Handle mutex) = 0;
  // Closes a drive or mutex handle.
  virtual void CloseHandle(Handle handle) = 0;
  virtual void SleepMs(std::uint32_t milliseconds) = 0;
};

}  // namespace nvr
