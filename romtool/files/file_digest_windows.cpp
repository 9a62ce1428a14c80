// SHA-256 with the system's CNG (bcrypt): Windows builds carry no OpenSSL.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// After windows.h, whose types it uses.
#include <bcrypt.h>

#include <algorithm>
#include <type_traits>
#include <vector>

#include "file_digest.h"
#include "history.h"

namespace {

// CNG's functions, from the system folder's bcrypt.dll only: linked by name, the loader would
// take a bcrypt.dll beside the program first, which whoever may write that folder could put
// there for an administrator's run to load.
struct Cng {
  decltype(&::BCryptOpenAlgorithmProvider) open = nullptr;
  decltype(&::BCryptCloseAlgorithmProvider) close = nullptr;
  decltype(&::BCryptCreateHash) create = nullptr;
  decltype(&::BCryptHashData) hashData = nullptr;
  decltype(&::BCryptFinishHash) finish = nullptr;
  decltype(&::BCryptDestroyHash) destroy = nullptr;
  bool ok = false;

  Cng() {
    const HMODULE module = ::LoadLibraryExW(L"bcrypt.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (module == nullptr) return;
    const auto take = [module](auto& function, const char* name) {
      function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(
          reinterpret_cast<void*>(::GetProcAddress(module, name)));
      return function != nullptr;
    };
    ok = take(open, "BCryptOpenAlgorithmProvider") & take(close, "BCryptCloseAlgorithmProvider") &
         take(create, "BCryptCreateHash") & take(hashData, "BCryptHashData") &
         take(finish, "BCryptFinishHash") & take(destroy, "BCryptDestroyHash");
  }
};

const Cng& System() {
  static const Cng cng;
  return cng;
}

}  // namespace

// Closes the handles however the digest ends.
struct Sha256::State {
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  BCRYPT_HASH_HANDLE hash = nullptr;
  bool ok = false;
  ~State() {
    if (hash != nullptr) System().destroy(hash);
    if (algorithm != nullptr) System().close(algorithm, 0);
  }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  const Cng& cng = System();
  state_->ok =
      cng.ok && BCRYPT_SUCCESS(cng.open(&state_->algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0)) &&
      // No buffer of ours for the hash object: the system allocates it (Windows 7 on).
      BCRYPT_SUCCESS(cng.create(state_->algorithm, &state_->hash, nullptr, 0, nullptr, 0, 0));
}

Sha256::~Sha256() = default;

bool Sha256::Update(std::span<const std::uint8_t> bytes) {
  // CNG takes at most a ULONG's worth at once.
  while (state_->ok && !bytes.empty()) {
    const auto part = static_cast<ULONG>(std::min<std::size_t>(bytes.size(), 1u << 30));
    state_->ok =
        BCRYPT_SUCCESS(System().hashData(state_->hash, const_cast<PUCHAR>(bytes.data()), part, 0));
    bytes = bytes.subspan(part);
  }
  return state_->ok;
}

std::optional<std::string> Sha256::Finish() {
  unsigned char digest[32];
  const bool ok =
      state_->ok && BCRYPT_SUCCESS(System().finish(state_->hash, digest, sizeof digest, 0));
  state_->ok = false;
  if (!ok) return std::nullopt;
  static const char kHex[] = "0123456789abcdef";
  std::string text;
  for (unsigned char byte : digest) {
    text += kHex[byte >> 4];
    text += kHex[byte & 0x0F];
  }
  return text;
}

std::optional<std::string> Sha256OfFile(const std::filesystem::path& path) {
  const HANDLE file = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (file == INVALID_HANDLE_VALUE) return std::nullopt;
  Sha256 digest;
  std::vector<unsigned char> buffer(1 << 16);
  bool ok = true;
  for (;;) {
    DWORD got = 0;
    if (!::ReadFile(file, buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr)) {
      ok = false;
      break;
    }
    if (got == 0) break;
    if (!digest.Update(std::span(buffer.data(), got))) break;
  }
  ::CloseHandle(file);
  if (!ok) return std::nullopt;
  return digest.Finish();
}
