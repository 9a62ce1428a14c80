// Wall time of a whole `romtool-cli update` of one emulated device under qor-emu, next to
// a bare replay of the same device commands: the commands are taken once from qor-emu's
// log of such an update and issued in the same order, with the same CDBs and lengths, by
// update_replay (SG_IO ioctls and nothing else) on the same emulated node, with the same
// device settings. The chunks written are the file's bytes, as the update sent them, and
// the commit carries their checksum. The one difference is the programming wait: the
// replay sends the logged status reads and then repeats the last one, 1 ms apart, until
// the device reports that it finished, so its wait is as short as the device allows.
//
// Both run as a fresh qor-emu per iteration, so every iteration starts from the device's
// own ROM and pays the emulator's start alone; EmulatorStart shows that share. The
// replay's update_ratio is the update's mean time over the replay's, update_extra_ms the
// difference.
//
// The fleet pair (FleetUpdateAll, FleetReplayLimit) does the same over 1, 4, 16 and 31
// devices at 2000 ms of programming: update --all next to the limit, one bare replay per
// device started at once against the same emulator (over_limit: the one's time over the
// other's).
//
// Run from the build tree: romtool/cli/update_replay_bench. ROMTOOL_CLI in the environment
// names another romtool-cli to measure (another tree's build, say) with the same emulator
// and replay.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kFileHeaderSize = 256;

int Run(const std::string& command) {
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::string Cli() {
  const char* cli = std::getenv("ROMTOOL_CLI");
  return cli && *cli ? cli : ROMTOOL_CLI;
}

// One line of qor-emu's log.
struct Logged {
  std::string kind, dir;
  std::vector<std::uint8_t> cdb;
  std::uint32_t length = 0;
  bool good = false;
};

std::vector<Logged> ParseLog(const std::string& log) {
  std::vector<Logged> commands;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("device=0 ", 0) != 0) continue;
    const auto field = [&](const std::string& key) {
      const auto at = line.find(" " + key + "=");
      if (at == std::string::npos) return std::string();
      const auto from = at + key.size() + 2;
      return line.substr(from, line.find(key == "cdb" ? " dir=" : " ", from) - from);
    };
    Logged c;
    c.kind = field("kind");
    c.dir = field("dir");
    c.length = static_cast<std::uint32_t>(std::strtoul(field("len").c_str(), nullptr, 10));
    std::istringstream bytes(field("cdb"));
    for (unsigned byte; bytes >> std::hex >> byte;)
      c.cdb.push_back(static_cast<std::uint8_t>(byte));
    c.good = line.find(" status=00 sense=0/00/00") != std::string::npos &&
             line.find("transport-failure") == std::string::npos;
    commands.push_back(c);
  }
  return commands;
}

// A log as the sequence it must keep: each run of status reads counts once.
std::vector<std::string> Shape(const std::vector<Logged>& commands) {
  std::vector<std::string> shape;
  for (const Logged& c : commands) {
    std::string key = c.kind + " " + c.dir + " " + std::to_string(c.length);
    for (const std::uint8_t byte : c.cdb) key.append(1, ' ').append(std::to_string(byte));
    if (c.kind == "status-read" && !shape.empty() && shape.back() == key) continue;
    shape.push_back(key);
  }
  return shape;
}

long Count(const std::vector<Logged>& commands, const std::string& kind) {
  long n = 0;
  for (const Logged& c : commands) n += c.kind == kind;
  return n;
}

void Put(std::string& out, const void* bytes, std::size_t size) {
  out.append(static_cast<const char*>(bytes), size);
}

// The replay's list (see update_replay.cpp) from an update's log: the data of each ROM
// chunk from the file, at the chunk's address (the emulated ROM starts at 0); the commit's
// checksum over the chunks sent since the last commit.
bool MakeScript(const std::vector<Logged>& commands, const std::string& rom, std::string& out,
                std::string& why) {
  std::uint8_t sum = 0;
  for (std::size_t i = 0; i < commands.size(); ++i) {
    const Logged& c = commands[i];
    if (c.cdb.size() < 6 || c.cdb.size() > 16) {
      why = "a CDB of " + std::to_string(c.cdb.size()) + " bytes";
      return false;
    }
    const bool lastPoll = c.kind == "status-read" &&
                          (i + 1 == commands.size() || commands[i + 1].kind != "status-read");
    const std::uint8_t flags = lastPoll ? 1 : 0;
    const std::uint8_t direction = c.dir == "none" ? 0 : c.dir == "in" ? 1 : 2;
    const auto cdbLength = static_cast<std::uint8_t>(c.cdb.size());
    Put(out, &flags, 1);
    Put(out, &direction, 1);
    Put(out, &cdbLength, 1);
    Put(out, &c.length, sizeof c.length);
    Put(out, c.cdb.data(), c.cdb.size());
    if (direction != 2) continue;
    if (c.kind == "rom-write") {
      const std::uint32_t address = std::uint32_t{c.cdb[2]} << 24 | std::uint32_t{c.cdb[3]} << 16 |
                                    std::uint32_t{c.cdb[4]} << 8 | c.cdb[5];
      if (std::uint64_t{address} + c.length > rom.size()) {
        why = "a chunk past the file's ROM";
        return false;
      }
      out.append(rom, address, c.length);
      for (std::uint32_t k = 0; k < c.length; ++k)
        sum = static_cast<std::uint8_t>(sum + static_cast<std::uint8_t>(rom[address + k]));
    } else if (c.kind == "commit" && c.length == 2) {
      const std::uint8_t list[2] = {sum, 0};
      Put(out, list, sizeof list);
      sum = 0;
    } else {
      why = "data the log does not give (" + c.kind + ")";
      return false;
    }
  }
  return true;
}

// A directory with a file made from an emulated device's own ROM, which every update
// writes back (--allow-reinstall), and per programming time the replay's list.
class Workspace {
 public:
  Workspace()
      : dir_(fs::temp_directory_path() / ("update-replay-bench-" + std::to_string(::getpid()))) {
    fs::create_directories(dir_);
    // The updates' history stays here, out of the user's.
    ::setenv("XDG_STATE_HOME", (dir_ / "state").c_str(), 1);
    if (Run(Emu(200) + " -- " + Cli() + " download " + File() + " >/dev/null") != 0) {
      error_ = "cannot make the image from an emulated device";
      return;
    }
    const std::string image = ReadFile(File());
    if (image.size() > kFileHeaderSize) rom_ = image.substr(kFileHeaderSize);
  }
  ~Workspace() { fs::remove_all(dir_); }

  const std::string& error() const { return error_; }
  std::string File() const { return (dir_ / "image.zfw").string(); }
  std::string Backup() const { return (dir_ / "backup.zfw").string(); }

  std::string Emu(int programmingMs, const std::string& log = "") const {
    return std::string(QOR_EMU) + (log.empty() ? "" : " --log " + log) +
           " --device programming-ms=" + std::to_string(programmingMs);
  }
  std::string Update(int programmingMs, const std::string& log = "") const {
    return "cd " + dir_.string() + " && " + Emu(programmingMs, log) + " -- " + Cli() +
           " update --yes --allow-reinstall --backup " + Backup() + " " + File() + " >/dev/null";
  }
  std::string Replay(int programmingMs, const std::string& log = "") const {
    return Emu(programmingMs, log) + " -- " + UPDATE_REPLAY + " /dev/sg0 " + Script(programmingMs);
  }
  std::string Script(int programmingMs) const {
    return (dir_ / ("replay-" + std::to_string(programmingMs) + ".bin")).string();
  }

  // The update's log at this programming time; the replay's list made from it once, and
  // checked by a run of the replay whose own log must show the same commands.
  struct Capture {
    std::vector<Logged> update, replay;
    std::string error;
  };
  const Capture& CaptureAt(int programmingMs) {
    const auto found = captures_.find(programmingMs);
    if (found != captures_.end()) return found->second;
    Capture& capture = captures_[programmingMs];
    const std::string log = (dir_ / "capture.log").string();
    if (Run(Update(programmingMs, log)) != 0) {
      capture.error = "the update failed";
      return capture;
    }
    fs::remove(Backup());
    capture.update = ParseLog(ReadFile(log));
    std::string script, why;
    if (!MakeScript(capture.update, rom_, script, why)) {
      capture.error = "no replay: " + why;
      return capture;
    }
    std::ofstream(Script(programmingMs), std::ios::binary) << script;
    if (Run(Replay(programmingMs, log)) != 0) {
      capture.error = "the replay failed";
      return capture;
    }
    const std::string replayLog = ReadFile(log);
    capture.replay = ParseLog(replayLog);
    for (const Logged& c : capture.replay) {
      if (!c.good) capture.error = "a replayed command was not GOOD";
    }
    if (replayLog.find("violation ") != std::string::npos) {
      capture.error = "the device saw a protocol violation in the replay";
    }
    if (Shape(capture.update) != Shape(capture.replay)) {
      capture.error = "the replay's commands differ from the update's";
    }
    return capture;
  }

 private:
  fs::path dir_;
  std::string rom_, error_;
  std::map<int, Capture> captures_;
};

Workspace& TheWorkspace() {
  static Workspace workspace;
  return workspace;
}

// The capture at the benchmark's programming time, or null with the benchmark skipped.
const Workspace::Capture* Ready(benchmark::State& state, Workspace& workspace, int programmingMs) {
  if (!workspace.error().empty()) {
    state.SkipWithError(workspace.error().c_str());
    return nullptr;
  }
  const Workspace::Capture& capture = workspace.CaptureAt(programmingMs);
  if (!capture.error.empty()) {
    state.SkipWithError(capture.error.c_str());
    return nullptr;
  }
  return &capture;
}

// The update's mean wall time per programming time, for the replay's ratio.
std::map<int, std::pair<double, long>>& UpdateSeconds() {
  static std::map<int, std::pair<double, long>> seconds;
  return seconds;
}

void BM_RomtoolCliUpdate(benchmark::State& state) {
  Workspace& workspace = TheWorkspace();
  const int programmingMs = static_cast<int>(state.range(0));
  const Workspace::Capture* capture = Ready(state, workspace, programmingMs);
  if (!capture) return;
  const std::string command = workspace.Update(programmingMs);
  auto& [total, runs] = UpdateSeconds()[programmingMs];
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (Run(command) != 0) state.SkipWithError("the update failed");
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ++runs;
    state.PauseTiming();
    fs::remove(workspace.Backup());
    state.ResumeTiming();
  }
  state.counters["commands"] = static_cast<double>(capture->update.size());
  state.counters["inquiries"] = static_cast<double>(Count(capture->update, "inquiry"));
  state.counters["status_reads"] = static_cast<double>(Count(capture->update, "status-read"));
}

void BM_RawSgioReplay(benchmark::State& state) {
  Workspace& workspace = TheWorkspace();
  const int programmingMs = static_cast<int>(state.range(0));
  const Workspace::Capture* capture = Ready(state, workspace, programmingMs);
  if (!capture) return;
  const std::string command = workspace.Replay(programmingMs) + " >/dev/null";
  double total = 0;
  long runs = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (Run(command) != 0) state.SkipWithError("the replay failed");
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ++runs;
  }
  state.counters["commands"] = static_cast<double>(capture->replay.size());
  state.counters["status_reads"] = static_cast<double>(Count(capture->replay, "status-read"));
  const auto update = UpdateSeconds().find(programmingMs);
  if (runs > 0 && update != UpdateSeconds().end() && update->second.second > 0) {
    const double updateMean = update->second.first / static_cast<double>(update->second.second);
    const double replayMean = total / static_cast<double>(runs);
    state.counters["update_ratio"] = updateMean / replayMean;
    state.counters["update_extra_ms"] = 1000 * (updateMean - replayMean);
  }
}

// A fleet of `devices` emulated devices under one qor-emu.
std::string FleetEmu(int devices, int programmingMs) {
  std::string command = QOR_EMU;
  for (int i = 0; i < devices; ++i) {
    command += " --device programming-ms=" + std::to_string(programmingMs);
  }
  return command;
}

// update --all's mean time per fleet, for the limit's ratio.
std::map<std::pair<int, int>, std::pair<double, long>>& FleetSeconds() {
  static std::map<std::pair<int, int>, std::pair<double, long>> seconds;
  return seconds;
}

// `romtool-cli update --all` over a fleet: every device backed up, written, waited for and
// read back.
void BM_FleetUpdateAll(benchmark::State& state) {
  Workspace& workspace = TheWorkspace();
  const int devices = static_cast<int>(state.range(0));
  const int programmingMs = static_cast<int>(state.range(1));
  if (!Ready(state, workspace, programmingMs)) return;
  const fs::path dir = fs::path(workspace.File()).parent_path();
  const std::string command = "cd " + dir.string() + " && " + FleetEmu(devices, programmingMs) +
                              " -- " + Cli() + " update --all --yes --allow-reinstall " +
                              workspace.File() + " >/dev/null 2>&1";
  auto& [total, runs] = FleetSeconds()[{devices, programmingMs}];
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (Run(command) != 0) state.SkipWithError("update --all failed");
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ++runs;
    state.PauseTiming();
    for (const auto& entry : fs::directory_iterator(dir)) {
      if (entry.path().filename().string().find("-backup-") != std::string::npos) {
        fs::remove(entry.path());
      }
    }
    state.ResumeTiming();
  }
}

// The limit beside it: one bare replay of the update's commands per device, all started at
// once against the same emulator. `over_limit` is update --all's time over this.
void BM_FleetReplayLimit(benchmark::State& state) {
  Workspace& workspace = TheWorkspace();
  const int devices = static_cast<int>(state.range(0));
  const int programmingMs = static_cast<int>(state.range(1));
  if (!Ready(state, workspace, programmingMs)) return;
  std::string replays, waits;
  for (int i = 0; i < devices; ++i) {
    const std::string n = std::to_string(i);
    replays += std::string(UPDATE_REPLAY) + " /dev/sg" + n + " " + workspace.Script(programmingMs) +
               " & p" + n + "=$!; ";
    waits += "wait $p" + n + " || exit 1; ";
  }
  // Every replay's own status counts.
  const std::string script = replays + waits;
  const std::string command =
      FleetEmu(devices, programmingMs) + " -- /bin/sh -c '" + script + "' >/dev/null";
  double total = 0;
  long runs = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (Run(command) != 0) state.SkipWithError("a replay failed");
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ++runs;
  }
  const auto fleet = FleetSeconds().find({devices, programmingMs});
  if (runs > 0 && fleet != FleetSeconds().end() && fleet->second.second > 0) {
    const double fleetMean = fleet->second.first / static_cast<double>(fleet->second.second);
    state.counters["over_limit"] = fleetMean / (total / static_cast<double>(runs));
  }
}

// qor-emu with the same device running a program that sends nothing: the part of both
// benchmarks' times that is the emulator's start and end.
void BM_EmulatorStart(benchmark::State& state) {
  const std::string command =
      TheWorkspace().Emu(static_cast<int>(state.range(0))) + " -- /bin/true";
  for (auto _ : state) {
    if (Run(command) != 0) state.SkipWithError("qor-emu failed");
  }
}

// The update first: the replay's ratio needs its times.
BENCHMARK(BM_RomtoolCliUpdate)
    ->ArgName("programming_ms")
    ->Arg(200)
    ->Arg(1000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2.0);
BENCHMARK(BM_RawSgioReplay)
    ->ArgName("programming_ms")
    ->Arg(200)
    ->Arg(1000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2.0);
// update --all first: the limit's ratio needs its times.
BENCHMARK(BM_FleetUpdateAll)
    ->ArgsProduct({{1, 4, 16, 31}, {2000}})
    ->ArgNames({"devices", "programming_ms"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(2);
BENCHMARK(BM_FleetReplayLimit)
    ->ArgsProduct({{1, 4, 16, 31}, {2000}})
    ->ArgNames({"devices", "programming_ms"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(2);
BENCHMARK(BM_EmulatorStart)
    ->ArgName("programming_ms")
    ->Arg(200)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
