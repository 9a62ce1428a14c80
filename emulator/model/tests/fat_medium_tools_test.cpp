// The formatted medium as the device serves it, judged by the system's own FAT checker and
// probe (dosfstools' fsck.fat, util-linux's blkid).
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "device_test_support.h"

namespace emulator::test {
namespace {

Bytes ReadDisk(TestDevice& t, std::uint32_t blocks) {
  Bytes disk(std::size_t{blocks} * 512);
  Bytes cdb = {0x28, 0, 0, 0, 0, 0, 0, B(blocks, 8), B(blocks, 0), 0};
  EXPECT_EQ(t.In(cdb, disk).status, scsi_status::kGood);
  return disk;
}

int Shell(const std::string& command, std::string* output = nullptr) {
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return -1;
  std::string text;
  char buffer[512];
  while (const std::size_t n = fread(buffer, 1, sizeof buffer, pipe)) text.append(buffer, n);
  const int status = pclose(pipe);
  if (output) *output = text;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The partition as Linux's own tools judge it: fsck.fat finds nothing to repair, blkid sees
// a FAT16 volume with the label, and the whole disk as a DOS partition table.
TEST(FatDisk, TheSystemsCheckerAndProbeAcceptThePartition) {
  QorDeviceConfig config;
  config.blockCount = 8192;
  config.medium = MediumContents::kFatPartition;
  TestDevice t(config);
  const Bytes disk = ReadDisk(t, 8192);

  const auto dir =
      std::filesystem::temp_directory_path() / ("fat_medium_test_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto image = dir / "partition.img";
  {
    std::ofstream out(image, std::ios::binary);
    out.write(reinterpret_cast<const char*>(disk.data()) + 2048 * 512, 6144 * 512);
  }
  std::string text;
  const int fsck = Shell("fsck.fat -n " + image.string(), &text);
  EXPECT_EQ(fsck, 0) << "fsck.fat (dosfstools; scripts/install-deps installs it): " << text;
  EXPECT_EQ(Shell("blkid -p -o export " + image.string(), &text), 0) << text;
  EXPECT_NE(text.find("TYPE=vfat"), std::string::npos) << text;
  EXPECT_NE(text.find("VERSION=FAT16"), std::string::npos) << text;
  EXPECT_NE(text.find("LABEL=QOR-720KX"), std::string::npos) << text;

  const auto whole = dir / "disk.img";
  {
    std::ofstream out(whole, std::ios::binary);
    out.write(reinterpret_cast<const char*>(disk.data()),
              static_cast<std::streamsize>(disk.size()));
  }
  EXPECT_EQ(Shell("blkid -p -o export " + whole.string(), &text), 0) << text;
  EXPECT_NE(text.find("PTTYPE=dos"), std::string::npos) << text;
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace emulator::test
