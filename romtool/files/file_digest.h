// SHA-256 digests: of bytes in memory, of a ROM image file as it was loaded, and the check
// of a file against the digest an operator approved it by ("--sha256 HEX").
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "fwdef.h"

// A SHA-256 fed in parts: OpenSSL's libcrypto on POSIX, the system's CNG on Windows.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  // False once anything failed; later calls then do nothing.
  bool Update(std::span<const std::uint8_t> bytes);
  // The digest as 64 lowercase hex digits; nothing when a step failed. Once only.
  std::optional<std::string> Finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// SHA-256 of `bytes`, hex lowercase.
std::string Sha256Of(std::span<const std::uint8_t> bytes);

// A digest as an operator writes it: exactly 64 hex digits, either case, nothing around
// them. The lowercase form, or nothing for anything else.
std::optional<std::string> ParseSha256(std::string_view text);

// The SHA-256 of a ROM image file as it was loaded, which is what `sha256sum` says of the
// file: the header and the body taken from what was read into `header` and `image` (the
// very bytes that are written or compared, not the file read again), followed by `rest`,
// the bytes the file holds beyond its body as the same load read them (LoadRomFile's
// `rest`). Those are never written anywhere; they count only so that the digest is the
// whole file's. Nothing for a header whose range does not fit the image.
std::optional<std::string> Sha256OfLoadedRomFile(const RomFileHeader& header, const RomImage& image,
                                                 std::span<const std::uint8_t> rest);

// A file's digest against the approved one. Without an approved digest, any file matches.
struct DigestCheck {
  bool matches = true;
  std::string expected;  // lowercase, or empty: nothing asked
  std::string actual;    // lowercase, or empty: the file's digest could not be made
};
// `expected` as ParseSha256 gives it, or empty; `actual` as Sha256OfLoadedRomFile made it.
// A file whose digest could not be made matches no approved digest.
DigestCheck CheckFileDigest(std::string_view expected, std::string_view actual);
