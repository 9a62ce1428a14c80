// qor-usb: serves a FunctionFS function as a USB mass-storage device (Bulk-Only Transport)
// whose every SCSI command is answered by the emulated QOR device.
//
//   qor-usb [--device SETTINGS] [--fault SETTINGS]... [--log FILE] [--rom-out FILE] FFS_DIR
//
// FFS_DIR is the function's mounted FunctionFS. At start the program writes the descriptors
// and strings to FFS_DIR/ep0, after which FunctionFS makes ep1 (bulk-in) and ep2 (bulk-out)
// and the gadget may be bound to its controller. One thread serves ep0 (events, class
// requests, signals, saving the ROM); another runs the bulk endpoints: CBW, data, CSW. A
// Bulk-Only reset or a disabled function interrupts the second, so that a command the host
// gave up on (a slow one) is dropped and the next CBW is served.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bot.h"
#include "device_options.h"
#include "emulator/qor_device.h"
#include "functionfs.h"

namespace {

using namespace emulator;
using namespace emulator::usb;
using Steady = std::chrono::steady_clock;

// The medium a USB disk of this kind shows: 4 MiB with one FAT partition.
constexpr std::uint32_t kMediumBlocks = 8192;
// Reads and writes of a data phase go in pieces of this size (a multiple of every bulk
// packet size), so that FunctionFS never has to allocate a whole data phase at once.
constexpr std::size_t kPiece = 64 * 1024;
constexpr std::size_t kCbwReadLength = 512;  // a whole high-speed packet: a longer CBW shows

void Say(const std::string& text) {
  std::cerr << "qor-usb: " << text << std::endl;
}

// The device, its files, and what the two threads share.
class Server {
 public:
  Server(std::unique_ptr<QorDevice> device, std::string romFile, std::string romOut,
         std::string logFile)
      : device_(std::move(device)),
        romFile_(std::move(romFile)),
        romOut_(std::move(romOut)),
        savedGeneration_(device_->RomGeneration()) {
    if (!logFile.empty()) {
      log_.open(logFile, std::ios::trunc);
      if (!log_) throw std::runtime_error("cannot write " + logFile);
    }
  }

  bool Open(const std::filesystem::path& ffs);
  void Start();
  int Serve(int signals);
  int Finish();

 private:
  enum class Io { kDone, kAborted, kFailed };

  // The bulk side.
  void BulkLoop();
  void ServeCommand(const CommandBlock& block, std::uint64_t generation);
  Io Transfer(bool write, int fd, std::uint8_t* data, std::size_t length, std::uint64_t generation,
              std::size_t* done);
  Io ReadAll(int fd, std::uint8_t* data, std::size_t length, std::uint64_t generation,
             std::size_t* done);
  Io WriteAll(int fd, const std::uint8_t* data, std::size_t length, std::uint64_t generation);
  Io Halt(int fd, bool in, std::uint64_t generation);
  bool Aborted(std::uint64_t generation) const {
    return stop_.load() || generation_.load() != generation;
  }
  bool WaitUnlessAborted(std::chrono::milliseconds span, std::uint64_t generation);

  // The ep0 side.
  bool HandleEvents();
  void Setup(const SetupPacket& setup);
  void DropCommandInFlight();

  // Under mutex_.
  void RecordNewCommands();
  void SaveRomOutIfProgrammed();

  std::unique_ptr<QorDevice> device_;
  std::string romFile_;
  std::string romOut_;
  std::ofstream log_;
  std::size_t loggedCommands_ = 0;
  std::size_t loggedViolations_ = 0;
  std::uint64_t savedGeneration_;
  std::mutex mutex_;  // the device, the log and the ROM files

  int ep0_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::thread bulk_;
  pthread_t bulkThread_{};
  std::atomic<bool> stop_{false};
  std::atomic<bool> bulkEnded_{false};
  // Bumped by ep0's side to drop what the bulk side is doing; the bulk side says which
  // generation it has come back to its loop in.
  std::atomic<std::uint64_t> generation_{0};
  std::atomic<std::uint64_t> acknowledged_{0};
  std::mutex waitMutex_;
  std::condition_variable wake_;
};

bool Server::Open(const std::filesystem::path& ffs) {
  ep0_ = ::open((ffs / "ep0").c_str(), O_RDWR | O_CLOEXEC);
  if (ep0_ < 0) {
    Say("cannot open " + (ffs / "ep0").string() + ": " + std::strerror(errno));
    return false;
  }
  for (const auto& blob : {MassStorageDescriptors(), MassStorageStrings()}) {
    const ssize_t n = ::write(ep0_, blob.data(), blob.size());
    if (n != static_cast<ssize_t>(blob.size())) {
      Say("FunctionFS refused the descriptors: " + std::string(std::strerror(errno)));
      return false;
    }
  }
  in_ = ::open((ffs / kBulkInFile).c_str(), O_RDWR | O_CLOEXEC);
  out_ = ::open((ffs / kBulkOutFile).c_str(), O_RDWR | O_CLOEXEC);
  if (in_ < 0 || out_ < 0) {
    Say("cannot open the bulk endpoints in " + ffs.string() + ": " + std::strerror(errno));
    return false;
  }
  return true;
}

void NoAction(int) {}

void Server::Start() {
  bulk_ = std::thread([this] {
    // Only this thread takes SIGUSR1, which breaks it out of a blocking endpoint call.
    sigset_t wake;
    sigemptyset(&wake);
    sigaddset(&wake, SIGUSR1);
    pthread_sigmask(SIG_UNBLOCK, &wake, nullptr);
    BulkLoop();
    bulkEnded_ = true;
  });
  bulkThread_ = bulk_.native_handle();
}

Server::Io Server::Transfer(bool write, int fd, std::uint8_t* data, std::size_t length,
                            std::uint64_t generation, std::size_t* done) {
  while (true) {
    if (Aborted(generation)) return Io::kAborted;
    const ssize_t n = write ? ::write(fd, data, length) : ::read(fd, data, length);
    if (n >= 0) {
      *done = static_cast<std::size_t>(n);
      return Io::kDone;
    }
    if (errno != EINTR) return Io::kFailed;
  }
}

// Data-out: everything the host announced, unless it ends its transfer early (a short or
// empty packet).
Server::Io Server::ReadAll(int fd, std::uint8_t* data, std::size_t length, std::uint64_t generation,
                           std::size_t* done) {
  *done = 0;
  while (*done < length) {
    const std::size_t piece = std::min(kPiece, length - *done);
    std::size_t got = 0;
    const Io io = Transfer(false, fd, data + *done, piece, generation, &got);
    if (io != Io::kDone) return io;
    *done += got;
    if (got < piece) break;
  }
  return Io::kDone;
}

Server::Io Server::WriteAll(int fd, const std::uint8_t* data, std::size_t length,
                            std::uint64_t generation) {
  std::size_t sent = 0;
  while (sent < length) {
    std::size_t wrote = 0;
    const Io io = Transfer(true, fd, const_cast<std::uint8_t*>(data) + sent,
                           std::min(kPiece, length - sent), generation, &wrote);
    if (io != Io::kDone) return io;
    if (wrote == 0) return Io::kFailed;
    sent += wrote;
  }
  return Io::kDone;
}

// FunctionFS halts an endpoint when it is used against its direction: a read of the IN
// endpoint, a write of the OUT one. It answers EBADMSG once the halt is set, and EAGAIN
// while data written before is still queued (a controller may complete a short write before
// the host has taken it): the halt must follow that data, so it is tried again.
Server::Io Server::Halt(int fd, bool in, std::uint64_t generation) {
  std::uint8_t byte = 0;
  std::size_t ignored = 0;
  while (true) {
    const Io io = Transfer(!in, fd, &byte, 1, generation, &ignored);
    if (io == Io::kFailed && errno == EBADMSG) return Io::kDone;
    if (io != Io::kFailed || errno != EAGAIN) return io;
    if (!WaitUnlessAborted(std::chrono::milliseconds(1), generation)) return Io::kAborted;
  }
}

bool Server::WaitUnlessAborted(std::chrono::milliseconds span, std::uint64_t generation) {
  std::unique_lock lock(waitMutex_);
  return !wake_.wait_for(lock, span, [&] { return Aborted(generation); });
}

void Server::BulkLoop() {
  std::optional<std::uint64_t> stalledIn;  // an invalid CBW: stalled until the host resets
  std::vector<std::uint8_t> packet(kCbwReadLength);
  while (!stop_) {
    const std::uint64_t generation = generation_.load();
    acknowledged_ = generation;
    wake_.notify_all();
    if (stalledIn == generation) {
      std::unique_lock lock(waitMutex_);
      wake_.wait(lock, [&] { return Aborted(generation); });
      continue;
    }
    stalledIn.reset();

    std::size_t got = 0;
    const Io io = Transfer(false, out_, packet.data(), packet.size(), generation, &got);
    if (io == Io::kAborted) continue;
    if (io == Io::kFailed) {
      // The function was disabled under the read (ESHUTDOWN) or is going away: look again
      // after a moment rather than spin.
      WaitUnlessAborted(std::chrono::milliseconds(10), generation);
      continue;
    }
    const std::optional<CommandBlock> block =
        DecodeCbw(std::span<const std::uint8_t>(packet).first(got));
    if (!block) {
      Say("invalid CBW of " + std::to_string(got) + " bytes: both bulk endpoints stalled");
      if (Halt(in_, true, generation) == Io::kDone) Halt(out_, false, generation);
      stalledIn = generation;
      continue;
    }
    ServeCommand(*block, generation);
  }
}

void Server::ServeCommand(const CommandBlock& block, std::uint64_t generation) {
  std::optional<CdbDataPhase> announced;
  {
    std::lock_guard lock(mutex_);
    announced = device_->ExpectedDataPhase(block.cdb);
  }
  const DataPlan plan = PlanData(block, announced);
  std::vector<std::uint8_t> dataOut;
  if (plan.run && plan.direction == DataDirection::ToDevice) {
    dataOut.resize(plan.bufferLength);
    std::size_t received = 0;
    if (ReadAll(out_, dataOut.data(), dataOut.size(), generation, &received) != Io::kDone) return;
    dataOut.resize(received);
  }

  Exchange exchange;
  {
    std::lock_guard lock(mutex_);
    exchange = RunCommand(*device_, block, announced, plan, std::move(dataOut));
    RecordNewCommands();
    SaveRomOutIfProgrammed();
  }
  // A slow device answers late; a reset or a disabled function in the meantime drops it.
  if (exchange.latency.count() > 0 && !WaitUnlessAborted(exchange.latency, generation)) return;

  const Completion& done = exchange.completion;
  if (!exchange.dataIn.empty() &&
      WriteAll(in_, exchange.dataIn.data(), exchange.dataIn.size(), generation) != Io::kDone) {
    return;
  }
  if (done.stallIn && Halt(in_, true, generation) != Io::kDone) return;
  if (done.stallOut && Halt(out_, false, generation) != Io::kDone) return;
  const auto csw = EncodeCsw(done.status);
  WriteAll(in_, csw.data(), csw.size(), generation);
}

void Server::RecordNewCommands() {
  if (!log_.is_open()) return;
  const auto& commands = device_->Commands();
  for (; loggedCommands_ < commands.size(); ++loggedCommands_) {
    log_ << FormatCommand(0, commands[loggedCommands_]) << "\n";
  }
  const auto& violations = device_->Violations();
  for (; loggedViolations_ < violations.size(); ++loggedViolations_) {
    const ProtocolViolation& v = violations[loggedViolations_];
    log_ << "violation device=0 command=" << v.command << " " << v.description << "\n";
  }
  log_.flush();
}

void Server::SaveRomOutIfProgrammed() {
  const std::uint64_t generation = device_->RomGeneration();
  if (generation == savedGeneration_) return;
  savedGeneration_ = generation;
  if (!romOut_.empty() && !device_->SaveRom(romOut_)) Say("cannot write " + romOut_);
}

// Makes the bulk side give up whatever it waits for and come back to its loop, where the
// next CBW is read. The signal is sent again until it has: it may arrive just before the
// thread enters its blocking call.
void Server::DropCommandInFlight() {
  std::uint64_t generation = 0;
  {
    // Under the waiting side's lock, so that a wait that has just looked cannot miss it.
    std::lock_guard lock(waitMutex_);
    generation = ++generation_;
  }
  wake_.notify_all();
  const auto limit = Steady::now() + std::chrono::seconds(3);
  std::unique_lock lock(waitMutex_);
  while (acknowledged_.load() != generation && !bulkEnded_ && Steady::now() < limit) {
    pthread_kill(bulkThread_, SIGUSR1);
    wake_.wait_for(lock, std::chrono::milliseconds(5));
  }
}

void Server::Setup(const SetupPacket& setup) {
  switch (ClassRequest(setup)) {
    case ControlAction::kGetMaxLun: {
      const std::uint8_t maxLun = 0;
      if (::write(ep0_, &maxLun, 1) < 0) Say("GET MAX LUN: " + std::string(std::strerror(errno)));
      return;
    }
    case ControlAction::kReset:
      Say("Bulk-Only reset");
      DropCommandInFlight();
      // A zero-length read is the status stage of a request without data.
      if (::read(ep0_, nullptr, 0) < 0) Say("reset: " + std::string(std::strerror(errno)));
      return;
    case ControlAction::kStall: {
      // Against the request's direction: a read stalls a device-to-host request, a write the
      // other kind.
      std::uint8_t byte = 0;
      if (setup.DeviceToHost()) {
        [[maybe_unused]] const ssize_t n = ::read(ep0_, &byte, 0);
      } else {
        [[maybe_unused]] const ssize_t n = ::write(ep0_, &byte, 0);
      }
      return;
    }
  }
}

// False when ep0 is gone.
bool Server::HandleEvents() {
  std::uint8_t buffer[kEventLength * 8];
  const ssize_t n = ::read(ep0_, buffer, sizeof buffer);
  if (n < 0) return errno == EINTR || errno == EAGAIN;
  for (const Event& e :
       ParseEvents(std::span<const std::uint8_t>(buffer, static_cast<std::size_t>(n)))) {
    switch (static_cast<EventType>(e.type)) {
      case EventType::kSetup:
        Setup(e.setup);
        break;
      case EventType::kDisable:
        DropCommandInFlight();
        break;
      case EventType::kBind:
      case EventType::kUnbind:
      case EventType::kEnable:
      case EventType::kSuspend:
      case EventType::kResume:
        break;
    }
  }
  return true;
}

int Server::Serve(int signals) {
  Say("serving");
  int status = 0;
  while (true) {
    pollfd fds[2] = {{ep0_, POLLIN, 0}, {signals, POLLIN, 0}};
    // While nothing happens, look at the device now and then, so that a programming that
    // ends with nobody asking still leaves its ROM in --rom-out.
    const int ready = ::poll(fds, 2, 100);
    if (ready < 0 && errno != EINTR) {
      status = 1;
      break;
    }
    if (fds[1].revents & POLLIN) break;
    if ((fds[0].revents & POLLIN) && !HandleEvents()) {
      Say("ep0: " + std::string(std::strerror(errno)));
      status = 1;
      break;
    }
    if (fds[0].revents & (POLLERR | POLLHUP)) {
      status = 1;
      break;
    }
    std::lock_guard lock(mutex_);
    SaveRomOutIfProgrammed();
  }
  stop_ = true;
  DropCommandInFlight();
  while (!bulkEnded_) {
    pthread_kill(bulkThread_, SIGUSR1);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  bulk_.join();
  return status;
}

// The ROM files at the end: a programming under way is let finish (unless it never will).
int Server::Finish() {
  const auto limit = Steady::now() + device_->Config().programmingTime + std::chrono::seconds(1);
  while (device_->IsProgramming() && Steady::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  int status = 0;
  if (!romFile_.empty() && !device_->SaveRom(romFile_)) {
    Say("cannot save the ROM to " + romFile_);
    status = 2;
  }
  if (!romOut_.empty() && !device_->SaveRom(romOut_)) {
    Say("cannot write " + romOut_);
    status = 2;
  }
  RecordNewCommands();
  if (log_.is_open() && !log_) {
    Say("cannot write the log");
    status = 2;
  }
  if (ep0_ >= 0) ::close(ep0_);
  if (in_ >= 0) ::close(in_);
  if (out_ >= 0) ::close(out_);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{
      "Serves FFS_DIR, a mounted FunctionFS function, as a USB mass-storage device (Bulk-Only)\n"
      "answered by one emulated NAVIR QOR device: with no --device a QOR-720KX with a 512 KiB\n"
      "ROM at address 0, BIOS 0x00000-0x0FFFF and card I/F 0x10000-0x7FFFF, both version 1.00,\n"
      "taking updates. Its medium is 4 MiB with an MBR partition table and one FAT16\n"
      "partition labelled with the product name. Ends on SIGTERM or SIGINT.",
      "qor-usb"};
  std::string deviceText;
  std::vector<std::string> faultTexts;
  std::string logFile;
  std::string romOut;
  std::string ffs;
  app.add_option("--device", deviceText, kDeviceOptionHelp)->type_name("SETTINGS");
  app.add_option("--fault", faultTexts, kFaultOptionHelp)
      ->type_name("SETTINGS")
      ->allow_extra_args(false);
  app.add_option("--log", logFile, "Write every command the device receives to FILE, as it comes");
  app.add_option("--rom-out", romOut,
                 "Write the device's ROM to FILE after each programming and at the end");
  app.add_option("ffs", ffs, "The function's FunctionFS mount")->required();
  CLI11_PARSE(app, argc, argv);

  std::unique_ptr<QorDevice> device;
  DeviceOption option;
  static SteadyClock clock;
  try {
    if (!deviceText.empty()) option = ParseDeviceOption(deviceText);
    option.config.blockCount = kMediumBlocks;
    option.config.medium = MediumContents::kFatPartition;
    option.config.autosense = false;  // Bulk-Only carries no sense: the host asks for it
    device = std::make_unique<QorDevice>(option.config, clock);
    if (!option.romFile.empty() && std::filesystem::exists(option.romFile) &&
        !device->LoadRom(option.romFile)) {
      throw std::invalid_argument(option.romFile + " is not a ROM of " +
                                  std::to_string(option.config.romSize) + " bytes");
    }
    for (const std::string& text : faultTexts) {
      const FaultOption fault = ParseFaultOption(text);
      if (fault.device != 0) {
        throw std::invalid_argument("fault for device " + std::to_string(fault.device) +
                                    ", but qor-usb serves one device, 0");
      }
      device->InjectFault(fault.trigger, fault.fault);
    }
  } catch (const std::invalid_argument& e) {
    Say(e.what());
    return 2;
  }

  // SIGTERM and SIGINT are read from a descriptor; SIGUSR1 only interrupts the bulk thread.
  sigset_t blocked;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGTERM);
  sigaddset(&blocked, SIGINT);
  sigaddset(&blocked, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
  struct sigaction interrupt = {};
  interrupt.sa_handler = NoAction;  // without SA_RESTART: a blocking call returns EINTR
  sigaction(SIGUSR1, &interrupt, nullptr);
  sigset_t ending;
  sigemptyset(&ending);
  sigaddset(&ending, SIGTERM);
  sigaddset(&ending, SIGINT);
  const int signals = signalfd(-1, &ending, SFD_CLOEXEC);

  try {
    Server server(std::move(device), option.romFile, romOut, logFile);
    if (!server.Open(ffs)) {
      server.Finish();
      return 1;
    }
    server.Start();
    const int status = server.Serve(signals);
    const int saved = server.Finish();
    return status != 0 ? status : saved;
  } catch (const std::exception& e) {
    Say(e.what());
    return 1;
  }
}
