/*
 * Checks what the emulated device answers to the SCSI INQUIRY command, both the standard 36-byte
 * data and the vital product data pages. The tests build a TestDevice, send a raw command block
 * and inspect the status, the residual and the returned bytes. Buffers whose tail matters start as
 * 0xEE, so bytes the device did not write can be told from zeros it did write.
 */
#include <string>

#include "device_test_support.h"

namespace emulator::test {
namespace {

using test::PrintTo;

// The range is half-open and unchecked, so at + length must not exceed the size of bytes.
std::string Text(const Bytes& bytes, std::size_t at, std::size_t length) {
  return std::string(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                     bytes.begin() + static_cast<std::ptrdiff_t>(at + length));
}

struct IdentityCase {
  // Becomes the suffix of the generated test name, so it must be unique in the suite and hold only
  // characters that gtest accepts.
  const char* name;
  QorModel model;
  const char* customVendor;
  const char* customProduct;
  const char* revision;
  const char* vendor;    // INQUIRY bytes 8-15
  const char* product;   // bytes 16-31
  const char* shownRev;  // bytes 32-35
};

class InquiryIdentity : public ::testing::TestWithParam<IdentityCase> {};

TEST_P(InquiryIdentity, CarriesTheModelsIdentificationInStandardLayout) {
  const IdentityCase& c = GetParam();
  QorDeviceConfig config;
  config.model = c.model;
  config.customVendor = c.customVendor;
  config.customProduct = c.customProduct;
  config.revision = c.revision;
  TestDevice t(config);

  Bytes data(36, 0xEE);
  const ScsiResult result = t.In(InquiryCdb(36), data);

  ASSERT_EQ(result.status, scsi_status::kGood);
  EXPECT_EQ(result.residual, 0u);
  EXPECT_EQ(data[0], 0x00);  // direct access, connected
  EXPECT_EQ(data[1], 0x80);  // removable
  EXPECT_EQ(data[2], 0x05);
  EXPECT_EQ(data[3], 0x02);
  // The additional length counts the bytes after byte 4: 36 - 5 = 31.
  EXPECT_EQ(data[4], 31);
  EXPECT_EQ(Text(data, 8, 8), c.vendor);
  EXPECT_EQ(Text(data, 16, 16), c.product);
  EXPECT_EQ(Text(data, 32, 4), c.shownRev);
  EXPECT_EQ(t.device.VendorId(), c.vendor);
  EXPECT_EQ(t.device.ProductId(), c.product);
}

// The two built-in models must ignore the custom names "X" and "Y". Custom names are padded with
// spaces or cut to 8 and 16 characters, and keep their case. The revision gets 4: "2.1" becomes
// "2.1 ", "0123456" becomes "0123", and an empty one becomes four spaces.
INSTANTIATE_TEST_SUITE_P(
    Models, InquiryIdentity,
    ::testing::Values(IdentityCase{"Qor720kx", QorModel::kQor720kx, "X", "Y", "1.00", "NAVIR   ",
                                   "QOR-720KX       ", "1.00"},
                      IdentityCase{"Qor508", QorModel::kQor508, "X", "Y", "2.1", "NAVIR   ",
                                   "QOR-508         ", "2.1 "},
                      IdentityCase{"OtherDisk", QorModel::kCustom, "ACME", "DISK 3000", "0123456",
                                   "ACME    ", "DISK 3000       ", "0123"},
                      IdentityCase{"AlmostNavir", QorModel::kCustom, "navir", "QOR-720KX", "1.00",
                                   "navir   ", "QOR-720KX       ", "1.00"},
                      IdentityCase{"OverlongNames", QorModel::kCustom, "LONGVENDORNAME",
                                   "A PRODUCT NAME OF 25 CHARS", "", "LONGVEND", "A PRODUCT NAME O",
                                   "    "}),
    [](const auto& info) { return std::string(info.param.name); });

struct AllocationCase {
  std::uint8_t lengthMsb;  // INQUIRY carries a 16-bit allocation length in bytes 3-4
  std::uint8_t lengthLsb;
  std::size_t buffer;
  std::size_t moved;
};

TEST(InquiryAllocation, MovesNoMoreThanAskedAndReportsTheRestAsResidual) {
  // The last row needs the high byte: 1 * 256 + 0 = 256. A device that read only the low byte
  // would see 0 and move nothing.
  const AllocationCase cases[] = {
      {0, 36, 36, 36}, {0, 5, 5, 5},      {0, 0, 0, 0},
      {0, 96, 96, 36}, {0, 255, 255, 36}, {1, 0, 256, 36},
  };
  TestDevice t;
  Bytes full(36);
  ASSERT_EQ(t.In(InquiryCdb(36), full).status, scsi_status::kGood);

  for (const AllocationCase& c : cases) {
    SCOPED_TRACE(c.buffer);
    Bytes data(c.buffer, 0xEE);
    const Bytes cdb{0x12, 0, 0, c.lengthMsb, c.lengthLsb, 0};
    const ScsiResult result = t.In(cdb, data);
    ASSERT_EQ(result.status, scsi_status::kGood);
    // Asking for 96 bytes moves 36 and leaves a residual of 60.
    EXPECT_EQ(result.residual, c.buffer - c.moved);
    EXPECT_TRUE(std::equal(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(c.moved),
                           data.begin()));
    for (std::size_t i = c.moved; i < c.buffer; ++i) ASSERT_EQ(data[i], 0xEE) << i;
  }
  EXPECT_TRUE(t.device.Violations().empty());
}

TEST(InquiryAllocation, IgnoresTheLogicalUnitBitsThatAScanPutsIntoByteOne) {
  QorDeviceConfig config;
  config.address.lun = 3;
  TestDevice t(config);
  Bytes plain(36);
  Bytes withLun(36);
  ASSERT_EQ(t.In(InquiryCdb(36), plain).status, scsi_status::kGood);
  // The unit number sits in the top three bits: 3 << 5 = 0x60. Bit 0, which would select the vital
  // product data, stays clear.
  ASSERT_EQ(t.In({0x12, 3 << 5, 0, 0, 36, 0}, withLun).status, scsi_status::kGood);
  EXPECT_EQ(plain, withLun);
}

TEST(InquiryVitalProductData, ListsItsPagesAndGivesTheSerialNumber) {
  QorDeviceConfig config;
  config.serialNumber = "SN-42";
  TestDevice t(config);

  Bytes pages(255, 0xEE);
  ASSERT_EQ(t.In({0x12, 0x01, 0x00, 0, 255, 0}, pages).status, scsi_status::kGood);
  // A four-byte header whose length is 2, then the two supported page codes, 0x00 and 0x80.
  EXPECT_EQ(Bytes(pages.begin(), pages.begin() + 6), (Bytes{0x00, 0x00, 0x00, 0x02, 0x00, 0x80}));

  Bytes serial(255, 0xEE);
  const ScsiResult result = t.In({0x12, 0x01, 0x80, 0, 255, 0}, serial);
  ASSERT_EQ(result.status, scsi_status::kGood);
  // Four header bytes plus the five characters of "SN-42" make 9.
  EXPECT_EQ(result.residual, 255u - 9u);
  EXPECT_EQ(Bytes(serial.begin(), serial.begin() + 4), (Bytes{0x00, 0x80, 0x00, 5}));
  EXPECT_EQ(Text(serial, 4, 5), "SN-42");
}

}  // namespace
}  // namespace emulator::test
