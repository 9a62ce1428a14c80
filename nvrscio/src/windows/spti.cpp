#include "windows/spti.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace nvr::spti {

void FormatDrivePath(int n, char (&path)[kDrivePathSize]) {
  std::snprintf(path, sizeof path, "\\\\.\\Physicaldrive%d", n);
}

bool SupportsPassThrough(bool versionQueried, DWORD platformId) {
  return versionQueried && platformId == VER_PLATFORM_WIN32_NT;
}

void FillDirectRequest(const PassThroughRequest& request, DirectRequest& record) {
  std::memset(&record, 0, sizeof record);
  SCSI_PASS_THROUGH_DIRECT& header = record.header;
  header.Length = sizeof header;
  header.PathId = request.PathId;
  header.TargetId = request.TargetId;
  header.Lun = request.Lun;
  header.CdbLength = request.CdbLength;
  header.SenseInfoLength =
      static_cast<UCHAR>(std::min<std::size_t>(request.SenseInfoLength, sizeof record.sense));
  switch (request.DataIn) {
    case kDataIn:
      header.DataIn = SCSI_IOCTL_DATA_IN;
      break;
    case kDataOut:
      header.DataIn = SCSI_IOCTL_DATA_OUT;
      break;
    default:
      header.DataIn = SCSI_IOCTL_DATA_UNSPECIFIED;
      break;
  }
  header.DataTransferLength = request.DataTransferLength;
  header.TimeOutValue = request.TimeOutValue;
  header.DataBuffer = request.DataBuffer;
  header.SenseInfoOffset = offsetof(DirectRequest, sense);
  static_assert(sizeof header.Cdb == sizeof request.Cdb);
  std::memcpy(header.Cdb, request.Cdb, sizeof header.Cdb);
}

PassThroughOutcome ReadDirectAnswer(bool succeeded, const DirectRequest& record,
                                    PassThroughRequest& request) {
  if (!succeeded) return PassThroughOutcome::kRequestFailed;
  // SPTI has no separate transport status: a request lost on the way fails the I/O
  // control itself. A status other than GOOD with no sense data is left for the result
  // composition to judge.
  request.ScsiStatus = record.header.ScsiStatus;
  static_assert(sizeof request.senseArea == sizeof record.sense);
  std::memcpy(request.senseArea, record.sense, sizeof request.senseArea);
  return PassThroughOutcome::kCompleted;
}

bool MutexObtained(DWORD waitResult) {
  // WAIT_ABANDONED: the previous holder ended without releasing the mutex, and the system
  // has handed it to this thread, owned, exactly as with WAIT_OBJECT_0. The mutex guards
  // a single pass-through request and no shared data, so there is nothing to repair: the
  // dead holder's request ended when its handle was closed. Counting it as not obtained
  // would also be wrong in practice, since the caller would then never release the
  // ownership it was given, locking every other process out of the device.
  return waitResult == WAIT_OBJECT_0 || waitResult == WAIT_ABANDONED;
}

}  // namespace nvr::spti
