// What qor-usb writes to ep0 and reads from it, read back here with FunctionFS's layout.
#include "functionfs.h"

#include <gtest/gtest.h>

#include <string>

namespace emulator::usb {
namespace {

using Bytes = std::vector<std::uint8_t>;

std::uint32_t Le32(const Bytes& b, std::size_t at) {
  return static_cast<std::uint32_t>(b.at(at)) | static_cast<std::uint32_t>(b.at(at + 1)) << 8 |
         static_cast<std::uint32_t>(b.at(at + 2)) << 16 |
         static_cast<std::uint32_t>(b.at(at + 3)) << 24;
}

struct Endpoint {
  std::uint8_t address;
  std::uint8_t attributes;
  std::uint16_t maxPacket;
  friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

TEST(Descriptors, OneBulkOnlyMassStorageInterfaceWithBulkInThenOutAtEachSpeed) {
  const Bytes b = MassStorageDescriptors();
  ASSERT_GE(b.size(), 20u);
  EXPECT_EQ(Le32(b, 0), 3u) << "the second version of the layout";
  EXPECT_EQ(Le32(b, 4), b.size());
  EXPECT_EQ(Le32(b, 8), 1u | 2u) << "full and high speed";
  EXPECT_EQ(Le32(b, 12), 3u);
  EXPECT_EQ(Le32(b, 16), 3u);

  std::size_t at = 20;
  for (const std::uint16_t maxPacket : {64, 512}) {
    SCOPED_TRACE(maxPacket);
    ASSERT_LE(at + 9, b.size());
    EXPECT_EQ(Bytes(b.begin() + at, b.begin() + at + 9),
              (Bytes{9, 4, 0, 0, 2, 0x08, 0x06, 0x50, 1}));
    at += 9;
    std::vector<Endpoint> endpoints;
    for (int i = 0; i < 2; ++i) {
      ASSERT_LE(at + 7, b.size());
      EXPECT_EQ(b[at], 7);
      EXPECT_EQ(b[at + 1], 5);
      endpoints.push_back(
          {b[at + 2], b[at + 3], static_cast<std::uint16_t>(b[at + 4] | b[at + 5] << 8)});
      at += 7;
    }
    EXPECT_EQ(endpoints, (std::vector<Endpoint>{{0x81, 2, maxPacket}, {0x02, 2, maxPacket}}));
  }
  EXPECT_EQ(at, b.size());
}

TEST(Strings, TheInterfaceNameInUsEnglish) {
  const Bytes b = MassStorageStrings();
  EXPECT_EQ(Le32(b, 0), 2u);
  EXPECT_EQ(Le32(b, 4), b.size());
  EXPECT_EQ(Le32(b, 8), 1u);
  EXPECT_EQ(Le32(b, 12), 1u);
  EXPECT_EQ(b.at(16) | b.at(17) << 8, 0x0409);
  const std::string name(b.begin() + 18, b.end());
  ASSERT_FALSE(name.empty());
  EXPECT_EQ(name.back(), '\0');
  EXPECT_EQ(name.find('\0'), name.size() - 1) << "one string";
}

TEST(Events, AreTwelveByteRecordsWithTheSetupPacketFirst) {
  const Bytes bytes = {
      0,    0,    0,    0,    0,    0,    0,    0,    2, 0, 0, 0,  // ENABLE
      0xA1, 0xFE, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 4, 0, 0, 0,  // SETUP: GET MAX LUN
      0x21, 0xFF, 0x34, 0x12, 0x02, 0x01, 0x00, 0x80, 4, 0, 0, 0,  // SETUP with odd fields
      9,    9,    9,    9,    9,                                   // a partial record
  };
  const std::vector<Event> events = ParseEvents(bytes);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].type, static_cast<std::uint8_t>(EventType::kEnable));
  EXPECT_EQ(events[1].type, static_cast<std::uint8_t>(EventType::kSetup));
  EXPECT_EQ(events[1].setup.requestType, 0xA1);
  EXPECT_EQ(events[1].setup.request, 0xFE);
  EXPECT_EQ(events[1].setup.length, 1);
  EXPECT_TRUE(events[1].setup.DeviceToHost());
  EXPECT_EQ(events[2].setup.value, 0x1234);
  EXPECT_EQ(events[2].setup.index, 0x0102);
  EXPECT_EQ(events[2].setup.length, 0x8000);
  EXPECT_FALSE(events[2].setup.DeviceToHost());
  EXPECT_TRUE(ParseEvents({}).empty());
}

TEST(ClassRequests, ResetAndGetMaxLunAsBulkOnlyDefinesThemAndNothingElse) {
  const struct {
    const char* name;
    SetupPacket setup;
    ControlAction action;
  } cases[] = {
      {"Reset", {0x21, 0xFF, 0, 0, 0}, ControlAction::kReset},
      {"GetMaxLun", {0xA1, 0xFE, 0, 0, 1}, ControlAction::kGetMaxLun},
      {"ResetWithData", {0x21, 0xFF, 0, 0, 1}, ControlAction::kStall},
      {"ResetWithValue", {0x21, 0xFF, 1, 0, 0}, ControlAction::kStall},
      {"ResetOfAnotherInterface", {0x21, 0xFF, 0, 1, 0}, ControlAction::kStall},
      {"ResetAsVendorRequest", {0x41, 0xFF, 0, 0, 0}, ControlAction::kStall},
      {"GetMaxLunLonger", {0xA1, 0xFE, 0, 0, 2}, ControlAction::kStall},
      {"GetMaxLunOutward", {0x21, 0xFE, 0, 0, 1}, ControlAction::kStall},
      {"StandardGetDescriptor", {0x81, 0x06, 0x2200, 0, 64}, ControlAction::kStall},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ClassRequest(c.setup), c.action) << c.name;
  }
}

}  // namespace
}  // namespace emulator::usb
