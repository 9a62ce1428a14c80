// The emulator's --log: one line per command a device received.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

namespace cli_test {

// One command of the log.
struct Logged {
  int device = 0;
  int client = 0;
  std::string kind, cdb;
  bool good = false;  // answered GOOD, with nothing else gone wrong on the way
};

std::vector<Logged> ParseLog(const std::string& log);

// A commit only when every chunk whose last write failed was sent again since (gtest
// expectations).
void ExpectNoCommitAfterAFailedChunk(const std::vector<Logged>& commands);

// Whether any command of these kinds is in the log.
bool AnyOfKind(const std::vector<Logged>& commands, const std::set<std::string>& kinds);

// The ROM writes each device received, by device.
std::map<int, int> RomWritesByDevice(const std::vector<Logged>& commands);

// How many clients (processes) sent a ROM write.
int WritingClients(const std::vector<Logged>& commands);

}  // namespace cli_test
