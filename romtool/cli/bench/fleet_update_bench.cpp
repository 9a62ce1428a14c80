// Wall time of `romtool-cli update --all` over 1, 2 and 4 emulated devices under qor-emu:
// backup, write, programming and read-back, every device at once. With workers truly
// apart, four devices take little longer than one. The second argument is how long each
// device takes to program (qor-emu's default, and one nearer a real flash ROM's). Every
// command to every emulated device goes through one thread of qor-emu: what the devices
// would do side by side on a real bus, the emulator does one after another.
//
// Run from the build tree: romtool/cli/fleet_update_bench
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;

int Run(const std::string& command) {
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A directory with a file made from an emulated device's own ROM: each run writes it back
// (--allow-reinstall), so every run does the same work.
class Workspace {
 public:
  Workspace() : dir_(fs::temp_directory_path() / ("fleet-bench-" + std::to_string(::getpid()))) {
    fs::create_directories(dir_);
    // The runs' history stays here, out of the user's.
    ::setenv("XDG_STATE_HOME", (dir_ / "state").c_str(), 1);
    ok_ = Run(Emu(1) + " -- " + ROMTOOL_CLI + " download " + File() + " >/dev/null") == 0;
  }
  ~Workspace() { fs::remove_all(dir_); }

  bool ok() const { return ok_; }
  std::string File() const { return (dir_ / "image.zfw").string(); }

  std::string Emu(int devices, int programmingMs = 200) const {
    std::string command = std::string(QOR_EMU);
    for (int i = 0; i < devices; ++i) {
      command += " --device address=0:0:" + std::to_string(i) +
                 ":0,programming-ms=" + std::to_string(programmingMs);
    }
    return command;
  }

  // The backups a run made.
  void RemoveBackups() const {
    for (const auto& entry : fs::directory_iterator(dir_)) {
      if (entry.path().filename().string().find("-backup-") != std::string::npos) {
        fs::remove(entry.path());
      }
    }
  }
  const fs::path& dir() const { return dir_; }

 private:
  fs::path dir_;
  bool ok_ = false;
};

void UpdateAll(benchmark::State& state) {
  static const Workspace workspace;
  if (!workspace.ok()) {
    state.SkipWithError("cannot make the image from an emulated device");
    return;
  }
  const int devices = static_cast<int>(state.range(0));
  const int programmingMs = static_cast<int>(state.range(1));
  const std::string command =
      "cd " + workspace.dir().string() + " && " + workspace.Emu(devices, programmingMs) + " -- " +
      ROMTOOL_CLI + " update --all --yes --allow-reinstall " + workspace.File() + " >/dev/null";
  for (auto _ : state) {
    if (Run(command) != 0) state.SkipWithError("update --all failed");
    state.PauseTiming();
    workspace.RemoveBackups();
    state.ResumeTiming();
  }
}
BENCHMARK(UpdateAll)
    ->ArgsProduct({{1, 2, 4}, {200, 2000}})
    ->ArgNames({"devices", "programming_ms"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(3.0);

}  // namespace

BENCHMARK_MAIN();
