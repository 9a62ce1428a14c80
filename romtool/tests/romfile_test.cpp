#include "romfile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "progress_recorder.h"

namespace fs = std::filesystem;

namespace {

using RecordingProgress = ProgressRecorder;

// The set-up of a transfer followed by `steps` single steps.
std::vector<ProgressCall> TransferCalls(int max, int steps) {
  std::vector<ProgressCall> calls = {
      {ProgressCall::kPosition, 0}, {ProgressCall::kMin, 0}, {ProgressCall::kMax, max}};
  calls.insert(calls.end(), static_cast<std::size_t>(steps), {ProgressCall::kStep, 1});
  return calls;
}

// Steps owed for handling the image indexes first..first + count - 1, counted one index at
// a time.
int StepsOver(std::uint32_t first, std::uint64_t count) {
  int steps = 0;
  for (std::uint64_t i = first; i < first + count; ++i) {
    if ((i + 1) % 1024 == 0) ++steps;
  }
  return steps;
}

// ---------------------------------------------------------------------------------------
// Files and images

// A byte that depends on its ROM address, so that a body placed at the wrong index shows.
std::uint8_t PatternByte(std::uint32_t address) {
  return static_cast<std::uint8_t>((address * 2654435761u) >> 13);
}

RomFileHeader MakeHeader(std::uint32_t start, std::uint32_t end, std::uint32_t base) {
  RomFileHeader header{};
  header.fileMagic = kRomFileMagic;
  header.headerVersion = kRomHeaderVersion;
  header.endMark = kRomHeaderEndMark;
  header.imageStart = start;
  header.imageEnd = end;
  header.imageBase = base;
  return header;
}

std::uint64_t BodySize(const RomFileHeader& header) {
  return std::uint64_t{header.imageEnd} - header.imageStart + 1;
}

std::vector<std::uint8_t> HeaderBytes(const RomFileHeader& header) {
  std::vector<std::uint8_t> bytes(sizeof header);
  std::memcpy(bytes.data(), &header, sizeof header);
  return bytes;
}

void WriteBytes(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good()) << path;
}

std::vector<std::uint8_t> ReadBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A ROM image file of `header` and `bodySize` pattern bytes from imageStart on; the body
// may be shorter or longer than the header's range.
std::vector<std::uint8_t> RomFileBytes(const RomFileHeader& header, std::uint64_t bodySize) {
  std::vector<std::uint8_t> bytes = HeaderBytes(header);
  for (std::uint64_t k = 0; k < bodySize; ++k) {
    bytes.push_back(PatternByte(static_cast<std::uint32_t>(header.imageStart + k)));
  }
  return bytes;
}

// 0xFF everywhere except the first `present` body bytes of `header`, at their indexes.
void FillExpectedImage(RomImage& image, const RomFileHeader& header, std::uint64_t present) {
  image.fill(0xFF);
  const std::uint32_t first = header.imageStart - header.imageBase;
  for (std::uint64_t k = 0; k < present; ++k) {
    image[first + k] = PatternByte(static_cast<std::uint32_t>(header.imageStart + k));
  }
}

// The first index at which two images differ, or -1.
long FirstDifference(const RomImage& actual, const RomImage& expected) {
  const auto where = std::mismatch(actual.begin(), actual.end(), expected.begin());
  return where.first == actual.end() ? -1 : static_cast<long>(where.first - actual.begin());
}

class RomFileTest : public ::testing::Test {
 protected:
  RomFileTest() {
    std::random_device entropy;
    dir_ = fs::temp_directory_path() /
           ("romfile_test-" + std::to_string(entropy()) + "-" + std::to_string(entropy()));
    fs::create_directories(dir_);
  }
  ~RomFileTest() override {
    std::error_code error;
    fs::remove_all(dir_, error);
  }

  fs::path Path(const std::string& name) const { return dir_ / name; }

  std::set<std::string> DirEntries() const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_)) {
      names.insert(entry.path().filename().string());
    }
    return names;
  }

  fs::path dir_;
  std::unique_ptr<RomImage> image_ = std::make_unique<RomImage>();
  std::unique_ptr<RomImage> expected_ = std::make_unique<RomImage>();
  RomFileHeader header_{};
  RecordingProgress progress_;
};

// ---------------------------------------------------------------------------------------
// Header tests of load and compare

TEST_F(RomFileTest, LoadAndCompareAcceptExactlyTheValidHeaders) {
  struct Case {
    const char* name;
    std::uint32_t magic;
    std::uint32_t start;
    std::uint32_t end;
    std::uint32_t base;
    bool untestedFieldsHoldJunk;
    std::int32_t expected;
  };
  const Case kCases[] = {
      {"plain range", kRomFileMagic, 0x10000, 0x1FFFF, 0, false, kRomFileOk},
      {"start equals end", kRomFileMagic, 0x10000, 0x10000, 0, false, kRomFileBadHeader},
      {"start above end", kRomFileMagic, 0x10001, 0x10000, 0, false, kRomFileBadHeader},
      {"base above start", kRomFileMagic, 0x10000, 0x1FFFF, 0x10001, false, kRomFileBadHeader},
      {"base equals start", kRomFileMagic, 0x10000, 0x1FFFF, 0x10000, false, kRomFileOk},
      {"base a multiple of nothing", kRomFileMagic, 0x12345, 0x1FFFF, 0x12343, false, kRomFileOk},
      {"end - base is 0x7FFFF", kRomFileMagic, 0x80000, 0xFFFFF, 0x80000, false, kRomFileOk},
      {"end - base is 0x80000", kRomFileMagic, 0x80001, 0x100000, 0x80000, false,
       kRomFileBadHeader},
      {"end far above the image", kRomFileMagic, 0, 0xFFFFFFFF, 0, false, kRomFileBadHeader},
      {"magic byte-swapped", 0x3052564E, 0x10000, 0x1FFFF, 0, false, kRomFileBadHeader},
      {"magic off by one", kRomFileMagic + 1, 0x10000, 0x1FFFF, 0, false, kRomFileBadHeader},
      {"untested fields hold junk", kRomFileMagic, 0x10000, 0x1FFFF, 0, true, kRomFileOk},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    RomFileHeader fileHeader = MakeHeader(c.start, c.end, c.base);
    fileHeader.fileMagic = c.magic;
    if (c.untestedFieldsHoldJunk) {
      fileHeader.headerVersion = 0x12345678;
      fileHeader.regionMask = 0xFFFFFFFF;
      fileHeader.lastRegionVersion = 0xA5A5A5A5;
      fileHeader.regions.fill(RomRegion{7, 0xFFFFFFFF, 0});
      fileHeader.reserved.fill(0xC3);
      fileHeader.endMark = 0;
    }
    // At most a whole image of body: enough for every valid case, and a header test that
    // is skipped then shows as a read beyond the image or a short body.
    const std::uint64_t bodySize = std::min<std::uint64_t>(BodySize(fileHeader), kRomImageSize);
    const fs::path file = Path("case.zfw");
    WriteBytes(file, RomFileBytes(fileHeader, bodySize));
    const bool valid = c.expected == kRomFileOk;

    image_->fill(0x00);
    progress_.calls.clear();
    EXPECT_EQ(LoadRomFile(file, header_, *image_, progress_), c.expected);
    EXPECT_EQ(HeaderBytes(header_), HeaderBytes(fileHeader));
    FillExpectedImage(*expected_, fileHeader, valid ? bodySize : 0);
    EXPECT_EQ(FirstDifference(*image_, *expected_), -1);
    const int max = static_cast<int>(BodySize(fileHeader) >> 10);
    const std::uint32_t first = c.start - c.base;
    EXPECT_EQ(progress_.calls,
              valid ? TransferCalls(max, StepsOver(first, bodySize)) : std::vector<ProgressCall>{});

    header_ = RomFileHeader{};
    progress_.calls.clear();
    EXPECT_EQ(CompareRomFile(file, header_, *expected_, progress_), c.expected);
    EXPECT_EQ(HeaderBytes(header_), HeaderBytes(fileHeader));
    EXPECT_EQ(progress_.calls,
              valid ? TransferCalls(max, StepsOver(first, bodySize)) : std::vector<ProgressCall>{});
  }
}

TEST_F(RomFileTest, FileShorterThanItsHeaderIsAReadFailure) {
  const RomFileHeader fileHeader = MakeHeader(0, 0xFFF, 0);
  for (const std::size_t size : {std::size_t{0}, std::size_t{1}, kRomFileHeaderSize - 1}) {
    SCOPED_TRACE(size);
    std::vector<std::uint8_t> bytes = HeaderBytes(fileHeader);
    bytes.resize(size);
    const fs::path file = Path("short.zfw");
    WriteBytes(file, bytes);

    image_->fill(0x00);
    progress_.calls.clear();
    EXPECT_EQ(LoadRomFile(file, header_, *image_, progress_), kRomFileReadFailed);
    EXPECT_TRUE(
        std::all_of(image_->begin(), image_->end(), [](std::uint8_t b) { return b == 0xFF; }));
    EXPECT_TRUE(progress_.calls.empty());

    EXPECT_EQ(CompareRomFile(file, header_, *image_, progress_), kRomFileReadFailed);
    EXPECT_TRUE(progress_.calls.empty());
  }
}

TEST_F(RomFileTest, MissingFileCannotBeOpened) {
  const fs::path file = Path("absent.zfw");
  RomFileHeader untouched{};
  untouched.fileMagic = 0x11223344;
  header_ = untouched;
  image_->fill(0x00);

  EXPECT_EQ(LoadRomFile(file, header_, *image_, progress_), kRomFileOpenFailed);
  EXPECT_TRUE(
      std::all_of(image_->begin(), image_->end(), [](std::uint8_t b) { return b == 0xFF; }));
  EXPECT_EQ(CompareRomFile(file, header_, *image_, progress_), kRomFileOpenFailed);
  EXPECT_EQ(HeaderBytes(header_), HeaderBytes(untouched));
  EXPECT_TRUE(progress_.calls.empty());
}

// ---------------------------------------------------------------------------------------
// Load body

TEST_F(RomFileTest, LoadStoresTheBodyBytesThatThereAre) {
  // Index 0x200 on: the steps follow the image index, so they differ from the byte count.
  const RomFileHeader fileHeader = MakeHeader(0x10200, 0x2FFFF, 0x10000);
  const std::int64_t full = static_cast<std::int64_t>(BodySize(fileHeader));
  struct Case {
    const char* name;
    std::int64_t bodySize;
    std::int32_t expected;
  };
  const Case kCases[] = {
      {"exact size", full, kRomFileOk},
      {"bytes after the body", full + 1000, kRomFileOk},
      {"one byte short", full - 1, kRomFileReadFailed},
      {"ends inside the first chunk", 0x1234, kRomFileReadFailed},
      {"ends on a chunk boundary", 0x10000, kRomFileReadFailed},
      {"header only", 0, kRomFileReadFailed},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const fs::path file = Path("body.zfw");
    WriteBytes(file, RomFileBytes(fileHeader, static_cast<std::uint64_t>(c.bodySize)));
    image_->fill(0x00);
    progress_.calls.clear();

    EXPECT_EQ(LoadRomFile(file, header_, *image_, progress_), c.expected);
    const std::uint64_t present = static_cast<std::uint64_t>(std::min(c.bodySize, full));
    FillExpectedImage(*expected_, fileHeader, present);
    EXPECT_EQ(FirstDifference(*image_, *expected_), -1);
    EXPECT_EQ(progress_.calls,
              TransferCalls(static_cast<int>(full >> 10), StepsOver(0x200, present)));
  }
}

// ---------------------------------------------------------------------------------------
// Compare body

TEST_F(RomFileTest, CompareStopsAtTheFirstDifferenceOrTheEndOfTheFile) {
  // Body index 0 is image index 0x3FF, which owes a step as soon as it compares equal.
  const RomFileHeader fileHeader = MakeHeader(0x3FF, 0x203FF, 0);
  const std::int64_t full = static_cast<std::int64_t>(BodySize(fileHeader));
  struct Case {
    const char* name;
    std::int64_t differAt;  // body offset of a byte that differs from the image; -1: none
    std::int64_t bodySize;
    std::int32_t expected;
    std::int64_t equalBytes;  // bytes compared equal before the result
  };
  const Case kCases[] = {
      {"equal", -1, full, kRomFileOk, full},
      {"bytes after the body", -1, full + 77, kRomFileOk, full},
      {"first byte differs", 0, full, kRomFileMismatch, 0},
      {"byte owing a step differs", 0x400, full, kRomFileMismatch, 0x400},
      {"byte in a later chunk differs", 0x10005, full, kRomFileMismatch, 0x10005},
      {"last byte differs", full - 1, full, kRomFileMismatch, full - 1},
      {"ends early, equal so far", -1, full - 100, kRomFileReadFailed, full - 100},
      {"ends early after a difference", full - 200, full - 100, kRomFileMismatch, full - 200},
      {"header only", -1, 0, kRomFileReadFailed, 0},
  };
  FillExpectedImage(*image_, fileHeader, static_cast<std::uint64_t>(full));
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> bytes =
        RomFileBytes(fileHeader, static_cast<std::uint64_t>(c.bodySize));
    if (c.differAt >= 0) bytes[kRomFileHeaderSize + static_cast<std::size_t>(c.differAt)] ^= 0x5A;
    const fs::path file = Path("compare.zfw");
    WriteBytes(file, bytes);
    header_ = RomFileHeader{};
    progress_.calls.clear();

    EXPECT_EQ(CompareRomFile(file, header_, *image_, progress_), c.expected);
    EXPECT_EQ(HeaderBytes(header_), HeaderBytes(fileHeader));
    EXPECT_EQ(progress_.calls,
              TransferCalls(static_cast<int>(full >> 10),
                            StepsOver(0x3FF, static_cast<std::uint64_t>(c.equalBytes))));
  }
}

// ---------------------------------------------------------------------------------------
// Progress of all three transfers

TEST_F(RomFileTest, ProgressCountsWholeKibOfTheBodyAndStepsByImageIndex) {
  struct Case {
    const char* name;
    std::uint32_t start;
    std::uint32_t end;
    std::uint32_t base;
    int max;
  };
  const Case kCases[] = {
      {"whole image", 0x80000, 0xFFFFF, 0x80000, 512}, {"1023 bytes", 0x400, 0x7FE, 0, 0},
      {"1023 bytes across a step", 0x10, 0x40E, 0, 0}, {"1024 bytes, aligned", 0x400, 0x7FF, 0, 1},
      {"1024 bytes, unaligned", 0x401, 0x800, 0, 1},   {"two bytes", 0x3FE, 0x3FF, 0, 0},
      {"0x30000 bytes", 0, 0x2FFFF, 0, 192},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const RomFileHeader fileHeader = MakeHeader(c.start, c.end, c.base);
    const std::vector<ProgressCall> expected =
        TransferCalls(c.max, StepsOver(c.start - c.base, BodySize(fileHeader)));
    FillExpectedImage(*image_, fileHeader, BodySize(fileHeader));
    const fs::path file = Path("progress.zfw");

    progress_.calls.clear();
    EXPECT_EQ(SaveRomFile(file, fileHeader, *image_, progress_), kRomFileOk);
    EXPECT_EQ(progress_.calls, expected) << "save";

    progress_.calls.clear();
    EXPECT_EQ(LoadRomFile(file, header_, *image_, progress_), kRomFileOk);
    EXPECT_EQ(progress_.calls, expected) << "load";

    progress_.calls.clear();
    EXPECT_EQ(CompareRomFile(file, header_, *image_, progress_), kRomFileOk);
    EXPECT_EQ(progress_.calls, expected) << "compare";
  }
}

// ---------------------------------------------------------------------------------------
// BuildRomHeader

constexpr RomRegion kAbsent{kVersionAbsent, 0x12345678, 0x9ABCDEF0};

DeviceInfo MakeDevice(const std::array<RomRegion, kRegionCount>& regions) {
  DeviceInfo info{};
  info.productCode = 0x00720001;
  std::memcpy(info.vendorId.data(), "NAVIR   ", 8);
  std::memcpy(info.productId.data(), "QOR-720KX       ", 16);
  info.regions = regions;
  info.canUpdate = 1;
  return info;
}

TEST(BuildRomHeaderTest, SpansThePresentRegions) {
  struct Case {
    const char* name;
    std::array<RomRegion, kRegionCount> regions;
    bool expected;
    std::uint32_t mask;
    std::uint32_t lastVersion;
    std::uint32_t start;
    std::uint32_t end;
    std::uint32_t base;
  };
  const Case kCases[] = {
      {"BIOS and card interface",
       {{{0x10203, 0, 0x7FFF}, kAbsent, {0x10100, 0x10000, 0x2FFFF}, kAbsent, kAbsent}},
       true,
       0x0005,
       0x10100,
       0,
       0x2FFFF,
       0},
      {"only region 4",
       {{kAbsent, kAbsent, kAbsent, kAbsent, {0x00203, 0x20000, 0x3FFFF}}},
       true,
       0x8000,
       0x00203,
       0x20000,
       0x3FFFF,
       0},
      {"every region, out of address order",
       {{{0x1, 0x20000, 0x2FFFF},
         {0x2, 0x60000, 0x7FFFF},
         {0x3, 0x30000, 0x3FFFF},
         {0x4, 0x1000, 0x1FFF},
         {0x5, 0x40000, 0x4FFFF}}},
       true,
       0x800F,
       0x5,
       0x1000,
       0x7FFFF,
       0},
      {"last version from the highest index, not the highest address",
       {{{0x100, 0x40000, 0x7FFFF}, {0x200, 0, 0xFFFF}, kAbsent, kAbsent, kAbsent}},
       true,
       0x0003,
       0x200,
       0,
       0x7FFFF,
       0},
      {"no region", {{kAbsent, kAbsent, kAbsent, kAbsent, kAbsent}}, false, 0, 0, 0, 0, 0},
      {"highest end 0",
       {{{0x100, 0, 0}, kAbsent, kAbsent, kAbsent, kAbsent}},
       false,
       0x0001,
       0x100,
       0,
       0,
       0},
      {"lowest start 0x7FFFF",
       {{{0x100, 0x7FFFF, 0x80010}, kAbsent, kAbsent, kAbsent, kAbsent}},
       false,
       0x0001,
       0x100,
       0x7FFFF,
       0x80010,
       0},
      {"lowest start 0x80000",
       {{{0x100, 0x80000, 0xFFFFF}, kAbsent, kAbsent, kAbsent, kAbsent}},
       true,
       0x0001,
       0x100,
       0x80000,
       0xFFFFF,
       0x80000},
      {"lowest start 0xFFFFF",
       {{{0x100, 0xFFFFF, 0x100010}, kAbsent, kAbsent, kAbsent, kAbsent}},
       false,
       0x0001,
       0x100,
       0xFFFFF,
       0x100010,
       0x80000},
      {"lowest start 0x100000",
       {{{0x100, 0x100000, 0x17FFFF}, kAbsent, kAbsent, kAbsent, kAbsent}},
       true,
       0x0001,
       0x100,
       0x100000,
       0x17FFFF,
       0x100000},
      {"high ROM window",
       {{kAbsent, kAbsent, {0x100, 0x60010000, 0x6007FFFF}, kAbsent, kAbsent}},
       true,
       0x0004,
       0x100,
       0x60010000,
       0x6007FFFF,
       0x60000000},
      {"top of the address space",
       {{kAbsent, {0x100, 0xFFF90000, 0xFFFFFFFE}, kAbsent, kAbsent, kAbsent}},
       true,
       0x0002,
       0x100,
       0xFFF90000,
       0xFFFFFFFE,
       0xFFF80000},
      {"span one byte beyond the image",
       {{{0x100, 0, 0x7FFF}, kAbsent, {0x101, 0x70000, 0x80000}, kAbsent, kAbsent}},
       false,
       0x0005,
       0x101,
       0,
       0x80000,
       0},
      {"single-byte span",
       {{{0x100, 0x1000, 0x1000}, kAbsent, kAbsent, kAbsent, kAbsent}},
       false,
       0x0001,
       0x100,
       0x1000,
       0x1000,
       0},
      {"end wrapped by the device",
       {{{0x100, 0x10000, 0xFFFFFFFF}, kAbsent, kAbsent, kAbsent, kAbsent}},
       false,
       0x0001,
       0x100,
       0x10000,
       0xFFFFFFFF,
       0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const DeviceInfo info = MakeDevice(c.regions);
    RomFileHeader header;
    std::memset(&header, 0xCC, sizeof header);

    EXPECT_EQ(BuildRomHeader(info, header), c.expected);
    EXPECT_EQ(header.regionMask, c.mask);
    EXPECT_EQ(header.lastRegionVersion, c.lastVersion);
    EXPECT_EQ(header.imageStart, c.start);
    EXPECT_EQ(header.imageEnd, c.end);
    EXPECT_EQ(header.imageBase, c.base);

    const std::vector<std::uint8_t> bytes = HeaderBytes(header);
    EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 8),
              (std::vector<std::uint8_t>{'0', 'R', 'V', 'N', 0x00, 0x00, 0x01, 0x00}));
    EXPECT_EQ(std::string(bytes.begin() + 16, bytes.begin() + 40), "NAVIR   QOR-720KX       ");
    EXPECT_TRUE(std::all_of(bytes.begin() + 112, bytes.begin() + 252,
                            [](std::uint8_t b) { return b == 0; }));
    EXPECT_TRUE(
        std::all_of(bytes.begin() + 252, bytes.end(), [](std::uint8_t b) { return b == 0xFF; }));
    for (int i = 0; i < kRegionCount; ++i) {
      SCOPED_TRACE(i);
      const auto entry = bytes.begin() + 52 + 12 * i;
      if (c.regions[i].version == kVersionAbsent) {
        EXPECT_TRUE(std::all_of(entry, entry + 12, [](std::uint8_t b) { return b == 0xFF; }));
      } else {
        EXPECT_EQ(std::memcmp(&*entry, &c.regions[i], 12), 0);
      }
    }
  }
}

// ---------------------------------------------------------------------------------------
// Save

TEST_F(RomFileTest, DownloadOfTwoRegionsSavesTheSpanBetweenThem) {
  const DeviceInfo info =
      MakeDevice({{{0x10203, 0, 0x7FFF}, kAbsent, {0x10100, 0x10000, 0x2FFFF}, kAbsent, kAbsent}});
  RomFileHeader built;
  ASSERT_TRUE(BuildRomHeader(info, built));
  for (std::uint32_t i = 0; i < kRomImageSize; ++i) (*image_)[i] = PatternByte(i);
  const fs::path file = Path("download.zfw");

  EXPECT_EQ(SaveRomFile(file, built, *image_, progress_), kRomFileOk);
  EXPECT_EQ(progress_.calls, TransferCalls(192, 192));
  std::vector<std::uint8_t> expected = HeaderBytes(built);
  expected.insert(expected.end(), image_->begin(), image_->begin() + 0x30000);
  EXPECT_EQ(ReadBytes(file), expected);
}

TEST_F(RomFileTest, SavedFileLoadsAndComparesAsTheImage) {
  const DeviceInfo info = MakeDevice(
      {{{0x10203, 0x80400, 0x8FFFF}, kAbsent, {0x10100, 0x90000, 0xEFFFF}, kAbsent, kAbsent}});
  RomFileHeader built;
  ASSERT_TRUE(BuildRomHeader(info, built));
  ASSERT_EQ(built.imageBase, 0x80000u);
  RomImage& source = *expected_;
  for (std::uint32_t i = 0; i < kRomImageSize; ++i) source[i] = PatternByte(i ^ 0x5555);
  const fs::path file = Path("roundtrip.zfw");
  ASSERT_EQ(SaveRomFile(file, built, source, progress_), kRomFileOk);

  image_->fill(0x00);
  EXPECT_EQ(LoadRomFile(file, header_, *image_, progress_), kRomFileOk);
  EXPECT_EQ(HeaderBytes(header_), HeaderBytes(built));
  for (std::uint32_t i = 0; i < kRomImageSize; ++i) {
    const bool inBody = i >= 0x400 && i <= 0x6FFFF;
    ASSERT_EQ((*image_)[i], inBody ? source[i] : 0xFF) << "index " << i;
  }
  EXPECT_EQ(CompareRomFile(file, header_, source, progress_), kRomFileOk);
}

TEST_F(RomFileTest, SaveWritesTheHeaderAsGiven) {
  // Save makes no header test beyond the range it must read from the image.
  RomFileHeader given = MakeHeader(0x100, 0x1FF, 0);
  given.fileMagic = 0;
  given.reserved.fill(0x42);
  given.endMark = 0x01020304;
  image_->fill(0x3C);
  const fs::path file = Path("given.zfw");

  EXPECT_EQ(SaveRomFile(file, given, *image_, progress_), kRomFileOk);
  std::vector<std::uint8_t> expected = HeaderBytes(given);
  expected.insert(expected.end(), 0x100, 0x3C);
  EXPECT_EQ(ReadBytes(file), expected);
}

TEST_F(RomFileTest, SaveRefusesARangeOutsideTheImage) {
  struct Case {
    const char* name;
    RomFileHeader header;
  };
  const Case kCases[] = {
      {"start equals end", MakeHeader(0x100, 0x100, 0)},
      {"start above end", MakeHeader(0x200, 0x100, 0)},
      {"base above start", MakeHeader(0x100, 0x1FF, 0x101)},
      {"end - base is 0x80000", MakeHeader(0x80001, 0x100000, 0x80000)},
      {"end far above the image", MakeHeader(0, 0xFFFFFFFF, 0)},
  };
  const fs::path file = Path("existing.zfw");
  const std::vector<std::uint8_t> old = RomFileBytes(MakeHeader(0, 0xFFF, 0), 0x1000);
  WriteBytes(file, old);
  image_->fill(0);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    progress_.calls.clear();
    EXPECT_EQ(SaveRomFile(file, c.header, *image_, progress_), kRomFileWriteFailed);
    EXPECT_TRUE(progress_.calls.empty());
    EXPECT_EQ(ReadBytes(file), old);
    EXPECT_EQ(DirEntries(), std::set<std::string>{"existing.zfw"});
  }
}

TEST_F(RomFileTest, SaveIntoAMissingDirectoryCannotCreateTheFile) {
  const fs::path file = Path("missing") / "fw.zfw";
  EXPECT_EQ(SaveRomFile(file, MakeHeader(0, 0xFFF, 0), *image_, progress_), kRomFileOpenFailed);
  EXPECT_TRUE(progress_.calls.empty());
  EXPECT_TRUE(DirEntries().empty());
}

TEST_F(RomFileTest, SaveOverADirectoryCannotCreateTheFile) {
  const fs::path target = Path("fw.zfw");
  fs::create_directory(target);
  WriteBytes(target / "inside", {1, 2, 3});
  EXPECT_EQ(SaveRomFile(target, MakeHeader(0, 0xFFF, 0), *image_, progress_), kRomFileOpenFailed);
  EXPECT_TRUE(fs::is_directory(target));
  EXPECT_EQ(ReadBytes(target / "inside"), (std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_EQ(DirEntries(), std::set<std::string>{"fw.zfw"});
}

// Reaches the real file system, except for the one call told to fail, and records the
// order of the calls.
class FaultySink : public RomFileSink {
 public:
  enum class Fault { kNone, kCreate, kHeaderWrite, kShortBodyWrite, kFlush, kClose, kReplace };

  explicit FaultySink(Fault fault) : fault_(fault) {}

  std::FILE* CreateNew(const fs::path& path, bool& alreadyExists) override {
    calls.push_back("create");
    created.push_back(path);
    if (fault_ == Fault::kCreate) {
      alreadyExists = false;
      return nullptr;
    }
    return RomFileSink::CreateNew(path, alreadyExists);
  }
  std::size_t Write(std::FILE* file, const void* data, std::size_t size) override {
    ++writes;
    if (fault_ == Fault::kHeaderWrite && writes == 1) return 0;
    // The first body write stores only half of its bytes.
    const bool cut = fault_ == Fault::kShortBodyWrite && writes == 2;
    const std::size_t stored = RomFileSink::Write(file, data, cut ? size / 2 : size);
    if (writes > 1) bodyBytesStored += stored;
    return stored;
  }
  bool Flush(std::FILE* file) override {
    calls.push_back("flush");
    return fault_ != Fault::kFlush && RomFileSink::Flush(file);
  }
  bool Close(std::FILE* file) override {
    calls.push_back("close");
    const bool closed = RomFileSink::Close(file);
    return fault_ != Fault::kClose && closed;
  }
  bool Replace(const fs::path& from, const fs::path& to) override {
    calls.push_back("replace");
    return fault_ != Fault::kReplace && RomFileSink::Replace(from, to);
  }
  void Remove(const fs::path& path) override {
    calls.push_back("remove");
    RomFileSink::Remove(path);
  }

  std::vector<std::string> calls;  // every call but Write
  std::vector<fs::path> created;
  int writes = 0;
  std::uint64_t bodyBytesStored = 0;

 private:
  Fault fault_;
};

TEST_F(RomFileTest, FailedSaveLeavesTheExistingFileAndNoTemporaryFile) {
  using Fault = FaultySink::Fault;
  using Calls = std::vector<std::string>;
  struct Case {
    const char* name;
    Fault fault;
    std::int32_t expected;
    Calls calls;
    bool progressSetUp;  // then stepped for the body bytes stored
  };
  const Case kCases[] = {
      {"no failure", Fault::kNone, kRomFileOk, {"create", "flush", "close", "replace"}, true},
      {"create", Fault::kCreate, kRomFileOpenFailed, {"create"}, false},
      {"header write",
       Fault::kHeaderWrite,
       kRomFileWriteFailed,
       {"create", "close", "remove"},
       false},
      {"short body write",
       Fault::kShortBodyWrite,
       kRomFileWriteFailed,
       {"create", "close", "remove"},
       true},
      {"flush", Fault::kFlush, kRomFileWriteFailed, {"create", "flush", "close", "remove"}, true},
      {"close", Fault::kClose, kRomFileCloseFailed, {"create", "flush", "close", "remove"}, true},
      {"replace",
       Fault::kReplace,
       kRomFileOpenFailed,
       {"create", "flush", "close", "replace", "remove"},
       true},
  };
  const RomFileHeader header = MakeHeader(0, 0x2FFFF, 0);
  const std::uint64_t full = BodySize(header);
  const fs::path target = Path("fw.zfw");
  // Longer than the new file, so that a replacement that kept old bytes would show.
  const std::vector<std::uint8_t> old = RomFileBytes(MakeHeader(0x100, 0x500FF, 0), 0x50000);
  for (std::uint32_t i = 0; i < kRomImageSize; ++i) (*image_)[i] = PatternByte(i + 1);
  std::vector<std::uint8_t> saved = HeaderBytes(header);
  saved.insert(saved.end(), image_->begin(), image_->begin() + static_cast<std::ptrdiff_t>(full));

  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    WriteBytes(target, old);
    progress_.calls.clear();
    FaultySink sink(c.fault);

    EXPECT_EQ(SaveRomFile(target, header, *image_, progress_, sink), c.expected);
    EXPECT_EQ(sink.calls, c.calls);
    ASSERT_FALSE(sink.created.empty());
    EXPECT_EQ(sink.created.front().parent_path(), dir_);
    EXPECT_NE(sink.created.front(), target);
    EXPECT_EQ(ReadBytes(target), c.expected == kRomFileOk ? saved : old);
    EXPECT_EQ(DirEntries(), std::set<std::string>{"fw.zfw"});
    // The whole body is stored unless the write itself fell short (or never began).
    EXPECT_EQ(sink.bodyBytesStored == full, c.progressSetUp && c.fault != Fault::kShortBodyWrite);
    EXPECT_EQ(progress_.calls, c.progressSetUp ? TransferCalls(static_cast<int>(full >> 10),
                                                               StepsOver(0, sink.bodyBytesStored))
                                               : std::vector<ProgressCall>{});
  }
}

// Claims the first `taken` names it is offered exist already.
class CrowdedSink : public RomFileSink {
 public:
  explicit CrowdedSink(int taken) : taken_(taken) {}
  std::FILE* CreateNew(const fs::path& path, bool& alreadyExists) override {
    tried.push_back(path);
    if (static_cast<int>(tried.size()) <= taken_) {
      alreadyExists = true;
      return nullptr;
    }
    return RomFileSink::CreateNew(path, alreadyExists);
  }
  std::vector<fs::path> tried;

 private:
  int taken_;
};

TEST_F(RomFileTest, SaveTriesAnotherTemporaryNameWhenOneIsTaken) {
  const RomFileHeader header = MakeHeader(0, 0xFFF, 0);
  image_->fill(0x77);
  const fs::path target = Path("fw.zfw");

  CrowdedSink some(3);
  EXPECT_EQ(SaveRomFile(target, header, *image_, progress_, some), kRomFileOk);
  ASSERT_EQ(some.tried.size(), 4u);
  EXPECT_EQ(std::set<fs::path>(some.tried.begin(), some.tried.end()).size(), 4u);
  EXPECT_EQ(ReadBytes(target).size(), kRomFileHeaderSize + 0x1000);

  // A directory that answers "taken" for every name must not keep the save busy forever.
  fs::remove(target);
  CrowdedSink all(1000);
  EXPECT_EQ(SaveRomFile(target, header, *image_, progress_, all), kRomFileOpenFailed);
  EXPECT_LT(all.tried.size(), 1000u);
  EXPECT_TRUE(DirEntries().empty());
}

}  // namespace
