// The Linux pieces of a pass-through request that need no device: how a request becomes
// an sg_io_hdr, how the answer is classified, and how a mutex name becomes a file name.
#pragma once

#include <scsi/sg.h>

#include <optional>
#include <string>
#include <string_view>

#include "nvr/platform.h"

// glibc's <scsi/sg.h> lacks the kernel's value for a transfer of unknown direction.
#ifndef SG_DXFER_UNKNOWN
#define SG_DXFER_UNKNOWN (-5)
#endif

namespace nvr::linux_sg {

inline constexpr unsigned kTimeoutMs = kTimeOutSeconds * 1000;
// The driver_status bit that only says sense data came back.
inline constexpr unsigned kDriverSense = 0x08;

// Fills `header` for `request`; sense goes straight into request.senseArea and data
// straight to or from request.DataBuffer.
void FillSgIoHeader(PassThroughRequest& request, sg_io_hdr_t& header);

// Classifies an SG_IO call that returned `ioctlResult` and left `header` behind, and
// copies the SCSI status into request.ScsiStatus.
PassThroughOutcome ClassifySgIo(int ioctlResult, const sg_io_hdr_t& header,
                                PassThroughRequest& request);

// The lock-file name for a mutex name: every byte outside [A-Za-z0-9._-] as %XX, so that
// no name can leave the lock directory. Nothing when the result is not a usable file name.
std::optional<std::string> LockFileName(std::string_view mutexName);

}  // namespace nvr::linux_sg
