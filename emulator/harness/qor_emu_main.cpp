// qor-emu: runs a command with emulated QOR devices behind /dev/sg*, as the kernel's SCSI
// generic driver would present them.
//
//   qor-emu [--device SETTINGS]... [--fault SETTINGS]... [--log FILE] [--rom-out FILE] -- COMMAND
//   ARGS...
#include <CLI/CLI.hpp>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <set>
#include <thread>

#include "device_options.h"
#include "emulator/qor_device.h"
#include "sg_testbed.h"

namespace {

using namespace emulator;

std::string Trimmed(std::string text) {
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

// A device that was told to program lets it finish before the harness takes its ROM.
void LetProgrammingFinish(QorDevice& device) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (device.IsProgramming() && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{
      "Runs COMMAND with emulated NAVIR QOR devices behind /dev/sg* (through umockdev), and\n"
      "exits with its status. With no --device: one QOR-720KX with a 512 KiB ROM at address 0,\n"
      "BIOS 0x00000-0x0FFFF and card I/F 0x10000-0x7FFFF, both version 1.00, taking updates.",
      "qor-emu"};
  std::vector<std::string> deviceTexts, faultTexts, command;
  std::string logFile, romOut;
  unsigned timeoutSeconds = 600;
  // One settings list per --device or --fault, so that "--" after them still starts the command.
  app.add_option("--device", deviceTexts, kDeviceOptionHelp)
      ->type_name("SETTINGS")
      ->allow_extra_args(false);
  app.add_option("--fault", faultTexts, kFaultOptionHelp)
      ->type_name("SETTINGS")
      ->allow_extra_args(false);
  app.add_option("--log", logFile, "Write every command the devices received to FILE");
  app.add_option("--rom-out", romOut, "Write the first device's final ROM to FILE");
  app.add_option("--timeout", timeoutSeconds, "Kill COMMAND after this many seconds")
      ->capture_default_str();
  app.add_option("command", command, "The command to run, after --")->required();
  CLI11_PARSE(app, argc, argv);

  std::vector<DeviceOption> options;
  std::vector<FaultOption> faults;
  try {
    for (const auto& text : deviceTexts) options.push_back(ParseDeviceOption(text));
    if (options.empty()) options.emplace_back();
    for (const auto& text : faultTexts) {
      faults.push_back(ParseFaultOption(text));
      if (faults.back().device >= options.size()) {
        throw std::invalid_argument("fault for device " + std::to_string(faults.back().device) +
                                    ", but there are " + std::to_string(options.size()));
      }
    }
  } catch (const std::invalid_argument& e) {
    std::cerr << "qor-emu: " << e.what() << "\n";
    return 2;
  }

  if (options.size() > static_cast<std::size_t>(SgTestbed::kNodes)) {
    std::cerr << "qor-emu: " << options.size() << " devices, but a scan reaches only "
              << SgTestbed::kNodes << " (/dev/sg0 to /dev/sg" << SgTestbed::kNodes - 1 << ")\n";
    return 2;
  }

  // Devices without an address take the first free 0:0:T:0.
  std::set<std::uint32_t> addresses;
  auto key = [](const emulator::ScsiAddress& a) {
    return std::uint32_t{a.port} << 24 | std::uint32_t{a.path} << 16 |
           std::uint32_t{a.target} << 8 | a.lun;
  };
  for (const DeviceOption& option : options) {
    if (option.addressGiven && !addresses.insert(key(option.config.address)).second) {
      std::cerr << "qor-emu: two devices at one SCSI address\n";
      return 2;
    }
  }
  for (DeviceOption& option : options) {
    if (option.addressGiven) continue;
    option.config.address = {};
    // At most 31 devices: one of the 256 targets is always free.
    while (addresses.count(key(option.config.address))) ++option.config.address.target;
    addresses.insert(key(option.config.address));
  }

  SteadyClock clock;
  std::vector<std::unique_ptr<QorDevice>> devices;
  std::vector<SgDevice> nodes;
  for (std::size_t i = 0; i < options.size(); ++i) {
    DeviceOption& option = options[i];
    try {
      devices.push_back(std::make_unique<QorDevice>(option.config, clock));
    } catch (const std::invalid_argument& e) {
      std::cerr << "qor-emu: device " << i << ": " << e.what() << "\n";
      return 2;
    }
    QorDevice& device = *devices.back();
    if (!option.romFile.empty() && std::filesystem::exists(option.romFile) &&
        !device.LoadRom(option.romFile)) {
      std::cerr << "qor-emu: " << option.romFile << " is not a ROM of " << option.config.romSize
                << " bytes\n";
      return 2;
    }
    SgDevice node;
    node.target = &device;
    node.sgIndex = option.sgIndex.value_or(static_cast<int>(i));
    node.host = option.config.address.port;
    node.channel = option.config.address.path;
    node.id = option.config.address.target;
    node.lun = option.config.address.lun;
    node.addressFails = option.config.addressQueryFails;
    node.vendor = Trimmed(device.VendorId());
    node.model = Trimmed(device.ProductId());
    node.revision = option.config.revision;
    nodes.push_back(node);
  }
  for (const FaultOption& f : faults) devices[f.device]->InjectFault(f.trigger, f.fault);

  int status = 0;
  try {
    SgTestbed testbed(nodes);
    status = testbed.Run(command, std::chrono::seconds(timeoutSeconds));
  } catch (const std::exception& e) {
    std::cerr << "qor-emu: " << e.what() << "\n";
    return 2;
  }

  for (auto& device : devices) LetProgrammingFinish(*device);
  for (std::size_t i = 0; i < devices.size(); ++i) {
    if (!options[i].romFile.empty() && !devices[i]->SaveRom(options[i].romFile)) {
      std::cerr << "qor-emu: cannot save the ROM to " << options[i].romFile << "\n";
      if (status == 0) status = 2;
    }
  }
  if (!romOut.empty() && !devices[0]->SaveRom(romOut)) {
    std::cerr << "qor-emu: cannot write " << romOut << "\n";
    if (status == 0) status = 2;
  }
  if (!logFile.empty()) {
    std::ofstream log(logFile);
    for (std::size_t i = 0; i < devices.size(); ++i) {
      for (const ReceivedCommand& c : devices[i]->Commands()) log << FormatCommand(i, c) << "\n";
      for (const ProtocolViolation& v : devices[i]->Violations()) {
        log << "violation device=" << i << " command=" << v.command << " " << v.description << "\n";
      }
    }
    if (!log) {
      std::cerr << "qor-emu: cannot write " << logFile << "\n";
      if (status == 0) status = 2;
    }
  }
  return status;
}
