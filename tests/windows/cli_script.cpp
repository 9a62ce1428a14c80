// cli_script SCRIPT CLI: runs the steps of SCRIPT, one a line with tab-separated fields,
// with CLI standing for romtool-cli, in the working directory; what the tests do with sh -c
// under qor-emu on Linux, here under qor-emu.exe. Exits with the status of the last `run`
// or `wait` (99 when an `expect` fails, 98 when a step cannot be made).
//
//   run NAME ARG...      CLI ARG... to its end: standard output NAME.out, error NAME.err,
//                        exit code NAME.rc
//   start NAME ARG...    the same in the background, in a console of its own
//   wait NAME            waits for it; NAME.rc
//   interrupt NAME       Ctrl+C to it (and to the workers it started)
//   waitfor FILE TEXT    until FILE holds TEXT (at most 60 s)
//   sleep MS
//   expect NAME CODE     stops with 99 unless NAME ended with CODE
#include <chrono>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "test_files.h"
#include "win_process.h"

namespace {

using namespace cli_test;

std::vector<std::string> Fields(const std::string& line) {
  std::vector<std::string> fields;
  std::istringstream in(line);
  for (std::string field; std::getline(in, field, '\t');) fields.push_back(field);
  return fields;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: cli_script SCRIPT CLI\n";
    return 98;
  }
  const std::string cli = argv[2];
  std::map<std::string, std::unique_ptr<Process>> running;
  std::map<std::string, int> ended;
  int status = 0;
  const auto finish = [&](const std::string& name, int code) {
    ended[name] = code;
    std::ofstream(name + ".rc") << code << "\n";
    status = code;
  };
  std::istringstream lines(ReadFile(argv[1]));
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::vector<std::string> f = Fields(line);
    if (f.empty()) continue;
    const std::string& step = f[0];
    if ((step == "run" || step == "start") && f.size() >= 2) {
      ProcessOptions options;
      options.argv.push_back(cli);
      options.argv.insert(options.argv.end(), f.begin() + 2, f.end());
      options.out = f[1] + ".out";
      options.err = f[1] + ".err";
      options.ownConsole = step == "start";
      auto process = std::make_unique<Process>();
      if (!process->Start(options)) {
        std::cerr << "cli_script: " << process->error() << "\n";
        return 98;
      }
      if (step == "run") {
        finish(f[1], process->Wait(300));
      } else {
        running[f[1]] = std::move(process);
      }
    } else if (step == "wait" && f.size() == 2 && running.count(f[1])) {
      finish(f[1], running[f[1]]->Wait(300));
      running.erase(f[1]);
    } else if (step == "interrupt" && f.size() == 2 && running.count(f[1])) {
      if (!running[f[1]]->Interrupt()) {
        std::cerr << "cli_script: " << running[f[1]]->error() << "\n";
        return 98;
      }
    } else if (step == "waitfor" && f.size() == 3) {
      const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (ReadFile(f[1]).find(f[2]) == std::string::npos) {
        if (std::chrono::steady_clock::now() > limit) {
          std::cerr << "cli_script: " << f[1] << " never held " << f[2] << "\n";
          return 98;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    } else if (step == "sleep" && f.size() == 2) {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(f[1])));
    } else if (step == "expect" && f.size() == 3 && ended.count(f[1])) {
      if (ended[f[1]] != std::stoi(f[2])) return 99;
    } else {
      std::cerr << "cli_script: cannot make the step: " << line << "\n";
      return 98;
    }
  }
  return status;
}
