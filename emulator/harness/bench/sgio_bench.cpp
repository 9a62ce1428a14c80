// What a 512 KiB ROM write, commit and read-back costs through SG_IO: the real
// libnvrscio.so in a process under umockdev, the device model in the harness.
//
// Started plainly, the program builds the testbed and runs itself inside it.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <vector>

#include "emulator/qor_device.h"
#include "nvrscio.h"
#include "sg_testbed.h"

namespace {

// At 32 KiB a chunk, the ROM takes 0x80000 / 0x8000 = 16 commands each way. The ROM size must stay
// a multiple of the chunk, or the last chunk would run past the buffers.
constexpr std::uint32_t kChunk = 0x8000;
constexpr std::uint32_t kRomSize = 0x80000;

void WriteCommitReadBack(benchmark::State& state) {
  if (NvrScScan(nullptr, "QOR-BENCH") != 1) {
    state.SkipWithError("no emulated device");
    return;
  }
  std::vector<std::uint8_t> image(kRomSize), back(kRomSize);
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i * 3);
  for (auto _ : state) {
    std::uint8_t sum = 0;
    for (std::uint32_t a = 0; a < kRomSize; a += kChunk) {
      for (std::uint32_t i = 0; i < kChunk; ++i)
        sum = static_cast<std::uint8_t>(sum + image[a + i]);
      if (NvrScWriteBuffer(0, 4, 0, a, image.data() + a, kChunk) != 0) state.SkipWithError("write");
    }
    // Byte 0 is the sum of the whole image modulo 256, so it can only be sent after the last chunk
    // has been added.
    std::uint8_t list[2] = {sum, 0};
    if (NvrScWriteBuffer(0, 5, 0, 0, list, 2) != 0) state.SkipWithError("commit");
    std::uint8_t status[128] = {};
    // Polls until bit 0 of byte 4 is set. A failed read may leave the bit clear, so the error test
    // is what ends the loop then.
    do {
      if (NvrScReadBuffer(0, 2, 4, 0x1080, status, sizeof status) != 0)
        state.SkipWithError("status");
    } while ((status[4] & 1) == 0 && !state.error_occurred());
    for (std::uint32_t a = 0; a < kRomSize; a += kChunk) {
      if (NvrScReadBuffer(0, 2, 0xA0, a, back.data() + a, kChunk) != 0) state.SkipWithError("read");
    }
    if (back != image) state.SkipWithError("read-back differs");
  }
  // Each iteration moves the ROM twice, out and back: 1 MiB.
  state.SetBytesProcessed(state.iterations() * 2 * kRomSize);
  NvrScFree();
}
BENCHMARK(WriteCommitReadBack)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // The testbed sets UMOCKDEV_DIR for its child, so the inner run goes straight to the benchmarks
  // instead of nesting another testbed.
  if (std::getenv("UMOCKDEV_DIR") == nullptr) {
    emulator::SteadyClock clock;
    emulator::QorDeviceConfig config;
    config.programmingTime = std::chrono::milliseconds(0);
    emulator::QorDevice device(config, clock);
    emulator::SgDevice node;
    // The node holds a plain pointer: the device is declared before the testbed so that it
    // outlives it.
    node.target = &device;
    emulator::SgTestbed testbed({node});
    std::vector<std::string> args = {"/proc/self/exe"};
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    return testbed.Run(args, std::chrono::minutes(10));
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
