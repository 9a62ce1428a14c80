// What an emulated SCSI device looks like to the code that attaches it (the in-process
// platform of nvrscio, the SG_IO harness): one call per command, no sleeping, no I/O.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <span>

namespace emulator {

// Time as the model sees it. Tests advance a ManualClock; the harness uses the real one.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::milliseconds Now() const = 0;
};

class ManualClock final : public Clock {
 public:
  std::chrono::milliseconds Now() const override { return now_; }
  void Advance(std::chrono::milliseconds step) { now_ += step; }

 private:
  std::chrono::milliseconds now_{0};
};

class SteadyClock final : public Clock {
 public:
  std::chrono::milliseconds Now() const override {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now().time_since_epoch());
  }
};

enum class DataDirection : std::uint8_t { None, FromDevice, ToDevice, Unspecified };

struct ScsiCommand {
  std::span<const std::uint8_t> cdb;
  DataDirection direction = DataDirection::None;
  // The host's data buffer: filled by the target for FromDevice, read for ToDevice.
  std::span<std::uint8_t> data;
  // Whether the host holds this device's volume lock while the command arrives.
  bool volumeLocked = false;
  // Who sent it (a process id, or 0 when the attachment does not know).
  std::int64_t client = 0;
};

namespace scsi_status {
inline constexpr std::uint8_t kGood = 0x00;
inline constexpr std::uint8_t kCheckCondition = 0x02;
inline constexpr std::uint8_t kBusy = 0x08;
inline constexpr std::uint8_t kTaskSetFull = 0x28;
}  // namespace scsi_status

struct ScsiResult {
  enum class Transport : std::uint8_t {
    kDelivered,      // the command reached the device; status and sense are its answer
    kHostFailure,    // the transport lost it: host status set, no sense data
    kRequestFailed,  // the pass-through request itself failed (the ioctl returns an error)
  };
  Transport transport = Transport::kDelivered;
  std::uint8_t status = scsi_status::kGood;
  std::array<std::uint8_t, 32> sense{};  // fixed-format sense data when senseLength > 0
  std::uint8_t senseLength = 0;
  std::uint32_t residual = 0;            // bytes of the data phase that were not moved
  std::chrono::milliseconds latency{0};  // how long the device takes to answer

  static ScsiResult Good() { return {}; }
  static ScsiResult CheckCondition(std::uint8_t key, std::uint8_t asc, std::uint8_t ascq) {
    ScsiResult r;
    r.status = scsi_status::kCheckCondition;
    r.sense[0] = 0x70;
    r.sense[2] = key & 0x0F;
    r.sense[7] = 10;  // additional sense length: bytes 8..17
    r.sense[12] = asc;
    r.sense[13] = ascq;
    r.senseLength = 18;
    return r;
  }
};

class ScsiTarget {
 public:
  virtual ~ScsiTarget() = default;
  virtual ScsiResult Execute(const ScsiCommand& command) = 0;
};

}  // namespace emulator
