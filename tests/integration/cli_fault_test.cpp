// romtool-cli, the real binary, under qor-emu with a fault at each kind of command
// position of each operation. Whatever the fault, a run ends either done and checked or
// failed with the device and every file as they were (or said precisely what is left):
// - the exit code says what the device's ROM holds: 0 only when the operation's result
//   is there;
// - no commit follows a chunk that failed and was not sent again;
// - a file is made or replaced only from consistent reads; a bad read leaves it as it was;
// - nothing outside the operation's range changes on the device.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;

constexpr std::uint32_t kRomSize = 0x80000;

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteFile(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// The device's ROM before each run, and the body of the file an update writes.
std::uint8_t OldByte(std::uint32_t a) {
  return static_cast<std::uint8_t>(a * 7 + 3 + (a >> 11));
}
std::uint8_t NewByte(std::uint32_t a) {
  return static_cast<std::uint8_t>(a * 13 + 1 + (a >> 9));
}

std::string Rom(std::uint8_t (*byte)(std::uint32_t)) {
  std::string rom(kRomSize, '\0');
  for (std::uint32_t a = 0; a < kRomSize; ++a) rom[a] = static_cast<char>(byte(a));
  return rom;
}

void Put32(std::string& bytes, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>(value >> (8 * i));
}

// A ROM image file for the default QOR-720KX: `rom`'s bytes start..end (inclusive).
std::string ZfwFile(const std::string& rom, std::uint32_t start, std::uint32_t end,
                    std::uint32_t base = 0) {
  std::string header(256, '\0');
  header.replace(0, 4, "0RVN");
  Put32(header, 4, 0x00010000);
  Put32(header, 8, 0x0005);
  header.replace(16, 8, "NAVIR   ");
  header.replace(24, 16, "QOR-720KX       ");
  Put32(header, 40, start);
  Put32(header, 44, end);
  Put32(header, 48, base);
  for (int region = 0; region < 5; ++region) {
    for (int k = 0; k < 12; ++k) header[52 + region * 12 + k] = '\xFF';
  }
  Put32(header, 52, 0x00010100);
  Put32(header, 56, 0x00000);
  Put32(header, 60, 0x0FFFF);
  Put32(header, 76, 0x00010100);
  Put32(header, 80, 0x10000);
  Put32(header, 84, 0x7FFFF);
  Put32(header, 252, 0xFFFFFFFF);
  return header + rom.substr(start - base, end - start + 1);
}

// The update writes new bytes over 0x8000..0x27FFF: partial blocks at both ends.
constexpr std::uint32_t kUpdateStart = 0x08000, kUpdateEnd = 0x27FFF;
// The erase clears 0x8000..0x27FFF, which covers the whole blocks 0..0x2FFFF.
constexpr std::uint32_t kEraseTop = 0x30000;

enum class Command { kUpdate, kDownload, kErase, kVerify };

struct Row {
  const char* name;
  Command command;
  std::string fault;  // qor-emu --fault settings, or empty
  int exitCode;
  std::string device = "";  // extra qor-emu --device settings
};

std::ostream& operator<<(std::ostream& os, const Row& row) {
  return os << row.name;
}

// Reads are counted per kind: an update reads the whole ROM before writing, which is also
// its backup (16 chunks, each twice: reads 1-32), then reads it all back (reads 33-64). A
// fault at one read is read again; a fault at every read from some point on is the
// device's answer.
const Row kRows[] = {
    // update with a backup
    {"update_clean", Command::kUpdate, "", 0},
    {"update_info_busy_once", Command::kUpdate, "kind=info-read,at=1,type=busy", 0},
    {"update_info_short_once", Command::kUpdate, "kind=info-read,at=1,type=short:0", 0},
    {"update_info_always_short", Command::kUpdate, "kind=info-read,from=1,type=short:0", 13},
    {"update_info_host", Command::kUpdate, "kind=info-read,from=1,type=host", 13},
    {"update_backup_short_once", Command::kUpdate, "kind=rom-read,at=3,type=short:16384", 0},
    {"update_backup_always_short", Command::kUpdate, "kind=rom-read,from=3,type=short:16384", 9},
    {"update_backup_flip_once", Command::kUpdate, "kind=rom-read,at=5,type=flip:100", 0},
    {"update_backup_busy_once", Command::kUpdate, "kind=rom-read,at=2,type=busy", 0},
    {"update_backup_check", Command::kUpdate, "kind=rom-read,at=3,type=check:3/11/00", 9},
    {"update_backup_gone", Command::kUpdate, "kind=rom-read,at=3,type=gone", 9},
    {"update_readback_early_host", Command::kUpdate, "kind=rom-read,at=35,type=host", 9},
    {"update_write_host", Command::kUpdate, "kind=rom-write,at=2,type=host", 6},
    {"update_write_check", Command::kUpdate, "kind=rom-write,at=2,type=check:5/24/00", 6},
    {"update_write_busy_once", Command::kUpdate, "kind=rom-write,at=2,type=busy", 0},
    {"update_write_gone", Command::kUpdate, "kind=rom-write,at=4,type=gone", 6},
    {"update_commit_host", Command::kUpdate, "kind=commit,at=1,type=host", 6},
    {"update_commit_failure_bits", Command::kUpdate, "kind=commit,at=1,type=status-bits:0x20000",
     7},
    {"update_commit_never_finishes", Command::kUpdate, "kind=commit,at=1,type=never-finish", 7},
    {"update_poll_busy_once", Command::kUpdate, "kind=status-read,at=2,type=busy", 0},
    {"update_poll_short_once", Command::kUpdate, "kind=status-read,at=1,type=short:0", 0},
    // A poll that fails is polled again; only polls that keep failing leave the state unknown.
    {"update_poll_host_once", Command::kUpdate, "kind=status-read,at=1,type=host", 0},
    {"update_poll_host_always", Command::kUpdate, "kind=status-read,from=1,type=host", 9},
    {"update_readback_busy_once", Command::kUpdate, "kind=rom-read,at=41,type=busy", 0},
    {"update_readback_flip_once", Command::kUpdate, "kind=rom-read,at=43,type=flip:100", 0},
    {"update_readback_always_flipped", Command::kUpdate, "kind=rom-read,from=41,type=flip:100", 8},
    {"update_readback_always_short", Command::kUpdate, "kind=rom-read,from=41,type=short:16384", 9},
    {"update_readback_host", Command::kUpdate, "kind=rom-read,at=45,type=host", 9},
    {"update_device_takes_no_updates", Command::kUpdate, "", 15, "update=0"},
    {"update_device_without_magic", Command::kUpdate, "", 13, "magic=bad"},
    // download over an existing file
    {"download_clean", Command::kDownload, "", 0},
    {"download_short_once", Command::kDownload, "kind=rom-read,at=3,type=short:16384", 0},
    {"download_always_empty", Command::kDownload, "kind=rom-read,from=1,type=short:0", 9},
    {"download_condition_met_without_data", Command::kDownload,
     "kind=rom-read,from=1,type=status:04", 9},
    {"download_flip_once", Command::kDownload, "kind=rom-read,at=5,type=flip:100", 0},
    {"download_busy_once", Command::kDownload, "kind=rom-read,at=3,type=busy", 0},
    {"download_host", Command::kDownload, "kind=rom-read,at=3,type=host", 9},
    {"download_gone", Command::kDownload, "kind=rom-read,at=7,type=gone", 9},
    {"download_info_always_short", Command::kDownload, "kind=info-read,from=1,type=short:0", 13},
    // erase, read back
    {"erase_clean", Command::kErase, "", 0},
    {"erase_info_busy_once", Command::kErase, "kind=info-read,at=1,type=busy", 0},
    {"erase_info_host", Command::kErase, "kind=info-read,from=1,type=host", 13},
    {"erase_write_host", Command::kErase, "kind=rom-write,at=2,type=host", 6},
    {"erase_write_check", Command::kErase, "kind=rom-write,at=3,type=check:5/24/00", 6},
    {"erase_commit_failure_bits", Command::kErase, "kind=commit,at=1,type=status-bits:0x10000", 7},
    {"erase_poll_busy_once", Command::kErase, "kind=status-read,at=2,type=busy", 0},
    {"erase_readback_always_flipped", Command::kErase, "kind=rom-read,from=1,type=flip:100", 8},
    {"erase_readback_host", Command::kErase, "kind=rom-read,at=1,type=host", 9},
    {"erase_device_takes_no_updates", Command::kErase, "", 15, "update=0"},
    // verify, which writes nothing
    {"verify_clean", Command::kVerify, "", 0},
    {"verify_short_once", Command::kVerify, "kind=rom-read,at=3,type=short:16384", 0},
    {"verify_always_empty", Command::kVerify, "kind=rom-read,from=1,type=short:0", 9},
    {"verify_always_flipped", Command::kVerify, "kind=rom-read,from=1,type=flip:100", 8},
    {"verify_flip_once", Command::kVerify, "kind=rom-read,at=5,type=flip:100", 0},
    {"verify_check", Command::kVerify, "kind=rom-read,at=1,type=check:3/11/00", 9},
    {"verify_info_host", Command::kVerify, "kind=info-read,from=1,type=host", 13},
};

// One command of the log, as qor-emu writes it.
struct Logged {
  int client;
  std::string kind, cdb;
  bool good;
};

std::vector<Logged> ParseLog(const std::string& log) {
  std::vector<Logged> commands;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    Logged c;
    const auto field = [&](const std::string& key) {
      const auto at = line.find(key + "=");
      if (at == std::string::npos) return std::string();
      const auto from = at + key.size() + 1;
      return line.substr(from, line.find(key == "cdb" ? " dir=" : " ", from) - from);
    };
    c.client = std::atoi(field("client").c_str());
    c.kind = field("kind");
    c.cdb = field("cdb");
    // A command that was answered GOOD, with nothing else gone wrong on the way.
    c.good = line.find("status=00 sense=0/00/00") != std::string::npos &&
             line.find("sense=0/00/00 ") == std::string::npos;
    commands.push_back(c);
  }
  return commands;
}

// A commit only when every chunk whose last write failed was sent again since.
void ExpectNoCommitAfterAFailedChunk(const std::vector<Logged>& commands) {
  std::set<std::string> failed;
  for (const Logged& c : commands) {
    if (c.kind == "rom-write") {
      if (c.good) {
        failed.erase(c.cdb);
      } else {
        failed.insert(c.cdb);
      }
    } else if (c.kind == "commit") {
      EXPECT_TRUE(failed.empty()) << "a commit follows a failed chunk";
    }
  }
}

class CliFaultTest : public ::testing::TestWithParam<Row> {
 protected:
  CliFaultTest() {
    dir_ = fs::temp_directory_path() /
           ("cli-fault-test-" + std::to_string(::getpid()) + "-" + GetParam().name);
    fs::create_directories(dir_);
    // The history goes to the test's directory, never the user's.
    ::setenv("XDG_STATE_HOME", (dir_ / "state").c_str(), 1);
    old_ = Rom(OldByte);
    WriteFile(dir_ / "dev.rom", old_);
  }
  ~CliFaultTest() override { fs::remove_all(dir_); }

  // Runs romtool-cli ARGS under qor-emu; the exit code.
  int Run(const std::string& emu, const std::string& args) {
    const std::string command = std::string(QOR_EMU) + " --timeout 120 --log " +
                                (dir_ / "log").string() + " " + emu + " -- " + ROMTOOL_CLI + " " +
                                args + " </dev/null >" + (dir_ / "out").string() + " 2>" +
                                (dir_ / "err").string();
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  fs::path dir_;
  std::string old_;
};

TEST_P(CliFaultTest, EndsDoneAndCheckedOrWithNothingLost) {
  const Row& row = GetParam();
  const std::string device =
      "--device rom=" + (dir_ / "dev.rom").string() + (row.device.empty() ? "" : "," + row.device);
  const std::string emu = device + (row.fault.empty() ? "" : " --fault " + row.fault);
  const std::string sentinel = "a file that was here before";
  std::string args;
  switch (row.command) {
    case Command::kUpdate:
      WriteFile(dir_ / "new.zfw", ZfwFile(Rom(NewByte), kUpdateStart, kUpdateEnd));
      args =
          "update --yes --backup " + (dir_ / "bk.zfw").string() + " " + (dir_ / "new.zfw").string();
      break;
    case Command::kDownload:
      WriteFile(dir_ / "dl.zfw", sentinel);
      args = "download --force " + (dir_ / "dl.zfw").string();
      break;
    case Command::kErase:
      args = "erase --yes 8000 27FFF";
      break;
    case Command::kVerify:
      WriteFile(dir_ / "old.zfw", ZfwFile(old_, 0, kRomSize - 1));
      args = "verify " + (dir_ / "old.zfw").string();
      break;
  }
  const int exitCode = Run(emu, args);
  const std::string rom = ReadFile(dir_ / "dev.rom");
  const auto commands = ParseLog(ReadFile(dir_ / "log"));
  SCOPED_TRACE(ReadFile(dir_ / "err"));
  ASSERT_EQ(rom.size(), kRomSize);
  EXPECT_EQ(exitCode, row.exitCode);
  ExpectNoCommitAfterAFailedChunk(commands);
  const bool wrote = std::any_of(commands.begin(), commands.end(), [](const Logged& c) {
    return c.kind == "rom-write" || c.kind == "commit";
  });

  switch (row.command) {
    case Command::kUpdate: {
      const std::string updated = Rom(NewByte);
      for (std::uint32_t a = 0; a < kRomSize; ++a) {
        const bool inRange = a >= kUpdateStart && a <= kUpdateEnd;
        if (!inRange) {
          ASSERT_EQ(rom[a], old_[a]) << "outside the range at " << std::hex << a;
        }
        if (inRange && exitCode == 0) {
          ASSERT_EQ(rom[a], updated[a]) << std::hex << a;
        }
      }
      // A backup is the old ROM, whole, or nothing.
      if (fs::exists(dir_ / "bk.zfw")) {
        const std::string backup = ReadFile(dir_ / "bk.zfw");
        ASSERT_EQ(backup.size(), 256 + kRomSize);
        EXPECT_TRUE(backup.substr(256) == old_) << "the backup is not the old ROM";
      }
      if (exitCode == 13 || exitCode == 15) {
        EXPECT_FALSE(wrote);
      }
      break;
    }
    case Command::kDownload: {
      const std::string file = ReadFile(dir_ / "dl.zfw");
      if (exitCode == 0) {
        ASSERT_EQ(file.size(), 256 + kRomSize);
        EXPECT_TRUE(file.substr(256) == rom) << "the file is not the device's ROM";
      } else {
        EXPECT_EQ(file, sentinel);
      }
      EXPECT_FALSE(wrote);
      EXPECT_EQ(rom, old_);
      break;
    }
    case Command::kErase:
      for (std::uint32_t a = 0; a < kRomSize; ++a) {
        if (a >= kEraseTop) {
          ASSERT_EQ(rom[a], old_[a]) << "outside the blocks at " << std::hex << a;
        }
        if (a < kEraseTop && exitCode == 0) {
          ASSERT_EQ(rom[a], '\xFF') << std::hex << a;
        }
      }
      if (exitCode == 13 || exitCode == 15) {
        EXPECT_FALSE(wrote);
      }
      break;
    case Command::kVerify:
      EXPECT_FALSE(wrote);
      EXPECT_EQ(rom, old_);
      break;
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, CliFaultTest, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
