// inspect: a ROM image file's header, whether it is valid, and whether its range can be
// written to a device.
#include <iostream>
#include <vector>

#include "command.h"
#include "exit_codes.h"
#include "file_digest.h"
#include "progress.h"
#include "qor720kx.h"
#include "romfile.h"
#include "text.h"
#include "versions.h"

namespace {

// Loads a ROM image file, finds the first reason it could not be written, if there is one, and
// reports that with the header, the regions and the SHA-256. No device is opened: the verdict
// rests on the file alone. Run gathers everything first, then AddHeader puts the header into the
// JSON and Print writes the same facts as text. Both skip the header when it was not read.
class InspectCommand final : public Command {
 public:
  CLI::App* Register(CLI::App& app) override {
    CLI::App* command = app.add_subcommand(
        "inspect",
        "Show a ROM image file's header (identity, range, base, regions with versions),\n"
        "whether it is valid and can be written to a device, and why not.");
    command->add_option("FILE", file_, "The .zfw file")->required();
    command
        ->add_option("--sha256", sha256_,
                     "Say whether FILE's SHA-256 is HEX (64 hex digits); exit 17 when not")
        ->check(CheckSha256Option, "")
        ->type_name("HEX");
    return command;
  }

  CommandResult Run(const GlobalOptions& global) override {
    CommandResult result;
    auto image = std::make_unique<RomImage>();
    RomFileHeader header{};
    NullProgress progress;
    std::vector<std::uint8_t> rest;
    // The result code steers all that follows: the problem text, whether a digest can be made, and
    // whether the header may be shown. The bytes collected in rest are needed again for the
    // digest.
    const std::int32_t r =
        LoadRomFile(std::filesystem::path(file_), header, *image, progress, &rest);
    std::error_code sizeError;
    const std::uintmax_t size = std::filesystem::file_size(std::filesystem::path(file_), sizeError);
    std::string problem;
    // The first match wins, and the order matters: the size test has to precede the general
    // failure, which would otherwise call a file that is too long a short one. The block test
    // comes last because it needs the header of a file that loaded without error.
    if (r == kRomFileOpenFailed) {
      problem = "the file cannot be opened (missing, not a regular file, or no permission)";
    } else if (r == kRomFileBadHeader) {
      problem = DescribeRomHeaderProblem(CheckRomFileHeader(header));
    } else if (r != kRomFileOk && !sizeError && LongerThanAnyRomFile(size)) {
      problem = "the file is longer than its header and the largest body";
    } else if (r != kRomFileOk) {
      problem = "the file ends before its header or body";
    } else if (!WholeBlocksFitImage(header.imageStart, header.imageEnd, header.imageBase)) {
      problem =
          "imageBase is not a multiple of 0x10000, or the 64 KiB blocks of the range "
          "leave the image: the file cannot be written to a device";
    }
    // The digest of what was loaded, checked as an update checks it, first.
    const std::string expected = ParseSha256(sha256_).value_or("");
    // Stays empty unless the whole file was loaded, and empty is what the code below takes as "no
    // digest to show".
    std::string actual;
    if (r == kRomFileOk) {
      actual = Sha256OfLoadedRomFile(header, *image, rest).value_or("");
    }
    const DigestCheck digest = CheckFileDigest(expected, actual);
    const bool valid = problem.empty();
    // A digest mismatch outranks an invalid file: one that is both exits with 17, as --sha256
    // promises, while its problem is still listed in the output.
    result.exitCode = !digest.matches ? kExitDigestMismatch : valid ? kExitOk : kExitFileUnusable;
    Json file = {{"path", file_}, {"valid", valid}};
    if (!valid) file["problem"] = problem;
    if (!actual.empty()) file["sha256"] = actual;
    // The expected digest is reported only when one was asked for, and the actual one beside it
    // only when the file could be read.
    if (!expected.empty()) {
      result.json["expectedSha256"] = expected;
      if (!actual.empty()) result.json["actualSha256"] = actual;
    }
    if (!digest.matches) {
      result.json["outcome"] = std::string(NameOf(Outcome::kFileDigestMismatch));
      result.json["message"] = std::string(VerifyMessageOf(Outcome::kFileDigestMismatch).text);
    }
    // A read failure after the header (a short body) still shows the header; a file too
    // long to be read has none to show.
    const bool headerRead = r == kRomFileOk || r == kRomFileBadHeader ||
                            (r == kRomFileReadFailed && !sizeError && size >= kRomFileHeaderSize &&
                             !LongerThanAnyRomFile(size));
    if (headerRead) AddHeader(file, header);
    result.json["file"] = file;
    if (!global.json) {
      Print(header, headerRead, problem, actual);
      if (!digest.matches) {
        // The mismatch goes to standard error, so standard output holds just the report on the
        // file.
        std::cerr << "エラー: " << VerifyMessageOf(Outcome::kFileDigestMismatch).text << "\n"
                  << "  expected SHA-256: " << expected << "\n"
                  << "  the file's SHA-256: " << (actual.empty() ? "(not read)" : actual) << "\n";
      }
    }
    return result;
  }

 private:
  // Inside the class this name hides the global function, hence the :: in the call. The name is
  // trimmed here for the JSON.
  static std::string RegionName(int index) {
    std::string name;
    ::RegionName(index, name);
    return TrimField(name);
  }

  static void AddHeader(Json& file, const RomFileHeader& h) {
    file["vendorId"] = TrimField(h.vendorId);
    file["productId"] = TrimField(h.productId);
    file["imageStart"] = Hex8(h.imageStart);
    file["imageEnd"] = Hex8(h.imageEnd);
    file["imageBase"] = Hex8(h.imageBase);
    file["regionMask"] = Hex8(h.regionMask);
    Json regions = Json::array();
    for (int i = 0; i < kRegionCount; ++i) {
      // A region counts only if its bit is set in the mask; the fields of the others are not
      // shown. The index reported is the region's own, not its position in the list: with the bits
      // of regions 0 and 2 set, the entries say 0 and 2.
      if (!(h.regionMask & kRegionMaskBits[i])) continue;
      regions.push_back({{"index", i},
                         {"name", RegionName(i)},
                         {"version", FormatVersion(h.regions[i].version)},
                         {"start", Hex8(h.regions[i].start)},
                         {"end", Hex8(h.regions[i].end)}});
    }
    file["regions"] = regions;
  }

  // The verdict and the digest come before the header test, so a file whose header was not read
  // still gets its first line with the reason.
  void Print(const RomFileHeader& h, bool headerRead, const std::string& problem,
             const std::string& sha256) const {
    std::cout << ShownName(file_) << ": " << (problem.empty() ? "valid" : "not valid: " + problem)
              << "\n";
    if (!sha256.empty()) std::cout << "  sha256:      " << sha256 << "\n";
    if (!headerRead) return;
    // These texts come out of the file, so they pass through ShownName before they reach the
    // terminal.
    std::cout << "  device:      " << ShownName(TrimField(h.vendorId)) << " "
              << ShownName(TrimField(h.productId)) << "\n"
              << "  range:       " << Hex8(h.imageStart) << " - " << Hex8(h.imageEnd) << "\n"
              << "  base:        " << Hex8(h.imageBase) << "\n"
              << "  region mask: " << Hex8(h.regionMask) << "\n";
    for (int i = 0; i < kRegionCount; ++i) {
      if (!(h.regionMask & kRegionMaskBits[i])) continue;
      std::string name;
      ::RegionName(i, name);
      // The region name is printed untrimmed and the version follows it directly, with no
      // separator added here.
      std::cout << "  region " << i << " " << name << FormatVersion(h.regions[i].version) << "  "
                << Hex8(h.regions[i].start) << " - " << Hex8(h.regions[i].end) << "\n";
    }
  }

  std::string file_;
  // As typed on the command line, and empty without --sha256; Run works with the parsed form.
  std::string sha256_;
};

}  // namespace

std::unique_ptr<Command> MakeInspectCommand() {
  return std::make_unique<InspectCommand>();
}
