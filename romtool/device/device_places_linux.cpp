#include "device_places.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>

namespace {

std::string Trimmed(std::string text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\n')) text.pop_back();
  return text;
}

std::string ReadAttribute(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::string text;
  std::getline(in, text);
  return Trimmed(text);
}

}  // namespace

std::vector<DiskPlace> DevicePlaces(const std::string& vendor, const std::string& product) {
  // Linux names each SCSI device's sysfs directory after its address.
  std::vector<std::pair<std::array<unsigned, 4>, std::string>> found;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/sys/class/scsi_generic", error)) {
    const std::filesystem::path device = entry.path() / "device";
    if (ReadAttribute(device / "vendor") != vendor || ReadAttribute(device / "model") != product)
      continue;
    const std::string name = std::filesystem::read_symlink(device, error).filename().string();
    std::array<unsigned, 4> hctl;
    char tail;
    if (error || std::sscanf(name.c_str(), "%u:%u:%u:%u%c", &hctl[0], &hctl[1], &hctl[2], &hctl[3],
                             &tail) != 4) {
      continue;
    }
    found.emplace_back(hctl, "/dev/" + entry.path().filename().string());
  }
  std::sort(found.begin(), found.end());
  std::vector<DiskPlace> places;
  for (const auto& [a, node] : found) {
    places.push_back({std::to_string(a[0]) + ":" + std::to_string(a[1]) + ":" +
                          std::to_string(a[2]) + ":" + std::to_string(a[3]),
                      node});
  }
  return places;
}

std::vector<std::string> DeviceAddresses(const std::string& vendor, const std::string& product) {
  std::vector<std::string> addresses;
  for (const DiskPlace& place : DevicePlaces(vendor, product)) addresses.push_back(place.address);
  return addresses;
}
