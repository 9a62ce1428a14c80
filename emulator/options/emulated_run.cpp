/*
 * Carries a run from its command line to its results. AddRunOptions binds the options to a
 * RunCommandLine, MakeDevices turns the parsed texts into configured devices, and FinishRun saves
 * ROMs and the log once the command has ended. options[i] and devices[i] describe the same device,
 * and faults, ROM files and log lines all rely on that shared index.
 */
#include "emulated_run.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <stdexcept>
#include <thread>

namespace emulator {

namespace {

// A device that was told to program lets it finish before the host takes its ROM.
void LetProgrammingFinish(QorDevice& device) {
  // The limit keeps a device that goes on programming from blocking the exit; after 15 seconds its
  // ROM is taken as it is. The limit applies to each device separately.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (device.IsProgramming() && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Packs an address into one number, unique per address: port from bit 24, path from 16, target
// from 8, lun in the lowest byte. 1:0:3:0 becomes 0x1000300. The port is widened to 64 bits first
// because 65535 shifted by 24 needs 40.
std::uint64_t AddressKey(const ScsiAddress& a) {
  return std::uint64_t{a.port} << 24 | std::uint32_t{a.path} << 16 | std::uint32_t{a.target} << 8 |
         a.lun;
}

}  // namespace

// CLI11 stores the values through these references when the app parses, so line must still exist
// then.
void AddRunOptions(CLI::App& app, RunCommandLine& line) {
  // One settings list per --device or --fault, so that "--" after them still starts the command.
  app.add_option("--device", line.deviceTexts, kDeviceOptionHelp)
      ->type_name("SETTINGS")
      ->allow_extra_args(false);
  app.add_option("--fault", line.faultTexts, kFaultOptionHelp)
      ->type_name("SETTINGS")
      ->allow_extra_args(false);
  app.add_option("--log", line.logFile, "Write every command the devices received to FILE");
  app.add_option("--rom-out", line.romOut, "Write the first device's final ROM to FILE");
  app.add_option("--timeout", line.timeoutSeconds, "Kill COMMAND after this many seconds")
      ->capture_default_str();
  app.add_option("command", line.command, "The command to run, after --")->required();
}

EmulatedDevices MakeDevices(const RunCommandLine& line, std::size_t maxDevices,
                            const std::string& reach, const Clock& clock) {
  EmulatedDevices run;
  std::vector<FaultOption> faults;
  for (const auto& text : line.deviceTexts) run.options.push_back(ParseDeviceOption(text));
  // Done before the faults are read, so that a fault for device 0 is valid even when no device was
  // named.
  if (run.options.empty()) run.options.emplace_back();
  for (const auto& text : line.faultTexts) {
    faults.push_back(ParseFaultOption(text));
    if (faults.back().device >= run.options.size()) {
      throw std::invalid_argument(std::string("fault for device ")
                                      .append(std::to_string(faults.back().device))
                                      .append(", but there are ")
                                      .append(std::to_string(run.options.size())));
    }
  }
  if (run.options.size() > maxDevices) {
    throw std::invalid_argument(std::to_string(run.options.size())
                                    .append(" devices, but a scan reaches only ")
                                    .append(std::to_string(maxDevices))
                                    .append(" (")
                                    .append(reach)
                                    .append(")"));
  }

  // Requested addresses are all collected before free ones are handed out. Otherwise a device
  // without an address could take 0:0:0:0 from a later one that asks for it; this way it gets
  // 0:0:1:0.
  std::set<std::uint64_t> addresses;
  for (const DeviceOption& option : run.options) {
    // insert reports false in second when the key is already there, which means a duplicate.
    if (option.addressGiven && !addresses.insert(AddressKey(option.config.address)).second) {
      throw std::invalid_argument("two devices at one SCSI address");
    }
  }
  for (DeviceOption& option : run.options) {
    if (option.addressGiven) continue;
    option.config.address = {};
    // At most 31 devices: one of the 256 targets is always free.
    while (addresses.count(AddressKey(option.config.address))) ++option.config.address.target;
    addresses.insert(AddressKey(option.config.address));
  }

  for (std::size_t i = 0; i < run.options.size(); ++i) {
    const DeviceOption& option = run.options[i];
    try {
      // The constructor's own message does not say which device it means, so the handler adds the
      // index.
      run.devices.push_back(std::make_unique<QorDevice>(option.config, clock));
    } catch (const std::invalid_argument& e) {
      throw std::invalid_argument(
          std::string("device ").append(std::to_string(i)).append(": ").append(e.what()));
    }
    QorDevice& device = *run.devices.back();
    // A ROM file that does not exist yet is no error: the device keeps its initial contents and
    // FinishRun creates the file. One that exists but cannot be loaded stops the run.
    if (!option.romFile.empty() && std::filesystem::exists(option.romFile) &&
        !device.LoadRom(option.romFile)) {
      throw std::invalid_argument(std::string(option.romFile)
                                      .append(" is not a ROM of ")
                                      .append(std::to_string(option.config.romSize))
                                      .append(" bytes"));
    }
  }
  // The indexes were checked above, and by now each option has its device.
  for (const FaultOption& f : faults) run.devices[f.device]->InjectFault(f.trigger, f.fault);
  return run;
}

int FinishRun(EmulatedDevices& run, const RunCommandLine& line, int status, std::ostream& errors) {
  // Comes before any saving, so that the files do not hold a half-programmed ROM.
  for (auto& device : run.devices) LetProgrammingFinish(*device);
  for (std::size_t i = 0; i < run.devices.size(); ++i) {
    const std::string& file = run.options[i].romFile;
    // A failed save is reported but does not end the loop, so the remaining ROMs and the log are
    // still written.
    if (!file.empty() && !run.devices[i]->SaveRom(file)) {
      errors << "qor-emu: cannot save the ROM to " << file << "\n";
      if (status == 0) status = 2;
    }
  }
  // devices[0] exists because MakeDevices supplies a default device when none is named.
  if (!line.romOut.empty() && !run.devices[0]->SaveRom(line.romOut)) {
    errors << "qor-emu: cannot write " << line.romOut << "\n";
    if (status == 0) status = 2;
  }
  if (!line.logFile.empty()) {
    std::ofstream log(line.logFile);
    // The log is grouped by device, commands first and then violations, so it does not show the
    // order of commands across devices.
    for (std::size_t i = 0; i < run.devices.size(); ++i) {
      for (const ReceivedCommand& c : run.devices[i]->Commands()) {
        log << FormatCommand(i, c) << "\n";
      }
      for (const ProtocolViolation& v : run.devices[i]->Violations()) {
        log << "violation device=" << i << " command=" << v.command << " " << v.description << "\n";
      }
    }
    // A stream that could not be opened ignores the writes and stays failed, so one test after the
    // loop is enough to notice it.
    if (!log) {
      errors << "qor-emu: cannot write " << line.logFile << "\n";
      if (status == 0) status = 2;
    }
  }
  return status;
}

}  // namespace emulator
