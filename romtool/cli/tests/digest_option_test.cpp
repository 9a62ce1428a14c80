// --sha256 on the command line: what parses (64 hex digits, either case) and what is a
// usage error, for each command that takes it; and inspect, which needs no device, checking
// a file against it with the engine's own check.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "command.h"
#include "exit_codes.h"
#include "file_digest.h"
#include "history.h"
#include "progress.h"
#include "romfile.h"

namespace {

namespace fs = std::filesystem;

// A well-formed digest in lower case. The parsing test builds its bad values from it, and the
// inspect test uses it as a digest that is not the file's.
const std::string kDigest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

// Changes only a to f, which is all that hex digits need.
std::string Upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

// Parses `args` after the command's name, as main() does.
void Parse(Command& command, CLI::App& app, std::vector<std::string> args) {
  // The command has to be registered first, or the app would not know the name that opens `args`.
  command.Register(app);
  // The first entry is the program's name, which the parser does not take as an argument. The
  // other pointers borrow from `args`, a copy that lives until the parse has returned.
  std::vector<const char*> argv = {"romtool-cli"};
  for (const std::string& a : args) argv.push_back(a.c_str());
  app.parse(static_cast<int>(argv.size()), argv.data());
}

TEST(Sha256Option, SixtyFourHexDigitsParseAndAnythingElseIsAUsageError) {
  using Maker = std::unique_ptr<Command> (*)();
  // Factories rather than commands, so that every value below meets a new command and a new app
  // and no option value carries over from an earlier parse.
  const std::pair<const char*, Maker> commands[] = {{"update", MakeUpdateCommand},
                                                    {"verify", MakeVerifyCommand},
                                                    {"inspect", MakeInspectCommand}};
  const std::string good[] = {kDigest, Upper(kDigest)};
  // One fault each: empty, 63 digits, 65 digits, a prefix, and two of the right length, 64, whose
  // last character is no hex digit. The last two show that counting characters is not enough.
  const std::string bad[] = {"",
                             kDigest.substr(1),
                             kDigest + "a",
                             "sha256:" + kDigest,
                             kDigest.substr(0, 63) + "z",
                             kDigest.substr(0, 63) + " "};
  for (const auto& [name, make] : commands) {
    SCOPED_TRACE(name);
    for (const std::string& value : good) {
      CLI::App app;
      const std::unique_ptr<Command> command = make();
      // Run is not called, so only the parsing is tested here and no device is needed.
      EXPECT_NO_THROW(Parse(*command, app, {name, "--sha256", value, "f.zfw"})) << value;
    }
    for (const std::string& value : bad) {
      CLI::App app;
      const std::unique_ptr<Command> command = make();
      // ParseError is the base of the parser's errors, so the test does not depend on which kind
      // is thrown.
      EXPECT_THROW(Parse(*command, app, {name, "--sha256", value, "f.zfw"}), CLI::ParseError)
          << value;
    }
  }
  // The usage error main() turns it into, and the exit code of a mismatch.
  EXPECT_EQ(kExitUsage, 2);
  // Written as plain numbers so that renumbering the constants fails here: callers of the program
  // see the number, not the name.
  EXPECT_EQ(kExitDigestMismatch, 17);
  EXPECT_STREQ(ResultName(kExitDigestMismatch), "digest-mismatch");
  EXPECT_EQ(ExitCodeOf(Outcome::kFileDigestMismatch), kExitDigestMismatch);
  EXPECT_EQ(NameOf(Outcome::kFileDigestMismatch), "digest-mismatch");
  // Among the devices of update --all, a file that is not the approved one weighs as a
  // file that cannot be used, below anything that may have changed a device.
  EXPECT_EQ(WorseExitCode(kExitDigestMismatch, kExitFileUnusable), kExitDigestMismatch);
  EXPECT_EQ(WorseExitCode(kExitRefused, kExitDigestMismatch), kExitDigestMismatch);
  EXPECT_EQ(WorseExitCode(kExitDigestMismatch, kExitWriteFailed), kExitWriteFailed);
  EXPECT_EQ(WorseExitCode(kExitDigestMismatch, kExitBusy), kExitBusy);
  EXPECT_THAT(kExitCodesHelp, ::testing::HasSubstr("  17  "));
}

// Saves a real ROM file, then runs inspect on it without a digest, with the right one in both
// cases, and with a wrong one.
TEST(Sha256Option, InspectChecksTheFileItLoaded) {
  // The random suffix keeps runs at the same time out of each other's directory.
  const fs::path dir = fs::temp_directory_path() /
                       ("romtool-digest-option-" + std::to_string(std::random_device{}()));
  fs::create_directories(dir);
  DeviceInfo info{};
  info.vendorId = {'N', 'A', 'V', 'I', 'R', ' ', ' ', ' '};
  info.productId = {'Q', 'O', 'R', '-', '7', '2', '0', 'K', 'X', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
  // This loop has to come before the two assignments, since it overwrites every region; only 0 and
  // 2 hold values afterwards.
  for (RomRegion& r : info.regions) r = {kVersionAbsent, kVersionAbsent, kVersionAbsent};
  info.regions[0] = {0x00010000, 0x00000, 0x0FFFF};
  info.regions[2] = {0x00010000, 0x10000, 0x7FFFF};
  RomFileHeader header{};
  ASSERT_TRUE(BuildRomHeader(info, header));
  auto image = std::make_unique<RomImage>();
  image->fill(0x42);
  NullProgress progress;
  const fs::path file = dir / "f.zfw";
  ASSERT_EQ(SaveRomFile(file, header, *image, progress), 0);
  // Taken from the saved file itself, header included, so it is the value inspect has to arrive
  // at.
  const std::string digest = Sha256OfFile(file).value();

  struct Case {
    std::string sha256;  // empty: not given
    int exitCode;
  };
  const Case cases[] = {
      {"", kExitOk},
      {digest, kExitOk},
      {Upper(digest), kExitOk},
      {kDigest, kExitDigestMismatch},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sha256);
    CLI::App app;
    const std::unique_ptr<Command> command = MakeInspectCommand();
    std::vector<std::string> args = {"inspect", file.string()};
    // The option is left out altogether when no digest is given, because an empty value is a usage
    // error.
    if (!c.sha256.empty()) args.insert(args.end(), {"--sha256", c.sha256});
    Parse(*command, app, args);
    GlobalOptions global;
    global.json = true;
    std::ostringstream ignored;
    // Swallows the JSON that the command may print. The old buffer has to be back before `ignored`
    // goes out of scope at the end of the round, or std::cout would keep a pointer to a destroyed
    // buffer.
    std::streambuf* const old = std::cout.rdbuf(ignored.rdbuf());
    const CommandResult result = command->Run(global);
    std::cout.rdbuf(old);
    EXPECT_EQ(result.exitCode, c.exitCode);
    // The file's own digest is reported in every case, with or without the option.
    EXPECT_EQ(result.json["file"]["sha256"], digest);
    if (c.sha256.empty()) {
      EXPECT_FALSE(result.json.contains("expectedSha256"));
      continue;
    }
    // Compared with the parsed form, not the text of the option, which matters for the upper-case
    // case.
    EXPECT_EQ(result.json["expectedSha256"], ParseSha256(c.sha256).value());
    EXPECT_EQ(result.json["actualSha256"], digest);
    if (c.exitCode == kExitDigestMismatch) {
      EXPECT_EQ(result.json["outcome"], "digest-mismatch");
      EXPECT_EQ(result.json["message"], "ファイルのSHA-256が指定の値と一致しません.");
    }
  }
  fs::remove_all(dir);
}

}  // namespace
