// Which of the library's slots is which place the system shows: the library sorts the
// devices its scan takes by the address its own query reads (each field one byte, a device
// without an address after every one with one), and so does this pairing. Pure.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "device_places.h"

enum class Pairing {
  kNotScanned,  // no scan of its model was made: nothing is known of its slot
  kCertain,     // the place is this slot
  kUncertain,   // the place was taken, but which slot it is cannot be told
  kSilent,      // the scan did not take it
};

struct PlacePairing {
  Pairing pairing = Pairing::kUncertain;
  std::int32_t slot = -1;  // when kCertain
};

// Whether `a` comes before `b` in the library's order of its slots.
bool BeforeInLibraryOrder(const DiskPlace& a, const DiskPlace& b);
// Whether the library cannot tell `a` and `b` apart by its keys.
bool SameLibraryKey(const DiskPlace& a, const DiskPlace& b);

// `places` sorted in the library's order; places equal by its keys stay in the given order.
std::vector<DiskPlace> InLibraryOrder(std::vector<DiskPlace> places);

// The pairing of `places` (in the library's order) with a scan that took `scanCount` of
// them; `held` says which ones it took, where the system tells. A place is certain only
// when the places taken are exactly as many as the scan's slots and no other taken place
// shares its keys.
std::vector<PlacePairing> PairPlaces(const std::vector<DiskPlace>& places, std::int32_t scanCount,
                                     const std::optional<std::vector<bool>>& held);
