// The real library logic on the emulated platform, with simple scripted devices.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "emulator/emulated_platform.h"
#include "nvr/library.h"
#include "nvrscio.h"

namespace nvrtest {

using emulator::DataDirection;
using emulator::ScsiResult;

// A device that answers INQUIRY with its identity and every other command from a script
// (GOOD with no data when the script is empty), and records what it received.
class ScriptedTarget final : public emulator::ScsiTarget {
 public:
  struct Answer {
    ScsiResult result;
    std::vector<std::uint8_t> dataIn;
  };
  struct Received {
    std::vector<std::uint8_t> cdb;
    DataDirection direction;
    std::size_t length;
  };

  explicit ScriptedTarget(const std::string& product = "QOR-720KX",
                          const std::string& vendor = "NAVIR") {
    inquiry_.fill(' ');
    inquiry_[0] = 0x00;
    inquiry_[1] = 0x80;
    inquiry_[2] = 0x05;
    inquiry_[3] = 0x02;
    inquiry_[4] = 31;
    inquiry_[5] = inquiry_[6] = inquiry_[7] = 0;
    std::memcpy(&inquiry_[8], vendor.data(), std::min<std::size_t>(vendor.size(), 8));
    std::memcpy(&inquiry_[16], product.data(), std::min<std::size_t>(product.size(), 16));
    std::memcpy(&inquiry_[32], "1.00", 4);
  }

  // Answers for the next commands, INQUIRY included, in order.
  void Then(ScsiResult result, std::vector<std::uint8_t> dataIn = {}) {
    script_.push_back({result, std::move(dataIn)});
  }
  void ThenBusy(int times) {
    for (int i = 0; i < times; ++i) Then(ScsiResult::CheckCondition(2, 0x04, 0x07));
  }

  const std::vector<Received>& received() const { return received_; }
  int InquiryCount() const {
    int count = 0;
    for (const auto& r : received_) count += r.cdb.at(0) == 0x12;
    return count;
  }

  ScsiResult Execute(const emulator::ScsiCommand& command) override {
    received_.push_back(
        {{command.cdb.begin(), command.cdb.end()}, command.direction, command.data.size()});
    if (!script_.empty()) {
      Answer answer = std::move(script_.front());
      script_.pop_front();
      std::copy_n(answer.dataIn.begin(), std::min(answer.dataIn.size(), command.data.size()),
                  command.data.begin());
      return answer.result;
    }
    if (!command.cdb.empty() && command.cdb[0] == 0x12) {
      std::copy_n(inquiry_.begin(), std::min(inquiry_.size(), command.data.size()),
                  command.data.begin());
    }
    return ScsiResult::Good();
  }

 private:
  std::array<std::uint8_t, 36> inquiry_{};
  std::deque<Answer> script_;
  std::vector<Received> received_;
};

inline nvr::ScsiAddress Address(std::uint8_t port, std::uint8_t path, std::uint8_t target,
                                std::uint8_t lun) {
  return {8, port, path, target, lun};
}

class LibraryTest : public ::testing::Test {
 protected:
  LibraryTest() : platform_(clock_) {}
  ~LibraryTest() override {
    nvr::DetachBackend();
    nvr::ResetLibraryState();
  }

  // A device on drive n that opens, with the address given (or none).
  ScriptedTarget& AddDevice(int n, std::optional<nvr::ScsiAddress> address = Address(0, 0, 0, 0),
                            const std::string& product = "QOR-720KX") {
    targets_.push_back(std::make_unique<ScriptedTarget>(product));
    platform_.AddDrive(n, {targets_.back().get(), address});
    return *targets_.back();
  }

  void Attach() { nvr::AttachBackend(platform_); }

  // Attaches, scans with every device accepted, and expects `count` devices.
  void AttachAndScan(int count) {
    Attach();
    ASSERT_EQ(NvrScScan(nullptr, "QOR-MTX"), count);
  }

  emulator::ManualClock clock_;
  emulator::EmulatedPlatform platform_;
  std::vector<std::unique_ptr<ScriptedTarget>> targets_;
};

}  // namespace nvrtest
