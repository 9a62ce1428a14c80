#include "place_pairing.h"

#include <algorithm>
#include <array>
#include <cstdio>

namespace {

struct LibraryKey {
  bool known = false;
  std::array<std::uint8_t, 4> address{};
};

LibraryKey KeyOf(const DiskPlace& place) {
  LibraryKey key;
  unsigned h, c, t, l;
  char tail;
  if (!place.addressAnswers ||
      std::sscanf(place.address.c_str(), "%u:%u:%u:%u%c", &h, &c, &t, &l, &tail) != 4) {
    return key;
  }
  // The library keeps each field in one byte: host 300 sorts as 44.
  key.known = true;
  key.address = {static_cast<std::uint8_t>(h), static_cast<std::uint8_t>(c),
                 static_cast<std::uint8_t>(t), static_cast<std::uint8_t>(l)};
  return key;
}

}  // namespace

bool BeforeInLibraryOrder(const DiskPlace& a, const DiskPlace& b) {
  const LibraryKey x = KeyOf(a), y = KeyOf(b);
  if (x.known != y.known) return x.known;
  return x.address < y.address;
}

bool SameLibraryKey(const DiskPlace& a, const DiskPlace& b) {
  return !BeforeInLibraryOrder(a, b) && !BeforeInLibraryOrder(b, a);
}

std::vector<DiskPlace> InLibraryOrder(std::vector<DiskPlace> places) {
  std::stable_sort(places.begin(), places.end(), BeforeInLibraryOrder);
  return places;
}

std::vector<PlacePairing> PairPlaces(const std::vector<DiskPlace>& places, std::int32_t scanCount,
                                     const std::optional<std::vector<bool>>& held) {
  std::vector<PlacePairing> pairing(places.size());
  std::vector<std::size_t> taken;
  for (std::size_t i = 0; i < places.size(); ++i) {
    const bool took = !held || (i < held->size() && (*held)[i]);
    pairing[i].pairing = took ? Pairing::kUncertain : Pairing::kSilent;
    if (took) taken.push_back(i);
  }
  // A device came or went between the look at the places and the scan, or the scan took one
  // the system does not show: no slot is surely any place.
  if (scanCount < 0 || taken.size() != static_cast<std::size_t>(scanCount)) return pairing;
  for (std::size_t s = 0; s < taken.size(); ++s) {
    const DiskPlace& place = places[taken[s]];
    const bool tied = (s > 0 && SameLibraryKey(places[taken[s - 1]], place)) ||
                      (s + 1 < taken.size() && SameLibraryKey(places[taken[s + 1]], place));
    if (tied) continue;
    pairing[taken[s]] = {Pairing::kCertain, static_cast<std::int32_t>(s)};
  }
  return pairing;
}
