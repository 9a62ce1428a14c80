// Tests that run real programs against emulated devices at the SG_IO boundary.
//
// The test process holds the device models and the umockdev testbed; the code under test
// runs in a client process inside the testbed: this same executable, started again with only
// one of its DISABLED_ client tests selected. The client asserts what the library returns;
// afterwards the test process asserts what the devices received.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "emulator/qor_device.h"
#include "sg_testbed.h"

namespace sgiotest {

inline bool InClient() {
  return std::getenv("SGIO_TEST_CLIENT") != nullptr;
}

class SgIoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (InClient()) GTEST_SKIP() << "only the test process builds testbeds";
  }

  // Adds a device; the node is /dev/sg{sgIndex}.
  emulator::QorDevice& AddDevice(emulator::QorDeviceConfig config, int sgIndex) {
    devices_.push_back(std::make_unique<emulator::QorDevice>(config, clock_));
    emulator::SgDevice node;
    node.target = devices_.back().get();
    node.sgIndex = sgIndex;
    node.host = config.address.port;
    node.channel = config.address.path;
    node.id = config.address.target;
    node.lun = config.address.lun;
    node.addressFails = config.addressQueryFails;
    node.model = devices_.back()->ProductId();
    nodes_.push_back(node);
    return *devices_.back();
  }

  emulator::SgTestbed& Testbed() {
    if (!testbed_) testbed_ = std::make_unique<emulator::SgTestbed>(nodes_);
    return *testbed_;
  }

  // Runs the client test `name` (Client.DISABLED_name) inside the testbed; its exit status.
  int RunClient(const std::string& name) {
    ::setenv("SGIO_TEST_CLIENT", "1", 1);
    const int status = Testbed().Run({"/proc/self/exe", "--gtest_also_run_disabled_tests",
                                      "--gtest_filter=Client.DISABLED_" + name},
                                     std::chrono::seconds(120));
    ::unsetenv("SGIO_TEST_CLIENT");
    return status;
  }

  // Runs a shell command inside the testbed, collecting its standard output.
  int RunShell(const std::string& script, std::string& output) {
    return Testbed().Run({"/bin/sh", "-c", script}, std::chrono::seconds(120), output);
  }

  emulator::SteadyClock clock_;
  std::vector<std::unique_ptr<emulator::QorDevice>> devices_;
  std::vector<emulator::SgDevice> nodes_;
  std::unique_ptr<emulator::SgTestbed> testbed_;
};

inline emulator::QorDeviceConfig Device(std::uint8_t port, std::uint8_t target,
                                        std::uint32_t productCode = 0x07200001) {
  emulator::QorDeviceConfig config;
  config.address = {port, 0, target, 0};
  config.productCode = productCode;
  config.programmingTime = std::chrono::milliseconds(20);
  return config;
}

}  // namespace sgiotest
