// Load, compare and save of a whole 512 KiB image against the bare system calls that move
// the same bytes. The file operations should stay within 1.5x of their bare counterpart.
//
// Files go to $ROMFILE_BENCH_DIR, else the system's temporary directory. The save is timed
// twice: as shipped (flushed to the storage device and renamed into place), next to bare
// write + fsync + rename, and with the flush to the device left out, next to a bare write.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include <fcntl.h>
#if defined(_WIN32)
#include <io.h>
#else
#include <unistd.h>
#endif

#include "progress.h"
#include "romfile.h"

#ifndef O_BINARY
// POSIX systems have no text mode and may lack this flag; zero leaves the open calls unchanged
// there. On Windows the real flag prevents newline translation of the image bytes.
#define O_BINARY 0
#endif

namespace fs = std::filesystem;

namespace {

// A sink that leaves the flush to the storage device to the operating system.
class NoSyncSink : public RomFileSink {
 public:
  // fflush hands the buffered bytes to the operating system without waiting for the storage
  // device.
  bool Flush(std::FILE* file) override { return std::fflush(file) == 0; }
};

// A whole-image file and the image it holds, made once per process.
struct Fixture {
  // The members' own initializers run before this body, so both images are already allocated when
  // it fills one of them.
  Fixture() {
    const char* dir = std::getenv("ROMFILE_BENCH_DIR");
    // An empty variable counts as unset.
    directory = (dir != nullptr && *dir != '\0') ? fs::path(dir) : fs::temp_directory_path();
    file = directory / "romfile_bench.zfw";
    target = directory / "romfile_bench_out.zfw";
    header.fileMagic = kRomFileMagic;
    header.headerVersion = kRomHeaderVersion;
    header.endMark = kRomHeaderEndMark;
    // The end address is inclusive: 0x80000 to 0xFFFFF is 0x80000 bytes, the whole 512 KiB image.
    header.imageStart = 0x80000;
    header.imageEnd = 0xFFFFF;
    header.imageBase = 0x80000;
    // Multiplying by 7 steps through all 256 byte values, and the shifted term adds one per 512
    // bytes so that neighbouring blocks differ: offset 0 holds 0, offset 512 holds 1.
    for (std::uint32_t i = 0; i < kRomImageSize; ++i)
      (*image)[i] = static_cast<std::uint8_t>(i * 7 + (i >> 9));
    NullProgress progress;
    // The read and compare benchmarks all need this file, so there is no point in going on without
    // it.
    if (SaveRomFile(file, header, *image, progress) != kRomFileOk) std::abort();
  }
  // The error_code overloads keep the destructor from throwing, and a target that no benchmark
  // created is no problem.
  ~Fixture() {
    std::error_code error;
    fs::remove(file, error);
    fs::remove(target, error);
  }

  fs::path directory;
  fs::path file;
  fs::path target;
  RomFileHeader header{};
  std::unique_ptr<RomImage> image = std::make_unique<RomImage>();
  // Receives what the benchmarks read, so that `image` stays intact as the reference for comparing
  // and saving.
  std::unique_ptr<RomImage> scratch = std::make_unique<RomImage>();
};

// Built on the first call, which each benchmark makes before its timed loop, and destroyed at
// normal program exit, which removes the files.
Fixture& Data() {
  static Fixture fixture;
  return fixture;
}

constexpr std::int64_t kFileBytes = kRomFileHeaderSize + kRomImageSize;

// A short count and the -1 of an error both give false; there is no retry for the remainder.
bool ReadAll(int fd, void* data, unsigned size) {
  return static_cast<long long>(::read(fd, data, size)) == size;
}

bool WriteAll(int fd, const void* data, unsigned size) {
  return static_cast<long long>(::write(fd, data, size)) == size;
}

void BM_LoadRomFile(benchmark::State& state) {
  Fixture& data = Data();
  NullProgress progress;
  RomFileHeader header;
  for (auto _ : state) {
    if (LoadRomFile(data.file, header, *data.scratch, progress) != kRomFileOk) {
      state.SkipWithError("load failed");
    }
    // Makes the loaded bytes count as used, so the optimizer cannot drop the work that produced
    // them.
    benchmark::DoNotOptimize(data.scratch->data());
  }
  state.SetBytesProcessed(state.iterations() * kFileBytes);
}

void BM_BareRead(benchmark::State& state) {
  Fixture& data = Data();
  RomFileHeader header;
  for (auto _ : state) {
    const int fd = ::open(data.file.string().c_str(), O_RDONLY | O_BINARY);
    bool ok = fd >= 0 && ReadAll(fd, &header, sizeof header) &&
              ReadAll(fd, data.scratch->data(), kRomImageSize);
    // close stands before `ok` so that it runs even after a failed read; the other order would
    // leak the descriptor.
    if (fd >= 0) ok = ::close(fd) == 0 && ok;
    if (!ok) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(data.scratch->data());
  }
  state.SetBytesProcessed(state.iterations() * kFileBytes);
}

void BM_CompareRomFile(benchmark::State& state) {
  Fixture& data = Data();
  NullProgress progress;
  RomFileHeader header;
  for (auto _ : state) {
    // The file was saved from this same image, so a match requires going through all the bytes
    // rather than stopping at an early difference.
    if (CompareRomFile(data.file, header, *data.image, progress) != kRomFileOk) {
      state.SkipWithError("compare failed");
    }
  }
  state.SetBytesProcessed(state.iterations() * kFileBytes);
}

void BM_BareReadAndMemcmp(benchmark::State& state) {
  Fixture& data = Data();
  RomFileHeader header;
  for (auto _ : state) {
    const int fd = ::open(data.file.string().c_str(), O_RDONLY | O_BINARY);
    bool ok = fd >= 0 && ReadAll(fd, &header, sizeof header) &&
              ReadAll(fd, data.scratch->data(), kRomImageSize) &&
              std::memcmp(data.scratch->data(), data.image->data(), kRomImageSize) == 0;
    if (fd >= 0) ok = ::close(fd) == 0 && ok;
    if (!ok) state.SkipWithError("read failed");
  }
  state.SetBytesProcessed(state.iterations() * kFileBytes);
}

void BM_SaveRomFile(benchmark::State& state) {
  Fixture& data = Data();
  NullProgress progress;
  for (auto _ : state) {
    // Writes to `target`, leaving the file that the read benchmarks use untouched.
    if (SaveRomFile(data.target, data.header, *data.image, progress) != kRomFileOk) {
      state.SkipWithError("save failed");
    }
  }
  state.SetBytesProcessed(state.iterations() * kFileBytes);
}

void BM_BareWriteSyncRename(benchmark::State& state) {
  Fixture& data = Data();
  const fs::path temporary = data.directory / ".romfile_bench.tmp";
  for (auto _ : state) {
    // O_EXCL makes the open fail if the temporary file already exists. The rename below frees the
    // name again for the next iteration.
    const int fd = ::open(temporary.string().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_BINARY, 0666);
    bool ok = fd >= 0 && WriteAll(fd, &data.header, sizeof data.header) &&
              WriteAll(fd, data.image->data(), kRomImageSize);
#if defined(_WIN32)
    // _commit is the Windows counterpart of fsync.
    if (fd >= 0) ok = ::_commit(fd) == 0 && ok;
#else
    if (fd >= 0) ok = ::fsync(fd) == 0 && ok;
#endif
    if (fd >= 0) ok = ::close(fd) == 0 && ok;
    std::error_code error;
    // Runs after a failed write too, so that a leftover temporary file does not block the next
    // exclusive open. From the second iteration on it replaces an existing target.
    fs::rename(temporary, data.target, error);
    if (!ok || error) state.SkipWithError("write failed");
  }
  state.SetBytesProcessed(state.iterations() * kFileBytes);
}

// Differs from BM_SaveRomFile only in the sink, so the gap between the two is the cost of flushing
// to the device.
void BM_SaveRomFileNoSync(benchmark::State& state) {
  Fixture& data = Data();
  NullProgress progress;
  NoSyncSink sink;
  for (auto _ : state) {
    if (SaveRomFile(data.target, data.header, *data.image, progress, sink) != kRomFileOk) {
      state.SkipWithError("save failed");
    }
  }
  state.SetBytesProcessed(state.iterations() * kFileBytes);
}

void BM_BareWrite(benchmark::State& state) {
  Fixture& data = Data();
  for (auto _ : state) {
    const int fd =
        ::open(data.target.string().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_BINARY, 0666);
    bool ok = fd >= 0 && WriteAll(fd, &data.header, sizeof data.header) &&
              WriteAll(fd, data.image->data(), kRomImageSize);
    if (fd >= 0) ok = ::close(fd) == 0 && ok;
    if (!ok) state.SkipWithError("write failed");
  }
  state.SetBytesProcessed(state.iterations() * kFileBytes);
}

// Wall time is what matters here: a thread blocked on the disk uses no CPU time, so CPU-based
// figures would hide most of an fsync and inflate the byte rate.
BENCHMARK(BM_LoadRomFile)->UseRealTime();
BENCHMARK(BM_BareRead)->UseRealTime();
BENCHMARK(BM_CompareRomFile)->UseRealTime();
BENCHMARK(BM_BareReadAndMemcmp)->UseRealTime();
BENCHMARK(BM_SaveRomFile)->UseRealTime();
BENCHMARK(BM_BareWriteSyncRename)->UseRealTime();
BENCHMARK(BM_SaveRomFileNoSync)->UseRealTime();
BENCHMARK(BM_BareWrite)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
