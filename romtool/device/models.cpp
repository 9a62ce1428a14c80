/*
 * Recognises supported devices by comparing raw INQUIRY bytes with fixed vendor and product names,
 * using one shared comparison for the single-model tests and a walk over the model table for the
 * combined one.
 */
#include "models.h"

#include <cstring>

namespace {

// Character lists, not string literals, so no terminating zero is stored and sizeof is the field's
// exact width.
constexpr char kVendor[8] = {'N', 'A', 'V', 'I', 'R', ' ', ' ', ' '};
constexpr char kProduct720[16] = {'Q', 'O', 'R', '-', '7', '2', '0', 'K',
                                  'X', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
constexpr char kProduct508[16] = {'Q', 'O', 'R', '-', '5', '0', '8', ' ',
                                  ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
// The last two bytes of the product identification are not compared.
constexpr std::size_t kProductCompared = 14;

// Vendor starts at byte 8 and product at byte 16, so the caller's buffer must hold at least 30
// bytes (16 + 14).
std::int32_t Match(const std::uint8_t* inquiry, const char (&product)[16]) {
  if (std::memcmp(inquiry + 8, kVendor, sizeof kVendor) != 0) return 0;
  if (std::memcmp(inquiry + 16, product, kProductCompared) != 0) return 0;
  return -1;
}

}  // namespace

const std::array<SupportedModel, 2> kModels = {
    {{MatchQor720kx, "QOR-720KX"}, {MatchQor508, "QOR-508"}}};

std::int32_t NVRSCIO_CALL MatchQor720kx(const std::uint8_t* inquiryData) {
  return Match(inquiryData, kProduct720);
}

std::int32_t NVRSCIO_CALL MatchQor508(const std::uint8_t* inquiryData) {
  return Match(inquiryData, kProduct508);
}

std::int32_t NVRSCIO_CALL MatchSupported(const std::uint8_t* inquiryData) {
  for (const SupportedModel& model : kModels) {
    if (model.test(inquiryData) != 0) return -1;
  }
  return 0;
}
