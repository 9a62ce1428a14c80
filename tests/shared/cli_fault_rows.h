// romtool-cli under the emulator with a fault at each kind of command position of each
// operation: the rows, how a row's run is set up, and what its end must satisfy. The Linux
// and the Windows test programs run these same rows, each starting the programs its own way.
//
// Whatever the fault, a run ends either done and checked or failed with the device and
// every file as they were (or said precisely what is left):
// - the exit code says what the device's ROM holds: 0 only when the operation's result
//   is there;
// - no commit follows a chunk that failed and was not sent again;
// - a file is made or replaced only from consistent reads; a bad read leaves it as it was;
// - nothing outside the operation's range changes on the device.
#pragma once

#include <cstdint>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

namespace cli_test {

// The update writes new bytes over 0x8000..0x27FFF: partial blocks at both ends.
inline constexpr std::uint32_t kUpdateStart = 0x08000, kUpdateEnd = 0x27FFF;
// The erase clears 0x8000..0x27FFF, which covers the whole blocks 0..0x2FFFF.
inline constexpr std::uint32_t kEraseTop = 0x30000;

enum class Command { kUpdate, kDownload, kErase, kVerify };

struct Row {
  const char* name;
  Command command;
  std::string fault;  // the emulator's --fault settings, or empty
  int exitCode;
  std::string device = "";  // extra --device settings
};

inline std::ostream& operator<<(std::ostream& os, const Row& row) {
  return os << row.name;
}

// Every row.
const std::vector<Row>& FaultRows();

// What a row runs: the emulator's options (before its "--") and romtool-cli's arguments.
struct RowRun {
  std::vector<std::string> emulator, cli;
};

// Puts the row's device ROM and files into `dir` and says what to run. The emulator's log
// is to go to dir/"log".
RowRun PrepareRow(const Row& row, const std::filesystem::path& dir);

// The gtest expectations on a row's end: its exit code, the device's ROM (saved back to
// dir/"dev.rom"), the log, and the files in `dir`.
void ExpectRowOutcome(const Row& row, int exitCode, const std::filesystem::path& dir);

}  // namespace cli_test
