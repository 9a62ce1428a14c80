// An independent SCSI client, sg3-utils, agrees with the emulated device.
#include <filesystem>
#include <fstream>

#include "sgio_fixture.h"

namespace sgiotest {
namespace {

using ::testing::HasSubstr;

// Reads the whole file byte for byte. A file that cannot be opened gives an empty string, so the
// comparison with the expected bytes fails and nothing is thrown.
std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST_F(SgIoTest, SgInqReportsTheIdentity) {
  // Devices must be added before the first RunShell, which builds the testbed once from the nodes
  // known by then.
  AddDevice(Device(0, 0), 0);
  std::string out;
  ASSERT_EQ(RunShell("sg_inq /dev/sg0", out), 0);
  EXPECT_THAT(out, HasSubstr("Vendor identification: NAVIR"));
  EXPECT_THAT(out, HasSubstr("Product identification: QOR-720KX"));
  EXPECT_THAT(out, HasSubstr("Peripheral device type: disk"));
}

TEST_F(SgIoTest, SgRawReadsTheInformationBlock) {
  AddDevice(Device(0, 0), 0);
  std::string out;
  // sg_raw prints what it received on standard error.
  ASSERT_EQ(RunShell("sg_raw -r 128 /dev/sg0 3c 02 04 00 10 00 00 00 80 00 2>&1", out), 0);
  EXPECT_THAT(out, HasSubstr("Q720"));
  // The dump shows 16 characters a row: the vendor padded to 8 and the first 8 of the product fill
  // one, so the final X is not matched here.
  EXPECT_THAT(out, HasSubstr("NAVIR   QOR-720K"));
}

TEST_F(SgIoTest, SgRawWritesCommitsAndReadsBackAChunk) {
  emulator::QorDevice& device = AddDevice(Device(0, 0), 0);
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / "sg3-agreement";
  std::filesystem::create_directories(dir);
  std::string chunk(0x8000, '\0');
  unsigned sum = 0;
  for (std::size_t i = 0; i < chunk.size(); ++i) {
    chunk[i] = static_cast<char>((i * 13 + 5) & 0xFF);
    sum += static_cast<unsigned char>(chunk[i]);
  }
  // Both streams are temporaries that close at the end of their statement, so the shell finds
  // complete files.
  std::ofstream(dir / "chunk", std::ios::binary) << chunk;
  std::ofstream(dir / "list", std::ios::binary) << static_cast<char>(sum & 0xFF) << '\0';

  const std::string d = dir.string();
  std::string out;
  // With set -e a failing sg_raw ends the script with its status. In the first command 01 00 00 is
  // offset 0x10000 and 00 80 00 the length, 32768. The sleep of 200 ms outlasts the 20 ms
  // programming time set by Device(), so the read comes after it.
  ASSERT_EQ(RunShell("set -e; cd " + d +
                         "; sg_raw -s 32768 -i chunk /dev/sg0 3b 04 00 01 00 00 00 80 00 00"
                         "; sg_raw -s 2 -i list /dev/sg0 3b 05 00 00 00 00 00 00 02 00"
                         "; sleep 0.2"
                         "; sg_raw -r 32768 -o back /dev/sg0 3c 02 a0 01 00 00 00 80 00 00",
                     out),
            0);
  EXPECT_EQ(ReadFile(dir / "back"), chunk);
  std::string rom(0x8000, '\0');
  // Looks at the emulator's ROM directly, so the check does not rest on the SCSI read path alone.
  ASSERT_TRUE(device.ReadRom(0x10000, {reinterpret_cast<std::uint8_t*>(rom.data()), rom.size()}));
  EXPECT_EQ(rom, chunk);
  ASSERT_EQ(device.Commits().size(), 1u);
  EXPECT_TRUE(device.Commits()[0].matched);
  std::filesystem::remove_all(dir);
}

TEST_F(SgIoTest, SgRawSeesIllegalRequestForAnAddressOutsideTheRom) {
  AddDevice(Device(0, 0), 0);
  std::string out;
  // Buffer id 0xA1 reads ROM address 0x01000000, past the 512 KiB ROM.
  EXPECT_NE(RunShell("sg_raw -r 16 /dev/sg0 3c 02 a1 00 00 00 00 00 10 00 2>&1", out), 0);
  EXPECT_THAT(out, HasSubstr("Illegal Request"));
}

}  // namespace
}  // namespace sgiotest
