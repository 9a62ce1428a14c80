// What both qor-emu hosts (the Linux one over umockdev, the Windows one over a named pipe)
// share: their command line, the devices it describes, and what a run leaves behind (ROM
// files and the log).
#pragma once

#include <CLI/CLI.hpp>
#include <cstddef>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "device_options.h"
#include "emulator/qor_device.h"

namespace emulator {

struct RunCommandLine {
  std::vector<std::string> deviceTexts;
  std::vector<std::string> faultTexts;
  std::string logFile;
  std::string romOut;
  unsigned timeoutSeconds = 600;
  std::vector<std::string> command;
};

// --device, --fault, --log, --rom-out, --timeout and the command after "--".
void AddRunOptions(CLI::App& app, RunCommandLine& line);

struct EmulatedDevices {
  // One per device, in the order given; every one with its SCSI address filled in.
  std::vector<DeviceOption> options;
  std::vector<std::unique_ptr<QorDevice>> devices;
};

// The devices the command line describes (one default device when it names none), their
// ROM files loaded and their faults armed. Devices without an address take the first free
// 0:0:T:0. Throws std::invalid_argument with a message for the user; `reach` says where a
// scan looks, for the message about too many devices.
EmulatedDevices MakeDevices(const RunCommandLine& line, std::size_t maxDevices,
                            const std::string& reach, const Clock& clock);

// Ends a run whose command exited with `status`: lets programming finish, saves each
// device's ROM file and --rom-out, writes the log. Returns `status`, or 2 when it was 0
// and something could not be saved (said on `errors`).
int FinishRun(EmulatedDevices& run, const RunCommandLine& line, int status, std::ostream& errors);

}  // namespace emulator
