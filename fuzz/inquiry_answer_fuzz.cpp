// One INQUIRY's answer as the system returned it, to ClassifyInquiryAnswer: never a read
// past the sense bytes written; a device that answered GOOD without sense answers now; a
// transport failure is never an answer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "inquiry_answer.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 7) return 0;
  InquiryAnswer answer;
  answer.systemError = data[0] % 8 == 0 ? 0 : data[0];
  answer.status = data[1];
  answer.hostStatus = static_cast<std::uint16_t>(data[2] | data[3] << 8);
  answer.driverStatus = static_cast<std::uint16_t>(data[4] | data[5] << 8);
  // The sense bytes in a buffer of exactly their length, so that a read past them shows.
  const std::vector<std::uint8_t> sense(data + 6, data + size);
  answer.sense = sense.empty() ? nullptr : sense.data();
  answer.senseLength = sense.size();
  const SilentCause cause = ClassifyInquiryAnswer(answer);
  if (answer.systemError == 0 && answer.hostStatus == 0 && answer.driverStatus == 0 &&
      answer.status == 0 && sense.empty()) {
    Check(cause == SilentCause::kAnswersNow);
  }
  if (answer.systemError != 0 || answer.hostStatus != 0) Check(cause != SilentCause::kAnswersNow);
  return 0;
}
