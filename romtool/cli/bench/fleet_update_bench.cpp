// Wall time of `romtool-cli update --all` over 1, 2 and 4 emulated devices under qor-emu:
// backup, write, programming and read-back, every device at once. With workers truly
// apart, four devices take little longer than one.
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
    ok_ = Run(Emu(1) + " -- " + ROMTOOL_CLI + " download " + File() + " >/dev/null") == 0;
  }
  ~Workspace() { fs::remove_all(dir_); }

  bool ok() const { return ok_; }
  std::string File() const { return (dir_ / "image.zfw").string(); }

  std::string Emu(int devices) const {
    std::string command = std::string(QOR_EMU);
    for (int i = 0; i < devices; ++i)
      command += " --device address=0:0:" + std::to_string(i) + ":0";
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
  const std::string command = "cd " + workspace.dir().string() + " && " + workspace.Emu(devices) +
                              " -- " + ROMTOOL_CLI + " update --all --yes --allow-reinstall " +
                              workspace.File() + " >/dev/null";
  for (auto _ : state) {
    if (Run(command) != 0) state.SkipWithError("update --all failed");
    state.PauseTiming();
    workspace.RemoveBackups();
    state.ResumeTiming();
  }
  state.counters["devices"] = devices;
}
BENCHMARK(UpdateAll)->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
