// The standard command exports: each builds its CDB (fields most significant byte first)
// and runs it through NvrScExecCmd. Arguments wider than their CDB fields are refused:
// sending only their low bits would address other blocks than the caller asked for, while
// the data length is computed from the whole argument.
#include <cstdint>
#include <optional>

#include "nvr/library.h"

namespace {

using std::int32_t;
using std::uint32_t;
using std::uint8_t;

// Bits above the low 16 are dropped silently, so a caller must have checked the range first.
// PutBe24 and PutBe32 rely on this: they store their top byte and hand the whole value on.
void PutBe16(uint8_t* at, uint32_t value) {
  at[0] = static_cast<uint8_t>(value >> 8);
  at[1] = static_cast<uint8_t>(value);
}

// Example: 0x123456 is stored as 12 34 56, the first byte here and the other two by PutBe16.
void PutBe24(uint8_t* at, uint32_t value) {
  at[0] = static_cast<uint8_t>(value >> 16);
  PutBe16(at + 1, value);
}

void PutBe32(uint8_t* at, uint32_t value) {
  at[0] = static_cast<uint8_t>(value >> 24);
  PutBe24(at + 1, value);
}

uint32_t GetBe32(const uint8_t* at) {
  // Each byte is widened before its shift: a plain uint8_t would be promoted to signed int, and a
  // first byte of 0x80 or more would be shifted into the sign bit.
  return (uint32_t{at[0]} << 24) | (uint32_t{at[1]} << 16) | (uint32_t{at[2]} << 8) | at[3];
}

// count times size, or nothing when the product does not fit the 32-bit data length.
std::optional<uint32_t> DataLength(uint32_t count, uint32_t blockSize) {
  // One factor is widened before multiplying, so the product is exact. 0x10000 blocks of 0x10000
  // bytes give 2^32, which is refused; in 32 bits it would wrap to 0.
  const std::uint64_t product = std::uint64_t{count} * blockSize;
  if (product > UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(product);
}

// Goes through the exported call, so these commands get its slot and CDB checks, and the local CDB
// array is copied into the slot's own area before it is sent.
int32_t Exec(int32_t slot, uint32_t direction, const uint8_t* cdb, uint32_t cdbLength, void* data,
             uint32_t dataLength) {
  return NvrScExecCmd(slot, static_cast<int32_t>(direction), cdb, static_cast<int32_t>(cdbLength),
                      data, static_cast<int32_t>(dataLength));
}

// Bytes 2, 3 and 5 stay zero; with DirectionNone the null buffer passes the data checks in
// ExecutePassThrough.
int32_t NoData6(int32_t slot, uint8_t opcode, uint8_t byte1, uint8_t byte4) {
  const uint8_t cdb[6] = {opcode, byte1, 0, 0, byte4, 0};
  return Exec(slot, DirectionNone, cdb, sizeof cdb, nullptr, 0);
}

int32_t AllocationLength6(int32_t slot, uint8_t opcode, uint32_t allocationLength, void* buffer) {
  // The CDB has one byte for this length: 256 would be sent as 0 while the data length still said
  // 256.
  if (allocationLength > 0xFF) return ResultInvalidRequest;
  const uint8_t cdb[6] = {opcode, 0, 0, 0, static_cast<uint8_t>(allocationLength), 0};
  return Exec(slot, DirectionIn, cdb, sizeof cdb, buffer, allocationLength);
}

int32_t ReadWrite6(int32_t slot, uint8_t opcode, uint32_t direction, uint32_t lba, uint32_t count,
                   void* buffer, uint32_t blockSize) {
  // The block address has 21 bits, so 0x1FFFFF is the last one. A count of 256 is allowed because
  // its low byte, 0, is how the CDB spells 256.
  if (lba >= 0x200000 || count > 256) return ResultInvalidRequest;
  // The one-byte count field reads 0 as 256 blocks.
  const uint32_t blocks = (count & 0xFF) == 0 ? 256 : count;
  // Computed from the adjusted count, so the data length agrees with what the device will move:
  // count 0 with 512-byte blocks gives 131072 bytes, and the buffer must hold them all.
  const auto length = DataLength(blocks, blockSize);
  if (!length) return ResultInvalidRequest;
  // The address is split 5, 8 and 8 bits over bytes 1 to 3: 0x123456 becomes 12 34 56.
  const uint8_t cdb[6] = {opcode,
                          static_cast<uint8_t>((lba >> 16) & 0x1F),
                          static_cast<uint8_t>(lba >> 8),
                          static_cast<uint8_t>(lba),
                          static_cast<uint8_t>(count),
                          0};
  return Exec(slot, direction, cdb, sizeof cdb, buffer, *length);
}

int32_t ReadWrite10(int32_t slot, uint8_t opcode, uint32_t direction, uint32_t lba, uint32_t count,
                    void* buffer, uint32_t blockSize) {
  // The count field has two bytes, so 65536 would be sent as 0. The address needs no check, as its
  // field takes all 32 bits.
  if (count > 0xFFFF) return ResultInvalidRequest;
  const auto length = DataLength(count, blockSize);
  if (!length) return ResultInvalidRequest;
  // The bytes not named here start as zero, so the flag and control bytes need no code of their
  // own.
  uint8_t cdb[10] = {opcode};
  PutBe32(cdb + 2, lba);
  PutBe16(cdb + 7, count);
  return Exec(slot, direction, cdb, sizeof cdb, buffer, *length);
}

// Address and count both have four-byte fields, so only the byte total can be too large here:
// 512-byte blocks pass up to a count of 8388607. ExecutePassThrough then applies its own limit.
int32_t ReadWrite12(int32_t slot, uint8_t opcode, uint32_t direction, uint32_t lba, uint32_t count,
                    void* buffer, uint32_t blockSize) {
  const auto length = DataLength(count, blockSize);
  if (!length) return ResultInvalidRequest;
  uint8_t cdb[12] = {opcode};
  PutBe32(cdb + 2, lba);
  PutBe32(cdb + 6, count);
  return Exec(slot, direction, cdb, sizeof cdb, buffer, *length);
}

// Unlike the block commands, length is already in bytes and goes unscaled into both the CDB and
// the data length.
int32_t Buffer10(int32_t slot, uint8_t opcode, uint32_t direction, uint32_t mode, uint32_t bufferId,
                 uint32_t offset, void* buffer, uint32_t length) {
  // The offset field has three bytes; 0xFFFFFF is the last offset that fits.
  if (offset >= 0x1000000) return ResultInvalidRequest;
  uint8_t cdb[10] = {opcode, static_cast<uint8_t>(mode), static_cast<uint8_t>(bufferId)};
  PutBe24(cdb + 3, offset);
  PutBe24(cdb + 6, length);
  return Exec(slot, direction, cdb, sizeof cdb, buffer, length);
}

}  // namespace

extern "C" {

NVRSCIO_API int32_t NVRSCIO_CALL NvrScTestUnitReady(int32_t slot) {
  return NoData6(slot, 0x00, 0, 0);
}

NVRSCIO_API int32_t NVRSCIO_CALL NvrScRezeroUnit(int32_t slot) {
  return NoData6(slot, 0x01, 0, 0);
}

NVRSCIO_API int32_t NVRSCIO_CALL NvrScRequestSense(int32_t slot, uint32_t allocationLength,
                                                   void* buffer) {
  return AllocationLength6(slot, 0x03, allocationLength, buffer);
}

NVRSCIO_API int32_t NVRSCIO_CALL NvrScRead6(int32_t slot, uint32_t lba, uint32_t count,
                                            void* buffer, uint32_t blockSize) {
  return ReadWrite6(slot, 0x08, DirectionIn, lba, count, buffer, blockSize);
}

// A count of 0 does not mean "nothing": it writes 256 blocks, read from the caller's buffer.
NVRSCIO_API int32_t NVRSCIO_CALL NvrScWrite6(int32_t slot, uint32_t lba, uint32_t count,
                                             void* buffer, uint32_t blockSize) {
  return ReadWrite6(slot, 0x0A, DirectionOut, lba, count, buffer, blockSize);
}

NVRSCIO_API int32_t NVRSCIO_CALL NvrScInquiry(int32_t slot, uint32_t allocationLength,
                                              void* buffer) {
  return AllocationLength6(slot, 0x12, allocationLength, buffer);
}

NVRSCIO_API int32_t NVRSCIO_CALL NvrScStartStopUnit(int32_t slot, uint32_t byte1, uint32_t byte4) {
  // Only the low five bits of byte1 are kept, so 0x21 is sent as 0x01; of byte4 the low eight bits
  // are sent.
  return NoData6(slot, 0x1B, static_cast<uint8_t>(byte1 & 0x1F), static_cast<uint8_t>(byte4));
}

NVRSCIO_API int32_t NVRSCIO_CALL NvrScPreventAllowMediaRemoval(int32_t slot, uint32_t prevent) {
  // Exactly 1 prevents removal; any other value, 2 or 3 included, is sent as 0 and allows it.
  return NoData6(slot, 0x1E, 0, prevent == 1 ? 1 : 0);
}

NVRSCIO_API int32_t NVRSCIO_CALL NvrScReadCapacity(int32_t slot, uint32_t lba, uint32_t* result) {
  uint8_t cdb[10] = {0x25};
  PutBe32(cdb + 2, lba);
  // The caller's two words double as the receive buffer, so result must have room for 8 bytes. On
  // an error they are left unconverted.
  const int32_t code = Exec(slot, DirectionIn, cdb, sizeof cdb, result, 8);
  if (code != 0) return code;
  const auto* bytes = reinterpret_cast<const uint8_t*>(result);
  // The reply is most significant byte first and is turned into host order in place: 00 0F FF FF
  // becomes 1048575, the address of the last block and not the number of blocks.
  const uint32_t lastBlock = GetBe32(bytes);
  const uint32_t blockLength = GetBe32(bytes + 4);
  result[0] = lastBlock;
  result[1] = blockLength;
  return 0;
}

// Here a count of 0 gives a data length of 0, not 256 blocks as in the 6-byte form.
NVRSCIO_API int32_t NVRSCIO_CALL NvrScRead10(int32_t slot, uint32_t lba, uint32_t count,
                                             void* buffer, uint32_t blockSize) {
  return ReadWrite10(slot, 0x28, DirectionIn, lba, count, buffer, blockSize);
}

NVRSCIO_API int32_t NVRSCIO_CALL NvrScWrite10(int32_t slot, uint32_t lba, uint32_t count,
                                              void* buffer, uint32_t blockSize) {
  return ReadWrite10(slot, 0x2A, DirectionOut, lba, count, buffer, blockSize);
}

NVRSCIO_API int32_t NVRSCIO_CALL NvrScReadBuffer(int32_t slot, uint32_t mode, uint32_t bufferId,
                                                 uint32_t offset, void* buffer, uint32_t length) {
  return Buffer10(slot, 0x3C, DirectionIn, mode, bufferId, offset, buffer, length);
}

NVRSCIO_API int32_t NVRSCIO_CALL NvrScWriteBuffer(int32_t slot, uint32_t mode, uint32_t bufferId,
                                                  uint32_t offset, void* buffer, uint32_t length) {
  return Buffer10(slot, 0x3B, DirectionOut, mode, bufferId, offset, buffer, length);
}

NVRSCIO_API int32_t NVRSCIO_CALL NvrScRead12(int32_t slot, uint32_t lba, uint32_t count,
                                             void* buffer, uint32_t blockSize) {
  return ReadWrite12(slot, 0xA8, DirectionIn, lba, count, buffer, blockSize);
}

NVRSCIO_API int32_t NVRSCIO_CALL NvrScWrite12(int32_t slot, uint32_t lba, uint32_t count,
                                              void* buffer, uint32_t blockSize) {
  return ReadWrite12(slot, 0xAA, DirectionOut, lba, count, buffer, blockSize);
}

}  // extern "C"
