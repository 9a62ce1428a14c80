// qor-emu: runs a command with emulated QOR devices behind /dev/sg*, as the kernel's SCSI
// generic driver would present them.
//
//   qor-emu [--device SETTINGS]... [--fault SETTINGS]... [--log FILE] [--rom-out FILE]
//           [--node-mode open|real] -- COMMAND ARGS...
#include <CLI/CLI.hpp>
#include <iostream>
#include <string>

#include "emulated_run.h"
#include "emulator/qor_device.h"
#include "sg_testbed.h"

namespace {

using namespace emulator;

// Drops trailing spaces only; text of nothing but spaces becomes empty. The testbed pads the names
// again for its sysfs records.
std::string Trimmed(std::string text) {
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{
      "Runs COMMAND with emulated NAVIR QOR devices behind /dev/sg* (through umockdev), and\n"
      "exits with its status. With no --device: one QOR-720KX with a 512 KiB ROM at address 0,\n"
      "BIOS 0x00000-0x0FFFF and card I/F 0x10000-0x7FFFF, both version 1.00, taking updates.",
      "qor-emu"};
  RunCommandLine line;
  AddRunOptions(app, line);
  std::string nodeMode = "open";
  app.add_option("--node-mode", nodeMode,
                 "open: every user may use the nodes (the default); real: root:disk 0660, as the\n"
                 "kernel makes them where no rule gives access")
      ->check(CLI::IsMember({"open", "real"}));
  // Returns from main on --help or a bad option, so past this point the node mode is either "open"
  // or "real".
  CLI11_PARSE(app, argc, argv);

  SteadyClock clock;
  EmulatedDevices run;
  try {
    run = MakeDevices(
        line, SgTestbed::kNodes,
        std::string("/dev/sg0 to /dev/sg").append(std::to_string(SgTestbed::kNodes - 1)), clock);
  } catch (const std::invalid_argument& e) {
    std::cerr << "qor-emu: " << e.what() << "\n";
    return 2;
  }

  std::vector<SgDevice> nodes;
  for (std::size_t i = 0; i < run.devices.size(); ++i) {
    // Options and devices run in parallel: entry i of one describes entry i of the other.
    const DeviceOption& option = run.options[i];
    const QorDevice& device = *run.devices[i];
    SgDevice node;
    // Ownership stays with `run`, which must outlive the testbed built from these nodes.
    node.target = run.devices[i].get();
    // Without an explicit number the position counts: the third device becomes /dev/sg2. A number
    // used twice makes the testbed's constructor throw.
    node.sgIndex = option.sgIndex.value_or(static_cast<int>(i));
    // These four numbers form the SCSI address, so 2, 0, 3, 0 appears in sysfs as 2:0:3:0. No two
    // devices may share one.
    node.host = option.config.address.port;
    node.channel = option.config.address.path;
    node.id = option.config.address.target;
    node.lun = option.config.address.lun;
    node.addressFails = option.config.addressQueryFails;
    node.vendor = Trimmed(device.VendorId());
    node.model = Trimmed(device.InquiryProductId());
    node.revision = option.config.revision;
    node.heldElsewhere = option.heldElsewhere;
    node.mountPoint = option.mountPoint;
    nodes.push_back(node);
  }

  int status = 0;
  try {
    TestbedOptions options;
    options.realNodeModes = nodeMode == "real";
    // Scoped to this block so that its destructor joins the threads of slow commands before
    // FinishRun is given the devices.
    SgTestbed testbed(nodes, options);
    // A command killed by a signal gives 128 plus its number, so one that overruns the time-out
    // ends as 128 + 9 = 137.
    status = testbed.Run(line.command, std::chrono::seconds(line.timeoutSeconds));
  } catch (const std::exception& e) {
    std::cerr << "qor-emu: " << e.what() << "\n";
    return 2;
  }
  return FinishRun(run, line, status, std::cerr);
}
