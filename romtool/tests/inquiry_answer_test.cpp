// Why a device the system shows was not taken by the search, from one INQUIRY's answer.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>

#include "inquiry_answer.h"

namespace {

// Passes hand-built answers of one INQUIRY to ClassifyInquiryAnswer and compares the cause it
// names: a row either has an errno first, or leaves that 0 and varies the SCSI status, the host's
// result or the sense bytes.
TEST(InquiryAnswer, EachAnswerHasItsCause) {
  // Fixed-format sense: the key is in byte 2, the additional codes in bytes 12 and 13, and byte 7
  // counts what follows it, 8 + 10 = 18.
  const std::uint8_t notReady[18] = {0x70, 0, 0x02, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x04, 0x01};
  const std::uint8_t illegal[18] = {0x70, 0, 0x05, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x20, 0x00};
  // Descriptor format has the key in byte 1 and the codes in bytes 2 and 3, so this is the same
  // 2/04/01 as notReady.
  const std::uint8_t descriptorNotReady[8] = {0x72, 0x02, 0x04, 0x01};
  const struct {
    const char* what;
    InquiryAnswer answer;
    SilentCause cause;
  } table[] = {
      {"answers now", {}, SilentCause::kAnswersNow},
      {"node gone", {ENOENT}, SilentCause::kGone},
      {"no such device", {ENXIO}, SilentCause::kGone},
      {"node held for itself", {EBUSY}, SilentCause::kBusy},
      {"node closed to the user", {EACCES}, SilentCause::kDenied},
      {"not permitted", {EPERM}, SilentCause::kDenied},
      {"call failed", {EIO}, SilentCause::kFailed},
      {"host found nothing", {0, 0, 0x01}, SilentCause::kGone},
      {"time-out", {0, 0, 0x03}, SilentCause::kFailed},
      {"busy status", {0, 0x08}, SilentCause::kBusy},
      {"task set full", {0, 0x28}, SilentCause::kBusy},
      {"not ready", {0, 0x02, 0, 0x08, notReady, sizeof notReady}, SilentCause::kBusy},
      {"not ready, descriptor sense",
       {0, 0x02, 0, 0x08, descriptorNotReady, sizeof descriptorNotReady},
       SilentCause::kBusy},
      {"illegal request", {0, 0x02, 0, 0x08, illegal, sizeof illegal}, SilentCause::kFailed},
  };
  for (const auto& row : table) {
    EXPECT_EQ(ClassifyInquiryAnswer(row.answer), row.cause) << row.what;
  }
}

}  // namespace
