// The Windows pieces of a pass-through request that need no device: the drive path, the
// SPTI record built from a library request, how the answer is read back into it, and what
// the system's answers to the version query and to a zero-time-out wait mean.
#pragma once

#include <cstddef>

#include "nvr/platform.h"
#include "windows/win32.h"

namespace nvr::spti {

// The buffer of one IOCTL_SCSI_PASS_THROUGH_DIRECT, input and output alike: the system's
// own record, whose size and offsets differ between 32- and 64-bit Windows (the data
// pointer), then the sense area. On 32-bit Windows this is byte for byte the library's
// PassThroughRequest.
struct DirectRequest {
  SCSI_PASS_THROUGH_DIRECT header;
  ULONG filler;
  UCHAR sense[kSenseAreaSize];
};
static_assert(sizeof(void*) != 4 ||
              (sizeof(SCSI_PASS_THROUGH_DIRECT) == 44 && offsetof(DirectRequest, sense) == 48 &&
               sizeof(DirectRequest) == sizeof(PassThroughRequest)));

// "\\.\Physicaldrive" and up to ten digits, with the terminating zero.
inline constexpr std::size_t kDrivePathSize = 32;

// The path of physical drive n, as CreateFileA takes it.
void FormatDrivePath(int n, char (&path)[kDrivePathSize]);

// Whether the pass-through backend can run, from GetVersionExA's result and the platform
// id it reported: only the NT family has SPTI; no version number matters.
bool SupportsPassThrough(bool versionQueried, DWORD platformId);

// Fills `record` for `request`: data straight to or from request.DataBuffer, sense into
// the record's own cleared area.
void FillDirectRequest(const PassThroughRequest& request, DirectRequest& record);

// Reads the answer of an I/O control that returned `succeeded` with `record` as its
// buffer: the status and the sense area go back into `request`.
PassThroughOutcome ReadDirectAnswer(bool succeeded, const DirectRequest& record,
                                    PassThroughRequest& request);

// Whether a WaitForSingleObject(mutex, 0) that returned `waitResult` left the mutex owned
// by the calling thread.
bool MutexObtained(DWORD waitResult);

}  // namespace nvr::spti
