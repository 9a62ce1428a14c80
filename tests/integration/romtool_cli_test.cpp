// romtool-cli, the real binary, against emulated devices through the qor-emu harness:
// each command's main path and each failure class with its message, JSON and exit code.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cli_cases.h"
#include "test_files.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;

struct CliRun {
  int status = -1;
  std::string out, err, log;
};

using cli_test::ReadFile;
using cli_test::WriteFile;

class RomtoolCliTest : public ::testing::Test {
 protected:
  RomtoolCliTest() {
    dir_ = fs::temp_directory_path() / ("romtool-cli-test-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    // The history goes to the test's directory, never the user's.
    ::setenv("XDG_STATE_HOME", (dir_ / "state").c_str(), 1);
  }
  ~RomtoolCliTest() override { fs::remove_all(dir_); }

  // Runs `romtool-cli ARGS` under qor-emu with `emu` options, standard input from nothing.
  CliRun Cli(const std::string& emu, const std::string& args) {
    const fs::path out = dir_ / "stdout", err = dir_ / "stderr", log = dir_ / "commands.log";
    const std::string command = std::string(QOR_EMU) + " --log " + log.string() + " " + emu +
                                " -- " + ROMTOOL_CLI + " " + args + " </dev/null >" + out.string() +
                                " 2>" + err.string();
    const int status = std::system(command.c_str());
    CliRun run;
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.out = ReadFile(out);
    run.err = ReadFile(err);
    run.log = ReadFile(log);
    return run;
  }

  // Runs the shell script `script` under qor-emu, in the test's directory, with CLI standing
  // for romtool-cli; its exit code.
  int Script(const std::string& emu, const std::string& script, int timeoutSeconds = 120) {
    const fs::path log = dir_ / "commands.log";
    const std::string command =
        "cd " + dir_.string() + " && CLI=" + ROMTOOL_CLI + " " + QOR_EMU + " --timeout " +
        std::to_string(timeoutSeconds) + " --log " + log.string() + " " + emu + " -- sh -c '" +
        script + "' </dev/null >" + (dir_ / "stdout").string() + " 2>" + (dir_ / "stderr").string();
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::string Path(const std::string& name) const { return (dir_ / name).string(); }

  // A ROM file downloaded from a device of `emu`, with `patch` written at body offset 0x10000.
  std::string MakeFile(const std::string& name, const std::string& emu = "",
                       const std::string& patch = "") {
    const std::string path = Path(name);
    EXPECT_EQ(Cli(emu, "download " + path).status, 0);
    if (!patch.empty()) {
      std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
      file.seekp(256 + 0x10000);
      file << patch;
    }
    return path;
  }

  std::string Device() const { return "--device rom=" + (dir_ / "device.rom").string(); }

  fs::path dir_;
};

TEST_F(RomtoolCliTest, InfoShowsWhatTheWindowShowsAndEveryDevice) {
  const CliRun run =
      Cli("--device address=0:0:2:0 --device model=508,address=0:0:1:0 --device address=0:0:1:5",
          "info");
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(run.out,
              HasSubstr("製品名: QOR-720KX\n製品コード: 07200001\nBIOS バージョン: 1.00\n"
                        "カードI/F バージョン: 1.00\nファームウェア更新: 更新が可能です.\n"));
  // In the library's order: the first model's devices by address, then the second's.
  EXPECT_THAT(run.out, HasSubstr("  0  0:0:1:5  /dev/sg2  QOR-720KX  製品コード 07200001  BIOS 1.00"
                                 "  カードI/F 1.00  更新が可能です.  (used)\n"
                                 "  1  0:0:2:0  /dev/sg0  QOR-720KX  製品コード 07200001"));
  EXPECT_THAT(run.out, HasSubstr("  2  0:0:1:0  /dev/sg1  QOR-508  製品コード 07200001"));

  const CliRun json = Cli("", "--json info");
  EXPECT_EQ(json.status, 0);
  EXPECT_THAT(json.out, HasSubstr("\"present\":true"));
  EXPECT_THAT(json.out,
              HasSubstr("\"attached\":[{\"index\":0,\"model\":\"QOR-720KX\",\"slot\":0,"
                        "\"address\":\"0:0:0:0\",\"node\":\"/dev/sg0\",\"busy\":false,"
                        "\"used\":true,\"informationRead\":true,\"productCode\":\"07200001\""));
  EXPECT_EQ(json.out.find('\n'), json.out.size() - 1);  // one object, one line
  EXPECT_EQ(json.out.front(), '{');
}

// A block that never reads the same twice is no identity: nothing blank passes as one.
TEST_F(RomtoolCliTest, InfoOfADeviceWhoseBlockCannotBeRead) {
  const CliRun run = Cli("--fault kind=info-read,from=1,type=short:0", "--json info");
  EXPECT_EQ(run.status, 13);
  EXPECT_THAT(run.out, HasSubstr("\"informationRead\":false"));
  EXPECT_THAT(run.out, HasSubstr("\"result\":\"device-info-unreadable\""));
  EXPECT_THAT(run.out, Not(HasSubstr("00000000")));
  const CliRun once = Cli("--fault kind=info-read,at=1,type=short:0", "--json info");
  EXPECT_EQ(once.status, 0);
  EXPECT_THAT(once.out, HasSubstr("\"productCode\":\"07200001\""));
}

TEST_F(RomtoolCliTest, NoDevice) {
  for (const char* command : {"info", "download x.zfw", "verify x.zfw",
                              "update --yes --allow-reinstall x.zfw", "erase --yes 0 1"}) {
    SCOPED_TRACE(command);
    const CliRun run = Cli("--device model=other", std::string("--json ") + command);
    EXPECT_EQ(run.status, 3);
    EXPECT_THAT(run.out, HasSubstr("\"present\":false"));
    EXPECT_THAT(run.out, HasSubstr("\"result\":\"no-device\""));
  }
}

TEST_F(RomtoolCliTest, InspectTellsWhyAFileIsNotValid) {
  const std::string good = MakeFile("good.zfw");
  const CliRun valid = Cli("", "inspect " + good);
  EXPECT_EQ(valid.status, 0);
  EXPECT_THAT(valid.out, HasSubstr(": valid\n"));
  EXPECT_THAT(valid.out, HasSubstr("region 2 カードI/F 1.00  00010000 - 0007FFFF"));

  std::string bytes = ReadFile(good);
  bytes[44] = 0;     // imageEnd 0x7FF00
  bytes[48] = 0x01;  // imageBase 1, above imageStart 0
  std::ofstream(Path("bad.zfw"), std::ios::binary) << bytes;
  const CliRun invalid = Cli("", "--json inspect " + Path("bad.zfw"));
  EXPECT_EQ(invalid.status, 4);
  EXPECT_THAT(invalid.out,
              HasSubstr("\"valid\":false,\"problem\":\"imageBase is above imageStart\""));

  const CliRun missing = Cli("", "inspect " + Path("missing.zfw"));
  EXPECT_EQ(missing.status, 4);
  EXPECT_THAT(missing.out, HasSubstr("cannot be opened"));
}

TEST_F(RomtoolCliTest, DownloadReplacesAFileOnlyWhenForced) {
  const std::string file = MakeFile("backup.zfw");
  EXPECT_EQ(fs::file_size(file), 256u + 0x80000u);
  fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::hours(1));
  const auto before = fs::last_write_time(file);

  // Nobody can be asked from a script: refused with a reason, the file untouched.
  const CliRun asked = Cli("", "--json download " + file);
  EXPECT_EQ(asked.status, 14);
  EXPECT_THAT(asked.out, HasSubstr("\"result\":\"file-exists\""));
  EXPECT_THAT(asked.out, HasSubstr("--force"));
  EXPECT_THAT(asked.log, Not(HasSubstr("kind=rom-read")));
  EXPECT_EQ(fs::last_write_time(file), before);

  EXPECT_EQ(Cli("", "download --force " + file).status, 0);
  EXPECT_NE(fs::last_write_time(file), before);
}

TEST_F(RomtoolCliTest, FailureClassesOfDownload) {
  struct Case {
    std::string emu, target, message;
    int status;
  };
  const Case cases[] = {
      {"--fault kind=rom-read,at=3,type=host", "a.zfw", "機器からの読み出しに失敗しました.", 9},
      {"--device magic=bad", "b.zfw", "ヘッダ情報を作成できませんでした.", 9},
      {"", "no-such-dir/c.zfw", "ファイルに保存できませんでした.", 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const CliRun run = Cli(c.emu, "download " + Path(c.target));
    EXPECT_EQ(run.status, c.status);
    EXPECT_THAT(run.err, HasSubstr("エラー: " + c.message));
    EXPECT_FALSE(fs::exists(Path(c.target)));
  }
}

TEST_F(RomtoolCliTest, UpdateSavesABackupFirstThenWritesWaitsAndVerifies) {
  const std::string original = MakeFile("original.zfw", Device());
  const std::string changed = MakeFile("changed.zfw", Device(), "changed firmware");
  const CliRun run = Cli(
      Device(), "update --yes --allow-reinstall --backup " + Path("backup.zfw") + " " + changed);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(run.out, HasSubstr("Saving a backup of the device's ROM to " + Path("backup.zfw")));
  EXPECT_THAT(run.out, HasSubstr("情報: ファームウェアの更新を完了しました."));
  EXPECT_THAT(run.log, HasSubstr("kind=commit"));
  // Only the scan's INQUIRY comes before the volume lock.
  EXPECT_THAT(run.log, HasSubstr("kind=inquiry cdb=12 00 00 00 24 00 dir=in len=36 locked=no"));
  EXPECT_THAT(run.log,
              Not(HasSubstr(
                  "kind=rom-write cdb=3B 04 00 00 00 00 00 80 00 00 dir=out len=32768 locked=no")));
  EXPECT_THAT(
      run.log,
      Not(HasSubstr("kind=info-read cdb=3C 02 04 00 10 00 00 00 80 00 dir=in len=128 locked=no")));
  EXPECT_EQ(ReadFile(dir_ / "device.rom").substr(0x10000, 16), "changed firmware");
  // The backup holds the ROM as it was, and it loads and verifies like any file.
  EXPECT_EQ(ReadFile(Path("backup.zfw")), ReadFile(original));
  EXPECT_EQ(Cli(Device(), "verify " + changed).status, 0);
  const CliRun restore =
      Cli(Device(), "update --yes --allow-reinstall --no-backup " + Path("backup.zfw"));
  EXPECT_EQ(restore.status, 0);
  EXPECT_THAT(restore.out, Not(HasSubstr("backup")));
  EXPECT_EQ(Cli(Device(), "verify " + original).status, 0);
}

TEST_F(RomtoolCliTest, UpdateWithoutYesOnAPipeWritesNothing) {
  const std::string file = MakeFile("file.zfw");
  for (const char* command : {"update ", "erase 10000 1FFFF"}) {
    SCOPED_TRACE(command);
    const CliRun run = Cli("", std::string("--json ") + command + (command[0] == 'u' ? file : ""));
    EXPECT_EQ(run.status, 11);
    EXPECT_THAT(run.out, HasSubstr("\"result\":\"cancelled\""));
    EXPECT_THAT(run.log, Not(HasSubstr("kind=rom-write")));
    EXPECT_THAT(run.log, Not(HasSubstr("kind=rom-read")));
  }
}

TEST_F(RomtoolCliTest, FailureClassesOfUpdate) {
  const std::string good = MakeFile("good.zfw");
  const std::string other = MakeFile("508.zfw", "--device model=508");
  struct Case {
    const char* what;
    std::string emu, file, message;
    int status;
    bool writes;
  };
  // The backup reads 16 chunks first, each twice; the read-back follows the 16 writes and
  // the commit. A byte flipped in one read is read again; one flipped in every read of the
  // read-back is the device's.
  const Case cases[] = {
      {"file missing", "", Path("missing.zfw"), "ファイルが見つかりませんでした.", 4, false},
      {"other model's file", "", other, "この機器用のファイルではありません.", 5, false},
      {"backup cannot be read", "--fault kind=rom-read,at=1,type=host", good,
       "機器からの読み出しに失敗しました.", 9, false},
      {"a chunk fails", "--fault kind=rom-write,at=2,type=check:3/0C/00", good,
       "機器への書き込みに失敗しました.", 6, true},
      {"programming never ends", "--fault kind=commit,type=never-finish", good,
       "機器への書き込みが完了しません.", 7, true},
      {"read-back differs", "--fault kind=rom-read,from=33,type=flip:7", good,
       "正しく書き込みできませんでした.", 8, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const CliRun run = Cli(
        c.emu, "--json update --yes --allow-reinstall --backup " + Path("bk.zfw") + " " + c.file);
    EXPECT_EQ(run.status, c.status);
    EXPECT_THAT(run.out, HasSubstr("\"message\":\"" + c.message + "\""));
    EXPECT_THAT(run.out, HasSubstr("\"exitCode\":" + std::to_string(c.status)));
    EXPECT_EQ(run.log.find("kind=rom-write") != std::string::npos, c.writes);
    EXPECT_TRUE(run.err.empty()) << run.err;  // --json: nothing but the object
    fs::remove(Path("bk.zfw"));
  }
}

// A write's read-back covers the ROM around it: chunks a failed erase left staged in the
// device, programmed by the next update's commit, are found and written back from the read
// before the write, even without a backup; where that write fails too, they are named.
TEST_F(RomtoolCliTest, AnEarlierWritesStagedChunksProgrammedByTheNextCommitAreRepaired) {
  struct Case {
    std::string what;
    std::string repairFault;  // the erase writes 1-2, the update 3-4, the repair 5-6
    int status;
    std::string outcome;
    std::string blocks;
    std::string at70000;  // what the ROM's block 70000 starts with afterwards
  };
  const Case cases[] = {
      {"repaired", "", 0, "\"outcome\":\"updated\"", "\"repairedOutside\":[\"00070000\"]",
       std::string(0x8000, '\x5A')},
      {"the repair fails", " --fault kind=rom-write,at=5,type=host", 8,
       "\"outcome\":\"outside-range-changed\"", "\"changedOutside\":[\"00070000\"]",
       std::string(0x8000, '\xFF')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile(dir_ / "device.rom", std::string(0x80000, '\x5A'));
    // A file for 0-FFFF only.
    const std::string file = MakeFile("low.zfw", Device());
    {
      std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
      const std::uint32_t end = 0xFFFF;
      f.seekp(44);
      f.write(reinterpret_cast<const char*>(&end), sizeof end);
      f.seekp(256 + 0x100);
      f << "new firmware";
    }
    fs::resize_file(file, 256 + 0x10000);
    const int status =
        Script(Device() + " --fault kind=rom-write,at=2,type=check:3/0C/00" + c.repairFault,
               "$CLI erase 70000 7FFFF --yes; test $? = 6 || exit 99; $CLI --json update " + file +
                   " --yes --no-backup --allow-older --allow-reinstall");
    EXPECT_EQ(status, c.status);
    const std::string out = ReadFile(dir_ / "stdout");
    EXPECT_THAT(out, HasSubstr(c.outcome));
    EXPECT_THAT(out, HasSubstr(c.blocks));
    const std::string rom = ReadFile(dir_ / "device.rom");
    EXPECT_EQ(rom.substr(0x100, 12), "new firmware");
    EXPECT_EQ(rom.substr(0x70000, 0x8000), c.at70000);
    EXPECT_EQ(rom.substr(0x78000, 0x8000), std::string(0x8000, '\x5A'));
    fs::remove(file);
  }
}

// END is the last address erased: the block that holds it is erased too, in the dry run's
// plan as in the erase.
TEST_F(RomtoolCliTest, EraseTakesInTheBlockOfItsEnd) {
  WriteFile(dir_ / "device.rom", std::string(0x80000, '\x5A'));
  const CliRun plan = Cli(Device(), "--json erase 0 10000 --dry-run");
  EXPECT_EQ(plan.status, 0);
  EXPECT_THAT(plan.out, HasSubstr("\"range\":\"00000000 - 0001FFFF\""));
  EXPECT_EQ(ReadFile(dir_ / "device.rom").substr(0x10000, 1), "\x5A");
  const CliRun run = Cli(Device(), "erase 0 10000 --yes");
  EXPECT_EQ(run.status, 0) << run.err;
  const std::string rom = ReadFile(dir_ / "device.rom");
  EXPECT_TRUE(rom.substr(0, 0x20000) == std::string(0x20000, '\xFF'));
  EXPECT_TRUE(rom.substr(0x20000) == std::string(0x60000, '\x5A'));
}

// A device that changes bytes nobody reads on every read is read, written, waited for and
// checked as any other.
TEST_F(RomtoolCliTest, ADeviceWithNoisyBlocksIsUpdatedAndErased) {
  const std::string emu = Device() + ",noisy-blocks=1";
  const std::string file = MakeFile("noisy.zfw", emu, "noisy firmware");
  const CliRun update =
      Cli(emu, "update --yes --allow-reinstall --backup " + Path("noisy-bk.zfw") + " " + file);
  EXPECT_EQ(update.status, 0) << update.err;
  const CliRun erase = Cli(emu, "erase 20000 2FFFF --yes");
  EXPECT_EQ(erase.status, 0) << erase.err;
  const std::string rom = ReadFile(dir_ / "device.rom");
  EXPECT_EQ(rom.substr(0x10000, 14), "noisy firmware");
  EXPECT_EQ(rom.substr(0x20000, 0x10000), std::string(0x10000, '\xFF'));
}

TEST_F(RomtoolCliTest, EraseTakesTheDialogsAddressRules) {
  struct Case {
    std::string emu, start, end, message;
    int status;
  };
  const Case cases[] = {
      {"", "10000", "1ffff", "ＲＯＭの消去を完了しました.", 0},
      {"", "0x10000", "1FFFF", "開始アドレスの値が無効です.", 2},
      {"", "20000", "1FFFF", "終了アドレスの値が無効です.", 2},
      // Beyond the ROM: refused before any command, not a failed write.
      {"", "7FFFF", "FFFFF", "消去範囲がＲＯＭの範囲外です.", 15},
      {"--fault kind=commit,type=never-finish", "10000", "1FFFF", "ＲＯＭの消去が完了しません.", 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const CliRun run = Cli(Device() + " " + c.emu, "erase --yes " + c.start + " " + c.end);
    EXPECT_EQ(run.status, c.status);
    EXPECT_THAT(run.out + run.err, HasSubstr(c.message));
  }
  const std::string rom = ReadFile(dir_ / "device.rom");
  EXPECT_EQ(rom.substr(0x10000, 0x10000), std::string(0x10000, '\xFF'));
}

TEST_F(RomtoolCliTest, VerifyComparesWithoutWriting) {
  const std::string file = MakeFile("same.zfw", Device());
  const CliRun same = Cli(Device(), "verify " + file);
  EXPECT_EQ(same.status, 0);
  EXPECT_THAT(same.out, HasSubstr("The device's ROM matches " + file));
  EXPECT_THAT(same.log, Not(HasSubstr("kind=rom-write")));
  const std::string differs = MakeFile("differs.zfw", Device(), "X");
  const CliRun run = Cli(Device(), "--json verify " + differs);
  EXPECT_EQ(run.status, 8);
  EXPECT_THAT(run.out, HasSubstr("\"result\":\"verification-mismatch\""));
  EXPECT_THAT(run.log, Not(HasSubstr("kind=rom-write")));
}

TEST_F(RomtoolCliTest, UsageErrors) {
  EXPECT_EQ(Cli("", "").status, 2);
  EXPECT_EQ(Cli("", "erase 10000").status, 2);
  const CliRun typo = Cli("", "updte x.zfw");
  EXPECT_EQ(typo.status, 2);
  EXPECT_THAT(typo.err, HasSubstr("info, inspect, update, download, erase, verify"));
  const CliRun help = Cli("", "--help");
  EXPECT_EQ(help.status, 0);
  EXPECT_THAT(help.out, HasSubstr("Exit codes:"));
  const CliRun version = Cli("", "--version");
  EXPECT_EQ(version.status, 0);
  EXPECT_THAT(version.out, HasSubstr("romtool-cli "));
  EXPECT_THAT(version.out, HasSubstr("nvrscio library version 00100000"));
}

TEST_F(RomtoolCliTest, JsonAnywhereOnTheLineAlsoForUsageErrors) {
  const CliRun before = Cli(Device(), "--json info");
  const CliRun after = Cli(Device(), "info --json");
  EXPECT_EQ(after.status, 0) << after.err;
  EXPECT_EQ(before.out, after.out);
  EXPECT_TRUE(after.err.empty());
  for (const char* args : {"erase 10000 --json", "--json flash x.zfw", "inspect --json"}) {
    SCOPED_TRACE(args);
    const CliRun usage = Cli("", args);
    EXPECT_EQ(usage.status, 2);
    EXPECT_EQ(usage.out.front(), '{');
    EXPECT_EQ(usage.out.find('\n'), usage.out.size() - 1);  // one object, one line
    EXPECT_THAT(usage.out, HasSubstr("\"exitCode\":2,\"result\":\"usage-error\""));
    EXPECT_TRUE(usage.err.empty()) << usage.err;
  }
}

TEST_F(RomtoolCliTest, FileStringsStayValidUtf8InJson) {
  std::string bytes = ReadFile(MakeFile("odd.zfw"));
  // Product identification: an overlong '/', an encoded surrogate, and bytes above U+10FFFF.
  bytes.replace(24, 16, std::string("\xC0\xAF\xED\xA0\x80\xF4\x90\x80\x80\xF5Q\xE0\x80\xAF  ", 16));
  std::ofstream(Path("odd.zfw"), std::ios::binary) << bytes;
  const CliRun run = Cli("", "--json inspect " + Path("odd.zfw"));
  EXPECT_EQ(run.status, 0);
  EXPECT_THAT(run.out, HasSubstr("\"productId\":\"\xEF\xBF\xBD"));
  for (const char* invalid : {"\xC0", "\xED\xA0", "\xF4\x90", "\xF5", "\xE0\x80"})
    EXPECT_THAT(run.out, Not(HasSubstr(invalid)));
}

TEST_F(RomtoolCliTest, BackupsNeverReplaceAFile) {
  const std::string image = MakeFile("img.zfw", Device(), "new firmware");
  const std::string before = ReadFile(image);
  const std::string rom = ReadFile(dir_ / "device.rom");
  // The image itself, by another name of the same file.
  fs::create_symlink(image, Path("link.zfw"));
  const CliRun self =
      Cli(Device(), "update --yes --allow-reinstall --backup " + Path("link.zfw") + " " + image);
  EXPECT_EQ(self.status, 14);
  EXPECT_THAT(self.err, HasSubstr("it is the file to write"));
  EXPECT_EQ(ReadFile(image), before);
  EXPECT_THAT(self.log, Not(HasSubstr("kind=rom-read")));
  EXPECT_THAT(self.log, Not(HasSubstr("kind=rom-write")));
  // Any other file that exists.
  std::ofstream(Path("kept.zfw")) << "kept";
  EXPECT_EQ(
      Cli(Device(), "update --yes --allow-reinstall --backup " + Path("kept.zfw") + " " + image)
          .status,
      14);
  EXPECT_EQ(ReadFile(Path("kept.zfw")), "kept");
  EXPECT_EQ(ReadFile(dir_ / "device.rom"), rom);
  // Two updates within one second with the default names: two backups.
  EXPECT_EQ(Script(Device(),
                   "$CLI update --yes --allow-reinstall img.zfw && $CLI update --yes "
                   "--allow-reinstall img.zfw"),
            0);
  // They go to the program's own folder, which no other user may enter, and are the user's
  // alone whatever the umask.
  const fs::path folder = dir_ / "state" / "romtool" / "backups";
  std::vector<fs::path> backups;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().filename().string().rfind("QOR-720KX-backup-", 0) == 0)
      backups.push_back(entry.path());
  }
  ASSERT_EQ(backups.size(), 2u);
  for (const fs::path& backup : backups) {
    EXPECT_EQ(ReadFile(backup).size(), 256u + 0x80000u);
    EXPECT_EQ(fs::status(backup).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  }
  for (const fs::path& level : {folder, folder.parent_path(), folder.parent_path().parent_path()}) {
    EXPECT_EQ(fs::status(level).permissions(), fs::perms::owner_all) << level;
  }
}

TEST_F(RomtoolCliTest, FilesThatCannotBeWrittenAreRefusedBeforeTheDevice) {
  ASSERT_EQ(::mkfifo(Path("fifo.zfw").c_str(), 0600), 0);
  std::string bytes = ReadFile(MakeFile("unaligned.zfw"));
  // Range 0x100-0x1FF with base 0x100: a valid header, but no whole block to write.
  const auto put = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>(v >> (8 * i));
  };
  put(40, 0x100);
  put(44, 0x1FF);
  put(48, 0x100);
  std::ofstream(Path("unaligned.zfw"), std::ios::binary) << bytes.substr(0, 256 + 0x100);
  for (const std::string file : {"fifo.zfw", "unaligned.zfw"}) {
    for (const std::string command :
         {"inspect ", "verify ", "update --yes --allow-reinstall --backup b.zfw "}) {
      SCOPED_TRACE(command + file);
      const CliRun run = Cli(Device(), "--json " + command + Path(file));
      EXPECT_EQ(run.status, 4);
      EXPECT_THAT(run.log, Not(HasSubstr("kind=rom-")));
      EXPECT_FALSE(fs::exists(Path("b.zfw")));
    }
  }
}

// One writer's device takes 3 s to program; the other starts while it waits. Exactly one
// writes; the other says the device is busy and sends nothing but the scan's INQUIRY.
TEST_F(RomtoolCliTest, TwoProcessesNeverInterleave) {
  MakeFile("a.zfw", Device(), "written by one");
  MakeFile("b.zfw", Device(), "written by two");
  const int status = Script(
      Device() + ",programming-ms=3000",
      "$CLI update --yes --allow-reinstall --no-backup a.zfw >a.out 2>&1 & a=$!; sleep 0.5; "
      "$CLI --json update --yes --allow-reinstall --no-backup b.zfw >b.out 2>&1; echo $? >b.rc; "
      "$CLI --json info >info.out 2>&1; echo $? >info.rc; wait $a; echo $? >a.rc");
  EXPECT_EQ(status, 0);
  const int a = std::stoi(ReadFile(Path("a.rc"))), b = std::stoi(ReadFile(Path("b.rc")));
  EXPECT_EQ(std::min(a, b), 0) << ReadFile(Path("a.out")) << ReadFile(Path("b.out"));
  EXPECT_EQ(std::max(a, b), 12);
  const std::string rom = ReadFile(dir_ / "device.rom").substr(0x10000, 14);
  EXPECT_EQ(rom, a == 0 ? "written by one" : "written by two");
  const std::string busy = ReadFile(Path(a == 0 ? "b.out" : "a.out"));
  if (a == 0) {
    EXPECT_THAT(busy, HasSubstr("\"result\":\"device-busy\""));
  }
  // info while the update runs: busy, never "no device" with success.
  const int info = std::stoi(ReadFile(Path("info.rc")));
  EXPECT_TRUE(info == 12 || info == 0) << info;
  EXPECT_THAT(ReadFile(Path("info.out")), Not(HasSubstr("\"present\":false")));
  // Every client that was refused sent nothing but INQUIRY.
  std::map<std::string, std::set<std::string>> kinds;
  std::istringstream lines(ReadFile(dir_ / "commands.log"));
  for (std::string line; std::getline(lines, line);) {
    const auto client = line.find("client="), kind = line.find("kind=");
    if (client == std::string::npos || kind == std::string::npos) continue;
    kinds[line.substr(client, line.find(' ', client) - client)].insert(
        line.substr(kind, line.find(' ', kind) - kind));
  }
  int writers = 0;
  for (const auto& [client, seen] : kinds) {
    if (seen.count("kind=rom-write")) ++writers;
  }
  EXPECT_EQ(writers, 1);
}

TEST_F(RomtoolCliTest, AnInterruptWhileProgrammingLetsTheUpdateFinish) {
  const std::string file = MakeFile("a.zfw", Device(), "finished anyway");
  // The commit keeps the device busy for 4 s; the interrupt comes in the middle of it.
  const int status = Script(Device() + " --fault kind=commit,at=1,type=slow:4000",
                            "$CLI update --yes --allow-reinstall --no-backup a.zfw & p=$!; sleep "
                            "2; kill -INT $p; wait $p");
  EXPECT_EQ(status, 0);
  const std::string err = ReadFile(dir_ / "stderr");
  EXPECT_THAT(err, HasSubstr("機器に書き込み中です"));
  EXPECT_THAT(ReadFile(dir_ / "stdout"), HasSubstr("ファームウェアの更新を完了しました."));
  EXPECT_EQ(ReadFile(dir_ / "device.rom").substr(0x10000, 15), "finished anyway");
}

TEST_F(RomtoolCliTest, AnInterruptBeforeWritingLeavesNoBackupAndNothingWritten) {
  MakeFile("a.zfw", Device(), "never written");
  const std::string rom = ReadFile(dir_ / "device.rom");
  // The backup's reads are slowed down; the interrupt comes once the backup has begun.
  const int status =
      Script(Device() + " --fault kind=rom-read,from=1,type=slow:60",
             "$CLI update --yes --allow-reinstall --backup bk.zfw a.zfw >out 2>&1 & p=$!; "
             "until grep -q \"Saving a backup\" out; do sleep 0.05; done; kill -INT $p; wait $p");
  EXPECT_EQ(status, 130) << ReadFile(Path("out"));
  EXPECT_FALSE(fs::exists(Path("bk.zfw")));
  EXPECT_EQ(ReadFile(dir_ / "device.rom"), rom);
  EXPECT_THAT(ReadFile(dir_ / "commands.log"), Not(HasSubstr("kind=rom-write")));
  for (const auto& entry : fs::directory_iterator(dir_)) {
    EXPECT_EQ(entry.path().filename().string().rfind(".romtool-", 0), std::string::npos)
        << "a temporary file is left: " << entry.path();
  }
}

// A file whose firmware is older than the device's, or the same, is written only when
// asked for; a dry run makes every check and writes nothing.
TEST_F(RomtoolCliTest, VersionGuardAndDryRun) {
  const std::string same = MakeFile("same.zfw", Device());
  std::string older = ReadFile(same), newer = older;
  // Region 0's version word: 0.99 and 1.10 against the device's 1.00.
  older.replace(52, 4, std::string("\x09\x09\x00\x00", 4));
  newer.replace(52, 4, std::string("\x10\x01\x01\x00", 4));
  std::ofstream(Path("older.zfw"), std::ios::binary) << older;
  std::ofstream(Path("newer.zfw"), std::ios::binary) << newer;
  struct Case {
    std::string args;
    int status;
    const char* step;
  };
  const Case cases[] = {
      {"update --dry-run " + Path("older.zfw"), 15, "older"},
      {"update --dry-run " + Path("same.zfw"), 15, "same"},
      {"update --dry-run --allow-older " + Path("older.zfw"), 0, "older"},
      {"update --dry-run --allow-reinstall " + Path("same.zfw"), 0, "same"},
      {"update --dry-run " + Path("newer.zfw"), 0, "newer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const CliRun run = Cli(Device(), "--json " + c.args);
    EXPECT_EQ(run.status, c.status) << run.out;
    EXPECT_THAT(run.out, HasSubstr("\"step\":\"" + std::string(c.step) + "\""));
    EXPECT_THAT(run.log, Not(HasSubstr("kind=rom-")));
    if (c.status == 0) {
      EXPECT_THAT(run.out, HasSubstr("\"dryRun\":true"));
    }
    // A dry run makes nothing, not even the backups' folder it names.
    EXPECT_FALSE(fs::exists(dir_ / "state" / "romtool" / "backups"));
  }
  // Blocks of a partial range, and of an erase; not a single write.
  std::string part = newer;
  part.replace(40, 8, std::string("\x00\x80\x00\x00\xFF\x7F\x02\x00", 8));  // 8000-27FFF
  std::ofstream(Path("part.zfw"), std::ios::binary) << part.substr(0, 256 + 0x20000);
  const CliRun blocks = Cli(Device(), "update --dry-run " + Path("part.zfw"));
  EXPECT_EQ(blocks.status, 0) << blocks.err;
  EXPECT_THAT(blocks.out, HasSubstr("00000000 - 0000FFFF: new bytes 00008000 - 0000FFFF, the "
                                    "device's own bytes around them"));
  EXPECT_THAT(blocks.out, HasSubstr("00010000 - 0001FFFF: new bytes 00010000 - 0001FFFF\n"));
  EXPECT_THAT(blocks.out, HasSubstr("00020000 - 0002FFFF: new bytes 00020000 - 00027FFF, the"));
  EXPECT_THAT(blocks.log, Not(HasSubstr("kind=rom-write")));
  const CliRun erase = Cli(Device(), "erase --dry-run 8000 27FFF");
  EXPECT_EQ(erase.status, 0);
  EXPECT_THAT(erase.out, HasSubstr("Would erase whole 64 KiB blocks (nothing is written): "
                                   "00000000 - 0002FFFF"));
  EXPECT_THAT(erase.log, Not(HasSubstr("kind=rom-write")));
  EXPECT_EQ(Cli(Device(), "erase --dry-run 20000 1FFFF").status, 2);
  EXPECT_EQ(Cli(Device(), "erase --dry-run 10000 FFFFF").status, 15);
  const CliRun whole = Cli(Device(), "--json erase --dry-run 0 FFFFFFFF");
  EXPECT_EQ(whole.status, 15);
  EXPECT_THAT(whole.out, HasSubstr("\"outcome\":\"range-outside-rom\""));
  EXPECT_THAT(whole.log, Not(HasSubstr("kind=rom-")));
}

// Several devices: list them, name one by each kind of selector, and never write to one
// that was not named.
TEST_F(RomtoolCliTest, ChoosingOneOfSeveralDevices) {
  const std::string emu =
      "--device address=0:0:2:0,code=0x22 --device model=508,address=0:0:1:0 "
      "--device model=other --device address=0:0:1:5,code=0x15";
  const CliRun list = Cli(emu, "list");
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_EQ(list.out,
            "  0  0:0:1:5  /dev/sg3  QOR-720KX  製品コード 00000015  BIOS 1.00  カードI/F 1.00"
            "  更新が可能です.\n"
            "  1  0:0:2:0  /dev/sg0  QOR-720KX  製品コード 00000022  BIOS 1.00  カードI/F 1.00"
            "  更新が可能です.\n"
            "  2  0:0:1:0  /dev/sg1  QOR-508  製品コード 07200001  BIOS 1.00  カードI/F 1.00"
            "  更新が可能です.\n");
  const CliRun json = Cli(emu, "list --json");
  EXPECT_THAT(json.out, HasSubstr("\"node\":\"/dev/sg1\",\"busy\":false"));
  EXPECT_THAT(json.out, Not(HasSubstr("OTHERCO")));
  struct Case {
    std::string selector, productCode;
  };
  for (const Case& c : {Case{"0:0:2:0", "00000022"}, Case{"/dev/sg3", "00000015"},
                        Case{"sg3", "00000015"}, Case{"2", "07200001"}}) {
    SCOPED_TRACE(c.selector);
    const CliRun run = Cli(emu, "--json info --device " + c.selector);
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_THAT(run.out, HasSubstr("\"productCode\":\"" + c.productCode + "\",\"biosVersion"));
  }
  const CliRun none = Cli(emu, "--json --device 0:0:9:0 info");
  EXPECT_EQ(none.status, 3);
  EXPECT_THAT(none.out, HasSubstr("\"devices\":[{\"index\":0"));
  // Writes refuse to guess: nothing is sent but the scans.
  for (const char* write : {"erase --yes 10000 1FFFF", "update --yes --allow-reinstall x.zfw"}) {
    SCOPED_TRACE(write);
    const CliRun refused = Cli(emu, write);
    EXPECT_EQ(refused.status, 2);
    EXPECT_THAT(refused.err, HasSubstr("3 devices are attached: choose one with --device"));
    EXPECT_THAT(refused.log, Not(HasSubstr("kind=rom-")));
  }
  // Index 1 is the emulated device at 0:0:2:0, the first given to qor-emu.
  const CliRun erased = Cli(emu, "erase --yes --device 1 10000 1FFFF");
  EXPECT_EQ(erased.status, 0) << erased.err;
  std::map<std::string, int> writes;
  std::istringstream lines(erased.log);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("kind=rom-write") != std::string::npos) ++writes[line.substr(0, line.find(' '))];
  }
  EXPECT_EQ(writes, (std::map<std::string, int>{{"device=0", 2}}));
}

// update --all: three devices the file is meant for and one it is not. The second one's
// write fails midway; the others are updated all the same, each after its own backup.
TEST_F(RomtoolCliTest, UpdateAllUpdatesEveryDeviceTheFileIsFor) {
  const std::string file = MakeFile("new.zfw", "--device rom=" + Path("a.rom"), "fleet!");
  const std::string old = ReadFile(dir_ / "a.rom");
  ASSERT_FALSE(old.empty());
  std::string emu;
  for (const cli_test::FleetDevice& device : cli_test::kFleet) {
    emu.append("--device ").append(device.settings).append(" ");
  }
  emu.append("--fault ").append(cli_test::kFleetFault);
  ASSERT_EQ(Script(emu, "$CLI update --all --yes --allow-reinstall new.zfw"), 6)
      << ReadFile(dir_ / "stderr");
  const std::string out = ReadFile(dir_ / "stdout");
  EXPECT_THAT(out, HasSubstr("Updating 4 devices at once with new.zfw\n"));
  const fs::path folder = dir_ / "state" / "romtool" / "backups";
  EXPECT_THAT(out, HasSubstr("  0  0:0:1:0  /dev/sg0  QOR-720KX: updated, BIOS 1.00 --> 1.00, "
                             "カードI/F 1.00 --> 1.00, backup " +
                             (folder / "QOR-720KX-backup-").string()));
  EXPECT_THAT(out, HasSubstr("  1  0:0:2:0  /dev/sg1  QOR-720KX: FAILED (device-write-failed, "
                             "exit 6): "));
  EXPECT_THAT(out, HasSubstr("  2  0:0:4:0  /dev/sg3  QOR-720KX: updated"));
  EXPECT_THAT(out,
              HasSubstr("  3  0:0:3:0  /dev/sg2  QOR-508: skipped, the file is not meant for"));
  EXPECT_THAT(out, HasSubstr("Updated 2 of 4 devices; 1 failed, 1 skipped"));
  // The failed device and the skipped one keep their ROM; the others have the file's.
  for (const cli_test::FleetDevice& device : cli_test::kFleet) {
    SCOPED_TRACE(device.settings);
    EXPECT_EQ(ReadFile(dir_ / device.rom).substr(0x10000, 6) == "fleet!", device.updated);
  }
  EXPECT_EQ(ReadFile(dir_ / "b.rom"), old);
  // A backup per device written to, named by its address; none for the skipped one.
  std::set<std::string> backups;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.find("-backup-") != std::string::npos) {
      backups.insert(name.substr(name.size() - 12));
      EXPECT_EQ(ReadFile(entry.path()).substr(256), old) << name;
    }
  }
  EXPECT_EQ(backups, (std::set<std::string>{"-0_0_1_0.zfw", "-0_0_2_0.zfw", "-0_0_4_0.zfw"}));
  // Each worker recorded its backup and its update, whole lines side by side.
  std::map<std::string, int> records;
  std::istringstream history(ReadFile(dir_ / "state" / "romtool" / "history.jsonl"));
  for (std::string line; std::getline(history, line);) {
    ASSERT_EQ(line.front(), '{');
    ASSERT_EQ(line.back(), '}');
    const auto at = line.find("\"address\":\"");
    ASSERT_NE(at, std::string::npos) << line;
    const auto result = line.find("\"result\":\"");
    ++records[line.substr(at + 11, 7) + " " + line.substr(result + 10, line.size() - result - 12)];
  }
  EXPECT_EQ(records, (std::map<std::string, int>{{"0:0:0:0 ok", 1},  // the file's download
                                                 {"0:0:1:0 ok", 2},
                                                 {"0:0:2:0 ok", 1},
                                                 {"0:0:2:0 device-write-failed", 1},
                                                 {"0:0:4:0 ok", 2}}));
}

// An interrupt while the workers search and check stops them all before any writes.
TEST_F(RomtoolCliTest, UpdateAllInterruptedBeforeWritingWritesNothing) {
  const std::string file = MakeFile("new.zfw", "--device rom=" + Path("a.rom"), "fleet!");
  // The second device's search takes long: the run is interrupted while it waits.
  const int status = Script(
      "--device address=0:0:1:0 --device address=0:0:2:0 --device address=0:0:3:0 "
      "--fault device=1,kind=info-read,at=1,type=slow:3000",
      "$CLI update --all --yes --allow-reinstall new.zfw >out 2>&1 & p=$!; "
      "until grep -q Updating out; do sleep 0.05; done; kill -INT $p; wait $p");
  const std::string out = ReadFile(Path("out"));
  EXPECT_EQ(status, 130) << out;
  // Each device's line says it stopped: none was cancelled by a refused question.
  std::size_t stopped = 0;
  for (std::size_t at = 0;
       (at = out.find("stopped, nothing was written (exit 130)", at)) != std::string::npos; ++at) {
    ++stopped;
  }
  EXPECT_EQ(stopped, 3u) << out;
  EXPECT_THAT(out, Not(HasSubstr("exit 11")));
  EXPECT_THAT(ReadFile(dir_ / "commands.log"), Not(HasSubstr("kind=rom-")));
  for (const auto& entry : fs::recursive_directory_iterator(dir_)) {
    EXPECT_EQ(entry.path().filename().string().find("-backup-"), std::string::npos) << entry.path();
  }
}

// On a terminal the workers draw no bars: theirs would share one line. The run's own lines
// are whole.
TEST_F(RomtoolCliTest, UpdateAllOnATerminalShowsWholeLines) {
  const std::string file = MakeFile("new.zfw", "--device rom=" + Path("a.rom"), "fleet!");
  const std::string command = "cd " + dir_.string() + " && script -qec \"" + QOR_EMU +
                              " --device address=0:0:1:0 --device address=0:0:2:0 -- " +
                              ROMTOOL_CLI + " update --all --yes --allow-reinstall new.zfw\" " +
                              "/dev/null </dev/null >" + Path("tty");
  const int status = std::system(command.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  const std::string tty = ReadFile(dir_ / "tty");
  EXPECT_THAT(tty, HasSubstr("Updated 2 of 2 devices"));
  EXPECT_THAT(tty, Not(HasSubstr("%")));  // no bar
}

// A dry run over several devices writes nothing and reports each one's blocks; --all takes
// no --device, no single --backup and no unanswered question.
TEST_F(RomtoolCliTest, UpdateAllDryRunAndRefusals) {
  const std::string file = MakeFile("new.zfw", "--device rom=" + Path("a.rom"), "fleet!");
  const std::string emu = "--device address=0:0:1:0 --device address=0:0:2:0,code=0x22";
  const CliRun dry = Cli(emu, "--json update --all --dry-run --allow-reinstall " + file);
  EXPECT_EQ(dry.status, 0) << dry.err;
  EXPECT_THAT(dry.out, HasSubstr("\"summary\":{\"devices\":2,\"wouldUpdate\":2,\"failed\":0,"
                                 "\"skipped\":0}"));
  EXPECT_THAT(dry.out, HasSubstr("\"address\":\"0:0:2:0\""));
  EXPECT_THAT(dry.out, HasSubstr("\"blocks\":[{\"start\":\"00000000\""));
  EXPECT_THAT(dry.log, Not(HasSubstr("kind=rom-")));
  struct Case {
    std::string args;
    int status;
  };
  for (const Case& c :
       {Case{"--device 0 update --all --yes " + file, 2},
        Case{"update --all --yes --backup b.zfw " + file, 2}, Case{"update --all " + file, 11},
        Case{"update --all --yes " + Path("missing.zfw"), 4},
        Case{"update --all --yes " + file, 15},  // same versions
        // A worker whose device at its address is not the one listed there.
        Case{"--device 0:0:2:0 --fleet-device=QOR-508/1 update --yes --allow-reinstall " + file,
             3}}) {
    SCOPED_TRACE(c.args);
    const CliRun run = Cli(emu, "--json " + c.args);
    EXPECT_EQ(run.status, c.status) << run.out;
    EXPECT_THAT(run.log, Not(HasSubstr("kind=rom-write")));
  }
}

std::string Sha256(const std::string& path) {
  const std::string command = "sha256sum " + path;
  std::string text;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[128];
    while (std::fgets(buffer, sizeof buffer, pipe)) text += buffer;
    ::pclose(pipe);
  }
  return text.substr(0, text.find(' '));
}

// Every write and backup leaves a record: a download, an update with its backup, a failed
// update with its backup, an erase; the history lists them, oldest first.
TEST_F(RomtoolCliTest, HistoryRecordsEveryWriteAndBackup) {
  const std::string file = MakeFile("new.zfw", Device(), "hist!");
  ASSERT_EQ(Cli(Device(), "update --yes --allow-reinstall --backup " + Path("bk1.zfw") + " " + file)
                .status,
            0);
  ASSERT_EQ(Cli(Device() + " --fault kind=rom-write,at=2,type=check:3/0C/00",
                "update --yes --allow-reinstall --backup " + Path("bk2.zfw") + " " + file)
                .status,
            6);
  ASSERT_EQ(Cli(Device(), "erase --yes 10000 1FFFF").status, 0);

  const CliRun json = Cli("", "--json history");
  ASSERT_EQ(json.status, 0) << json.err;
  const std::string history = ReadFile(dir_ / "state" / "romtool" / "history.jsonl");
  std::vector<std::string> lines;
  std::istringstream in(history);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  const auto& expected = cli_test::kHistoryOfWritesAndBackups;
  ASSERT_EQ(lines.size(), std::size(expected)) << history;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(lines[i]);
    EXPECT_THAT(lines[i], HasSubstr(std::string("\"operation\":\"") + expected[i].operation +
                                    "\",\"address\":\"0:0:0:0\",\"node\":\"/dev/sg0\","
                                    "\"productCode\":\"07200001\""));
    EXPECT_THAT(lines[i], HasSubstr(std::string("\"result\":\"") + expected[i].result + "\""));
    EXPECT_THAT(json.out, HasSubstr(lines[i].substr(1, lines[i].size() - 2)));
  }
  // What was written, and the backup to restore, each with the digest of its bytes.
  EXPECT_THAT(lines[1], HasSubstr("\"file\":\"" + Path("bk1.zfw") + "\",\"fileSha256\":\"" +
                                  Sha256(Path("bk1.zfw")) + "\""));
  EXPECT_THAT(lines[2], HasSubstr("\"before\":{\"bios\":\"1.00\",\"cardIf\":\"1.00\"},"
                                  "\"after\":{\"bios\":\"1.00\",\"cardIf\":\"1.00\"},"
                                  "\"file\":\"" +
                                  file + "\",\"fileSha256\":\"" + Sha256(file) +
                                  "\",\"backup\":\"" + Path("bk1.zfw") + "\",\"backupSha256\":\"" +
                                  Sha256(Path("bk1.zfw")) + "\""));
  EXPECT_THAT(lines[4], HasSubstr("\"backup\":\"" + Path("bk2.zfw") + "\""));
  EXPECT_THAT(lines[5], HasSubstr("\"range\":\"00010000 - 0001FFFF\""));
  // Read by a person: what each did, the versions it changed, where the backup is.
  const CliRun text = Cli("", "history --address 0:0:0:0 --last 3");
  EXPECT_EQ(text.status, 0) << text.err;
  EXPECT_THAT(text.out, HasSubstr("  backup  0:0:0:0  07200001  BIOS 1.00, CardIF 1.00  ok  file " +
                                  Path("bk2.zfw") + " (sha256 " +
                                  Sha256(Path("bk2.zfw")).substr(0, 12) + ")\n"));
  EXPECT_THAT(text.out, HasSubstr("  update  0:0:0:0  07200001  BIOS 1.00 -> 1.00, CardIF 1.00 -> "
                                  "1.00  device-write-failed  file " +
                                  file));
  EXPECT_THAT(text.out, HasSubstr("  backup " + Path("bk2.zfw") + "\n"));
  EXPECT_EQ(std::count(text.out.begin(), text.out.end(), '\n'), 3);

  // A history that cannot be written stops nothing, and says so.
  ::setenv("XDG_STATE_HOME", "/dev/null/state", 1);
  const CliRun unwritable = Cli(Device(), "update --yes --allow-reinstall --no-backup " + file);
  EXPECT_EQ(unwritable.status, 0) << unwritable.err;
  EXPECT_THAT(unwritable.err, HasSubstr("warning: the history could not be written"));
  const CliRun fleet = Cli(Device(), "update --all --yes --allow-reinstall --no-backup " + file);
  EXPECT_EQ(fleet.status, 0) << fleet.err;
  EXPECT_THAT(fleet.out, HasSubstr(": updated, BIOS 1.00 --> 1.00, カードI/F 1.00 --> 1.00  "
                                   "(warning: the history could not be written: /dev/null/state"));
  EXPECT_EQ(ReadFile(dir_ / "device.rom").substr(0x10000, 5), "hist!");
}

TEST_F(RomtoolCliTest, DevicesThatTakeNoUpdatesAreWrittenOnlyWhenForcedAndThenChecked) {
  const std::string file = MakeFile("a.zfw", Device() + ",update=0", "forced");
  const CliRun refused =
      Cli(Device() + ",update=0", "update --yes --allow-reinstall --no-backup " + file);
  EXPECT_EQ(refused.status, 15);
  EXPECT_THAT(refused.log, Not(HasSubstr("kind=rom-write")));
  // Forced: the failed programming is seen, not reported as done.
  const CliRun failing = Cli(Device() + ",update=0 --fault kind=commit,type=status-bits:0x20000",
                             "update --yes --allow-reinstall --no-backup --force " + file);
  EXPECT_EQ(failing.status, 7);
  const CliRun forced =
      Cli(Device() + ",update=0", "update --yes --allow-reinstall --no-backup --force " + file);
  EXPECT_EQ(forced.status, 0) << forced.err;
  EXPECT_THAT(forced.log, HasSubstr("kind=rom-read"));  // read back
  EXPECT_EQ(ReadFile(dir_ / "device.rom").substr(0x10000, 6), "forced");
}

// A write needs the device's disk for itself, as the kernel refuses the library's exclusive
// open while a partition is mounted or another program holds the disk: refused (exit 15)
// before any WRITE BUFFER, naming what holds it; with --force written, saying the disk was
// not held.
TEST_F(RomtoolCliTest, AWriteToADiskInUseIsRefusedUnlessForced) {
  const std::string file = MakeFile("changed.zfw", Device(), "changed firmware");
  // Bytes that both the update and the erase change.
  const std::string original = ReadFile(dir_ / "device.rom").replace(0x10000, 14, "original bytes");
  WriteFile(dir_ / "device.rom", original);
  struct Holder {
    const char* setting;
    const char* named;
  };
  const Holder holders[] = {
      {",holder=exclusive", "another program holds the disk"},
      {",mounted=/media/user/QOR", "/dev/sda1 on /media/user/QOR"},
  };
  const std::string update = "update --yes --allow-reinstall --no-backup " + file;
  for (const Holder& holder : holders) {
    for (const std::string& write : {update, std::string("erase --yes 10000 1FFFF")}) {
      SCOPED_TRACE(holder.setting + (" " + write));
      const std::string emu = Device() + holder.setting;
      const CliRun refused = Cli(emu, write);
      EXPECT_EQ(refused.status, 15) << refused.err;
      EXPECT_THAT(refused.err, HasSubstr("機器のパーティションがマウントされています."));
      EXPECT_THAT(refused.err, HasSubstr(holder.named));
      EXPECT_THAT(refused.log, Not(HasSubstr("kind=rom-write")));
      EXPECT_THAT(refused.log, Not(HasSubstr("kind=commit")));
      EXPECT_TRUE(ReadFile(dir_ / "device.rom") == original);
      const CliRun json = Cli(emu, "--json " + write);
      EXPECT_EQ(json.status, 15);
      EXPECT_THAT(json.out, HasSubstr("\"diskHeld\":false"));
      EXPECT_THAT(json.out, HasSubstr("\"outcome\":\"refused-mounted\""));

      const CliRun forced =
          Cli(emu, write.substr(0, write.find(' ')) + " --force" + write.substr(write.find(' ')));
      EXPECT_EQ(forced.status, 0) << forced.err;
      EXPECT_THAT(forced.err, HasSubstr("the device's disk was not held (--force)"));
      EXPECT_THAT(forced.err, HasSubstr(holder.named));
      // Written without the disk's lock, which nothing could take.
      EXPECT_THAT(forced.log, HasSubstr("kind=rom-write"));
      EXPECT_THAT(forced.log, Not(HasSubstr("locked=yes")));
      EXPECT_TRUE(ReadFile(dir_ / "device.rom") != original);
      WriteFile(dir_ / "device.rom", original);
    }
  }
  // Nothing holding the disk: written under its lock, with no word about it.
  const CliRun free = Cli(Device(), "--json " + update);
  EXPECT_EQ(free.status, 0) << free.err;
  EXPECT_THAT(free.out, HasSubstr("\"diskHeld\":true"));
  EXPECT_THAT(free.err, Not(HasSubstr("not held")));
  EXPECT_THAT(free.log, HasSubstr("kind=rom-write cdb=3B 04 00 01 00 00 00 80 00 00 dir=out "
                                  "len=32768 locked=yes"));
}

// The disk driver talks to the device on every open and close of the block node, as the
// library's volume lock makes them: TEST UNIT READY and PREVENT before the program's own
// commands, TEST UNIT READY and ALLOW after them.
TEST_F(RomtoolCliTest, TheDiskDriversCommandsAroundTheBlockNodesOpenAndClose) {
  const CliRun run = Cli(Device(), "info");
  ASSERT_EQ(run.status, 0) << run.err;
  std::vector<std::string> cdbs;
  std::istringstream lines(run.log);
  for (std::string line; std::getline(lines, line);) {
    const auto at = line.find("cdb=");
    cdbs.push_back(line.substr(at + 4, line.find(" dir=") - at - 4));
  }
  const std::string tur = "00 00 00 00 00 00", prevent = "1E 00 00 00 01 00",
                    allow = "1E 00 00 00 00 00";
  ASSERT_GE(cdbs.size(), 6u);
  // The scan's INQUIRY comes first; the lock opens the disk before the information block.
  const auto open = std::find(cdbs.begin(), cdbs.end(), prevent);
  ASSERT_NE(open, cdbs.end());
  EXPECT_EQ(*(open - 1), tur);
  EXPECT_EQ(std::count(cdbs.begin(), cdbs.end(), prevent), 1);
  EXPECT_EQ(std::count(cdbs.begin(), cdbs.end(), allow), 1);
  EXPECT_EQ(cdbs.end()[-1], allow);
  EXPECT_EQ(cdbs.end()[-2], tur);
  EXPECT_LT(open - cdbs.begin(),
            std::find(cdbs.begin(), cdbs.end(), "3C 02 04 00 10 00 00 00 80 00") - cdbs.begin());
}

// Nodes as the kernel makes them without a rule (root:disk 0660): a user outside the group is
// told which node and the remedy (exit 16); one in the group uses the device.
TEST_F(RomtoolCliTest, NodesClosedToTheUserNameTheNodeAndTheRemedy) {
  std::string asUser;  // what runs romtool-cli as a user who is not root
  std::string inGroup;
  if (::geteuid() == 0) {
    const char* user = "qoremu-nodes";
    if (std::system((std::string("id -u ") + user +
                     " >/dev/null 2>&1 || useradd -M -s "
                     "/usr/sbin/nologin " +
                     user + " >/dev/null 2>&1")
                        .c_str()) != 0 ||
        std::system("command -v setpriv >/dev/null") != 0) {
      GTEST_SKIP() << "no user without rights can be made here (useradd, setpriv)";
    }
    asUser = std::string("setpriv --reuid=") + user + " --regid=" + user + " --clear-groups ";
    inGroup = std::string("setpriv --reuid=") + user + " --regid=" + user + " --groups=disk ";
    // The user reads the test's files and writes its state folder.
    fs::permissions(dir_, fs::perms::all);
  }
  const auto run = [&](const std::string& prefix, const std::string& args,
                       const char* mode = "real") {
    const fs::path out = dir_ / "stdout", err = dir_ / "stderr";
    const std::string command = std::string(QOR_EMU) + " --node-mode=" + mode + " -- " + prefix +
                                ROMTOOL_CLI + " " + args + " </dev/null >" + out.string() + " 2>" +
                                err.string();
    const int status = std::system(command.c_str());
    return CliRun{WIFEXITED(status) ? WEXITSTATUS(status) : -1, ReadFile(out), ReadFile(err), ""};
  };
  const CliRun denied = run(asUser, "info");
  EXPECT_EQ(denied.status, 16) << denied.err;
  EXPECT_THAT(denied.err, HasSubstr("may not open /dev/sg0 (permission denied)"));
  EXPECT_THAT(denied.err, HasSubstr("70-navir-qor.rules"));
  EXPECT_THAT(denied.err, HasSubstr("the group disk"));
  if (!inGroup.empty()) {
    const CliRun granted = run(inGroup, "info");
    EXPECT_EQ(granted.status, 0) << granted.err;
    EXPECT_THAT(granted.out, HasSubstr("製品名: QOR-720KX"));
  }
  // Open nodes, as qor-emu makes them by default, take the same user.
  const CliRun open = run(asUser, "list", "open");
  EXPECT_EQ(open.status, 0) << open.err;
  EXPECT_THAT(open.out, HasSubstr("/dev/sg0  QOR-720KX"));
}

// A commit that outlives the library's 120 s time-out comes back as the kernel returns it
// (DID_TIME_OUT): the update is a failed write (exit 6), never reported done, and the next
// run, after the device's reset, works. It waits out the whole time-out.
TEST_F(RomtoolCliTest, ACommandThatOutlivesItsTimeOutFailsTheWriteAndTheNextRunWorks) {
  const std::string file = MakeFile("same.zfw", Device());
  const int status = Script(Device() + " --fault kind=commit,at=1,type=slow:125000",
                            "$CLI update --yes --allow-reinstall --no-backup " + file +
                                "; echo first=$?; $CLI verify " + file + "; echo second=$?",
                            280);
  EXPECT_EQ(status, 0);
  const std::string out = ReadFile(dir_ / "stdout"), err = ReadFile(dir_ / "stderr");
  EXPECT_THAT(out, HasSubstr("first=6"));
  EXPECT_THAT(err, HasSubstr("機器への書き込みに失敗しました."));
  EXPECT_THAT(out, Not(HasSubstr("ファームウェアの更新を完了しました.")));
  EXPECT_THAT(out, HasSubstr("情報: 機器のＲＯＭはファイルと一致しています."));
  EXPECT_THAT(out, HasSubstr("second=0"));
}

}  // namespace

namespace {

// The devices that received a ROM write, by their emulator index, from a run's log.
std::set<std::string> WrittenDevices(const std::string& log) {
  std::set<std::string> written;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("kind=rom-write") != std::string::npos) {
      written.insert(line.substr(0, line.find(' ')));
    }
  }
  return written;
}

// The device a command names is the device it writes, however the bus presents the
// attached ones: hosts above 255 (the library keeps one byte of the host), a device whose
// address query fails (the library sorts it last), INQUIRY bytes 30-31 that are not
// spaces (recognition compares the first 14 product bytes), a device that does not answer
// its INQUIRY beside healthy ones.
TEST_F(RomtoolCliTest, TheDeviceNamedIsTheDeviceWritten) {
  const std::string kThree = "--device code=1 --device code=2 --device code=3";
  const std::string failsInquiry = " --fault device=1,kind=inquiry,from=1,type=check:4/44/00";
  struct Case {
    std::string what;
    std::string emu;
    std::string selector;
    int status;
    std::string written;  // the emulator's device index that must be the only one written
  };
  const Case cases[] = {
      {"host 200 beside host 300", "--device address=200:0:0:0 --device address=300:0:0:0",
       "200:0:0:0", 0, "device=0"},
      {"host 300 beside host 200", "--device address=200:0:0:0 --device address=300:0:0:0",
       "/dev/sg1", 0, "device=1"},
      {"without an address, beside one with", "--device no-address --device address=0:0:1:0",
       "0:0:0:0", 0, "device=0"},
      {"its neighbour", "--device no-address --device address=0:0:1:0", "0:0:1:0", 0, "device=1"},
      {"bytes 30-31 not spaces, beside a QOR-720KX", "--device product-tail=XY --device code=2",
       "0:0:0:0", 0, "device=0"},
      {"bytes 30-31 not spaces, beside a QOR-508", "--device product-tail=XY --device model=508",
       "0:0:0:0", 0, "device=0"},
      {"a healthy one by address beside a silent one", kThree + failsInquiry, "0:0:2:0", 0,
       "device=2"},
      {"by node", kThree + failsInquiry, "/dev/sg0", 0, "device=0"},
      {"by index", kThree + failsInquiry, "2", 0, "device=2"},
      {"the silent one itself", kThree + failsInquiry, "0:0:1:0", 3, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const CliRun run = Cli(c.emu, "--device " + c.selector + " erase --yes 10000 1FFFF");
    EXPECT_EQ(run.status, c.status) << run.out << run.err;
    const std::set<std::string> written = WrittenDevices(run.log);
    EXPECT_EQ(written,
              c.written.empty() ? std::set<std::string>{} : std::set<std::string>{c.written});
  }
}

// update --all writes only what it listed: each worker writes the device at its own place,
// whatever the searches missed; a device that never answers is reported failed with its
// cause and never written in another's stead.
TEST_F(RomtoolCliTest, UpdateAllWritesOnlyTheDevicesItListed) {
  const std::string file = MakeFile("all.zfw");
  struct Case {
    std::string fault;
    int status;
    std::set<std::string> written;
    std::string summary;
    std::string cause;  // of the device that failed
  };
  const Case cases[] = {
      // The first search to reach it (some worker's) misses it; its own worker's finds it.
      {"at=1,type=check:4/44/00",
       0,
       {"device=0", "device=1", "device=2"},
       "Updated 3 of 3 devices; 0 failed",
       ""},
      {"from=1,type=check:4/44/00",
       3,
       {"device=0", "device=2"},
       "Updated 2 of 3 devices; 1 failed",
       "it failed"},
      // The library's tries on a busy device are paid in every search, side by side.
      {"from=1,type=busy",
       3,
       {"device=0", "device=2"},
       "Updated 2 of 3 devices; 1 failed",
       "it stays busy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    const CliRun run = Cli(
        "--device code=1 --device code=2 --device code=3 --fault device=1,kind=inquiry," + c.fault,
        "update --all --yes --allow-reinstall " + file);
    EXPECT_EQ(run.status, c.status) << run.out << run.err;
    EXPECT_EQ(WrittenDevices(run.log), c.written);
    EXPECT_THAT(run.out, HasSubstr(c.summary));
    if (c.status != 0) {
      EXPECT_THAT(run.out, HasSubstr("0:0:1:0  /dev/sg1  QOR-720KX: FAILED (no-device, exit 3): "
                                     "the device at 0:0:1:0 did not answer its INQUIRY: " +
                                     c.cause));
    }
  }
}

}  // namespace

namespace {

// list searches once for every model: each device gets one INQUIRY, and each is listed with
// its own information whatever its model and place.
TEST_F(RomtoolCliTest, ListSearchesOnceForEveryModel) {
  const CliRun run =
      Cli("--device code=1 --device model=508,code=2 --device no-address,code=3", "--json list");
  EXPECT_EQ(run.status, 0) << run.err;
  std::size_t inquiries = 0;
  for (std::size_t at = 0; (at = run.log.find("kind=inquiry", at)) != std::string::npos; ++at) {
    ++inquiries;
  }
  EXPECT_EQ(inquiries, 3u);
  for (const std::string expected : {"\"model\":\"QOR-720KX\",\"slot\":0,\"address\":\"0:0:0:0\"",
                                     "\"model\":\"QOR-720KX\",\"slot\":2,\"address\":\"0:0:2:0\"",
                                     "\"model\":\"QOR-508\",\"slot\":1,\"address\":\"0:0:1:0\""}) {
    EXPECT_THAT(run.out, HasSubstr(expected));
  }
}

// What a local user could do to make root's romtool-cli write where she chooses, show her
// escape sequences or fail: one row per attack, each run on the real program under qor-emu,
// as root, with her files made here and given to "nobody" (65534), and each failing.
TEST_F(RomtoolCliTest, LocalAttacksFail) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the attacks are made against root";
  constexpr uid_t kOther = 65534;
  const fs::path secret = dir_ / "secret";  // a file of root's that no one else may read
  const fs::path shared = dir_ / "shared";  // a folder everyone may write, like /tmp
  const fs::path state = dir_ / "state" / "romtool";
  struct Row {
    const char* attack;
    std::function<void()> plant;
    std::string script;  // run as root; CLI is romtool-cli
    std::function<void(int status, const std::string& out, const std::string& err)> check;
  };
  const auto noControls = [](const std::string& text) {
    return std::none_of(text.begin(), text.end(), [](char c) {
      const auto b = static_cast<unsigned char>(c);
      return (b < 0x20 && b != '\n') || b == 0x7F;
    });
  };
  const Row rows[] = {
      {"her link in a shared folder, to a file of root's, for download --force",
       [&] {
         fs::create_symlink(secret, shared / "rom.zfw");
         ASSERT_EQ(::lchown((shared / "rom.zfw").c_str(), kOther, kOther), 0);
       },
       "$CLI download --force shared/rom.zfw",
       [&](int status, const std::string&, const std::string&) {
         EXPECT_NE(status, 0);
         EXPECT_EQ(ReadFile(secret), "root's");
       }},
      {"a link to nothing, for download --force to make a file where it points",
       [&] { fs::create_symlink(dir_ / "made.zfw", shared / "rom.zfw"); },
       "$CLI download --force shared/rom.zfw",
       [&](int status, const std::string&, const std::string&) {
         EXPECT_NE(status, 0);
         EXPECT_FALSE(fs::exists(dir_ / "made.zfw"));
       }},
      {"root's state folder in a folder she may write, with a link at the history",
       [&] {
         fs::create_directories(state);
         ::chmod(state.c_str(), 0777);
         fs::create_symlink(secret, state / "history.jsonl");
       },
       "$CLI --json download new.zfw",
       [&](int status, const std::string& out, const std::string&) {
         EXPECT_EQ(status, 0);  // the download itself is not hers to stop
         EXPECT_THAT(out, HasSubstr("\"historyError\""));
         EXPECT_EQ(ReadFile(secret), "root's");
       }},
      {"root's state folder made hers, to receive root's backup",
       [&] {
         fs::create_directories(state);
         ASSERT_EQ(::chown(state.c_str(), kOther, kOther), 0);
       },
       "$CLI update --yes --allow-reinstall img.zfw",
       [&](int status, const std::string&, const std::string&) {
         EXPECT_EQ(status, 10);  // the backup could not be saved: nothing written
         EXPECT_FALSE(fs::exists(state / "backups"));
       }},
      {"a FIFO at the history, to stop every command in open()",
       [&] {
         fs::create_directories(state);
         ::chmod(state.c_str(), 0700);
         ASSERT_EQ(::mkfifo((state / "history.jsonl").c_str(), 0600), 0);
       },
       "$CLI --json download new.zfw",
       [&](int status, const std::string& out, const std::string&) {
         EXPECT_EQ(status, 0);
         EXPECT_THAT(out, HasSubstr("\"historyError\""));
       }},
      {"a file name with a title escape, a bell and a line feed", [&] {},
       "f=$(printf \"\\033]0;owned\\007\\nx.zfw\"); cp img.zfw \"$f\"; $CLI inspect \"$f\"; "
       "$CLI verify \"$f\"",
       [&](int, const std::string& out, const std::string& err) {
         EXPECT_TRUE(noControls(out)) << out;
         EXPECT_TRUE(noControls(err)) << err;
         EXPECT_THAT(out, HasSubstr("\\x1B]0;owned\\x07\\x0Ax.zfw: valid"));
       }},
      {"a --device value that clears the screen", [&] {},
       "$CLI --device \"$(printf \"\\033[2J\\033[H\")\" info",
       [&](int status, const std::string& out, const std::string& err) {
         EXPECT_EQ(status, 3);  // no such device
         EXPECT_TRUE(noControls(out + err)) << err;
         EXPECT_THAT(err, HasSubstr("\\x1B[2J\\x1B[H"));
       }},
      {"a recorded file name with a line feed, to forge a second record",
       [&] {
         fs::create_directories(state);
         ::chmod(state.c_str(), 0700);
         WriteFile(state / "history.jsonl",
                   "{\"time\":\"2026-12-15T10:20:30Z\",\"operation\":\"download\",\"file\":"
                   "\"a.zfw\\n2026-12-15T10:20:31Z  update  0:0:0:0  ok\",\"exitCode\":0}\n");
         ::chmod((state / "history.jsonl").c_str(), 0600);
       },
       "$CLI history",
       [&](int status, const std::string& out, const std::string&) {
         EXPECT_EQ(status, 0);
         EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
         EXPECT_THAT(out, HasSubstr("a.zfw\\x0A2026-12-15T10:20:31Z"));
       }},
      {"a history line nested a hundred thousand deep, to crash every append",
       [&] {
         fs::create_directories(state);
         ::chmod(state.c_str(), 0700);
         WriteFile(state / "history.jsonl", std::string(100000, '[') + "\n");
         ::chmod((state / "history.jsonl").c_str(), 0600);
       },
       "$CLI --json download new.zfw && $CLI --json history",
       [&](int status, const std::string& out, const std::string&) {
         EXPECT_EQ(status, 0);
         EXPECT_THAT(out, Not(HasSubstr("\"historyError\"")));
         EXPECT_THAT(out, HasSubstr("\"skipped\":1"));
       }},
      {"a valid image followed by a 20 GiB hole, to make every command read it all",
       [&] {
         fs::copy_file(dir_ / "img.zfw", dir_ / "big.zfw", fs::copy_options::overwrite_existing);
         fs::resize_file(dir_ / "big.zfw", std::uintmax_t{20} << 30);
       },
       "$CLI inspect big.zfw; $CLI --json update --yes --allow-reinstall big.zfw",
       [&](int status, const std::string& out, const std::string&) {
         EXPECT_EQ(status, 4);  // not a valid file
         EXPECT_THAT(out, HasSubstr("longer than its header and the largest body"));
         EXPECT_THAT(out, HasSubstr("\"result\":\"file-unreadable\""));
         EXPECT_THAT(out, Not(HasSubstr("range:")));  // no header was read
         fs::remove(dir_ / "big.zfw");
       }},
  };
  MakeFile("img.zfw", Device());
  for (const Row& row : rows) {
    SCOPED_TRACE(row.attack);
    std::error_code ignored;
    fs::remove_all(dir_ / "state", ignored);
    fs::remove_all(shared, ignored);
    fs::remove(dir_ / "new.zfw", ignored);
    fs::create_directories(shared);
    ::chmod(shared.c_str(), 01777);
    WriteFile(secret, "root's");
    ::chmod(secret.c_str(), 0600);
    row.plant();
    const int status = Script(Device(), row.script);
    row.check(status, ReadFile(dir_ / "stdout"), ReadFile(dir_ / "stderr"));
  }
}

// A program that holds the device's own lock (its sg node's flock) keeps every other off
// it; the search passes the device by, and says which process holds it.
TEST_F(RomtoolCliTest, AHeldDeviceLockIsNamedWithItsHolder) {
  const int status =
      Script("",
             "flock /dev/sg0 sleep 120 & p=$!; sleep 0.5; echo $p >holder; $CLI info; s=$?; "
             "kill $p; exit $s");
  EXPECT_EQ(status, 12);  // busy
  const std::string holder = ReadFile(dir_ / "holder");
  ASSERT_FALSE(holder.empty());
  const std::string pid = holder.substr(0, holder.find('\n'));
  const std::string err = ReadFile(dir_ / "stderr");
  EXPECT_THAT(err, HasSubstr("process " + pid + " holds its lock /dev/sg0"));
  EXPECT_THAT(err, HasSubstr("kill " + pid));
}

}  // namespace
