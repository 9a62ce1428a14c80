/*
 * Sorts the result of one INQUIRY into a cause by testing from the outside in: the system error,
 * then the host and driver status, then the device's own status and sense data. The first test
 * that matches decides.
 */
#include "inquiry_answer.h"

#include <cerrno>

namespace {

constexpr std::uint8_t kStatusGood = 0x00;
constexpr std::uint8_t kStatusBusy = 0x08;
constexpr std::uint8_t kStatusTaskSetFull = 0x28;
// The host adapter found nothing at the address: the device was unplugged.
constexpr std::uint16_t kHostNoConnect = 0x01;
constexpr std::uint16_t kDriverSense = 0x08;
constexpr std::uint8_t kSenseNotReady = 0x02;

// The sense key of fixed (0x70/0x71) or descriptor (0x72/0x73) sense data; -1 without one.
int SenseKey(const InquiryAnswer& a) {
  // Both formats need two bytes; the fixed one keeps its key in byte 2 and so needs three.
  if (!a.sense || a.senseLength < 2) return -1;
  // Drops the top bit, so 0xF0 counts as 0x70.
  const std::uint8_t code = a.sense[0] & 0x7F;
  if (code == 0x70 || code == 0x71) return a.senseLength >= 3 ? a.sense[2] & 0x0F : -1;
  if (code == 0x72 || code == 0x73) return a.sense[1] & 0x0F;
  return -1;
}

}  // namespace

SilentCause ClassifyInquiryAnswer(const InquiryAnswer& a) {
  if (a.systemError == ENOENT || a.systemError == ENODEV || a.systemError == ENXIO) {
    return SilentCause::kGone;
  }
  if (a.systemError == EBUSY) return SilentCause::kBusy;
  if (a.systemError == EACCES || a.systemError == EPERM) return SilentCause::kDenied;
  if (a.systemError != 0) return SilentCause::kFailed;
  if (a.hostStatus == kHostNoConnect) return SilentCause::kGone;
  // The sense bit alone is no failure: it only announces sense data.
  if (a.hostStatus != 0 || (a.driverStatus & ~kDriverSense) != 0) return SilentCause::kFailed;
  if (a.status == kStatusBusy || a.status == kStatusTaskSetFull) return SilentCause::kBusy;
  const int key = SenseKey(a);
  if (key == kSenseNotReady) return SilentCause::kBusy;
  // Key 0 and missing sense data (-1) both pass.
  if (a.status == kStatusGood && key <= 0) return SilentCause::kAnswersNow;
  return SilentCause::kFailed;
}
