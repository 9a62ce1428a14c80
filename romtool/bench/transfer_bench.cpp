// WriteRom + ReadRom of a whole 512 KiB image on an in-process emulated device, next to the
// device model's own cost for the same commands. The layer and the library should add
// little to the model: within 1.1x.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "emulator/in_process_devices.h"
#include "progress.h"
#include "qor720kx.h"

namespace {

constexpr std::uint32_t kChunk = 0x8000;

emulator::QorDeviceConfig Instant() {
  emulator::QorDeviceConfig config;
  config.programmingTime = std::chrono::milliseconds(0);
  return config;
}

void ThroughTheLayer(benchmark::State& state) {
  emulator::InProcessDevices devices;
  devices.Add(Instant(), 1);
  devices.Attach();
  if (OpenDevice() != 1) state.SkipWithError("no device");
  auto image = std::make_unique<RomImage>();
  image->fill(0x3C);
  NullProgress progress;
  for (auto _ : state) {
    if (!WriteRom(0, 0x7FFFF, 0, *image, progress)) state.SkipWithError("write");
    if (!ReadRom(0, 0x7FFFF, 0, *image, progress)) state.SkipWithError("read");
    devices.Device(0).ClearRecord();
  }
  state.SetBytesProcessed(state.iterations() * 2 * kRomImageSize);
}
BENCHMARK(ThroughTheLayer)->Unit(benchmark::kMicrosecond);

// The same 49 commands handed to the model directly: 16 chunks, the commit, and every
// chunk read twice, as the layer reads.
void ModelAlone(benchmark::State& state) {
  emulator::ManualClock clock;
  emulator::QorDevice device(Instant(), clock);
  auto image = std::make_unique<RomImage>();
  image->fill(0x3C);
  auto command = [&](std::vector<std::uint8_t> cdb, emulator::DataDirection direction,
                     std::uint8_t* data, std::size_t length) {
    emulator::ScsiCommand c;
    c.cdb = cdb;
    c.direction = direction;
    c.data = {data, length};
    if (device.Execute(c).status != 0) state.SkipWithError("command failed");
  };
  for (auto _ : state) {
    std::uint8_t sum = 0;
    for (std::uint32_t a = 0; a < kRomImageSize; a += kChunk) {
      for (std::uint32_t i = 0; i < kChunk; ++i)
        sum = static_cast<std::uint8_t>(sum + (*image)[a + i]);
      command({0x3B, 4, 0, static_cast<std::uint8_t>(a >> 16), static_cast<std::uint8_t>(a >> 8), 0,
               0, 0x80, 0, 0},
              emulator::DataDirection::ToDevice, image->data() + a, kChunk);
    }
    std::uint8_t list[2] = {sum, 0};
    command({0x3B, 5, 0, 0, 0, 0, 0, 0, 2, 0}, emulator::DataDirection::ToDevice, list, 2);
    for (std::uint32_t a = 0; a < kRomImageSize; a += kChunk) {
      for (int read = 0; read < 2; ++read) {
        command({0x3C, 2, 0xA0, static_cast<std::uint8_t>(a >> 16),
                 static_cast<std::uint8_t>(a >> 8), 0, 0, 0x80, 0, 0},
                emulator::DataDirection::FromDevice, image->data() + a, kChunk);
      }
    }
    device.ClearRecord();
  }
  state.SetBytesProcessed(state.iterations() * 2 * kRomImageSize);
}
BENCHMARK(ModelAlone)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
