/*
 * Tests the ROM image file routines: decoding, checking and building headers, loading, comparing
 * and saving files, and the arithmetic behind progress bars. A typical test builds a header, fills
 * a body with address-dependent bytes, writes both into a private temporary directory, runs one
 * routine and checks its result code, the image, the header bytes and the recorded progress calls.
 * The fixture's images, header and recorder are shared within a test, so loops reset them before
 * each check. Saves go through replaceable sinks that inject failures, taken names or a rival
 * writer. Several link, FIFO and permission tests are built only outside Windows.
 */
#include "romfile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <ostream>
#include <random>
#include <set>
#include <span>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <process.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "progress.h"
#include "progress_recorder.h"

namespace fs = std::filesystem;

namespace {

using RecordingProgress = ProgressRecorder;

// The set-up of a transfer followed by `steps` single steps.
std::vector<ProgressCall> TransferCalls(int max, int steps) {
  // The position goes first so that the new range starts from 0. A bar left standing at 0xC010
  // would otherwise be pulled down to a new maximum of 512 and begin the transfer full.
  std::vector<ProgressCall> calls = {
      {ProgressCall::kPosition, 0}, {ProgressCall::kMin, 0}, {ProgressCall::kMax, max}};
  // The step count must not be negative: the cast would turn it into an enormous number of
  // elements.
  calls.insert(calls.end(), static_cast<std::size_t>(steps), {ProgressCall::kStep, 1});
  return calls;
}

// Steps owed for handling the image indexes first..first + count - 1, counted one index at
// a time.
int StepsOver(std::uint32_t first, std::uint64_t count) {
  // A step falls due on indexes 1023, 2047 and so on, not after each 1024 bytes handled. One byte
  // at index 0x3FF therefore owes a step, while 1023 bytes from 0x400 owe none. The 64-bit counter
  // keeps first + count from wrapping.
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
  // The product wraps modulo 2^32, which is well defined for unsigned operands, and the cast keeps
  // bits 13 to 20 of it.
  return static_cast<std::uint8_t>((address * 2654435761u) >> 13);
}

// Value-initialisation leaves the region table, ids and reserved bytes zero, so two headers made
// from the same range are equal byte for byte.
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

// Both ends are inclusive, hence the + 1. Widening before the subtraction lets 0..0xFFFFFFFF give
// 0x100000000 instead of 0. A start one above the end gives 0, but a start further above it wraps
// to a huge number, so callers with such headers must cap or avoid the result.
std::uint64_t BodySize(const RomFileHeader& header) {
  return std::uint64_t{header.imageEnd} - header.imageStart + 1;
}

// Copies the struct as it lies in memory. Comparing two of these vectors covers each field at
// once, and the file tests also use the bytes as the start of a ROM file.
std::vector<std::uint8_t> HeaderBytes(const RomFileHeader& header) {
  std::vector<std::uint8_t> bytes(sizeof header);
  std::memcpy(bytes.data(), &header, sizeof header);
  return bytes;
}

// Returns void because ASSERT_TRUE needs that. A failure is recorded and leaves this helper, but
// the calling test goes on. Truncation matters too, since many loops rewrite the same file name
// with shorter content.
void WriteBytes(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good()) << path;
}

// A file that is missing or cannot be opened reads as an empty vector, so a comparison with
// non-empty expected bytes fails instead of throwing.
std::vector<std::uint8_t> ReadBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A ROM image file of `header` and `bodySize` pattern bytes from imageStart on; the body
// may be shorter or longer than the header's range.
std::vector<std::uint8_t> RomFileBytes(const RomFileHeader& header, std::uint64_t bodySize) {
  // The pattern follows the ROM address, not the offset in the file: the first body byte after the
  // header is PatternByte(imageStart).
  std::vector<std::uint8_t> bytes = HeaderBytes(header);
  for (std::uint64_t k = 0; k < bodySize; ++k) {
    bytes.push_back(PatternByte(static_cast<std::uint32_t>(header.imageStart + k)));
  }
  return bytes;
}

// 0xFF everywhere except the first `present` body bytes of `header`, at their indexes.
void FillExpectedImage(RomImage& image, const RomFileHeader& header, std::uint64_t present) {
  // Start from the filler that a load leaves wherever the file supplied no byte. With `present` 0
  // the whole image stays 0xFF, and the subtraction below may then wrap without harm, as it does
  // for headers whose base is above their start. Otherwise first + present must not exceed the
  // image size.
  image.fill(0xFF);
  const std::uint32_t first = header.imageStart - header.imageBase;
  for (std::uint64_t k = 0; k < present; ++k) {
    image[first + k] = PatternByte(static_cast<std::uint32_t>(header.imageStart + k));
  }
}

// The first index at which two images differ, or -1.
long FirstDifference(const RomImage& actual, const RomImage& expected) {
  // The three-iterator form relies on both ranges being equally long, which the common RomImage
  // type ensures.
  const auto where = std::mismatch(actual.begin(), actual.end(), expected.begin());
  return where.first == actual.end() ? -1 : static_cast<long>(where.first - actual.begin());
}

// Gives each test its own empty directory plus buffers for a load, an expected result, a header
// and the progress calls. GoogleTest makes a new fixture object per test, so nothing carries over
// between tests, but within one test the buffers and the recorder keep what earlier calls left in
// them.
class RomFileTest : public ::testing::Test {
 protected:
  // Two random numbers go into the name so that test processes running side by side do not work in
  // the same directory.
  RomFileTest() {
    std::random_device entropy;
    dir_ = fs::temp_directory_path() /
           ("romfile_test-" + std::to_string(entropy()) + "-" + std::to_string(entropy()));
    fs::create_directories(dir_);
  }
  ~RomFileTest() override {
    // The overload with an error code does not throw on a file system failure, and an exception
    // leaving a destructor would end the whole test program.
    std::error_code error;
    fs::remove_all(dir_, error);
  }

  fs::path Path(const std::string& name) const { return dir_ / name; }

  // Lists names in the top level only and does not follow links, so a leftover temporary file, a
  // dangling link or a replaced link shows up as a plain difference between two sets.
  std::set<std::string> DirEntries() const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_)) {
      names.insert(entry.path().filename().string());
    }
    return names;
  }

  fs::path dir_;
  // The images live on the heap because each holds a whole ROM (512 KiB), which is a lot for a
  // test's stack frame.
  std::unique_ptr<RomImage> image_ = std::make_unique<RomImage>();
  std::unique_ptr<RomImage> expected_ = std::make_unique<RomImage>();
  RomFileHeader header_{};
  // The recorder appends to its calls across operations. Clear `calls` before an operation whose
  // exact sequence is to be checked.
  RecordingProgress progress_;
};

// ---------------------------------------------------------------------------------------
// Header decoding and tests, apart from any file

void PutLe32(std::vector<std::uint8_t>& bytes, std::size_t offset, std::uint32_t value) {
  // Writes the lowest byte first whatever the host's byte order: 0x11223344 becomes 44 33 22 11.
  // The vector must already reach offset + 4, as nothing is resized here.
  for (std::size_t i = 0; i < 4; ++i) {
    bytes[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
  }
}

// No terminator is written and nothing is padded, so callers pass text of the full field width
// with its trailing spaces, for example eight characters for the vendor id.
void PutText(std::vector<std::uint8_t>& bytes, std::size_t offset, const std::string& text) {
  std::copy(text.begin(), text.end(), bytes.begin() + static_cast<std::ptrdiff_t>(offset));
}

// Fills each field of a raw header with a value of its own and checks that it arrives in the
// matching member, so that swapped, shifted or byte-reversed fields show. The offsets written here
// are the file format, spelled out independently of the struct.
TEST(RomFileHeaderTest, DecodesEachFieldFromItsOffsetLittleEndian) {
  // Three bytes more than a header: they must not matter.
  std::vector<std::uint8_t> bytes(kRomFileHeaderSize + 3, 0x99);
  PutText(bytes, 0, "0RVN");
  PutLe32(bytes, 4, 0x11223344);
  PutLe32(bytes, 8, 0x00008005);
  PutLe32(bytes, 12, 0x00010203);
  PutText(bytes, 16, "NAVIR   ");
  PutText(bytes, 24, "QOR-508         ");
  // These bytes are spelled out by hand so that the expected byte order does not rest on PutLe32
  // alone.
  const std::uint8_t start[] = {0x45, 0x23, 0x01, 0x00};  // 0x00012345
  std::copy(std::begin(start), std::end(start), bytes.begin() + 40);
  PutLe32(bytes, 44, 0x0006FFFE);
  PutLe32(bytes, 48, 0x00010000);
  // Region entries are 12 bytes each from offset 52: version, start, end. The last one, i = 4,
  // occupies 100 to 111 and ends right where the reserved bytes begin at 112.
  for (std::uint32_t i = 0; i < kRegionCount; ++i) {
    PutLe32(bytes, 52 + 12 * i, 0x100 + i);
    PutLe32(bytes, 56 + 12 * i, 0x10000 * i);
    PutLe32(bytes, 60 + 12 * i, 0x10000 * i + 0xFFFF);
  }
  // Each reserved byte holds its own offset, 112 to 251, which still fits in a byte. A copy
  // shifted by even one position is then visible.
  for (std::size_t i = 112; i < 252; ++i) bytes[i] = static_cast<std::uint8_t>(i);
  PutLe32(bytes, 252, 0xA1B2C3D4);

  RomFileHeader header;
  // Preset the output with junk so that a field the decoder forgets to write cannot pass by being
  // zero already.
  std::memset(&header, 0xEE, sizeof header);
  ASSERT_TRUE(DecodeRomFileHeader(bytes, header));
  EXPECT_EQ(header.fileMagic, kRomFileMagic);
  EXPECT_EQ(header.headerVersion, 0x11223344u);
  EXPECT_EQ(header.regionMask, 0x00008005u);
  EXPECT_EQ(header.lastRegionVersion, 0x00010203u);
  EXPECT_EQ(std::string(header.vendorId.begin(), header.vendorId.end()), "NAVIR   ");
  EXPECT_EQ(std::string(header.productId.begin(), header.productId.end()), "QOR-508         ");
  EXPECT_EQ(header.imageStart, 0x00012345u);
  EXPECT_EQ(header.imageEnd, 0x0006FFFEu);
  EXPECT_EQ(header.imageBase, 0x00010000u);
  for (std::uint32_t i = 0; i < kRegionCount; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(header.regions[i].version, 0x100 + i);
    EXPECT_EQ(header.regions[i].start, 0x10000 * i);
    EXPECT_EQ(header.regions[i].end, 0x10000 * i + 0xFFFF);
  }
  for (std::size_t i = 0; i < header.reserved.size(); ++i) {
    ASSERT_EQ(header.reserved[i], static_cast<std::uint8_t>(112 + i)) << i;
  }
  EXPECT_EQ(header.endMark, 0xA1B2C3D4u);
}

// A buffer that is too short must be refused without touching the output. The header is given
// recognisable content first and compared bytewise after each attempt, so a partial decode shows
// as well.
TEST(RomFileHeaderTest, FewerThanTheHeaderBytesDecodeToNothing) {
  const std::vector<std::uint8_t> bytes(kRomFileHeaderSize, 0x30);
  RomFileHeader header = MakeHeader(0x100, 0x1FF, 0);
  const std::vector<std::uint8_t> before = HeaderBytes(header);
  // One byte less than a header is the tightest failing size. The vector itself is a full header
  // long, so a decoder that ignored the span's size would succeed here and fail the test.
  for (const std::size_t size : {std::size_t{0}, std::size_t{1}, kRomFileHeaderSize - 1}) {
    SCOPED_TRACE(size);
    EXPECT_FALSE(DecodeRomFileHeader(std::span(bytes.data(), size), header));
    EXPECT_EQ(HeaderBytes(header), before);
  }
}

// Pins both the limits of each check and the order in which they run: magic, empty range, base
// above start, beyond the image. The order shows in the cases that break two rules at once.
TEST(RomFileHeaderTest, TestsTheHeaderInTheOrderOfTheFileFormat) {
  using P = RomHeaderProblem;
  struct Case {
    const char* name;
    std::uint32_t magic;
    std::uint32_t start;
    std::uint32_t end;
    std::uint32_t base;
    P expected;
  };
  const std::uint32_t kMagic = kRomFileMagic;
  // The last address may lie at most 0x7FFFF above the base: 0xFFFFF - 0x80000 passes, while
  // 0x100000 - 0x80000 = 0x80000 does not. In the top case the base is 0xFFF80000, where adding
  // 0x80000 would wrap to 0, so the limit has to hold without such a sum. A base need not be
  // aligned, as 0x12343 shows.
  const Case kCases[] = {
      {"plain range", kMagic, 0x10000, 0x1FFFF, 0, P::kNone},
      {"two bytes", kMagic, 0x10000, 0x10001, 0, P::kNone},
      {"start equals end", kMagic, 0x10000, 0x10000, 0, P::kEmptyRange},
      {"start above end", kMagic, 0x10001, 0x10000, 0, P::kEmptyRange},
      {"base equals start", kMagic, 0x10000, 0x1FFFF, 0x10000, P::kNone},
      {"base a multiple of nothing", kMagic, 0x12345, 0x1FFFF, 0x12343, P::kNone},
      {"base one above start", kMagic, 0x10000, 0x1FFFF, 0x10001, P::kBaseAboveStart},
      {"end - base is 0x7FFFF", kMagic, 0x80000, 0xFFFFF, 0x80000, P::kNone},
      {"end - base is 0x80000", kMagic, 0x80001, 0x100000, 0x80000, P::kBeyondImage},
      {"end far above the image", kMagic, 0, 0xFFFFFFFF, 0, P::kBeyondImage},
      {"top of the address space", kMagic, 0xFFF80000, 0xFFFFFFFF, 0xFFF80000, P::kNone},
      {"magic byte-swapped", 0x3052564E, 0x10000, 0x1FFFF, 0, P::kBadMagic},
      {"magic zero", 0, 0x10000, 0x1FFFF, 0, P::kBadMagic},
      // The first test that fails names the problem.
      {"bad magic and empty range", 0, 0x10000, 0x10000, 0, P::kBadMagic},
      {"empty range and base above start", kMagic, 0x200, 0x100, 0x300, P::kEmptyRange},
      {"base above start and beyond the image", kMagic, 0x10, 0x90000, 0x20, P::kBaseAboveStart},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The header is built as raw bytes, zero outside the four tested fields, so each case runs
    // through the decoder and the check together.
    std::vector<std::uint8_t> bytes(kRomFileHeaderSize, 0);
    PutLe32(bytes, 0, c.magic);
    PutLe32(bytes, 40, c.start);
    PutLe32(bytes, 44, c.end);
    PutLe32(bytes, 48, c.base);
    RomFileHeader header;
    ASSERT_TRUE(DecodeRomFileHeader(bytes, header));
    EXPECT_EQ(CheckRomFileHeader(header), c.expected);

    // Nothing else is tested: junk in every other field changes nothing.
    std::fill(bytes.begin() + 4, bytes.begin() + 40, 0xA5);
    // The two fills leave the magic at 0 to 3 and the range fields at 40 to 51 alone and overwrite
    // the rest, so version, ids, regions and end mark are shown to have no say in the result.
    std::fill(bytes.begin() + 52, bytes.end(), 0x5A);
    ASSERT_TRUE(DecodeRomFileHeader(bytes, header));
    EXPECT_EQ(CheckRomFileHeader(header), c.expected);
  }
}

// Compares the complete wording, so changing a message means changing it here as well.
TEST(RomFileHeaderTest, EachProblemHasItsOwnDescription) {
  using P = RomHeaderProblem;
  const std::pair<P, std::string> kTexts[] = {
      {P::kNone, "the header is valid"},
      {P::kBadMagic, "the file does not start with \"0RVN\""},
      {P::kEmptyRange, "imageStart is not below imageEnd"},
      {P::kBaseAboveStart, "imageBase is above imageStart"},
      {P::kBeyondImage, "imageEnd lies more than 0x7FFFF above imageBase"},
  };
  for (const auto& [problem, text] : kTexts) {
    EXPECT_EQ(DescribeRomHeaderProblem(problem), text);
  }
}

// ---------------------------------------------------------------------------------------
// Header tests of load and compare

TEST_F(RomFileTest, LoadAndCompareAcceptExactlyTheValidHeaders) {
  // Runs the header rules through real files. For a valid header, load and compare must succeed
  // with full progress. For a bad one they must still hand back the header they read, leave the
  // progress bar alone and, for a load, leave the image all 0xFF.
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
      // The junk region starts above its own end, so a reader that validated the region table
      // would wrongly refuse this file.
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

    // Zeros are neither the filler nor the expected content, so bytes that the load fails to set
    // show up.
    image_->fill(0x00);
    progress_.calls.clear();
    EXPECT_EQ(LoadRomFile(file, header_, *image_, progress_), c.expected);
    // The header is handed back even when it is refused, which lets a caller tell the user what
    // was wrong with it.
    EXPECT_EQ(HeaderBytes(header_), HeaderBytes(fileHeader));
    FillExpectedImage(*expected_, fileHeader, valid ? bodySize : 0);
    EXPECT_EQ(FirstDifference(*image_, *expected_), -1);
    // The maximum is the body size in whole KiB, rounded down: 0x10000 bytes give 64, and the
    // 56507 bytes of 0x12345..0x1FFFF give 55.
    const int max = static_cast<int>(BodySize(fileHeader) >> 10);
    // This wraps when the base lies above the start. The value is used only for cases with a valid
    // header, where it is the image index of the first body byte.
    const std::uint32_t first = c.start - c.base;
    EXPECT_EQ(progress_.calls,
              valid ? TransferCalls(max, StepsOver(first, bodySize)) : std::vector<ProgressCall>{});

    // Clear the header the load has just filled in, or the next check would pass even if the
    // compare never wrote it.
    header_ = RomFileHeader{};
    progress_.calls.clear();
    EXPECT_EQ(CompareRomFile(file, header_, *expected_, progress_), c.expected);
    EXPECT_EQ(HeaderBytes(header_), HeaderBytes(fileHeader));
    EXPECT_EQ(progress_.calls,
              valid ? TransferCalls(max, StepsOver(first, bodySize)) : std::vector<ProgressCall>{});
  }
}

// A file that ends inside its header gives a read failure, not a bad header, although what is
// there starts like a valid one. The image is still set to 0xFF and no progress call is made,
// because the transfer never begins.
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

// When the open fails the caller's header keeps its old content, which the marker value shows, but
// the image has already been filled with 0xFF. Callers therefore cannot count on their old image
// surviving a failed load.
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
  // The range gives 0x1FE00 bytes, or 127.5 KiB, so the maximum is 127. The body runs from index
  // 0x200 to 0x1FFFF and passes 128 step boundaries, one more than the maximum.
  const std::int64_t full = static_cast<std::int64_t>(BodySize(fileHeader));
  struct Case {
    const char* name;
    std::int64_t bodySize;
    std::int32_t expected;
  };
  // A short body is a read failure, but the bytes that did arrive stay in the image and count as
  // progress. With 0x1234 bytes from index 0x200 the load reaches index 0x1433 and owes five
  // steps, where the byte count alone would give four. Bytes beyond the header's range are
  // ignored.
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
    // The cap keeps the trailing bytes of the oversized file out of the expected image, which must
    // stay 0xFF beyond the header's range.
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
  // The body is 0x20001 bytes, so the maximum is 128. Its first index is 0x3FF and its last
  // 0x203FF, and both owe a step, which makes 129 steps for a full match.
  const std::int64_t full = static_cast<std::int64_t>(BodySize(fileHeader));
  struct Case {
    const char* name;
    std::int64_t differAt;  // body offset of a byte that differs from the image; -1: none
    std::int64_t bodySize;
    std::int32_t expected;
    std::int64_t equalBytes;  // bytes compared equal before the result
  };
  // A differing byte earns no step: with a difference at body offset 0x400, which is index 0x7FF,
  // only the step for index 0x3FF has been made. A difference that lies before the end of a short
  // file wins over the missing bytes, while a short file that matched so far is a read failure.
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
  // The image is set up once, outside the loop, because the cases vary the bytes of the file and
  // not the image.
  FillExpectedImage(*image_, fileHeader, static_cast<std::uint64_t>(full));
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> bytes =
        RomFileBytes(fileHeader, static_cast<std::uint64_t>(c.bodySize));
    // The offset counts body bytes, so the header's size is added to reach the place in the file.
    // An XOR with a non-zero value changes the byte whatever it held.
    if (c.differAt >= 0) bytes[kRomFileHeaderSize + static_cast<std::size_t>(c.differAt)] ^= 0x5A;
    const fs::path file = Path("compare.zfw");
    WriteBytes(file, bytes);
    header_ = RomFileHeader{};
    progress_.calls.clear();

    EXPECT_EQ(CompareRomFile(file, header_, *image_, progress_), c.expected);
    EXPECT_EQ(HeaderBytes(header_), HeaderBytes(fileHeader));
    // The maximum comes from the header's range, not from the length of the file, so it stays the
    // same for short and oversized files.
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
  // The maximum and the steps are reckoned differently and may disagree. 0x10..0x40E is 1023
  // bytes, so its maximum is 0, yet it passes index 0x3FF and owes one step. 0x400..0x7FE is just
  // as long and owes none, because it ends one byte before index 0x7FF.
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

    // The save must run first, since it writes the file that the load and the compare then read.
    // The load refills the image from that file, so the compare still finds it equal.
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
// The rule of every progress bar (the window's, the terminal's and the recorder's)

template <typename Bar>
void Apply(Bar& bar, const std::vector<ProgressCall>& calls) {
  // Replays recorded calls on a bar. Being a template, it drives the plain ProgressState and the
  // ProgressRecorder with the same sequence, so their results can be compared directly.
  for (const ProgressCall& call : calls) {
    switch (call.kind) {
      case ProgressCall::kPosition:
        bar.SetPosition(call.value);
        break;
      case ProgressCall::kMin:
        bar.SetMin(call.value);
        break;
      case ProgressCall::kMax:
        bar.SetMax(call.value);
        break;
      case ProgressCall::kStep:
        bar.StepBy(call.value);
        break;
    }
  }
}

// The calls of a transfer's set-up with minimum `min` and maximum `max`, then `steps`
// steps, as the device and file routines make them.
std::vector<ProgressCall> Transfer(int min, int max, int steps) {
  // Unlike TransferCalls this takes a minimum. With a range of 8 to 16 the position is set to 0,
  // pulled up to 8 by the new minimum, and ends at 16 after eight steps.
  std::vector<ProgressCall> calls = {
      {ProgressCall::kPosition, 0}, {ProgressCall::kMin, min}, {ProgressCall::kMax, max}};
  calls.insert(calls.end(), static_cast<std::size_t>(steps), {ProgressCall::kStep, 1});
  return calls;
}

// Takes the first sequence by value, so appending changes a copy and calls can be nested to chain
// several operations.
std::vector<ProgressCall> Then(std::vector<ProgressCall> first,
                               const std::vector<ProgressCall>& second) {
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

// The reset of the position by the message at the end of every operation.
const std::vector<ProgressCall> kMessageReset = {{ProgressCall::kPosition, 0}};

// A set position is stored as given and limited only when shown, whereas a change of range or a
// step moves the stored position itself. Each case runs through both ProgressState and
// ProgressRecorder, which must agree.
TEST(ProgressStateTest, KeepsASetPositionAndShowsItWithinTheRange) {
  using C = ProgressCall;
  struct Case {
    const char* name;
    std::vector<ProgressCall> calls;
    int min, max, position, shown;
  };
  // After an erase in 8..16 the message sets the position to 0. It is kept as 0 and shown as 8. A
  // transfer of 8..16 after a load of 0..6 first meets a minimum above the old maximum: the range
  // becomes 8..8 with the position at 8, then the maximum widens it to 8..16. The last two cases
  // need steps that stop at the end of the range without overflowing int.
  const Case kCases[] = {
      {"a new bar", {}, 0, 100, 0, 0},
      {"position inside the range", {{C::kPosition, 40}}, 0, 100, 40, 40},
      {"position above the range is kept", {{C::kPosition, 150}}, 0, 100, 150, 100},
      {"position below the range is kept", {{C::kPosition, -5}}, 0, 100, -5, 0},
      {"new minimum pulls the position up", {{C::kPosition, 10}, {C::kMin, 50}}, 50, 100, 50, 50},
      {"new maximum pulls it down", {{C::kPosition, 80}, {C::kMax, 30}}, 0, 30, 30, 30},
      {"new range that holds it keeps it", {{C::kPosition, 150}, {C::kMax, 200}}, 0, 200, 150, 150},
      {"minimum above the maximum closes up on it", {{C::kMin, 200}}, 200, 200, 200, 200},
      {"maximum below the minimum closes up on it", {{C::kMax, -1}}, -1, -1, -1, -1},
      // The operations one after another.
      {"erase of 40000-7FFFF, then its message", Then(Transfer(8, 16, 8), kMessageReset), 8, 16, 0,
       8},
      {"erase of 40000-7FFFF, its message, then a load",
       Then(Then(Transfer(8, 16, 8), kMessageReset), Transfer(0, 512, 0)), 0, 512, 0, 0},
      {"read-back of 10001-2FFFF, then the compare", Then(Transfer(2, 6, 4), Transfer(0, 512, 1)),
       0, 512, 1, 1},
      {"transfer in a high ROM window, then a load",
       Then(Transfer(0xC000, 0xC010, 16), Transfer(0, 512, 0)), 0, 512, 0, 0},
      {"load, then a transfer starting above its maximum",
       Then(Transfer(0, 6, 6), Transfer(8, 16, 0)), 8, 16, 8, 8},
      {"load, then a transfer inside its range", Then(Transfer(0, 512, 512), Transfer(2, 6, 1)), 2,
       6, 3, 3},
      // Steps move what is shown and stop at the ends.
      {"step from the minimum that is shown",
       {{C::kMin, 8}, {C::kMax, 16}, {C::kPosition, 0}, {C::kStep, 1}},
       8,
       16,
       9,
       9},
      {"step back from the maximum that is shown",
       {{C::kPosition, 150}, {C::kStep, -10}},
       0,
       100,
       90,
       90},
      {"step stops at the maximum", {{C::kPosition, 95}, {C::kStep, 10}}, 0, 100, 100, 100},
      {"step stops at the minimum", {{C::kPosition, 5}, {C::kStep, -10}}, 0, 100, 0, 0},
      {"step past INT_MAX",
       {{C::kMax, INT_MAX}, {C::kPosition, INT_MAX - 1}, {C::kStep, 10}},
       0,
       INT_MAX,
       INT_MAX,
       INT_MAX},
      {"step past INT_MIN",
       {{C::kMin, INT_MIN}, {C::kStep, INT_MIN}},
       INT_MIN,
       100,
       INT_MIN,
       INT_MIN},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // A default state is the new bar of the first case: range 0 to 100, position 0.
    ProgressState state;
    Apply(state, c.calls);
    EXPECT_EQ(state.min(), c.min);
    EXPECT_EQ(state.max(), c.max);
    EXPECT_EQ(state.position(), c.position);
    EXPECT_EQ(state.shown(), c.shown);

    // The tests' recording bar shows the same, and records the calls as they came.
    ProgressRecorder recorder;
    Apply(recorder, c.calls);
    EXPECT_EQ(recorder.state(), state);
    EXPECT_EQ(recorder.min, c.min);
    EXPECT_EQ(recorder.max, c.max);
    // The recorder's `position` is the value on display, so it is compared with `shown` and not
    // with the stored position.
    EXPECT_EQ(recorder.position, c.shown);
    EXPECT_EQ(recorder.calls, c.calls);
  }
}

// The constructor takes minimum, maximum and position in that order.
TEST(ProgressStateTest, StartsWithTheRangeGiven) {
  const ProgressState inside(2, 6, 3);
  EXPECT_EQ(inside.min(), 2);
  EXPECT_EQ(inside.max(), 6);
  EXPECT_EQ(inside.shown(), 3);
  // As a minimum set above the maximum: the range closes up on the minimum.
  const ProgressState inverted(10, 5, 0);
  // A maximum of 5 below the minimum of 10 is raised to 10. The position stays 0 as given and only
  // its display is limited to 10, unlike a later SetMin, which would move the position itself.
  EXPECT_EQ(inverted.min(), 10);
  EXPECT_EQ(inverted.max(), 10);
  EXPECT_EQ(inverted.position(), 0);
  EXPECT_EQ(inverted.shown(), 10);
}

// ---------------------------------------------------------------------------------------
// BuildRomHeader

constexpr RomRegion kAbsent{kVersionAbsent, 0x12345678, 0x9ABCDEF0};

// Value-initialises the structure, so what is not set here is zero. The ids are copied as exactly
// 8 and 16 characters, padded with spaces and without a terminator, which is how the header check
// further down expects to find them.
DeviceInfo MakeDevice(const std::array<RomRegion, kRegionCount>& regions) {
  DeviceInfo info{};
  info.productCode = 0x00720001;
  std::memcpy(info.vendorId.data(), "NAVIR   ", 8);
  std::memcpy(info.productId.data(), "QOR-720KX       ", 16);
  info.regions = regions;
  info.canUpdate = 1;
  return info;
}

// Builds headers from device information and checks the span, the mask, the version and the exact
// bytes. The fields are also checked when the function returns false, so a refused header still
// has to be filled in completely.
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
  // Regions 0 to 3 set mask bits 0 to 3, and region 4 sets 0x8000. The version is that of the
  // highest present index. The base is the lowest start rounded down to a multiple of 0x80000:
  // 0x60010000 gives 0x60000000, 0xFFFFF gives 0x80000. The result is false when the range is
  // empty or ends more than 0x7FFFF above that base. Absent regions carry junk addresses, which
  // must not widen the span.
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
    // Preset with junk so that a field left unwritten shows, above all in the cases that return
    // false.
    std::memset(&header, 0xCC, sizeof header);

    EXPECT_EQ(BuildRomHeader(info, header), c.expected);
    EXPECT_EQ(header.regionMask, c.mask);
    EXPECT_EQ(header.lastRegionVersion, c.lastVersion);
    EXPECT_EQ(header.imageStart, c.start);
    EXPECT_EQ(header.imageEnd, c.end);
    EXPECT_EQ(header.imageBase, c.base);

    const std::vector<std::uint8_t> bytes = HeaderBytes(header);
    // The first eight bytes are the magic and the version 0x00010000, lowest byte first.
    EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 8),
              (std::vector<std::uint8_t>{'0', 'R', 'V', 'N', 0x00, 0x00, 0x01, 0x00}));
    // The vendor id at 16 to 23 and the product id at 24 to 39 lie next to each other, so a single
    // string covers both, padding included.
    EXPECT_EQ(std::string(bytes.begin() + 16, bytes.begin() + 40), "NAVIR   QOR-720KX       ");
    EXPECT_TRUE(std::all_of(bytes.begin() + 112, bytes.begin() + 252,
                            [](std::uint8_t b) { return b == 0; }));
    EXPECT_TRUE(
        std::all_of(bytes.begin() + 252, bytes.end(), [](std::uint8_t b) { return b == 0xFF; }));
    // An absent region is written as twelve 0xFF bytes in place of the junk addresses it was
    // given. A present one must match the device's entry byte for byte.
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
  // The two regions leave a gap at 0x8000..0xFFFF. The header describes one continuous range, so
  // the gap is saved too.
  const DeviceInfo info =
      MakeDevice({{{0x10203, 0, 0x7FFF}, kAbsent, {0x10100, 0x10000, 0x2FFFF}, kAbsent, kAbsent}});
  RomFileHeader built;
  ASSERT_TRUE(BuildRomHeader(info, built));
  // The gap holds pattern bytes as well, which shows that the file carries what the image has
  // there and not a filler.
  for (std::uint32_t i = 0; i < kRomImageSize; ++i) (*image_)[i] = PatternByte(i);
  const fs::path file = Path("download.zfw");

  EXPECT_EQ(SaveRomFile(file, built, *image_, progress_), kRomFileOk);
  // The range 0..0x2FFFF is 0x30000 bytes, or 192 KiB, and starts on a step boundary, so the
  // maximum and the step count agree.
  EXPECT_EQ(progress_.calls, TransferCalls(192, 192));
  std::vector<std::uint8_t> expected = HeaderBytes(built);
  expected.insert(expected.end(), image_->begin(), image_->begin() + 0x30000);
  EXPECT_EQ(ReadBytes(file), expected);
}

// Sends an image through a save, a load and a compare with a base other than 0. The base works out
// as 0x80000, so address 0x80400 has to land at index 0x400 in each of the three.
TEST_F(RomFileTest, SavedFileLoadsAndComparesAsTheImage) {
  const DeviceInfo info = MakeDevice(
      {{{0x10203, 0x80400, 0x8FFFF}, kAbsent, {0x10100, 0x90000, 0xEFFFF}, kAbsent, kAbsent}});
  RomFileHeader built;
  ASSERT_TRUE(BuildRomHeader(info, built));
  ASSERT_EQ(built.imageBase, 0x80000u);
  // The fixture's second buffer serves here as the source image. All of it is filled, so that
  // bytes outside the saved range can be told from the 0xFF a load leaves there.
  RomImage& source = *expected_;
  for (std::uint32_t i = 0; i < kRomImageSize; ++i) source[i] = PatternByte(i ^ 0x5555);
  const fs::path file = Path("roundtrip.zfw");
  ASSERT_EQ(SaveRomFile(file, built, source, progress_), kRomFileOk);

  image_->fill(0x00);
  EXPECT_EQ(LoadRomFile(file, header_, *image_, progress_), kRomFileOk);
  EXPECT_EQ(HeaderBytes(header_), HeaderBytes(built));
  for (std::uint32_t i = 0; i < kRomImageSize; ++i) {
    // 0x80400 - 0x80000 = 0x400 and 0xEFFFF - 0x80000 = 0x6FFFF bound the body, both inclusive.
    const bool inBody = i >= 0x400 && i <= 0x6FFFF;
    ASSERT_EQ((*image_)[i], inBody ? source[i] : 0xFF) << "index " << i;
  }
  // The source still differs from the loaded image outside the body. The compare succeeds because
  // it looks only at the range the header gives.
  EXPECT_EQ(CompareRomFile(file, header_, source, progress_), kRomFileOk);
}

TEST_F(RomFileTest, SaveWritesTheHeaderAsGiven) {
  // Save makes no header test beyond the range it must read from the image.
  RomFileHeader given = MakeHeader(0x100, 0x1FF, 0);
  // A load would refuse a file with this magic. The save must write it unchanged all the same, so
  // filling in a proper header is up to the caller.
  given.fileMagic = 0;
  given.reserved.fill(0x42);
  given.endMark = 0x01020304;
  image_->fill(0x3C);
  const fs::path file = Path("given.zfw");

  EXPECT_EQ(SaveRomFile(file, given, *image_, progress_), kRomFileOk);
  std::vector<std::uint8_t> expected = HeaderBytes(given);
  // The range 0x100..0x1FF is 0x100 bytes, taken from the image at the same indexes because the
  // base is 0.
  expected.insert(expected.end(), 0x100, 0x3C);
  EXPECT_EQ(ReadBytes(file), expected);
}

// An impossible range is refused before anything is touched: no progress call, no temporary file,
// and the existing target keeps its bytes. The result is a write failure, not the bad-header code
// that a load gives for the same ranges.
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

// The save does not create missing parent directories, and it makes no progress call when it
// cannot create its file.
TEST_F(RomFileTest, SaveIntoAMissingDirectoryCannotCreateTheFile) {
  const fs::path file = Path("missing") / "fw.zfw";
  EXPECT_EQ(SaveRomFile(file, MakeHeader(0, 0xFFF, 0), *image_, progress_), kRomFileOpenFailed);
  EXPECT_TRUE(progress_.calls.empty());
  EXPECT_TRUE(DirEntries().empty());
}

// A directory in the target's place is left alone together with its content, and no temporary file
// stays beside it.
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
  // Names the one call that goes wrong, and kNone makes the sink a pure recorder. Both write
  // faults depend on the order of writes: the header is the first write and the body begins with
  // the second.
  enum class Fault {
    kNone,
    kCreate,
    kAttributes,
    kHeaderWrite,
    kShortBodyWrite,
    kFlush,
    kClose,
    kReplace
  };

  explicit FaultySink(Fault fault) : fault_(fault) {}

  // The path is recorded before the fault takes effect, so a test can inspect the name even when
  // no file was made. Reporting `alreadyExists` as false makes this a final failure: the save must
  // give up instead of trying another name.
  std::FILE* CreateNew(const fs::path& path, bool& alreadyExists) override {
    calls.push_back("create");
    created.push_back(path);
    if (fault_ == Fault::kCreate) {
      alreadyExists = false;
      return nullptr;
    }
    return RomFileSink::CreateNew(path, alreadyExists);
  }
  // On the fault the real function is skipped altogether. The call is still recorded, so tests see
  // that it was attempted.
  bool KeepAttributes(std::FILE* file, const fs::path& original) override {
    calls.push_back("attributes");
    return fault_ != Fault::kAttributes && RomFileSink::KeepAttributes(file, original);
  }
  std::size_t Write(std::FILE* file, const void* data, std::size_t size) override {
    ++writes;
    // Nothing reaches the file and 0 is returned, which the save has to treat as a short write.
    if (fault_ == Fault::kHeaderWrite && writes == 1) return 0;
    // The first body write stores only half of its bytes.
    const bool cut = fault_ == Fault::kShortBodyWrite && writes == 2;
    // The real write is asked for half the bytes and its true result is returned, so the caller
    // sees a count that matches what lies in the file.
    const std::size_t stored = RomFileSink::Write(file, data, cut ? size / 2 : size);
    // The header, as the first write, is left out, so the total can be compared directly with the
    // body size and with the progress steps.
    if (writes > 1) bodyBytesStored += stored;
    return stored;
  }
  bool Flush(std::FILE* file) override {
    calls.push_back("flush");
    return fault_ != Fault::kFlush && RomFileSink::Flush(file);
  }
  bool Close(std::FILE* file) override {
    calls.push_back("close");
    // The file really is closed even when the fault then reports failure. Otherwise the handle
    // would leak, and an open file could get in the way of the removal that follows.
    const bool closed = RomFileSink::Close(file);
    return fault_ != Fault::kClose && closed;
  }
  // On the fault nothing is moved, so the temporary file is still there and the save has to remove
  // it.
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
  // Counts the header write as well. A sink serves one save only, since neither counter is reset.
  int writes = 0;
  std::uint64_t bodyBytesStored = 0;

 private:
  Fault fault_;
};

TEST_F(RomFileTest, FailedSaveLeavesTheExistingFileAndNoTemporaryFile) {
  using Fault = FaultySink::Fault;
  using Calls = std::vector<std::string>;
  // Each case gives the sink calls in order. Whatever fails after the file was created, the close
  // comes before the remove, and a flush or replace that was not reached does not appear. The
  // result code depends on the stage: creation, attributes and replacement give an open failure,
  // writing and flushing a write failure, closing its own code.
  struct Case {
    const char* name;
    Fault fault;
    std::int32_t expected;
    Calls calls;
    bool progressSetUp;  // then stepped for the body bytes stored
  };
  // The file to replace exists in every case, so the new one takes its attributes first.
  const Case kCases[] = {
      {"no failure",
       Fault::kNone,
       kRomFileOk,
       {"create", "attributes", "flush", "close", "replace"},
       true},
      {"create", Fault::kCreate, kRomFileOpenFailed, {"create"}, false},
      {"attributes",
       Fault::kAttributes,
       kRomFileOpenFailed,
       {"create", "attributes", "close", "remove"},
       false},
      {"header write",
       Fault::kHeaderWrite,
       kRomFileWriteFailed,
       {"create", "attributes", "close", "remove"},
       false},
      {"short body write",
       Fault::kShortBodyWrite,
       kRomFileWriteFailed,
       {"create", "attributes", "close", "remove"},
       true},
      {"flush",
       Fault::kFlush,
       kRomFileWriteFailed,
       {"create", "attributes", "flush", "close", "remove"},
       true},
      {"close",
       Fault::kClose,
       kRomFileCloseFailed,
       {"create", "attributes", "flush", "close", "remove"},
       true},
      {"replace",
       Fault::kReplace,
       kRomFileOpenFailed,
       {"create", "attributes", "flush", "close", "replace", "remove"},
       true},
  };
  const RomFileHeader header = MakeHeader(0, 0x2FFFF, 0);
  const std::uint64_t full = BodySize(header);
  const fs::path target = Path("fw.zfw");
  // Longer than the new file, so that a replacement that kept old bytes would show.
  const std::vector<std::uint8_t> old = RomFileBytes(MakeHeader(0x100, 0x500FF, 0), 0x50000);
  // The shift by one makes the new body differ from the old file's pattern, so old and new content
  // cannot be confused.
  for (std::uint32_t i = 0; i < kRomImageSize; ++i) (*image_)[i] = PatternByte(i + 1);
  std::vector<std::uint8_t> saved = HeaderBytes(header);
  saved.insert(saved.end(), image_->begin(), image_->begin() + static_cast<std::ptrdiff_t>(full));

  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Written anew each time because the case without a failure has replaced the file.
    WriteBytes(target, old);
    progress_.calls.clear();
    FaultySink sink(c.fault);

    EXPECT_EQ(SaveRomFile(target, header, *image_, progress_, sink), c.expected);
    EXPECT_EQ(sink.calls, c.calls);
    ASSERT_FALSE(sink.created.empty());
    // The temporary file must sit in the target's own directory, so that the final move is a
    // rename within one file system and not a copy.
    EXPECT_EQ(sink.created.front().parent_path(), dir_);
    EXPECT_NE(sink.created.front(), target);
    EXPECT_EQ(ReadBytes(target), c.expected == kRomFileOk ? saved : old);
    // The listing would show a leftover temporary file as a second name, whichever step failed.
    EXPECT_EQ(DirEntries(), std::set<std::string>{"fw.zfw"});
    // The whole body is stored unless the write itself fell short (or never began).
    EXPECT_EQ(sink.bodyBytesStored == full, c.progressSetUp && c.fault != Fault::kShortBodyWrite);
    // Steps follow the bytes the sink reports as stored, not the bytes the save asked for, so a
    // cut write moves the bar only as far as the file really grew. A failure before the first body
    // write leaves the bar untouched.
    EXPECT_EQ(progress_.calls, c.progressSetUp ? TransferCalls(static_cast<int>(full >> 10),
                                                               StepsOver(0, sink.bodyBytesStored))
                                               : std::vector<ProgressCall>{});
  }
}

// Claims the first `taken` names it is offered exist already.
class CrowdedSink : public RomFileSink {
 public:
  // Setting `alreadyExists` along with a null result tells the save that the name is taken and
  // another one is worth trying. With 3 the fourth name offered reaches the real file system.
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

// Checks that a taken name leads to a new and different one, and that the number of attempts has a
// limit.
TEST_F(RomFileTest, SaveTriesAnotherTemporaryNameWhenOneIsTaken) {
  const RomFileHeader header = MakeHeader(0, 0xFFF, 0);
  image_->fill(0x77);
  const fs::path target = Path("fw.zfw");

  CrowdedSink some(3);
  EXPECT_EQ(SaveRomFile(target, header, *image_, progress_, some), kRomFileOk);
  ASSERT_EQ(some.tried.size(), 4u);
  // A set drops duplicates, so a size of 4 shows that no name was offered twice.
  EXPECT_EQ(std::set<fs::path>(some.tried.begin(), some.tried.end()).size(), 4u);
  EXPECT_EQ(ReadBytes(target).size(), kRomFileHeaderSize + 0x1000);

  // A directory that answers "taken" for every name must not keep the save busy forever.
  fs::remove(target);
  CrowdedSink all(1000);
  EXPECT_EQ(SaveRomFile(target, header, *image_, progress_, all), kRomFileOpenFailed);
  // The sink would let attempt 1001 through, so the save has to give up on its own well before
  // that. The exact limit is left open.
  EXPECT_LT(all.tried.size(), 1000u);
  EXPECT_TRUE(DirEntries().empty());
}

// ---------------------------------------------------------------------------------------
// Progress of a file transfer after other transfers

TEST_F(RomFileTest, FileTransferCountsFromZeroWhateverTheBarShowedBefore) {
  // What the bar went through before the transfer. Some of these leave it with a minimum above 0,
  // or with a position far above the new maximum of 512.
  struct Before {
    const char* name;
    std::vector<ProgressCall> calls;
  };
  const Before kBefore[] = {
      {"a new bar", {}},
      {"read-back of 10001-2FFFF", Transfer(2, 6, 4)},
      {"erase of 40000-7FFFF and its message", Then(Transfer(8, 16, 8), kMessageReset)},
      {"transfer in a high ROM window", Transfer(0xC000, 0xC010, 16)},
  };
  // Each operation stops part-way, where its bar must stand at the KiB it has done.
  const RomFileHeader fileHeader = MakeHeader(0x80000, 0xFFFFF, 0x80000);  // maximum 512
  const std::uint64_t full = BodySize(fileHeader);
  const fs::path shortFile = Path("short.zfw");
  // The body breaks off 10 bytes after its hundredth KiB. It starts at index 0, so exactly 100
  // steps are due before the load fails.
  WriteBytes(shortFile, RomFileBytes(fileHeader, 100 * 1024 + 10));
  const fs::path fullFile = Path("full.zfw");
  WriteBytes(fullFile, RomFileBytes(fileHeader, full));
  // The expected image first matches the full file. The byte changed next, at index 102410, stops
  // the compare at the same point where the short file stops the load.
  FillExpectedImage(*expected_, fileHeader, full);
  (*expected_)[100 * 1024 + 10] ^= 0x01;

  for (const Before& before : kBefore) {
    SCOPED_TRACE(before.name);
    {
      ProgressRecorder bar;
      Apply(bar, before.calls);
      EXPECT_EQ(LoadRomFile(shortFile, header_, *image_, bar), kRomFileReadFailed);
      EXPECT_EQ(bar.min, 0);
      EXPECT_EQ(bar.max, 512);
      // The bar stays where the transfer stopped: a failed operation neither completes it nor
      // resets it.
      EXPECT_EQ(bar.position, 100) << "load";
    }
    {
      ProgressRecorder bar;
      Apply(bar, before.calls);
      EXPECT_EQ(CompareRomFile(fullFile, header_, *expected_, bar), kRomFileMismatch);
      EXPECT_EQ(bar.min, 0);
      EXPECT_EQ(bar.max, 512);
      EXPECT_EQ(bar.position, 100) << "compare";
    }
    {
      // The first body write stores 64 KiB of its 128.
      ProgressRecorder bar;
      Apply(bar, before.calls);
      FaultySink sink(FaultySink::Fault::kShortBodyWrite);
      EXPECT_EQ(SaveRomFile(Path("saved.zfw"), fileHeader, *expected_, bar, sink),
                kRomFileWriteFailed);
      EXPECT_EQ(bar.min, 0);
      EXPECT_EQ(bar.max, 512);
      EXPECT_EQ(bar.position, 64) << "save";
    }
  }
}

// ---------------------------------------------------------------------------------------
// Load and compare read regular files only

// Runs a load or compare of `file` on another thread. A call that blocks in the open or a
// read of a FIFO is released by a writer that comes and goes, so a fault cannot hang the
// test; it fails it.
std::int32_t ReadWithoutHanging(const fs::path& file, bool compare, RomImage& image) {
  // std::launch::async forces a real thread. A deferred call would run inside get() and could
  // block there for good. Capturing by reference is sound because this function waits for the
  // result before it returns.
  auto call = std::async(std::launch::async, [&] {
    NullProgress none;
    RomFileHeader header{};
    return compare ? CompareRomFile(file, header, image, none)
                   : LoadRomFile(file, header, image, none);
  });
  // The limit matters only when the call is stuck, since a refused or finished call is ready at
  // once.
  if (call.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    ADD_FAILURE() << "blocked on " << file;
#if !defined(_WIN32)
    // With O_NONBLOCK the open does not wait for a reader and fails if there is none. If the stuck
    // thread is waiting in its own open, this lets it proceed, and the close then gives it the end
    // of the file.
    const int fd = ::open(file.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
#endif
  }
  return call.get();
}

// Only a regular file, or a link that leads to one, may be read. A directory, FIFO or device gives
// an open failure without blocking, and the load still leaves the image all 0xFF.
TEST_F(RomFileTest, LoadAndCompareRefuseWhatIsNotARegularFile) {
  const RomFileHeader fileHeader = MakeHeader(0, 0xFFF, 0);
  WriteBytes(Path("fw.zfw"), RomFileBytes(fileHeader, BodySize(fileHeader)));
  FillExpectedImage(*expected_, fileHeader, BodySize(fileHeader));
  fs::create_directory(Path("folder.zfw"));
  struct Case {
    const char* name;
    fs::path file;
    std::int32_t expected;
  };
  std::vector<Case> cases = {
      {"regular file", Path("fw.zfw"), kRomFileOk},
      {"directory", Path("folder.zfw"), kRomFileOpenFailed},
  };
#if !defined(_WIN32)
  ASSERT_EQ(::mkfifo(Path("pipe.zfw").c_str(), 0600), 0);
  fs::create_symlink("fw.zfw", Path("link.zfw"));
  fs::create_symlink("pipe.zfw", Path("pipe-link.zfw"));
  cases.push_back({"FIFO", Path("pipe.zfw"), kRomFileOpenFailed});
  cases.push_back({"link to a FIFO", Path("pipe-link.zfw"), kRomFileOpenFailed});
  cases.push_back({"link to a regular file", Path("link.zfw"), kRomFileOk});
  // Some environments have no such device, so the case is added only when it exists.
  if (fs::exists("/dev/null")) cases.push_back({"device", "/dev/null", kRomFileOpenFailed});
#endif
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    image_->fill(0x00);
    EXPECT_EQ(ReadWithoutHanging(c.file, false, *image_), c.expected);
    // Zeros were put into the image beforehand, so either outcome shows that the load wrote it:
    // the file's content on success, the filler on refusal.
    if (c.expected == kRomFileOk) {
      EXPECT_EQ(FirstDifference(*image_, *expected_), -1);
    } else {
      EXPECT_TRUE(
          std::all_of(image_->begin(), image_->end(), [](std::uint8_t b) { return b == 0xFF; }));
    }
    EXPECT_EQ(ReadWithoutHanging(c.file, true, *expected_), c.expected);
  }
}

// ---------------------------------------------------------------------------------------
// Save: what a replaced file keeps

#if !defined(_WIN32)

unsigned ModeOf(const fs::path& path) {
  // Follows links and masks off the file type, leaving the permission bits with set-id and sticky.
  // If the stat fails, a test failure is recorded and 0 is returned.
  struct stat status {};
  EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
  return status.st_mode & 07777;
}

// No valid file is longer than its header and the largest body: a longer one (a sparse
// file of gigabytes, say) is refused before a byte of it is read, by load and compare.
TEST_F(RomFileTest, AFileLongerThanAnyValidOneIsNotRead) {
  // The header spans the whole image and the body fills it, so this file has exactly the greatest
  // valid length.
  const std::vector<std::uint8_t> whole =
      RomFileBytes(MakeHeader(0, kRomImageLastIndex, 0), kRomImageSize);
  ASSERT_EQ(whole.size(), kLongestRomFile);
  const struct {
    const char* what;
    std::uint64_t size;
    std::int32_t expected;
  } cases[] = {
      {"the longest valid file", kLongestRomFile, kRomFileOk},
      {"one byte more", kLongestRomFile + 1, kRomFileReadFailed},
      {"20 GiB, mostly a hole", std::uint64_t{20} << 30, kRomFileReadFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path file = Path("long.zfw");
    WriteBytes(file, whole);
    // Growing the file adds zeros after valid content. On file systems with sparse files, 20 GiB
    // take up hardly any space. The limit concerns the total length: a smaller body may be
    // followed by extra bytes, but here a single byte more is too many.
    fs::resize_file(file, c.size);
    std::vector<std::uint8_t> rest;
    // The vector handed in for the rest must stay empty, both for the file that fits exactly and
    // for those refused.
    EXPECT_EQ(LoadRomFile(file, header_, *image_, progress_, &rest), c.expected);
    EXPECT_TRUE(rest.empty());
    EXPECT_EQ(CompareRomFile(file, header_, *image_, progress_),
              c.expected == kRomFileOk ? kRomFileOk : kRomFileReadFailed);
    // The predicate must draw the line at the same size as the load and the compare.
    EXPECT_EQ(LongerThanAnyRomFile(c.size), c.expected != kRomFileOk);
  }
}

// A save through a link must write the file at the end of the chain and leave each link a link.
// Replacing the link itself would put the new content beside the real file and leave that one
// outdated.
TEST_F(RomFileTest, SaveThroughASymbolicLinkReplacesTheFileItNames) {
  struct Link {
    std::string name;
    std::string target;  // relative to the case's directory; "/" first: made absolute
  };
  struct Case {
    const char* name;
    std::vector<Link> links;
    std::string file;  // the file the first link names in the end
    bool fileExists;
  };
  // A relative target counts from the folder of the link that holds it. In the last case
  // real/mid.zfw names fw-1.00.zfw, which means real/fw-1.00.zfw and not a file beside fw.zfw.
  const Case kCases[] = {
      {"relative link", {{"fw.zfw", "real/fw-1.00.zfw"}}, "real/fw-1.00.zfw", true},
      {"absolute link", {{"fw.zfw", "/real/fw-1.00.zfw"}}, "real/fw-1.00.zfw", true},
      {"chain of links",
       {{"fw.zfw", "mid.zfw"}, {"mid.zfw", "real/fw-1.00.zfw"}},
       "real/fw-1.00.zfw",
       true},
      {"link into another folder's link",
       {{"fw.zfw", "real/mid.zfw"}, {"real/mid.zfw", "fw-1.00.zfw"}},
       "real/fw-1.00.zfw",
       true},
  };
  const RomFileHeader header = MakeHeader(0, 0x1FFF, 0);
  for (std::uint32_t i = 0; i < kRomImageSize; ++i) (*image_)[i] = PatternByte(i + 3);
  std::vector<std::uint8_t> saved = HeaderBytes(header);
  saved.insert(saved.end(), image_->begin(), image_->begin() + 0x2000);
  const std::vector<std::uint8_t> old = RomFileBytes(MakeHeader(0, 0xFFF, 0), 0x1000);

  int n = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = Path("case" + std::to_string(n++));
    fs::create_directories(dir / "real");
    if (c.fileExists) WriteBytes(dir / c.file, old);
    std::set<std::string> names = {"real"};
    for (const Link& link : c.links) {
      // A leading slash marks a target to be made absolute: it is cut off and the rest is appended
      // to the case's directory.
      const fs::path target =
          link.target.front() == '/' ? dir / link.target.substr(1) : fs::path(link.target);
      // A link may be created before the file or link it names exists, so the order within a chain
      // does not matter.
      fs::create_symlink(target, dir / link.name);
      // Only links in the top folder belong in its listing. Those under "real" are gathered for
      // the second listing below.
      if (fs::path(link.name).parent_path().empty()) names.insert(link.name);
    }

    EXPECT_EQ(SaveRomFile(dir / "fw.zfw", header, *image_, progress_), kRomFileOk);
    // Without this check a save that replaced the link by a file could still leave the right names
    // in the folder.
    for (const Link& link : c.links) {
      EXPECT_TRUE(fs::is_symlink(dir / link.name)) << link.name;
    }
    EXPECT_EQ(ReadBytes(dir / c.file), saved);
    // No temporary file left in either folder.
    std::set<std::string> entries;
    for (const auto& entry : fs::directory_iterator(dir)) {
      entries.insert(entry.path().filename().string());
    }
    EXPECT_EQ(entries, names);
    std::set<std::string> inReal;
    for (const auto& entry : fs::directory_iterator(dir / "real")) {
      inReal.insert(entry.path().filename().string());
    }
    std::set<std::string> expectedInReal = {fs::path(c.file).filename().string()};
    for (const Link& link : c.links) {
      if (fs::path(link.name).parent_path() == "real") {
        expectedInReal.insert(fs::path(link.name).filename().string());
      }
    }
    EXPECT_EQ(inReal, expectedInReal);
  }
}

#ifndef _WIN32
TEST_F(RomFileTest, SaveThroughAPlantedLinkReplacesNothingElsewhere) {
  // What a link in the folder the user names may make a save do: never create a file at
  // the end of a link to nothing, never follow another user's link in a shared folder.
  const fs::path shared = Path("shared");
  const fs::path elsewhere = Path("elsewhere");
  fs::create_directories(shared);
  fs::create_directories(elsewhere);
  const std::vector<std::uint8_t> old = RomFileBytes(MakeHeader(0, 0xFFF, 0), 0x1000);
  WriteBytes(elsewhere / "secret.zfw", old);
  struct Case {
    const char* what;
    fs::path target;
    bool sharedForAll;      // the folder of the link is sticky and writable by everyone
    bool anotherUsersLink;  // the link belongs to a user other than this one and the folder's
  };
  const Case cases[] = {
      {"a link to nothing", elsewhere / "new.zfw", false, false},
      {"another user's link in a shared folder", elsewhere / "secret.zfw", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Removes the link itself, not the file it names. In the first round there is nothing to
    // remove, which is no error.
    fs::remove(shared / "rom.zfw");
    ::chmod(shared.c_str(), c.sharedForAll ? 01777 : 0755);
    fs::create_symlink(c.target, shared / "rom.zfw");
    if (c.anotherUsersLink) {
      if (::geteuid() != 0) GTEST_SKIP() << "needs root, to give the link to another user";
      // lchown changes the owner of the link and not of the file it points to.
      ASSERT_EQ(::lchown((shared / "rom.zfw").c_str(), 65534, 65534), 0);
    }
    // Both kinds of link are refused as an open failure, with the link left in place and nothing
    // written in the other folder.
    EXPECT_EQ(SaveRomFile(shared / "rom.zfw", MakeHeader(0, 0x1FFF, 0), *image_, progress_),
              kRomFileOpenFailed);
    EXPECT_EQ(ReadBytes(elsewhere / "secret.zfw"), old);
    EXPECT_FALSE(fs::exists(elsewhere / "new.zfw"));
    EXPECT_TRUE(fs::is_symlink(shared / "rom.zfw"));
  }
  // The folder's owner's link, and the user's own, are followed as the kernel follows them.
  fs::remove(shared / "rom.zfw");
  // The folder still has the sticky, world-writable mode of the last case. What differs is that
  // this user made the link, so the save follows it and replaces the file at its end.
  fs::create_symlink(elsewhere / "secret.zfw", shared / "rom.zfw");
  EXPECT_EQ(SaveRomFile(shared / "rom.zfw", MakeHeader(0, 0x1FFF, 0), *image_, progress_),
            kRomFileOk);
  EXPECT_NE(ReadBytes(elsewhere / "secret.zfw"), old);
}

#endif

// Two links that name each other must end in an open failure instead of an endless search, and
// both must remain as they were.
TEST_F(RomFileTest, SaveThroughALinkThatNeverEndsCannotCreateTheFile) {
  fs::create_symlink("b.zfw", Path("a.zfw"));
  fs::create_symlink("a.zfw", Path("b.zfw"));
  EXPECT_EQ(SaveRomFile(Path("a.zfw"), MakeHeader(0, 0xFFF, 0), *image_, progress_),
            kRomFileOpenFailed);
  EXPECT_EQ(fs::read_symlink(Path("a.zfw")), "b.zfw");
  EXPECT_EQ(DirEntries(), (std::set<std::string>{"a.zfw", "b.zfw"}));
}

// A save puts a new file in the old one's place, so the mode has to be carried over explicitly.
// The modes 0444 and 0000 also show that replacing a file does not require permission to write to
// it.
TEST_F(RomFileTest, ReplacedFileKeepsItsPermissionBits) {
  const RomFileHeader header = MakeHeader(0, 0xFFF, 0);
  image_->fill(0x5C);
  const fs::path target = Path("fw.zfw");
  for (const unsigned mode : {0600u, 0640u, 0604u, 0755u, 0444u, 0000u}) {
    SCOPED_TRACE(mode);
    fs::remove(target);  // read-only since the case before
    WriteBytes(target, {1, 2, 3});
    ASSERT_EQ(::chmod(target.c_str(), mode), 0);
    EXPECT_EQ(SaveRomFile(target, header, *image_, progress_), kRomFileOk);
    // The mode must be checked before the next chmod, which changes it to make the file readable.
    EXPECT_EQ(ModeOf(target), mode);
    ASSERT_EQ(::chmod(target.c_str(), 0600), 0);  // readable, also when not run as root
    EXPECT_EQ(ReadBytes(target).size(), kRomFileHeaderSize + 0x1000);
  }
  // A new file gets the mode of any new file.
  WriteBytes(Path("reference"), {1});
  EXPECT_EQ(SaveRomFile(Path("new.zfw"), header, *image_, progress_), kRomFileOk);
  // The mode of a new file depends on the umask of the process, so it is compared with another
  // newly made file and not with a fixed number.
  EXPECT_EQ(ModeOf(Path("new.zfw")), ModeOf(Path("reference")));
}

// Replacing a FIFO with a regular file would destroy it, so the save refuses, whether the FIFO is
// named directly or through a link, and leaves no temporary file behind.
TEST_F(RomFileTest, SaveRefusesToReplaceWhatIsNotARegularFile) {
  ASSERT_EQ(::mkfifo(Path("pipe.zfw").c_str(), 0600), 0);
  fs::create_symlink("pipe.zfw", Path("link.zfw"));
  for (const char* name : {"pipe.zfw", "link.zfw"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(SaveRomFile(Path(name), MakeHeader(0, 0xFFF, 0), *image_, progress_),
              kRomFileOpenFailed);
    EXPECT_TRUE(fs::is_fifo(Path("pipe.zfw")));
    EXPECT_TRUE(fs::is_symlink(Path("link.zfw")));
    EXPECT_EQ(DirEntries(), (std::set<std::string>{"pipe.zfw", "link.zfw"}));
  }
}

#endif  // !_WIN32

// ---------------------------------------------------------------------------------------
// Save: temporary files that earlier saves left behind

// The name of the temporary file that a save of `target` makes, from a save that makes it.
std::string TemporaryNameOfASave(const fs::path& target, const RomImage& image) {
  // A sink without a fault serves only to record the path. The save leaves the finished target in
  // the folder, and the temporary name is free again by the time it is returned. The result is
  // empty if no file was created, so callers check the length before cutting it up.
  FaultySink sink(FaultySink::Fault::kNone);
  NullProgress none;
  EXPECT_EQ(SaveRomFile(target, MakeHeader(0, 0xFFF, 0), image, none, sink), kRomFileOk);
  return sink.created.empty() ? std::string() : sink.created.front().filename().string();
}

// Each save also tidies up temporary files in the target's folder. This pins which names it may
// remove, judged by target, host, process and age. The sample names are taken before the stale
// files are planted, because those sample saves would otherwise tidy them away.
TEST_F(RomFileTest, SaveRemovesOnlyItsOwnStaleTemporaryFiles) {
  image_->fill(0x42);
  const fs::path target = Path("fw.zfw");
  // ".romtool-<target>-<host>-<pid>-<random>.tmp"
  const std::string made = TemporaryNameOfASave(target, *image_);
  const std::string other = TemporaryNameOfASave(Path("other.zfw"), *image_);
  ASSERT_GE(made.size(), 27u);
  ASSERT_GE(other.size(), 27u);
  // ".romtool-" takes 9 characters, the target part 8 and its dash 1, so the host part begins at
  // index 18. Its 8 characters and a dash end at 27.
  const std::string ours = made.substr(0, 27);           // ".romtool-<target>-<host>-"
  const std::string ofOther = other.substr(0, 27);       // another file's
  std::string ofOtherHost = ours;                        // another computer's
  // Swapping the digit for another one keeps the name well formed while making sure that the host
  // differs.
  ofOtherHost[18] = ofOtherHost[18] == '0' ? '1' : '0';  // first digit of <host>
  ASSERT_NE(ours, ofOther);

#if defined(_WIN32)
  const std::string self = std::to_string(::_getpid());
#else
  const std::string self = std::to_string(::getpid());
  // A process that has ended.
  const pid_t child = ::fork();
  // The child leaves through _exit, so it runs neither the remaining tests nor the fixture's
  // clean-up, which would delete the directory the parent is using.
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  // Until it has been waited for, an ended child still occupies its process id and looks alive to
  // a check of that id.
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  const std::string ended = std::to_string(child);
#endif

  struct Entry {
    std::string name;
    bool old;  // last modified an hour ago
    bool removed;
    bool directory = false;
  };
  // A fresh file stays while its process runs and goes once that process has ended. An old one
  // goes even if the process id is in use. For another host the process cannot be judged, so only
  // age counts. Files for another target stay whatever their age, as do directories and names that
  // do not fit the pattern. The short form with eight hex digits is removed by age alone.
  const std::vector<Entry> entries = {
    {ours + self + "-0badf00d.tmp", false, false},
    {ours + self + "-1badf00d.tmp", true, true},
#if !defined(_WIN32)
    {ours + ended + "-2badf00d.tmp", false, true},
    {ofOtherHost + ended + "-3badf00d.tmp", false, false},
    {ofOther + ended + "-4badf00d.tmp", false, false},
    // Windows cannot date a directory back.
    {ours + self + "-7badf00d.tmp", true, false, true},
#endif
    {ofOtherHost + self + "-5badf00d.tmp", true, true},
    {ofOther + self + "-6badf00d.tmp", true, false},
    {ours + "x-8badf00d.tmp", true, false},
    {ours + self + "-9badf00d.tmp.part", true, false},
    {".romtool-0123abcd.tmp", true, true},
    {".romtool-4567cdef.tmp", false, false},
    {".romtool-notes.tmp", true, false},
    {".fw.zfw.swp", true, false},
  };
  // The two saves that supplied the sample names left their finished files behind, which also
  // explains the + 2 in the count below.
  std::set<std::string> kept = {"fw.zfw", "other.zfw"};
  const auto anHourAgo = fs::file_time_type::clock::now() - std::chrono::hours(1);
  for (const Entry& e : entries) {
    const fs::path path = Path(e.name);
    if (e.directory) {
      fs::create_directory(path);
    } else {
      WriteBytes(path, {7, 7, 7});
    }
    // The time is set after the content is written, because writing would make the file new again.
    if (e.old) fs::last_write_time(path, anHourAgo);
    if (!e.removed) kept.insert(e.name);
  }
  // Makes sure that each planted entry exists under a name of its own before the save, so a
  // missing one later was removed by the save.
  ASSERT_EQ(DirEntries().size(), entries.size() + 2);

  EXPECT_EQ(SaveRomFile(target, MakeHeader(0, 0xFFF, 0), *image_, progress_), kRomFileOk);
  EXPECT_EQ(DirEntries(), kept);
}

// ---------------------------------------------------------------------------------------
// Save without replacing

TEST_F(RomFileTest, NewFileOnlySaveNeverReplacesAnything) {
  const RomFileHeader header = MakeHeader(0, 0xFFF, 0);
  image_->fill(0x6E);
  const std::vector<std::uint8_t> old = {'o', 'l', 'd'};
  WriteBytes(Path("file.zfw"), old);
  fs::create_directory(Path("folder.zfw"));
  std::vector<std::string> taken = {"file.zfw", "folder.zfw"};
#if !defined(_WIN32)
  fs::create_symlink("file.zfw", Path("link.zfw"));
  // A link to nothing still occupies its name. A test that followed the link would report the name
  // as free, so this case guards against relying on one.
  fs::create_symlink("nothing.zfw", Path("dangling.zfw"));
  taken.insert(taken.end(), {"link.zfw", "dangling.zfw"});
#endif
  const std::set<std::string> before = DirEntries();
  for (const std::string& name : taken) {
    SCOPED_TRACE(name);
    // The refusal has to come before the transfer begins, so no progress call may be recorded.
    progress_.calls.clear();
    EXPECT_EQ(SaveRomFile(Path(name), header, *image_, progress_, RomFileSaveMode::kNewFileOnly),
              kRomFileOpenFailed);
    EXPECT_TRUE(progress_.calls.empty());
    EXPECT_EQ(ReadBytes(Path("file.zfw")), old);
    // The listing also shows that nothing.zfw was not created through the dangling link and that
    // no temporary file remains.
    EXPECT_EQ(DirEntries(), before);
  }

  // A free name works as in an ordinary save, with the header followed by the 0x1000 body bytes.
  EXPECT_EQ(SaveRomFile(Path("new.zfw"), header, *image_, progress_, RomFileSaveMode::kNewFileOnly),
            kRomFileOk);
  std::vector<std::uint8_t> saved = HeaderBytes(header);
  saved.insert(saved.end(), 0x1000, 0x6E);
  EXPECT_EQ(ReadBytes(Path("new.zfw")), saved);
  std::set<std::string> after = before;
  after.insert("new.zfw");
  EXPECT_EQ(DirEntries(), after);
}

// Another process writes the file the moment this save has closed its temporary file.
class LateRivalSink : public RomFileSink {
 public:
  LateRivalSink(fs::path target, std::vector<std::uint8_t> bytes)
      : target_(std::move(target)), bytes_(std::move(bytes)) {}
  bool Close(std::FILE* file) override {
    // The rival's file appears after the temporary file is complete but before it is moved into
    // place, the last moment at which an earlier look at the target would still have found the
    // name free.
    const bool closed = RomFileSink::Close(file);
    WriteBytes(target_, bytes_);
    return closed;
  }

 private:
  fs::path target_;
  std::vector<std::uint8_t> bytes_;
};

TEST_F(RomFileTest, NewFileOnlySaveLosesToAFileMadeWhileItRuns) {
  const RomFileHeader header = MakeHeader(0, 0xFFF, 0);
  image_->fill(0x6E);
  const fs::path target = Path("backup.zfw");
  const std::vector<std::uint8_t> rivals = {'r', 'i', 'v', 'a', 'l'};

  LateRivalSink sink(target, rivals);
  // A check at the start of the save would miss this file, so the refusal has to come from the
  // final step itself. The rival's bytes must survive and the temporary file must be gone.
  EXPECT_EQ(SaveRomFile(target, header, *image_, progress_, sink, RomFileSaveMode::kNewFileOnly),
            kRomFileOpenFailed);
  EXPECT_EQ(ReadBytes(target), rivals);
  EXPECT_EQ(DirEntries(), std::set<std::string>{"backup.zfw"});

  // Replacing, the save wins.
  fs::remove(target);
  LateRivalSink again(target, rivals);
  EXPECT_EQ(SaveRomFile(target, header, *image_, progress_, again), kRomFileOk);
  // The size tells the save's content from the rival's five bytes.
  EXPECT_EQ(ReadBytes(target).size(), kRomFileHeaderSize + 0x1000);
  EXPECT_EQ(DirEntries(), std::set<std::string>{"backup.zfw"});
}

}  // namespace
