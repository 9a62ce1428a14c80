// The Windows platform against the system itself, where no SCSI disk is needed: the
// version check, and a handle that opens but is no SCSI device.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "nvr/library.h"
#include "windows/win32.h"
#include "windows/windows_platform.h"

namespace {

TEST(WindowsPlatform, RunsOnTheNtFamily) {
  nvr::spti::WindowsPlatform platform;
  EXPECT_TRUE(platform.CheckPlatform());
}

// An open handle of a plain file: what a drive number would give if it named no SCSI disk.
class WindowsPlatformOnAFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char directory[MAX_PATH];
    ASSERT_NE(::GetTempPathA(sizeof directory, directory), 0u);
    ASSERT_NE(::GetTempFileNameA(directory, "nvr", 0, path_), 0u);
    file_ = ::CreateFileA(path_, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                          nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(file_, INVALID_HANDLE_VALUE);
  }
  void TearDown() override {
    if (file_ != INVALID_HANDLE_VALUE) ::CloseHandle(file_);
    ::DeleteFileA(path_);
  }
  nvr::Handle handle() const { return reinterpret_cast<nvr::Handle>(file_); }

  char path_[MAX_PATH] = {};
  HANDLE file_ = INVALID_HANDLE_VALUE;
  nvr::spti::WindowsPlatform platform_;
};

TEST_F(WindowsPlatformOnAFile, AddressQueryFailsAndLeavesTheAddress) {
  nvr::ScsiAddress address{};
  EXPECT_FALSE(platform_.QueryScsiAddress(handle(), address));
  EXPECT_EQ(address.Length, 0u);
  EXPECT_EQ(address.PortNumber | address.PathId | address.TargetId | address.Lun, 0);
}

TEST_F(WindowsPlatformOnAFile, PassThroughFailsAsARequest) {
  std::uint8_t data[36];
  std::memset(data, 0x5A, sizeof data);
  nvr::PassThroughRequest request{};
  request.Length = 44;
  request.CdbLength = 6;
  request.Cdb[0] = 0x12;
  request.Cdb[4] = sizeof data;
  request.SenseInfoLength = nvr::kSenseInfoLength;
  request.DataIn = nvr::kDataIn;
  request.DataTransferLength = sizeof data;
  request.TimeOutValue = nvr::kTimeOutSeconds;
  request.DataBuffer = data;
  const nvr::PassThroughOutcome outcome = platform_.PassThrough(handle(), request);
  EXPECT_EQ(outcome, nvr::PassThroughOutcome::kRequestFailed);
  EXPECT_EQ(nvr::ComposeResult(outcome, request.ScsiStatus, request.senseArea),
            ResultPassThroughFailed);
  EXPECT_EQ(data[0], 0x5A);  // nothing came back
}

}  // namespace
