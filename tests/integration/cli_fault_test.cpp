// romtool-cli, the real binary, under qor-emu with a fault at each kind of command
// position of each operation (the rows and what each run's end must satisfy are in
// tests/shared/cli_fault_rows.h, shared with the Windows run). One test per row.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "cli_fault_rows.h"
#include "test_files.h"

namespace {

namespace fs = std::filesystem;
using cli_test::Row;

class CliFaultTest : public ::testing::TestWithParam<Row> {
 protected:
  CliFaultTest() {
    dir_ = fs::temp_directory_path() /
           ("cli-fault-test-" + std::to_string(::getpid()) + "-" + GetParam().name);
    fs::create_directories(dir_);
    // The history goes to the test's directory, never the user's.
    ::setenv("XDG_STATE_HOME", (dir_ / "state").c_str(), 1);
  }
  ~CliFaultTest() override { fs::remove_all(dir_); }

  // Runs romtool-cli ARGS under qor-emu; the exit code.
  int Run(const cli_test::RowRun& run) {
    std::string command = std::string(QOR_EMU) + " --timeout 120 --log " + (dir_ / "log").string();
    for (const std::string& word : run.emulator) command.append(" ").append(word);
    command.append(" -- ").append(ROMTOOL_CLI);
    for (const std::string& word : run.cli) command.append(" ").append(word);
    command.append(" </dev/null >").append((dir_ / "out").string());
    command.append(" 2>").append((dir_ / "err").string());
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  fs::path dir_;
};

TEST_P(CliFaultTest, EndsDoneAndCheckedOrWithNothingLost) {
  const Row& row = GetParam();
  const int exitCode = Run(cli_test::PrepareRow(row, dir_));
  SCOPED_TRACE(cli_test::ReadFile(dir_ / "err"));
  cli_test::ExpectRowOutcome(row, exitCode, dir_);
}

INSTANTIATE_TEST_SUITE_P(Rows, CliFaultTest, ::testing::ValuesIn(cli_test::FaultRows()),
                         [](const ::testing::TestParamInfo<Row>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
