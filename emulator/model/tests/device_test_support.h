// CDB builders and a device on a manual clock, shared by the model's tests. The builders lay
// out the bytes independently of the model so that a wrong decoder shows up as a failure.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string_view>
#include <utility>
#include <vector>

#include "emulator/qor_device.h"

namespace emulator::test {

using Bytes = std::vector<std::uint8_t>;

inline std::uint8_t B(std::uint32_t value, int shift) {
  return static_cast<std::uint8_t>(value >> shift);
}

inline Bytes ReadBufferCdb(std::uint8_t mode, std::uint8_t id, std::uint32_t offset,
                           std::uint32_t length) {
  return {0x3C,         mode,          id,           B(offset, 16), B(offset, 8),
          B(offset, 0), B(length, 16), B(length, 8), B(length, 0),  0};
}

inline Bytes WriteBufferCdb(std::uint8_t mode, std::uint8_t id, std::uint32_t offset,
                            std::uint32_t length) {
  Bytes cdb = ReadBufferCdb(mode, id, offset, length);
  cdb[0] = 0x3B;
  return cdb;
}

inline Bytes InfoReadCdb(std::uint32_t length = 128) {
  return ReadBufferCdb(2, 4, 0x1000, length);
}
inline Bytes StatusReadCdb() {
  return ReadBufferCdb(2, 4, 0x1080, 128);
}
inline Bytes InquiryCdb(std::uint8_t allocation) {
  return {0x12, 0, 0, 0, allocation, 0};
}

inline std::uint32_t Le32(const Bytes& bytes, std::size_t at) {
  return static_cast<std::uint32_t>(bytes.at(at)) |
         static_cast<std::uint32_t>(bytes.at(at + 1)) << 8 |
         static_cast<std::uint32_t>(bytes.at(at + 2)) << 16 |
         static_cast<std::uint32_t>(bytes.at(at + 3)) << 24;
}

inline std::uint8_t Sum(const Bytes& bytes) {
  unsigned sum = 0;
  for (const std::uint8_t b : bytes) sum += b;
  return static_cast<std::uint8_t>(sum);
}

struct Sense {
  std::uint8_t key = 0;
  std::uint8_t asc = 0;
  std::uint8_t ascq = 0;
  friend bool operator==(const Sense&, const Sense&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Sense& s) {
    return os << "key " << int{s.key} << " asc " << int{s.asc} << " ascq " << int{s.ascq};
  }
};

inline Sense SenseOf(const ScsiResult& result) {
  return {static_cast<std::uint8_t>(result.sense[2] & 0x0F), result.sense[12], result.sense[13]};
}

struct StatusBlock {
  std::uint32_t expected = 0;
  std::uint32_t state = 0;
  std::uint32_t current = 0;
  friend bool operator==(const StatusBlock&, const StatusBlock&) = default;
  friend std::ostream& operator<<(std::ostream& os, const StatusBlock& s) {
    return os << std::hex << "{expected 0x" << s.expected << ", state 0x" << s.state
              << ", current 0x" << s.current << "}" << std::dec;
  }
};

// Parameterised cases print as their name rather than as a byte dump. Bring it into a test's
// own namespace with `using test::PrintTo;` so that argument-dependent lookup finds it.
template <typename Case>
requires requires(const Case& c) {
  std::string_view(c.name);
}
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

// A device and the clock it runs on, with the host's side of the vendor protocol.
struct TestDevice {
  explicit TestDevice(QorDeviceConfig config = {}) : device(std::move(config), clock) {}

  ScsiResult Run(const Bytes& cdb, DataDirection direction, Bytes& data, bool locked = true,
                 std::int64_t client = 1) {
    ScsiCommand command;
    command.cdb = cdb;
    command.direction = direction;
    command.data = data;
    command.volumeLocked = locked;
    command.client = client;
    return device.Execute(command);
  }
  ScsiResult In(const Bytes& cdb, Bytes& data) { return Run(cdb, DataDirection::FromDevice, data); }
  ScsiResult Out(const Bytes& cdb, Bytes data, bool locked = true, std::int64_t client = 1) {
    return Run(cdb, DataDirection::ToDevice, data, locked, client);
  }
  ScsiResult NoData(const Bytes& cdb) {
    Bytes none;
    return Run(cdb, DataDirection::None, none);
  }

  // The host's chunk addressing: writes name the ROM address's top byte, reads its distance
  // from 0x60000000.
  ScsiResult WriteChunk(std::uint32_t address, const Bytes& bytes) {
    return Out(WriteBufferCdb(4, B(address, 24), address & 0xFFFFFF,
                              static_cast<std::uint32_t>(bytes.size())),
               bytes);
  }
  ScsiResult ReadChunk(std::uint32_t address, Bytes& out) {
    return In(ReadBufferCdb(2, B(address - 0x60000000u, 24), address & 0xFFFFFF,
                            static_cast<std::uint32_t>(out.size())),
              out);
  }
  ScsiResult Commit(std::uint8_t checksum) {
    return Out(WriteBufferCdb(5, 0, 0, 2), {checksum, 0});
  }

  StatusBlock Status() {
    Bytes block(128, 0xEE);
    const ScsiResult result = In(StatusReadCdb(), block);
    EXPECT_EQ(result.status, scsi_status::kGood) << SenseOf(result);
    return {Le32(block, 0), Le32(block, 4), Le32(block, 8)};
  }

  Bytes Rom(std::uint32_t address, std::size_t length) {
    Bytes out(length);
    EXPECT_TRUE(device.ReadRom(address, out));
    return out;
  }

  ManualClock clock;
  QorDevice device;
};

// Bytes that differ from their neighbours and from an erased ROM.
inline Bytes Pattern(std::size_t length, std::uint8_t seed) {
  Bytes bytes(length);
  for (std::size_t i = 0; i < length; ++i) {
    bytes[i] = static_cast<std::uint8_t>(seed + i * 7 + (i >> 8));
  }
  return bytes;
}

}  // namespace emulator::test
