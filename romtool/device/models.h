// The supported devices: their vendor and models, and how the library's scan recognises
// them. No device I/O here, so that code which only looks at the system can use the table.
#pragma once

#include <nvrscio.h>

#include <array>
#include <cstdint>

// INQUIRY tests for the library's scan: -1 (all bits set) for the model, else 0. Vendor
// "NAVIR   " and the first 14 bytes of the space-padded product name must match exactly.
std::int32_t NVRSCIO_CALL MatchQor720kx(const std::uint8_t* inquiryData);
std::int32_t NVRSCIO_CALL MatchQor508(const std::uint8_t* inquiryData);
// Any of the supported models: one scan for all of them.
std::int32_t NVRSCIO_CALL MatchSupported(const std::uint8_t* inquiryData);

// The supported models, in the order of the search: each one's INQUIRY test and product
// identification (as sysfs shows it, without padding), all of this vendor's.
inline constexpr const char* kSupportedVendor = "NAVIR";
struct SupportedModel {
  InquiryTest test;
  const char* product;
};
extern const std::array<SupportedModel, 2> kModels;
