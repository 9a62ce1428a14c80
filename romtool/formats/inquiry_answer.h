// What a device's answer to one INQUIRY says of it: the outcome of the system's
// pass-through call, read apart from any device I/O.
#pragma once

#include <cstddef>
#include <cstdint>

// Why a device the system shows was not taken by the library's search.
enum class SilentCause {
  kFailed,      // its INQUIRY failed
  kBusy,        // it answered busy (or another program holds its node for itself)
  kGone,        // it is no longer there
  kDenied,      // this user may not open its node (permissions)
  kAnswersNow,  // it failed the search's INQUIRY but answers one now (it was starting)
};

// One pass-through INQUIRY as the system returned it.
struct InquiryAnswer {
  int systemError = 0;  // errno of the open or of the call; 0 when it returned
  std::uint8_t status = 0;
  std::uint16_t hostStatus = 0;
  std::uint16_t driverStatus = 0;
  const std::uint8_t* sense = nullptr;
  std::size_t senseLength = 0;  // bytes of `sense` the call wrote
};

// kAnswersNow when the device answered GOOD; else why not.
SilentCause ClassifyInquiryAnswer(const InquiryAnswer& answer);
