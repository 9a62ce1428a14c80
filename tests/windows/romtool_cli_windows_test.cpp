// romtool-cli.exe, the real program, against emulated devices under qor-emu.exe: the
// fault rows the Linux run uses (tests/shared/cli_fault_rows.h), backups, holds between two
// processes, interrupts, update --all with its worker processes, and the history in its
// Windows place. romtool-cli.exe runs beside the test build of nvrscio.dll, whose system
// calls go to qor-emu.exe; everything above them is the shipped code.
//
// What differs from Linux on purpose, and is tested as such here:
// - Windows tells no device places (there is no sysfs): devices have no SCSI address or
//   node in romtool-cli's lines, JSON and history, a --device selector is an index, and a
//   device's hold is named by its model and slot.
// - There is no mount list: the library's volume lock keeps the file system off the device
//   while it works (the emulator's log shows it taken for every command after the scan),
//   and a volume that refuses the lock (a program holds it open) stands for a mounted
//   partition: the write is refused unless forced.
// - The history lives in %LOCALAPPDATA%\romtool\history.jsonl.
// - An interrupt is a console's Ctrl+C: it reaches every program of the console, as a
//   terminal's reaches a process group.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cli_cases.h"
#include "cli_fault_rows.h"
#include "emulator_log.h"
#include "test_files.h"
#include "win_process.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace cli_test;
namespace fs = std::filesystem;

const std::string kEmulated = EMULATED_DIR;
const std::string kQorEmu = kEmulated + "/qor-emu.exe";
const std::string kCli = kEmulated + "/romtool-cli.exe";

// Words split at spaces, for arguments that hold no path.
std::vector<std::string> Words(const std::string& text) {
  std::vector<std::string> words;
  std::istringstream in(text);
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

// A text as a JSON string holds it (a Windows path's backslashes doubled).
std::string JsonText(const std::string& text) {
  std::string json;
  for (const char c : text) {
    if (c == '\\' || c == '"') json.push_back('\\');
    json.push_back(c);
  }
  return json;
}

// A program's text output as Linux writes it: standard output and error are in text mode
// on Windows, where every line ends in CR LF.
std::string ReadText(const fs::path& path) {
  std::string text = ReadFile(path);
  std::string lf;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) lf.push_back(text[i]);
  }
  return lf;
}

std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A folder of the test's own, its working directory and its %LOCALAPPDATA%.
fs::path TestFolder() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string(info->test_suite_name()) + "-" + info->name();
  std::replace(name.begin(), name.end(), '/', '-');
  const fs::path dir =
      fs::temp_directory_path() /
      ("romtool-cli-windows-" + std::to_string(::GetCurrentProcessId()) + "-" + name);
  fs::remove_all(dir);
  fs::create_directories(dir);
  // The history goes to the test's folder, never the user's.
  ::SetEnvironmentVariableW(L"LOCALAPPDATA", (dir / "state").c_str());
  return dir;
}

// Runs `program ARGS` under qor-emu.exe with `emu` options in `dir`: its exit code. The
// commands the devices received go to `log`.
int RunUnderEmulator(const fs::path& dir, const fs::path& log, const std::vector<std::string>& emu,
                     const std::vector<std::string>& program, const fs::path& out,
                     const fs::path& err) {
  ProcessOptions options;
  options.argv = std::vector<std::string>{kQorEmu, "--timeout", "240", "--log", log.string()} +
                 emu + std::vector<std::string>{"--"} + program;
  options.out = out;
  options.err = err;
  options.directory = dir;
  return RunProcess(options, 300);
}

// ---------------------------------------------------------------------------------------
// The fault rows.

class CliFaultWindowsTest : public ::testing::TestWithParam<Row> {
 protected:
  CliFaultWindowsTest() : dir_(TestFolder()) {}
  ~CliFaultWindowsTest() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  fs::path dir_;
};

TEST_P(CliFaultWindowsTest, EndsDoneAndCheckedOrWithNothingLost) {
  const Row& row = GetParam();
  const RowRun run = PrepareRow(row, dir_);
  const int exitCode =
      RunUnderEmulator(dir_, dir_ / "log", run.emulator, std::vector<std::string>{kCli} + run.cli,
                       dir_ / "out", dir_ / "err");
  SCOPED_TRACE(ReadFile(dir_ / "err"));
  ExpectRowOutcome(row, exitCode, dir_);
}

// The whole table, as on Linux: a row takes about a second under wine.
INSTANTIATE_TEST_SUITE_P(Rows, CliFaultWindowsTest, ::testing::ValuesIn(FaultRows()),
                         [](const ::testing::TestParamInfo<Row>& info) {
                           return std::string(info.param.name);
                         });

// ---------------------------------------------------------------------------------------
// The device tests.

struct CliRun {
  int status = -1;
  std::string out, err, log;
};

class WindowsCliTest : public ::testing::Test {
 protected:
  WindowsCliTest() : dir_(TestFolder()) {}
  ~WindowsCliTest() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  // romtool-cli.exe ARGS under qor-emu.exe with `emu` options.
  CliRun Cli(const std::vector<std::string>& emu, const std::vector<std::string>& args) {
    CliRun run;
    run.status =
        RunUnderEmulator(dir_, dir_ / "commands.log", emu, std::vector<std::string>{kCli} + args,
                         dir_ / "stdout", dir_ / "stderr");
    run.out = ReadText(dir_ / "stdout");
    run.err = ReadText(dir_ / "stderr");
    run.log = ReadFile(dir_ / "commands.log");
    return run;
  }
  CliRun Cli(const std::string& emu, const std::string& args) {
    return Cli(Words(emu), Words(args));
  }

  // The steps of `lines` (see cli_script.cpp) under qor-emu.exe, in the test's folder: the
  // exit status of the last step that ran romtool-cli.exe.
  int Script(const std::vector<std::string>& emu,
             const std::vector<std::vector<std::string>>& lines) {
    std::string script;
    for (const auto& line : lines) {
      for (std::size_t i = 0; i < line.size(); ++i) script.append(i ? "\t" : "").append(line[i]);
      script.append("\n");
    }
    WriteFile(dir_ / "script.txt", script);
    return RunUnderEmulator(dir_, dir_ / "commands.log", emu,
                            {CLI_SCRIPT, (dir_ / "script.txt").string(), kCli}, dir_ / "stdout",
                            dir_ / "stderr");
  }

  std::string Path(const std::string& name) const { return (dir_ / name).string(); }
  std::vector<std::string> Device(const std::string& extra = "") const {
    return {"--device", "rom=" + Path("device.rom") + extra};
  }

  // A ROM file downloaded from a device of `emu`, with `patch` written at body offset 0x10000.
  std::string MakeFile(const std::string& name, const std::vector<std::string>& emu = {},
                       const std::string& patch = "") {
    const std::string path = Path(name);
    const CliRun run = Cli(emu, {"download", path});
    EXPECT_EQ(run.status, 0) << run.err;
    if (!patch.empty()) {
      std::string bytes = ReadFile(path);
      bytes.replace(256 + 0x10000, patch.size(), patch);
      WriteFile(path, bytes);
    }
    return path;
  }

  fs::path dir_;
};

// No places: every device's address and node are unknown, and the library's order (the
// first model's devices by SCSI address, then the second's) gives the indexes.
TEST_F(WindowsCliTest, ListShowsEveryDeviceWithoutPlaces) {
  const std::string emu =
      "--device address=0:0:2:0,code=0x22 --device model=508,address=0:0:1:0 "
      "--device address=0:0:1:5,code=0x15";
  const CliRun list = Cli(emu, "list");
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_EQ(list.out,
            "  0  ?:?:?:?  ?  QOR-720KX  製品コード 00000015  BIOS 1.00  カードI/F 1.00"
            "  更新が可能です.\n"
            "  1  ?:?:?:?  ?  QOR-720KX  製品コード 00000022  BIOS 1.00  カードI/F 1.00"
            "  更新が可能です.\n"
            "  2  ?:?:?:?  ?  QOR-508  製品コード 07200001  BIOS 1.00  カードI/F 1.00"
            "  更新が可能です.\n");
  const CliRun json = Cli(emu, "--json info --device 1");
  EXPECT_EQ(json.status, 0) << json.out;
  EXPECT_THAT(json.out, HasSubstr("\"productCode\":\"00000022\",\"biosVersion"));
  EXPECT_THAT(json.out, HasSubstr("\"address\":null,\"node\":null"));
  // An address names no device where the system tells none.
  EXPECT_EQ(Cli(emu, "--json info --device 0:0:2:0").status, 3);
  // Writes refuse to guess; one named by its index is the only one written.
  const CliRun refused = Cli(emu, "erase --yes 10000 1FFFF");
  EXPECT_EQ(refused.status, 2);
  EXPECT_THAT(refused.log, Not(HasSubstr("kind=rom-")));
  const CliRun erased = Cli(emu, "erase --yes --device 1 10000 1FFFF");
  EXPECT_EQ(erased.status, 0) << erased.err;
  EXPECT_EQ(RomWritesByDevice(ParseLog(erased.log)), (std::map<int, int>{{0, 2}}));
}

// A volume of the device's disk that refuses the lock is in use: writes are refused (exit 15,
// nothing written) unless forced, as mounted partitions are on Linux.
TEST_F(WindowsCliTest, AVolumeInUseRefusesWritesUnlessForced) {
  const std::vector<std::string> busy = Device(",volumes=2,volume-busy=1");
  const CliRun erase = Cli(busy, Words("--json erase --yes 10000 1FFFF"));
  EXPECT_EQ(erase.status, 15) << erase.out;
  EXPECT_THAT(erase.out, HasSubstr("\"volumeInUse\":true"));
  EXPECT_THAT(erase.log, Not(HasSubstr("kind=rom-write")));
  const CliRun forced = Cli(busy, Words("erase --yes --force 10000 1FFFF"));
  EXPECT_EQ(forced.status, 0) << forced.err;
  EXPECT_THAT(forced.log, HasSubstr("kind=rom-write"));
}

TEST_F(WindowsCliTest, UpdateSavesABackupFirstThenWritesWaitsAndVerifies) {
  const std::string original = MakeFile("original.zfw", Device());
  const std::string changed = MakeFile("changed.zfw", Device(), "changed firmware");
  const CliRun run = Cli(Device(), Words("update --yes --allow-reinstall --backup") +
                                       std::vector<std::string>{Path("backup.zfw"), changed});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(run.out, HasSubstr("Saving a backup of the device's ROM to " + Path("backup.zfw")));
  EXPECT_THAT(run.out, HasSubstr("情報: ファームウェアの更新を完了しました."));
  // Only the scan's INQUIRY comes before the volume lock.
  EXPECT_THAT(run.log, HasSubstr("kind=inquiry cdb=12 00 00 00 24 00 dir=in len=36 locked=no"));
  EXPECT_THAT(run.log, Not(HasSubstr("kind=rom-write cdb=3B 04 00 00 00 00 00 80 00 00 dir=out "
                                     "len=32768 locked=no")));
  EXPECT_EQ(ReadFile(dir_ / "device.rom").substr(0x10000, 16), "changed firmware");
  // The backup holds the ROM as it was, and it loads and verifies like any file.
  EXPECT_EQ(ReadFile(Path("backup.zfw")), ReadFile(original));
  EXPECT_EQ(Cli(Device(), {"verify", changed}).status, 0);
  const CliRun restore = Cli(Device(), Words("update --yes --allow-reinstall --no-backup") +
                                           std::vector<std::string>{Path("backup.zfw")});
  EXPECT_EQ(restore.status, 0) << restore.err;
  EXPECT_THAT(restore.out, Not(HasSubstr("backup")));
  EXPECT_EQ(Cli(Device(), {"verify", original}).status, 0);
}

// A backup never replaces a file; the default names of two updates within one second do
// not collide. (Linux also tries another name of the image through a symbolic link: making
// one takes a privilege on Windows.)
TEST_F(WindowsCliTest, BackupsNeverReplaceAFile) {
  const std::string image = MakeFile("img.zfw", Device(), "new firmware");
  const std::string rom = ReadFile(dir_ / "device.rom");
  WriteFile(Path("kept.zfw"), "kept");
  const CliRun kept = Cli(Device(), Words("update --yes --allow-reinstall --backup") +
                                        std::vector<std::string>{Path("kept.zfw"), image});
  EXPECT_EQ(kept.status, 14);
  EXPECT_EQ(ReadFile(Path("kept.zfw")), "kept");
  EXPECT_THAT(kept.log, Not(HasSubstr("kind=rom-read")));
  EXPECT_EQ(ReadFile(dir_ / "device.rom"), rom);
  EXPECT_EQ(
      Script(Device(), {Words("run a update --yes --allow-reinstall img.zfw"), Words("expect a 0"),
                        Words("run b update --yes --allow-reinstall img.zfw")}),
      0)
      << ReadText(Path("a.err")) << ReadText(Path("b.err"));
  // In the program's own folder, beside the history.
  std::vector<fs::path> backups;
  for (const auto& entry : fs::directory_iterator(dir_ / "state" / "romtool" / "backups")) {
    if (entry.path().filename().string().rfind("QOR-720KX-backup-", 0) == 0)
      backups.push_back(entry.path());
  }
  ASSERT_EQ(backups.size(), 2u);
  // One holds the ROM before a's update, the other the ROM a left, which b saved before its
  // own: whatever order the folder lists them in.
  std::vector<std::string> bodies;
  for (const fs::path& backup : backups) {
    const std::string bytes = ReadFile(backup);
    ASSERT_EQ(bytes.size(), 256u + 0x80000u);
    bodies.push_back(bytes.substr(256));
  }
  EXPECT_EQ(std::count(bodies.begin(), bodies.end(), rom), 1);
}

// One writer's device takes 3 s to program; the other starts while it waits. Exactly one
// writes; the other says the device is busy and sends nothing but the scan's INQUIRY. The
// hold is named by the device's model and slot here, the same in both processes.
TEST_F(WindowsCliTest, TwoProcessesNeverInterleave) {
  MakeFile("a.zfw", Device(), "written by one");
  MakeFile("b.zfw", Device(), "written by two");
  const int status =
      Script(Device(",programming-ms=3000"),
             {Words("start a update --yes --allow-reinstall --no-backup a.zfw"), Words("sleep 500"),
              Words("run b --json update --yes --allow-reinstall --no-backup b.zfw"),
              Words("run info --json info"), Words("wait a")});
  // The script's status is the first writer's, read below from a.rc.
  ASSERT_NE(status, 98) << ReadText(dir_ / "stderr");
  ASSERT_TRUE(fs::exists(Path("a.rc")) && fs::exists(Path("b.rc")) && fs::exists(Path("info.rc")));
  const int a = std::stoi(ReadFile(Path("a.rc"))), b = std::stoi(ReadFile(Path("b.rc")));
  EXPECT_EQ(std::min(a, b), 0) << ReadText(Path("a.err")) << ReadText(Path("b.out"));
  EXPECT_EQ(std::max(a, b), 12);
  EXPECT_EQ(ReadFile(dir_ / "device.rom").substr(0x10000, 14),
            a == 0 ? "written by one" : "written by two");
  if (a == 0) {
    EXPECT_THAT(ReadText(Path("b.out")), HasSubstr("\"result\":\"device-busy\""));
  }
  // info while the update runs: busy, never "no device" with success.
  const int info = std::stoi(ReadFile(Path("info.rc")));
  EXPECT_TRUE(info == 12 || info == 0) << info;
  EXPECT_THAT(ReadText(Path("info.out")), Not(HasSubstr("\"present\":false")));
  EXPECT_EQ(WritingClients(ParseLog(ReadFile(dir_ / "commands.log"))), 1);
}

// Ctrl+C once the backup has begun: nothing written, no backup, no temporary file left.
TEST_F(WindowsCliTest, AnInterruptBeforeWritingLeavesNoBackupAndNothingWritten) {
  MakeFile("a.zfw", Device(), "never written");
  const std::string rom = ReadFile(dir_ / "device.rom");
  // The backup's reads are slowed down; the interrupt comes once the backup has begun.
  const int status = Script(Device() + Words("--fault kind=rom-read,from=1,type=slow:60"),
                            {Words("start u update --yes --allow-reinstall --backup bk.zfw a.zfw"),
                             {"waitfor", "u.out", "Saving a backup"},
                             Words("interrupt u"),
                             Words("wait u")});
  EXPECT_EQ(status, 130) << ReadText(Path("u.out")) << ReadText(Path("u.err"))
                         << ReadText(dir_ / "stderr");
  EXPECT_THAT(ReadText(Path("u.err")), HasSubstr("中断しました. 機器には何も書き込んでいません."));
  EXPECT_FALSE(fs::exists(Path("bk.zfw")));
  EXPECT_EQ(ReadFile(dir_ / "device.rom"), rom);
  EXPECT_THAT(ReadFile(dir_ / "commands.log"), Not(HasSubstr("kind=rom-write")));
  for (const auto& entry : fs::directory_iterator(dir_)) {
    EXPECT_EQ(entry.path().filename().string().rfind(".romtool-", 0), std::string::npos)
        << "a temporary file is left: " << entry.path();
  }
}

// Ctrl+C while the device programs: the update finishes and is checked.
TEST_F(WindowsCliTest, AnInterruptWhileProgrammingLetsTheUpdateFinish) {
  const std::string file = MakeFile("a.zfw", Device(), "finished anyway");
  // The commit keeps the device busy for 6 s. The versions are shown after the checks, just
  // before the first write; the interrupt comes well after the writes, while the device
  // programs (and even one that came during the writes would be held).
  const int status = Script(Device() + Words("--fault kind=commit,at=1,type=slow:6000"),
                            {Words("start u update --yes --allow-reinstall --no-backup a.zfw"),
                             {"waitfor", "u.out", "BIOS 1.00 --> 1.00"},
                             Words("sleep 1500"),
                             Words("interrupt u"),
                             Words("wait u")});
  EXPECT_EQ(status, 0) << ReadText(Path("u.err"));
  EXPECT_THAT(ReadText(Path("u.err")), HasSubstr("機器に書き込み中です"));
  EXPECT_THAT(ReadText(Path("u.out")), HasSubstr("ファームウェアの更新を完了しました."));
  EXPECT_EQ(ReadFile(dir_ / "device.rom").substr(0x10000, 15), "finished anyway");
}

// update --all: three devices the file is meant for and one it is not. The second one's
// write fails midway; the others are updated all the same, each after its own backup, by
// worker processes of their own.
TEST_F(WindowsCliTest, UpdateAllUpdatesEveryDeviceTheFileIsFor) {
  MakeFile("new.zfw", Words("--device rom=a.rom"), "fleet!");
  const std::string old = ReadFile(dir_ / "a.rom");
  ASSERT_FALSE(old.empty());
  std::vector<std::string> emu;
  for (const FleetDevice& device : kFleet) emu.insert(emu.end(), {"--device", device.settings});
  emu.insert(emu.end(), {"--fault", kFleetFault});
  ASSERT_EQ(Script(emu, {Words("run all update --all --yes --allow-reinstall new.zfw")}), 6)
      << ReadText(Path("all.err")) << ReadText(dir_ / "stderr");
  const std::string out = ReadText(Path("all.out"));
  EXPECT_THAT(out, HasSubstr("Updating 4 devices at once with new.zfw\n"));
  const fs::path folder = dir_ / "state" / "romtool" / "backups";
  EXPECT_THAT(out, HasSubstr("  0  ?:?:?:?  ?  QOR-720KX: updated, BIOS 1.00 --> 1.00, "
                             "カードI/F 1.00 --> 1.00, backup " +
                             (folder / "QOR-720KX-backup-").string()));
  EXPECT_THAT(out, HasSubstr("  1  ?:?:?:?  ?  QOR-720KX: FAILED (device-write-failed, exit 6): "));
  EXPECT_THAT(out, HasSubstr("  2  ?:?:?:?  ?  QOR-720KX: updated"));
  EXPECT_THAT(out, HasSubstr("  3  ?:?:?:?  ?  QOR-508: skipped, the file is not meant for"));
  EXPECT_THAT(out, HasSubstr("Updated 2 of 4 devices; 1 failed, 1 skipped"));
  // The failed device and the skipped one keep their ROM; the others have the file's.
  for (const FleetDevice& device : kFleet) {
    SCOPED_TRACE(device.settings);
    EXPECT_EQ(ReadFile(dir_ / device.rom).substr(0x10000, 6) == "fleet!", device.updated);
  }
  EXPECT_EQ(ReadFile(dir_ / "b.rom"), old);
  // A backup per device written to, named by its index (no address here); none for the
  // skipped one.
  std::set<std::string> backups;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.find("-backup-") != std::string::npos) {
      backups.insert(name.substr(name.size() - 6));
      EXPECT_EQ(ReadFile(entry.path()).substr(256), old) << name;
    }
  }
  EXPECT_EQ(backups, (std::set<std::string>{"-0.zfw", "-1.zfw", "-2.zfw"}));
  // Each worker recorded its backup and its update, whole lines side by side.
  std::map<std::string, int> records;
  std::istringstream history(ReadFile(dir_ / "state" / "romtool" / "history.jsonl"));
  for (std::string line; std::getline(history, line);) {
    ASSERT_EQ(line.front(), '{');
    ASSERT_EQ(line.back(), '}');
    EXPECT_THAT(line, Not(HasSubstr("\"address\"")));
    const auto op = line.find("\"operation\":\""), result = line.find("\"result\":\"");
    ASSERT_NE(op, std::string::npos) << line;
    ASSERT_NE(result, std::string::npos) << line;
    ++records[line.substr(op + 13, line.find('"', op + 13) - op - 13) + " " +
              line.substr(result + 10, line.find('"', result + 10) - result - 10)];
  }
  EXPECT_EQ(records, (std::map<std::string, int>{{"download ok", 1},
                                                 {"backup ok", 3},
                                                 {"update ok", 2},
                                                 {"update device-write-failed", 1}}));
}

// An interrupt while the workers search and check stops them all before any writes.
TEST_F(WindowsCliTest, UpdateAllInterruptedBeforeWritingWritesNothing) {
  MakeFile("new.zfw", Words("--device rom=a.rom"), "fleet!");
  // The second device's search takes long: the run is interrupted while it waits.
  const int status =
      Script(Words("--device address=0:0:1:0 --device address=0:0:2:0 --device address=0:0:3:0 "
                   "--fault device=1,kind=info-read,at=1,type=slow:3000"),
             {Words("start all update --all --yes --allow-reinstall new.zfw"),
              {"waitfor", "all.out", "Updating"},
              Words("interrupt all"),
              Words("wait all")});
  EXPECT_EQ(status, 130) << ReadText(Path("all.out")) << ReadText(Path("all.err"));
  EXPECT_THAT(ReadFile(dir_ / "commands.log"), Not(HasSubstr("kind=rom-")));
  for (const auto& entry : fs::recursive_directory_iterator(dir_)) {
    EXPECT_EQ(entry.path().filename().string().find("-backup-"), std::string::npos) << entry.path();
  }
}

// Every write and backup leaves a record in %LOCALAPPDATA%\romtool\history.jsonl: a
// download, an update with its backup, a failed update with its backup, an erase.
TEST_F(WindowsCliTest, HistoryRecordsEveryWriteAndBackup) {
  const std::string file = MakeFile("new.zfw", Device(), "hist!");
  const std::vector<std::string> update = Words("update --yes --allow-reinstall --backup");
  ASSERT_EQ(Cli(Device(), update + std::vector<std::string>{Path("bk1.zfw"), file}).status, 0);
  ASSERT_EQ(Cli(Device() + Words("--fault kind=rom-write,at=2,type=check:3/0C/00"),
                update + std::vector<std::string>{Path("bk2.zfw"), file})
                .status,
            6);
  ASSERT_EQ(Cli(Device(), Words("erase --yes 10000 1FFFF")).status, 0);

  const CliRun json = Cli("", "--json history");
  ASSERT_EQ(json.status, 0) << json.err;
  const std::string history = ReadFile(dir_ / "state" / "romtool" / "history.jsonl");
  std::vector<std::string> lines;
  std::istringstream in(history);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  const auto& expected = kHistoryOfWritesAndBackups;
  ASSERT_EQ(lines.size(), std::size(expected)) << history;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(lines[i]);
    // No address or node: the system tells none.
    EXPECT_THAT(lines[i], HasSubstr(std::string("\"operation\":\"") + expected[i].operation +
                                    "\",\"productCode\":\"07200001\""));
    EXPECT_THAT(lines[i], HasSubstr(std::string("\"result\":\"") + expected[i].result + "\""));
    EXPECT_THAT(json.out, HasSubstr(lines[i].substr(1, lines[i].size() - 2)));
  }
  EXPECT_THAT(lines[2], HasSubstr("\"file\":\"" + JsonText(file) + "\",\"fileSha256\":\""));
  EXPECT_THAT(lines[2],
              HasSubstr("\"backup\":\"" + JsonText(Path("bk1.zfw")) + "\",\"backupSha256\""));
  EXPECT_THAT(lines[4], HasSubstr("\"backup\":\"" + JsonText(Path("bk2.zfw")) + "\""));
  EXPECT_THAT(lines[5], HasSubstr("\"range\":\"00010000 - 0001FFFF\""));
  const CliRun text = Cli("", "history --last 3");
  EXPECT_EQ(text.status, 0) << text.err;
  // Read by a person: no address here either.
  EXPECT_THAT(text.out, HasSubstr("  backup  ?:?:?:?  07200001  BIOS 1.00, CardIF 1.00  ok  file " +
                                  Path("bk2.zfw") + " (sha256 "));
  EXPECT_THAT(text.out, HasSubstr("device-write-failed  file " + file));
  EXPECT_THAT(text.out, HasSubstr("  backup " + Path("bk2.zfw") + "\n"));
  EXPECT_EQ(std::count(text.out.begin(), text.out.end(), '\n'), 3);

  // A history that cannot be written stops nothing, and says so: %LOCALAPPDATA% below a
  // file.
  WriteFile(dir_ / "a-file", "");
  ::SetEnvironmentVariableW(L"LOCALAPPDATA", (dir_ / "a-file" / "state").c_str());
  const CliRun unwritable = Cli(Device(), Words("update --yes --allow-reinstall --no-backup") +
                                              std::vector<std::string>{file});
  EXPECT_EQ(unwritable.status, 0) << unwritable.err;
  EXPECT_THAT(unwritable.err, HasSubstr("warning: the history could not be written"));
  EXPECT_EQ(ReadFile(dir_ / "device.rom").substr(0x10000, 5), "hist!");
}

}  // namespace
