// SHA-256 with OpenSSL's libcrypto.
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "file_digest.h"
#include "history.h"

// Feeds bytes through one OpenSSL digest context and turns the result into hex text; hashing a
// file by path runs on the same class, 64 KiB at a time. The flag `ok` links the calls: the
// constructor sets it, a failed step clears it for good, and later steps check it before they
// touch the context.
struct Sha256::State {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context{EVP_MD_CTX_new(),
                                                                  EVP_MD_CTX_free};
  bool ok = false;
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  state_->ok =
      state_->context && EVP_DigestInit_ex(state_->context.get(), EVP_sha256(), nullptr) == 1;
}

Sha256::~Sha256() = default;

bool Sha256::Update(std::span<const std::uint8_t> bytes) {
  if (state_->ok && !bytes.empty()) {
    state_->ok = EVP_DigestUpdate(state_->context.get(), bytes.data(), bytes.size()) == 1;
  }
  return state_->ok;
}

std::optional<std::string> Sha256::Finish() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  const bool ok = state_->ok && EVP_DigestFinal_ex(state_->context.get(), digest, &length) == 1;
  // Cleared on success too: the context is finalized, so a second call returns nothing.
  state_->ok = false;
  if (!ok) return std::nullopt;
  static const char kHex[] = "0123456789abcdef";
  std::string text;
  for (unsigned int i = 0; i < length; ++i) {
    // High nibble first: the byte 0xA3 becomes "a3".
    text += kHex[digest[i] >> 4];
    text += kHex[digest[i] & 0x0F];
  }
  return text;
}

std::optional<std::string> Sha256OfFile(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  Sha256 digest;
  std::vector<unsigned char> buffer(1 << 16);
  bool ok = true;
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A folder opens but does not read.
      ok = n == 0;
      break;
    }
    // `ok` stays true here, but the digest remembers the failure and Finish returns nothing.
    if (!digest.Update(std::span(buffer.data(), static_cast<std::size_t>(n)))) break;
  }
  ::close(fd);
  if (!ok) return std::nullopt;
  return digest.Finish();
}
