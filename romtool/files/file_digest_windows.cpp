// SHA-256 of a file with the system's CNG (bcrypt): Windows builds carry no OpenSSL.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// After windows.h, whose types it uses.
#include <bcrypt.h>

#include <vector>

#include "history.h"

namespace {

// Closes the handles whatever way the digest ends.
struct Digest {
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  BCRYPT_HASH_HANDLE hash = nullptr;
  HANDLE file = INVALID_HANDLE_VALUE;
  ~Digest() {
    if (hash != nullptr) ::BCryptDestroyHash(hash);
    if (algorithm != nullptr) ::BCryptCloseAlgorithmProvider(algorithm, 0);
    if (file != INVALID_HANDLE_VALUE) ::CloseHandle(file);
  }
};

}  // namespace

std::optional<std::string> Sha256OfFile(const std::filesystem::path& path) {
  Digest d;
  d.file = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (d.file == INVALID_HANDLE_VALUE) return std::nullopt;
  if (!BCRYPT_SUCCESS(
          ::BCryptOpenAlgorithmProvider(&d.algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0)) ||
      // No buffer of ours for the hash object: the system allocates it (Windows 7 on).
      !BCRYPT_SUCCESS(::BCryptCreateHash(d.algorithm, &d.hash, nullptr, 0, nullptr, 0, 0))) {
    return std::nullopt;
  }
  std::vector<unsigned char> buffer(1 << 16);
  for (;;) {
    DWORD got = 0;
    if (!::ReadFile(d.file, buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr)) {
      return std::nullopt;
    }
    if (got == 0) break;
    if (!BCRYPT_SUCCESS(::BCryptHashData(d.hash, buffer.data(), got, 0))) return std::nullopt;
  }
  unsigned char digest[32];
  if (!BCRYPT_SUCCESS(::BCryptFinishHash(d.hash, digest, sizeof digest, 0))) return std::nullopt;
  static const char kHex[] = "0123456789abcdef";
  std::string text;
  for (unsigned char byte : digest) {
    text += kHex[byte >> 4];
    text += kHex[byte & 0x0F];
  }
  return text;
}
