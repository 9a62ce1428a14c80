// Emulated SCSI devices at the SG_IO boundary: a umockdev testbed with faked /sys and /dev
// for each device (its SCSI generic node and its disk's block node), whose ioctls are
// answered from a ScsiTarget. Programs started through Run() (with umockdev's preload
// library) see the devices as the kernel would show them.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "emulator/scsi_target.h"

namespace emulator {

struct SgDevice {
  ScsiTarget* target = nullptr;  // not owned
  int sgIndex = 0;               // the node is /dev/sg{sgIndex}
  int host = 0, channel = 0, id = 0, lun = 0;
  bool addressFails = false;  // SG_GET_SCSI_ID fails
  // What sysfs shows of the device (the INQUIRY strings).
  std::string vendor = "NAVIR";
  std::string model = "QOR-720KX";
  std::string revision = "1.00";
  // What holds its disk: another program (exclusive opens of the block node get EBUSY), or
  // a mount of its partition (sdX1) on mountPoint, listed in the mount table.
  bool heldElsewhere = false;
  std::string mountPoint;
};

struct TestbedOptions {
  // The nodes as the kernel and udev make them without a rule for the device: root:disk
  // 0660. Otherwise readable and writable by every user, so that tests run as anyone.
  bool realNodeModes = false;
};

class SgTestbed {
 public:
  // The sg numbers a device may take: /dev/sg0 to /dev/sg{kNodes-1}, as far as a scan looks.
  // Only the devices' own nodes exist.
  static constexpr int kNodes = 31;
  // The disk driver's limit of one transfer (usb-storage's max_hw_sectors_kb): SG_IO fails
  // with EINVAL above it.
  static constexpr unsigned kMaxTransferKb = 120;
  // How long the device takes to come back after a time-out reset it.
  static constexpr std::chrono::milliseconds kResetTime{1500};

  explicit SgTestbed(std::vector<SgDevice> devices, TestbedOptions options = {});
  ~SgTestbed();
  SgTestbed(const SgTestbed&) = delete;
  SgTestbed& operator=(const SgTestbed&) = delete;

  // The block node of device i ("/dev/sda", ...).
  static std::string BlockNodeName(std::size_t i);

  // The environment that puts a process into the testbed: this process's environment with
  // umockdev's preload library and directory added.
  std::vector<std::string> ClientEnvironment() const;

  // Runs argv in the testbed and returns its exit status (128 + signal when killed). A
  // command still running after `timeout` is killed.
  int Run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout);
  // The same, with the command's standard output collected into `output`.
  int Run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
          std::string& output);

  // Where the testbed's /dev and /sys live; the backing file of /dev/sda is RootDir() +
  // "/dev/sda".
  const std::string& RootDir() const;

  struct Impl;

 private:
  int RunWithOutput(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                    std::string* output);

  std::unique_ptr<Impl> impl_;
};

}  // namespace emulator
