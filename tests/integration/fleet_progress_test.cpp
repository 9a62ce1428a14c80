// update --all's progress with the real binary under qor-emu: three devices, the second
// one's writes failing. Off a terminal a line per device and phase, in the order the update
// goes; with --json the object alone; on a terminal one status line that leaves nothing
// behind on the screen but the run's own lines.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using ::testing::AnyOf;
using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

const std::vector<std::string> kAddresses = {"0:0:1:0", "0:0:2:0", "0:0:3:0"};
// The second device's every ROM write fails in the host adapter.
const std::string kEmu =
    "--device address=0:0:1:0,rom=a.rom --device address=0:0:2:0,rom=b.rom "
    "--device address=0:0:3:0,rom=c.rom --fault device=1,kind=rom-write,from=1,type=host";
const std::vector<std::string> kUpdated = {"checking",      "checked",   "reading",
                                           "saving-backup", "writing",   "programming",
                                           "reading-back",  "comparing", "done"};
const std::vector<std::string> kWriteFailed = {"checking",      "checked", "reading",
                                               "saving-backup", "writing", "failed"};

class FleetProgressTest : public ::testing::Test {
 protected:
  FleetProgressTest() {
    dir_ = fs::temp_directory_path() / ("fleet-progress-test-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    ::setenv("XDG_STATE_HOME", (dir_ / "state").c_str(), 1);
    // The file to write: a device's ROM with a few bytes of its own.
    EXPECT_EQ(Script("--device rom=a.rom", "$CLI download new.zfw"), 0) << Read("stderr");
    std::fstream file(dir_ / "new.zfw", std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(256 + 0x10000);
    file << "fleet!";
  }
  ~FleetProgressTest() override { fs::remove_all(dir_); }

  // Runs the shell script `script` under qor-emu with `emu` options, in the test's
  // directory, CLI standing for romtool-cli; its exit code. Its output: "stdout", "stderr".
  int Script(const std::string& emu, const std::string& script) {
    const std::string command = "cd " + dir_.string() + " && CLI=" + ROMTOOL_CLI + " " + QOR_EMU +
                                " --timeout 120 " + emu + " -- sh -c '" + script +
                                "' </dev/null >stdout 2>stderr";
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::string Read(const std::string& name) const { return ReadFile(dir_ / name); }

  fs::path dir_;
};

// Standard output and error in one file: each device's phases in the order its update
// goes, its end word just before its end line, and besides them the lines of a run without
// progress.
TEST_F(FleetProgressTest, OffATerminalALinePerDeviceAndPhase) {
  ASSERT_EQ(Script(kEmu, "$CLI update --all --yes --allow-reinstall new.zfw >out 2>&1"), 6)
      << Read("stderr");
  const std::vector<std::string> lines = Lines(Read("out"));
  std::map<std::string, std::vector<std::string>> phases;
  std::vector<std::string> rest;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    const std::string address = line.substr(0, line.find(' '));
    if (std::find(kAddresses.begin(), kAddresses.end(), address) == kAddresses.end()) {
      rest.push_back(line);
      continue;
    }
    const std::string word = line.substr(address.size() + 1);
    EXPECT_EQ(word.find_first_not_of("abcdefghijklmnopqrstuvwxyz-"), std::string::npos) << line;
    phases[address].push_back(word);
    if (word == "done" || word == "failed") {
      ASSERT_LT(i + 1, lines.size());
      EXPECT_THAT(lines[i + 1], HasSubstr("  " + address + "  /dev/sg")) << "after " << line;
    }
  }
  EXPECT_EQ(phases, (std::map<std::string, std::vector<std::string>>{
                        {"0:0:1:0", kUpdated}, {"0:0:2:0", kWriteFailed}, {"0:0:3:0", kUpdated}}));
  ASSERT_EQ(rest.size(), 5u) << Read("out");
  EXPECT_EQ(rest[0], "Updating 3 devices at once with new.zfw");
  const std::set<std::string> ends(rest.begin() + 1, rest.begin() + 4);
  EXPECT_EQ(ends.size(), 3u);
  for (const std::string& end : ends) {
    EXPECT_THAT(end, AnyOf(HasSubstr(": updated, BIOS 1.00 --> 1.00"),
                           HasSubstr("  1  0:0:2:0  /dev/sg1  QOR-720KX: FAILED "
                                     "(device-write-failed, exit 6)")));
  }
  EXPECT_EQ(rest[4],
            "Updated 2 of 3 devices; 1 failed, 0 skipped (the file is not meant for them)");
  EXPECT_EQ(Read("stderr"), "");
}

// With --json off a terminal: the one object on standard output with the fields it has
// always had, and nothing on standard error.
TEST_F(FleetProgressTest, JsonOffATerminalIsTheObjectAlone) {
  ASSERT_EQ(Script(kEmu, "$CLI --json update --all --yes --allow-reinstall new.zfw"), 6);
  EXPECT_EQ(Read("stderr"), "");
  const std::string out = Read("stdout");
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.find('\n'), out.size() - 1) << out;  // one line
  const nlohmann::json json = nlohmann::json::parse(out);
  const auto keys = [](const nlohmann::json& object) {
    std::set<std::string> names;
    for (const auto& item : object.items()) names.insert(item.key());
    return names;
  };
  EXPECT_EQ(keys(json), (std::set<std::string>{"command", "file", "all", "devices", "summary",
                                               "exitCode", "result"}));
  EXPECT_EQ(json["summary"],
            nlohmann::json::parse(R"({"devices":3,"updated":2,"failed":1,"skipped":0})"));
  ASSERT_EQ(json["devices"].size(), 3u);
  // The run lists the devices without reading them: their entries hold no versions.
  const std::set<std::string> entry = {
      "index",    "model",           "slot",     "address", "node",
      "busy",     "informationRead", "outcome",  "message", "backup",
      "versions", "history",         "exitCode", "result",  "skipped"};
  for (std::size_t i = 0; i < 3; ++i) {
    const nlohmann::json& device = json["devices"][i];
    SCOPED_TRACE(device.dump());
    EXPECT_EQ(device["address"], kAddresses[i]);
    EXPECT_EQ(device["result"], i == 1 ? "device-write-failed" : "ok");
    EXPECT_EQ(keys(device), entry);
  }
}

// A terminal as the screen shows it: a carriage return goes back to the line's start, and
// what follows overwrites what was there.
std::vector<std::string> Screen(const std::string& typescript) {
  std::vector<std::string> rows(1);
  std::size_t column = 0;
  for (const char c : typescript) {
    if (c == '\r') {
      column = 0;
    } else if (c == '\n') {
      rows.emplace_back();
      column = 0;
    } else {
      std::string& row = rows.back();
      if (row.size() <= column) row.resize(column + 1, ' ');
      row[column++] = c;
    }
  }
  for (std::string& row : rows) row.erase(row.find_last_not_of(' ') + 1);
  if (rows.back().empty()) rows.pop_back();
  return rows;
}

// On a terminal: the status line, rewritten in place, first with every device still to
// start; the screen in the end holds the run's lines and nothing of the status line.
TEST_F(FleetProgressTest, OnATerminalOneStatusLineThatLeavesNothingBehind) {
  const std::string command =
      "cd " + dir_.string() + " && script -qec \"" + QOR_EMU + " " + kEmu + " -- " + ROMTOOL_CLI +
      " update --all --yes --allow-reinstall new.zfw; echo \\$? >status\" " +
      "/dev/null </dev/null >tty";
  ASSERT_EQ(std::system(command.c_str()), 0);
  EXPECT_EQ(Read("status"), "6\n");
  const std::string tty = Read("tty");
  EXPECT_THAT(tty, HasSubstr("\r0/3 done, 0 failed, 3 running (slowest: 0:0:3:0 starting)"));
  EXPECT_THAT(tty, HasSubstr(" done, 1 failed"));
  EXPECT_THAT(tty, Not(HasSubstr("0:0:1:0 checking\r\n")));  // no line per phase
  const std::vector<std::string> screen = Screen(tty);
  ASSERT_EQ(screen.size(), 5u) << tty;
  EXPECT_EQ(screen[0], "Updating 3 devices at once with new.zfw");
  // Each end line a row of its own, from its start.
  for (std::size_t i = 1; i < 4; ++i) {
    EXPECT_THAT(screen[i], ::testing::MatchesRegex("  [0-2]  0:0:[1-3]:0  /dev/sg[0-2]  QOR-720KX: "
                                                   "(updated|FAILED \\(device-write-failed).*"));
  }
  EXPECT_EQ(screen[4],
            "Updated 2 of 3 devices; 1 failed, 0 skipped (the file is not meant for them)");
}

}  // namespace
