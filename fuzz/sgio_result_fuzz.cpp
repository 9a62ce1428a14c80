// The way from an SG_IO request to a result code: FillSgIoHeader's header for a request,
// then the kernel's answer (ioctl result, SCSI status, host and driver status, sense bytes
// up to mx_sb_len), ClassifySgIo and ComposeResult, checked against the rules:
//   - a failed ioctl, a host status or a driver status beyond DRIVER_SENSE: -1;
//   - sense data that names an error: ASC << 24 | ASCQ << 16 | key, from bytes 12, 13 and 2
//     in fixed format and from bytes 2, 3 and 1 in descriptor format (response code 0x72
//     or 0x73);
//   - else (no sense data, or key, ASC and ASCQ all 0) the status: GOOD or CONDITION MET 0,
//     BUSY or TASK SET FULL ResultBusy, anything else -1.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "linux/sg_io.h"
#include "nvr/library.h"
#include "nvrscio.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

std::int32_t Compose(std::uint8_t key, std::uint8_t asc, std::uint8_t ascq) {
  return static_cast<std::int32_t>(std::uint32_t{asc} << 24 | std::uint32_t{ascq} << 16 |
                                   (key & 0x0Fu));
}

void CheckHeader(nvr::PassThroughRequest& request, const sg_io_hdr_t& header) {
  Check(header.interface_id == 'S');
  int direction;
  switch (request.DataIn) {
    case nvr::kDataIn:
      direction = SG_DXFER_FROM_DEV;
      break;
    case nvr::kDataOut:
      direction = SG_DXFER_TO_DEV;
      break;
    default:
      direction = request.DataTransferLength == 0 ? SG_DXFER_NONE : SG_DXFER_UNKNOWN;
      break;
  }
  Check(header.dxfer_direction == direction);
  Check(header.cmd_len == request.CdbLength && header.cmdp == request.Cdb);
  Check(header.dxfer_len == request.DataTransferLength && header.dxferp == request.DataBuffer);
  Check(header.mx_sb_len == request.SenseInfoLength && header.sbp == request.senseArea);
  Check(header.timeout == request.TimeOutValue * 1000u);
  Check(header.iovec_count == 0 && header.flags == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);

  // The request, as the library writes it before each command (sense area cleared).
  nvr::PassThroughRequest request{};
  request.Length = 44;
  request.CdbLength = input.ConsumeIntegralInRange<std::uint8_t>(6, 16);
  request.SenseInfoLength = nvr::kSenseInfoLength;
  request.DataIn = input.ConsumeIntegral<std::uint8_t>();
  request.DataTransferLength = input.ConsumeIntegralInRange<std::uint32_t>(0, 0x10000);
  request.TimeOutValue = nvr::kTimeOutSeconds;
  std::uint8_t buffer[4];
  request.DataBuffer = buffer;
  request.SenseInfoOffset = offsetof(nvr::PassThroughRequest, senseArea);
  sg_io_hdr_t header;
  std::memset(&header, 0x5A, sizeof header);
  nvr::linux_sg::FillSgIoHeader(request, header);
  CheckHeader(request, header);

  // The kernel's answer.
  const int ioctlResult = input.ConsumeBool() ? -1 : 0;
  header.status = input.ConsumeIntegral<std::uint8_t>();
  header.host_status = input.ConsumeBool() ? input.ConsumeIntegral<std::uint16_t>() : 0;
  header.driver_status = input.ConsumeIntegral<std::uint8_t>() % 3 == 0
                             ? input.ConsumeIntegral<std::uint16_t>()
                             : (input.ConsumeBool() ? nvr::linux_sg::kDriverSense : 0);
  const std::vector<std::uint8_t> sense = input.ConsumeRemainingBytes<std::uint8_t>();
  const std::size_t written = std::min<std::size_t>(sense.size(), header.mx_sb_len);
  if (ioctlResult == 0) {
    std::copy_n(sense.begin(), written, header.sbp);
    header.sb_len_wr = static_cast<unsigned char>(written);
  }
  std::uint8_t stored[nvr::kSenseAreaSize] = {};
  std::memcpy(stored, request.senseArea, sizeof stored);

  request.ScsiStatus = 0xEE;
  const nvr::PassThroughOutcome outcome = nvr::linux_sg::ClassifySgIo(ioctlResult, header, request);
  if (ioctlResult < 0) {
    Check(outcome == nvr::PassThroughOutcome::kRequestFailed);
  } else {
    Check(request.ScsiStatus == header.status);
  }
  // Classifying reads the answer and changes no sense byte.
  Check(std::memcmp(stored, request.senseArea, sizeof stored) == 0);
  const std::int32_t result = nvr::ComposeResult(outcome, request.ScsiStatus, request.senseArea);

  const bool transportFailed =
      header.host_status != 0 || (header.driver_status & ~nvr::linux_sg::kDriverSense) != 0;
  const bool noSense =
      std::all_of(stored, stored + sizeof stored, [](std::uint8_t b) { return b == 0; });
  // The code the sense data names, if any.
  std::int32_t sensed = 0;
  if (!noSense) {
    const bool descriptor = (stored[0] & 0x7F) == 0x72 || (stored[0] & 0x7F) == 0x73;
    sensed = descriptor ? Compose(stored[1], stored[2], stored[3])
                        : Compose(stored[2], stored[12], stored[13]);
  }
  std::int32_t expected;
  if (ioctlResult < 0 || transportFailed) {
    expected = ResultPassThroughFailed;
  } else if (sensed != 0) {
    expected = sensed;
  } else {
    // No sense data, or sense data that names no error: the status decides.
    switch (header.status) {
      case 0x00:  // GOOD
      case 0x04:  // CONDITION MET
        expected = 0;
        break;
      case 0x08:  // BUSY
      case 0x28:  // TASK SET FULL
        expected = ResultBusy;
        break;
      default:
        expected = ResultPassThroughFailed;
        break;
    }
  }
  Check(result == expected);
  // Sense bytes past what the kernel may write are never there.
  Check(std::all_of(stored + nvr::kSenseInfoLength, stored + sizeof stored,
                    [](std::uint8_t b) { return b == 0; }));
  return 0;
}
