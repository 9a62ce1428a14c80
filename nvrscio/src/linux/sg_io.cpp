#include "linux/sg_io.h"

#include <climits>
#include <cstring>

namespace nvr::linux_sg {

void FillSgIoHeader(PassThroughRequest& request, sg_io_hdr_t& header) {
  std::memset(&header, 0, sizeof header);
  header.interface_id = 'S';
  switch (request.DataIn) {
    case kDataIn:
      header.dxfer_direction = SG_DXFER_FROM_DEV;
      break;
    case kDataOut:
      header.dxfer_direction = SG_DXFER_TO_DEV;
      break;
    default:
      // The unspecified direction of a command without data is simply no data phase.
      header.dxfer_direction = request.DataTransferLength == 0 ? SG_DXFER_NONE : SG_DXFER_UNKNOWN;
      break;
  }
  header.cmd_len = request.CdbLength;
  header.cmdp = request.Cdb;
  header.dxfer_len = request.DataTransferLength;
  header.dxferp = request.DataBuffer;
  header.mx_sb_len = request.SenseInfoLength;
  header.sbp = request.senseArea;
  header.timeout = request.TimeOutValue * 1000;
}

PassThroughOutcome ClassifySgIo(int ioctlResult, const sg_io_hdr_t& header,
                                PassThroughRequest& request) {
  if (ioctlResult < 0) return PassThroughOutcome::kRequestFailed;
  request.ScsiStatus = header.status;
  // A lost or timed-out request often comes back from a successful ioctl with only the
  // host or driver status set and no sense data.
  if (header.host_status != 0 || (header.driver_status & ~kDriverSense) != 0) {
    return PassThroughOutcome::kTransportFailed;
  }
  return PassThroughOutcome::kCompleted;
}

std::optional<std::string> LockFileName(std::string_view mutexName) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string name;
  for (char c : mutexName) {
    const auto byte = static_cast<unsigned char>(c);
    const bool plain = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                       (byte >= '0' && byte <= '9') || byte == '.' || byte == '_' || byte == '-';
    if (plain) {
      name += c;
    } else {
      name += '%';
      name += kHex[byte >> 4];
      name += kHex[byte & 0x0F];
    }
  }
  if (name.empty() || name == "." || name == ".." || name.size() > NAME_MAX) return std::nullopt;
  return name;
}

}  // namespace nvr::linux_sg
