/*
 * Names the locks and ends the holds for either platform; the platform files supply TryAcquire()
 * and Release().
 */
#include "device_hold.h"

namespace {

// Beside the library's per-command mutexes.
std::string g_directory = kDefaultHoldDirectory;

}  // namespace

std::string EncodedDeviceName(const std::string& device) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string name;
  for (const char c : device) {
    const auto byte = static_cast<unsigned char>(c);
    const bool plain = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                       (byte >= '0' && byte <= '9') || byte == '-' || byte == '_' || byte == '.';
    if (plain) {
      name += c;
    } else {
      // A slash, byte 0x2F, becomes %2F, and % itself becomes %25, so different names stay
      // different.
      name += '%';
      name += kHex[byte >> 4];
      name += kHex[byte & 0xF];
    }
  }
  return name;
}

void SetDeviceHoldDirectory(std::string directory) {
  g_directory = std::move(directory);
}

const std::string& DeviceHoldDirectory() {
  return g_directory;
}

DeviceHold::DeviceHold(std::string device, std::string node)
    : device_(std::move(device)), node_(std::move(node)) {}

DeviceHold::~DeviceHold() {
  if (count_ > 0) {
    // However many takings are left, a count of 1 makes this one Release() call drop the lock.
    count_ = 1;
    Release();
  }
}
