// qor-emu.exe: runs a command with emulated QOR devices behind \\.\PhysicalDrive1 and on,
// for programs that load the emulated test build of nvrscio.dll (beside them): its system
// calls come here over a named pipe, one connection per process, so every process the
// command starts sees the same devices. Named mutexes stay the system's.
//
//   qor-emu.exe [--device SETTINGS]... [--fault SETTINGS]... [--log FILE] [--rom-out FILE]
//               [--timeout SECONDS] -- COMMAND ARGS...
#include <CLI/CLI.hpp>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "emulated_run.h"
#include "emulated_system.h"
#include "pipe_messages.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

namespace {

using namespace emulator;

// As many drives as a scan reaches: \\.\PhysicalDrive1 to \\.\PhysicalDrive31.
constexpr std::size_t kDrives = 31;
// The status of a command killed for its time-out, as a shell reports SIGKILL.
constexpr DWORD kKilledStatus = 137;

// Ctrl-C and Ctrl-Break in the console are the command's to take: the host keeps its
// devices until the command ends. (A handler, unlike ignoring the events, is not inherited.)
BOOL WINAPI KeepRunning(DWORD event) {
  return event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT;
}

// One argument as the C run time's parser reads it back.
std::string Quoted(const std::string& argument) {
  if (!argument.empty() && argument.find_first_of(" \t\n\v\"") == std::string::npos) {
    return argument;
  }
  std::string quoted = "\"";
  std::size_t backslashes = 0;
  for (char c : argument) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes before a quote are doubled, and the quote escaped.
    quoted.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
    backslashes = 0;
    quoted.push_back(c);
  }
  quoted.append(backslashes * 2, '\\');
  quoted.push_back('"');
  return quoted;
}

// Serves the pipe's connections, each on a thread of its own, until Stop().
class PipeServer {
 public:
  PipeServer(EmulatedSystem& system, std::string name) : system_(system), name_(std::move(name)) {}

  // The first instance, made before any client may look for it.
  bool Open() {
    next_ = MakeInstance(true);
    return next_ != INVALID_HANDLE_VALUE;
  }
  void Start() {
    thread_ = std::thread([this] { Listen(); });
  }
  // Stops listening (connecting once itself to end the wait) and waits up to `grace` for
  // the clients that are still connected to end.
  void Stop(std::chrono::milliseconds grace) {
    stopping_ = true;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!listenEnded_ && std::chrono::steady_clock::now() < deadline) {
      const HANDLE self = ::CreateFileA(name_.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                        OPEN_EXISTING, 0, nullptr);
      if (self != INVALID_HANDLE_VALUE) {
        ::CloseHandle(self);
      } else {
        ::WaitNamedPipeA(name_.c_str(), 100);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (thread_.joinable()) {
      if (listenEnded_) {
        thread_.join();
      } else {
        thread_.detach();
      }
    }
    std::unique_lock lock(mutex_);
    ended_.wait_for(lock, grace, [this] { return active_ == 0; });
  }

 private:
  HANDLE MakeInstance(bool first) {
    const DWORD mode = PIPE_ACCESS_DUPLEX | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
    return ::CreateNamedPipeA(name_.c_str(), mode, PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT,
                              PIPE_UNLIMITED_INSTANCES, pipe::kMaxFrame, pipe::kMaxFrame, 0,
                              nullptr);
  }

  void Listen() {
    while (next_ != INVALID_HANDLE_VALUE) {
      const HANDLE instance = next_;
      const bool connected =
          ::ConnectNamedPipe(instance, nullptr) || ::GetLastError() == ERROR_PIPE_CONNECTED;
      if (stopping_) {
        ::CloseHandle(instance);
        break;
      }
      // The next instance first, so that a client never finds none for long.
      next_ = MakeInstance(false);
      if (!connected) {
        ::CloseHandle(instance);
        continue;
      }
      {
        std::lock_guard lock(mutex_);
        ++active_;
      }
      std::thread([this, instance] { Serve(instance); }).detach();
    }
    listenEnded_ = true;
  }

  static bool ReadAll(HANDLE h, std::uint8_t* data, std::size_t size) {
    while (size > 0) {
      DWORD done = 0;
      if (!::ReadFile(h, data, static_cast<DWORD>(size), &done, nullptr) || done == 0) return false;
      data += done;
      size -= done;
    }
    return true;
  }
  static bool WriteAll(HANDLE h, const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
      DWORD done = 0;
      if (!::WriteFile(h, data, static_cast<DWORD>(size), &done, nullptr) || done == 0) {
        return false;
      }
      data += done;
      size -= done;
    }
    return true;
  }

  // One client: requests until it ends or sends what is no request; then its handles close.
  void Serve(HANDLE instance) {
    const std::int64_t client = system_.Connect();
    std::vector<std::uint8_t> body;
    for (;;) {
      std::uint8_t header[4];
      if (!ReadAll(instance, header, sizeof header)) break;
      const std::optional<std::uint32_t> length = pipe::FrameLength(std::span(header));
      if (!length) break;
      body.resize(*length);
      if (!ReadAll(instance, body.data(), body.size())) break;
      std::chrono::milliseconds delay{0};
      const auto reply = system_.Serve(client, body, delay);
      if (!reply) break;
      if (delay.count() > 0) std::this_thread::sleep_for(delay);
      const auto frame = pipe::FrameHeader(reply->size());
      if (!WriteAll(instance, frame.data(), frame.size()) ||
          !WriteAll(instance, reply->data(), reply->size())) {
        break;
      }
    }
    system_.Disconnect(client);
    ::DisconnectNamedPipe(instance);
    ::CloseHandle(instance);
    std::lock_guard lock(mutex_);
    --active_;
    ended_.notify_all();
  }

  EmulatedSystem& system_;
  const std::string name_;
  HANDLE next_ = INVALID_HANDLE_VALUE;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> listenEnded_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable ended_;
  int active_ = 0;
};

// Starts the command in a job of its own, so that a time-out ends everything it started.
// Returns its exit status, 127 when it cannot start.
int RunCommand(const std::vector<std::string>& command, unsigned timeoutSeconds) {
  std::string line;
  for (const std::string& argument : command) {
    if (!line.empty()) line.push_back(' ');
    line.append(Quoted(argument));
  }
  std::vector<char> writable(line.begin(), line.end());
  writable.push_back('\0');

  const HANDLE job = ::CreateJobObjectA(nullptr, nullptr);
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!::CreateProcessA(nullptr, writable.data(), nullptr, nullptr, TRUE, CREATE_SUSPENDED, nullptr,
                        nullptr, &startup, &process)) {
    const DWORD error = ::GetLastError();
    std::cerr << "qor-emu: cannot start " << command[0] << ": Windows error " << error << "\n";
    if (job) ::CloseHandle(job);
    return 127;
  }
  if (job) ::AssignProcessToJobObject(job, process.hProcess);
  ::ResumeThread(process.hThread);
  ::CloseHandle(process.hThread);

  const DWORD limit = timeoutSeconds >= 0xFFFFFFFFu / 1000 ? INFINITE : timeoutSeconds * 1000;
  if (::WaitForSingleObject(process.hProcess, limit) == WAIT_TIMEOUT) {
    std::cerr << "qor-emu: " << command[0] << " still running after " << timeoutSeconds
              << " s: killed\n";
    if (!job || !::TerminateJobObject(job, kKilledStatus)) {
      ::TerminateProcess(process.hProcess, kKilledStatus);
    }
    ::WaitForSingleObject(process.hProcess, 5000);
  }
  DWORD status = 0;
  if (!::GetExitCodeProcess(process.hProcess, &status)) status = 127;
  ::CloseHandle(process.hProcess);
  if (job) {
    // Whatever the command left running ends with it.
    ::TerminateJobObject(job, kKilledStatus);
    ::CloseHandle(job);
  }
  return static_cast<int>(status);
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{
      "Runs COMMAND with emulated NAVIR QOR devices behind \\\\.\\PhysicalDrive1 and on (sg=K is\n"
      "drive K+1) for programs that load the emulated nvrscio.dll beside them, and exits with\n"
      "its status. With no --device: one QOR-720KX with a 512 KiB ROM at address 0, BIOS\n"
      "0x00000-0x0FFFF and card I/F 0x10000-0x7FFFF, both version 1.00, taking updates, its\n"
      "disk with one volume.",
      "qor-emu"};
  RunCommandLine line;
  AddRunOptions(app, line);
  CLI11_PARSE(app, argc, argv);

  SteadyClock clock;
  EmulatedDevices run;
  std::vector<EmulatedDisk> disks;
  try {
    run = MakeDevices(line, kDrives, "\\\\.\\PhysicalDrive1 to \\\\.\\PhysicalDrive31", clock);
    std::vector<bool> taken(kDrives + 1, false);
    for (std::size_t i = 0; i < run.devices.size(); ++i) {
      const DeviceOption& option = run.options[i];
      const int sg = option.sgIndex.value_or(static_cast<int>(i));
      if (sg < 0 || static_cast<std::size_t>(sg) >= kDrives) {
        throw std::invalid_argument(std::string("device ")
                                        .append(std::to_string(i))
                                        .append(": sg is 0 to 30 (\\\\.\\PhysicalDrive1 to 31)"));
      }
      if (taken[static_cast<std::size_t>(sg) + 1]) {
        throw std::invalid_argument(
            std::string("two devices at one drive (sg=").append(std::to_string(sg)).append(")"));
      }
      taken[static_cast<std::size_t>(sg) + 1] = true;
      EmulatedDisk disk;
      disk.device = run.devices[i].get();
      disk.driveNumber = sg + 1;
      disk.address = option.config.address;
      disk.addressFails = option.config.addressQueryFails;
      disk.volumes = option.volumes;
      disk.lastVolumeBusy = option.lastVolumeBusy;
      disk.alignmentMask = option.alignmentMask;
      disks.push_back(disk);
    }
  } catch (const std::invalid_argument& e) {
    std::cerr << "qor-emu: " << e.what() << "\n";
    return 2;
  }

  EmulatedSystem system(std::move(disks));
  char name[96];
  std::snprintf(name, sizeof name, "\\\\.\\pipe\\qor-emu-%lu-%llu",
                static_cast<unsigned long>(::GetCurrentProcessId()),
                static_cast<unsigned long long>(::GetTickCount64()));
  PipeServer server(system, name);
  if (!server.Open()) {
    const DWORD error = ::GetLastError();
    std::cerr << "qor-emu: cannot make the pipe " << name << ": Windows error " << error << "\n";
    return 2;
  }
  server.Start();
  ::SetConsoleCtrlHandler(KeepRunning, TRUE);
  ::SetEnvironmentVariableA(pipe::kPipeVariable, name);
  const int status = RunCommand(line.command, line.timeoutSeconds);
  server.Stop(std::chrono::seconds(10));

  const std::lock_guard<std::mutex> lock(system.DeviceMutex());
  return FinishRun(run, line, status, std::cerr);
}
