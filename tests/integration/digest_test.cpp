// romtool-cli --sha256, the real binary under qor-emu: a file whose SHA-256 is not the
// approved one is refused with exit 17 ("digest-mismatch") and the device hears no WRITE
// BUFFER (no chunk, no commit); the approved one, in either case of hex digits, is written.
// update --all hands the digest to every worker.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "emulator_log.h"
#include "rom_images.h"
#include "test_files.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;
using cli_test::ReadFile;
using cli_test::WriteFile;

// What one run of the tool left behind. A status of -1 means that it did not exit normally, so it
// never matches an exit code the tests expect.
struct CliRun {
  int status = -1;
  std::string out, err, log;
};

// The expected digest comes from the sha256sum command instead of the tool's own code, so the tool
// is not compared with itself. The command prints the digest, then a space and the file name, and
// the cut at the first space keeps the digest. If the command cannot be started the result is
// empty, which the 64-digit assertion in the first test catches.
std::string Sha256Sum(const fs::path& path) {
  const std::string command = "sha256sum " + path.string();
  std::string text;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[128];
    while (std::fgets(buffer, sizeof buffer, pipe)) text += buffer;
    ::pclose(pipe);
  }
  return text.substr(0, text.find(' '));
}

// Changes just the hex letters: subtracting 32 turns ASCII 'a' (97) into 'A' (65), and the digits
// pass through.
std::string Upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](char c) { return c >= 'a' && c <= 'f' ? static_cast<char>(c - 32) : c; });
  return text;
}

// Commands of the log that are a WRITE BUFFER (opcode 3B): ROM chunks and commits.
bool AnyWriteBuffer(const std::string& log) {
  const std::vector<cli_test::Logged> commands = cli_test::ParseLog(log);
  return cli_test::AnyOfKind(commands, {"rom-write", "commit"}) ||
         std::any_of(commands.begin(), commands.end(), [](const cli_test::Logged& c) {
           // Looks at the raw command bytes as well as the parsed kind, so a WRITE BUFFER that the
           // parser files under some other kind still counts. rfind with position 0 is a
           // starts-with test.
           return c.cdb.rfind("3B", 0) == 0 || c.cdb.rfind("3b", 0) == 0;
         });
}

class DigestTest : public ::testing::Test {
 protected:
  DigestTest() {
    dir_ = fs::temp_directory_path() / ("romtool-digest-test-" + std::to_string(::getpid()));
    // Process ids are reused, so a folder left by a run that was killed could hold old ROMs or
    // backups that would upset the checks.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    ::setenv("XDG_STATE_HOME", (dir_ / "state").c_str(), 1);
    file_ = dir_ / "new.zfw";
    WriteFile(file_, cli_test::ZfwFile(cli_test::Rom(cli_test::NewByte), 0x8000, 0x27FFF));
    digest_ = Sha256Sum(file_);
    // The same ROM contents as new.zfw with a different last argument, which gives a second file
    // whose digest is well formed but belongs to something else.
    WriteFile(dir_ / "other.zfw",
              cli_test::ZfwFile(cli_test::Rom(cli_test::NewByte), 0x8000, 0x28FFF));
    other_ = Sha256Sum(dir_ / "other.zfw");
  }
  ~DigestTest() override { fs::remove_all(dir_); }

  // Runs `romtool-cli ARGS` (in the test's folder) under qor-emu with `emu` options.
  CliRun Cli(const std::string& emu, const std::string& args) {
    const fs::path out = dir_ / "stdout", err = dir_ / "stderr", log = dir_ / "commands.log";
    // Without this, commands logged by an earlier run in the same test could be taken for this
    // run's.
    fs::remove(log);
    // The change of folder lets the arguments name new.zfw without a path. Standard input is
    // /dev/null, so a question from the tool cannot leave the test waiting for an answer.
    const std::string command = "cd " + dir_.string() + " && " + QOR_EMU + " --log " +
                                log.string() + " " + emu + " -- " + ROMTOOL_CLI + " " + args +
                                " </dev/null >" + out.string() + " 2>" + err.string();
    const int status = std::system(command.c_str());
    CliRun run;
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.out = ReadFile(out);
    run.err = ReadFile(err);
    run.log = ReadFile(log);
    return run;
  }

  // Devices whose ROMs start as OldByte, in files of their own.
  std::string Devices(std::initializer_list<const char*> settings) {
    std::string emu;
    int n = 0;
    for (const char* s : settings) {
      const fs::path rom = dir_ / ("device" + std::to_string(n++) + ".rom");
      WriteFile(rom, cli_test::Rom(cli_test::OldByte));
      // An empty setting gives "--device rom=...", while "address=0:0:1:0" gives "--device
      // address=0:0:1:0,rom=...". The file number is the position in the list, which is the index
      // Updated and Unchanged take. Numbering restarts at 0 on each call, so calling again resets
      // those ROM files to OldByte.
      emu += " --device " + std::string(s) + (*s ? "," : "") + "rom=" + rom.string();
    }
    return emu;
  }

  // Compares just the range new.zfw was built for: 0x20000 bytes from 0x8000 end at 0x27FFF.
  bool Updated(int device) const {
    const std::string rom = ReadFile(dir_ / ("device" + std::to_string(device) + ".rom"));
    return rom.substr(0x8000, 0x20000) == cli_test::Rom(cli_test::NewByte).substr(0x8000, 0x20000);
  }
  // Compares the whole file, so a stray write outside the update range fails too.
  bool Unchanged(int device) const {
    return ReadFile(dir_ / ("device" + std::to_string(device) + ".rom")) ==
           cli_test::Rom(cli_test::OldByte);
  }
  std::size_t Backups() const {
    std::size_t count = 0;
    // Wherever they are: the working folder or the program's own.
    for (const auto& entry : fs::recursive_directory_iterator(dir_)) {
      // The comparison adds 1 for a match and 0 otherwise.
      count += entry.path().filename().string().find("-backup-") != std::string::npos;
    }
    return count;
  }

  fs::path dir_, file_;
  std::string digest_, other_;
};

TEST_F(DigestTest, UpdateWritesOnlyTheApprovedFile) {
  // Must come before the table: on an empty digest, substr(1) below would throw.
  ASSERT_EQ(digest_.size(), 64u);
  struct Case {
    const char* what;
    std::string sha256;
    int status;
    const char* result;
  };
  // The last two rows fail for separate reasons: one has 63 valid digits, the other has 64
  // characters of which the last is not hex, so a length check alone would let it through.
  const Case cases[] = {
      {"lower case", digest_, 0, "ok"},
      {"upper case", Upper(digest_), 0, "ok"},
      {"another file's", other_, 17, "digest-mismatch"},
      {"one digit short", digest_.substr(1), 2, "usage-error"},
      {"not hex", digest_.substr(0, 63) + "g", 2, "usage-error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Gives each case a device with the old ROM again; otherwise the second accepted case would
    // pass on what the first one wrote.
    const std::string emu = Devices({""});
    const fs::path backups = dir_ / "state" / "romtool" / "backups";
    // The folder may not exist before the first run. With an error code the iterator is then
    // simply empty instead of throwing.
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(backups, ignored)) {
      // Backups from the accepted cases have to go, or the zero count expected of the later
      // refusals would include them.
      if (entry.path().filename().string().find("-backup-") != std::string::npos) {
        fs::remove(entry.path());
      }
    }
    const CliRun run = Cli(emu, "--json update --yes --sha256 " + c.sha256 + " new.zfw");
    EXPECT_EQ(run.status, c.status) << run.out << run.err;
    EXPECT_THAT(run.out, HasSubstr(std::string("\"result\":\"") + c.result + "\""));
    if (c.status == 0) {
      EXPECT_TRUE(Updated(0));
      EXPECT_THAT(run.out, HasSubstr("\"actualSha256\":\"" + digest_ + "\""));
      continue;
    }
    EXPECT_FALSE(AnyWriteBuffer(run.log)) << run.log;
    EXPECT_TRUE(Unchanged(0));
    EXPECT_EQ(Backups(), 0u);
    if (c.status == 17) {
      EXPECT_THAT(run.out, HasSubstr("\"outcome\":\"digest-mismatch\""));
      // The digest asked for and the digest found are both reported, so swapping the two fields
      // would fail here.
      EXPECT_THAT(run.out, HasSubstr("\"expectedSha256\":\"" + other_ + "\""));
      EXPECT_THAT(run.out, HasSubstr("\"actualSha256\":\"" + digest_ + "\""));
      EXPECT_THAT(run.out, HasSubstr("ファイルのSHA-256が指定の値と一致しません. "
                                     "機器には何も書き込んでいません."));
    }
  }

  // On a terminal's standard error: the message and both digests.
  const std::string emu = Devices({""});
  const CliRun text = Cli(emu, "update --yes --sha256 " + other_ + " new.zfw");
  EXPECT_EQ(text.status, 17);
  EXPECT_THAT(text.err, HasSubstr("エラー: ファイルのSHA-256が指定の値と一致しません."));
  EXPECT_THAT(text.err, HasSubstr("expected SHA-256: " + other_));
  EXPECT_THAT(text.err, HasSubstr("the file's SHA-256: " + digest_));
  EXPECT_FALSE(AnyWriteBuffer(text.log));
  EXPECT_TRUE(Unchanged(0));
}

TEST_F(DigestTest, VerifyAndInspectCheckTheDigestToo) {
  const std::string emu = Devices({""});
  const CliRun verify = Cli(emu, "--json verify --sha256 " + other_ + " new.zfw");
  EXPECT_EQ(verify.status, 17) << verify.out;
  EXPECT_THAT(verify.out, HasSubstr("\"result\":\"digest-mismatch\""));
  // The refusal has to come before the device's ROM is read, not after a comparison.
  EXPECT_FALSE(cli_test::AnyOfKind(cli_test::ParseLog(verify.log), {"rom-read"}));

  const CliRun inspect = Cli("", "--json inspect --sha256 " + Upper(other_) + " new.zfw");
  EXPECT_EQ(inspect.status, 17) << inspect.out;
  EXPECT_THAT(inspect.out, HasSubstr("\"result\":\"digest-mismatch\""));
  // The same upper-case spelling with the right digest passes, which shows that the refusal above
  // was about the value and not the case of the letters.
  const CliRun approved = Cli("", "--json inspect --sha256 " + Upper(digest_) + " new.zfw");
  EXPECT_EQ(approved.status, 0) << approved.out;
}

// Every worker of update --all checks the digest: none writes a file that is not the
// approved one, and each writes the approved one.
TEST_F(DigestTest, UpdateAllPassesTheDigestToEveryWorker) {
  const std::string emu = Devices({"address=0:0:1:0", "address=0:0:2:0"});
  const CliRun refused = Cli(emu, "update --all --yes --sha256 " + other_ + " new.zfw");
  EXPECT_EQ(refused.status, 17) << refused.out << refused.err;
  EXPECT_FALSE(AnyWriteBuffer(refused.log));
  EXPECT_TRUE(Unchanged(0));
  EXPECT_TRUE(Unchanged(1));
  EXPECT_THAT(refused.out, HasSubstr("digest-mismatch"));
  // Has to be checked before the accepted run, which may add backups to the same folder.
  EXPECT_EQ(Backups(), 0u);

  // Reuses the same ROM files without resetting them. They were just shown to be unchanged, so the
  // new contents found below can come only from this run.
  const CliRun written = Cli(emu, "update --all --yes --sha256 " + digest_ + " new.zfw");
  EXPECT_EQ(written.status, 0) << written.out << written.err;
  EXPECT_TRUE(Updated(0));
  EXPECT_TRUE(Updated(1));
}

}  // namespace
