/*
 * Turns the emulator's text log into Logged records, which the other functions here scan in log
 * order to check or count ROM writes and commits. They work on the parsed list alone and keep no
 * state between calls.
 */
#include "emulator_log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>

namespace cli_test {

std::vector<Logged> ParseLog(const std::string& log) {
  std::vector<Logged> commands;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind("device=", 0) != 0) continue;  // a protocol violation's line, not a command
    Logged c;
    const auto field = [&](const std::string& key) {
      const auto at = line.find(key + "=");
      if (at == std::string::npos) return std::string();
      const auto from = at + key.size() + 1;
      // A cdb is bytes parted by spaces, so its value runs up to " dir=" and not to the next
      // space. When no end is found, the length is huge and substr stops at the line's end.
      return line.substr(from, line.find(key == "cdb" ? " dir=" : " ", from) - from);
    };
    c.device = std::atoi(field("device").c_str());
    c.client = std::atoi(field("client").c_str());
    c.kind = field("kind");
    c.cdb = field("cdb");
    // The clear sense must also end the line: a space after it means more was logged, and the
    // command does not count as good.
    c.good = line.find("status=00 sense=0/00/00") != std::string::npos &&
             line.find("sense=0/00/00 ") == std::string::npos;
    commands.push_back(c);
  }
  return commands;
}

void ExpectNoCommitAfterAFailedChunk(const std::vector<Logged>& commands) {
  // Keyed by cdb, so only a good write with the very same command bytes clears a failure.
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

bool AnyOfKind(const std::vector<Logged>& commands, const std::set<std::string>& kinds) {
  return std::any_of(commands.begin(), commands.end(),
                     [&](const Logged& c) { return kinds.count(c.kind) > 0; });
}

std::map<int, int> RomWritesByDevice(const std::vector<Logged>& commands) {
  std::map<int, int> writes;
  for (const Logged& c : commands) {
    // Failed writes and resends count too; a device without writes gets no entry.
    if (c.kind == "rom-write") ++writes[c.device];
  }
  return writes;
}

int WritingClients(const std::vector<Logged>& commands) {
  std::set<std::pair<int, int>> writers;
  for (const Logged& c : commands) {
    if (c.kind == "rom-write") writers.insert({c.device, c.client});
  }
  return static_cast<int>(writers.size());
}

}  // namespace cli_test
