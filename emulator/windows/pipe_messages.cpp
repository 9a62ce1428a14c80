#include "pipe_messages.h"

namespace emulator::pipe {

namespace {

class Writer {
 public:
  void U8(std::uint8_t v) { bytes_.push_back(v); }
  void U32(std::uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  void U64(std::uint64_t v) {
    U32(static_cast<std::uint32_t>(v));
    U32(static_cast<std::uint32_t>(v >> 32));
  }
  // A byte string: its 32-bit length, then its bytes.
  void Bytes(std::span<const std::uint8_t> v) {
    U32(static_cast<std::uint32_t>(v.size()));
    bytes_.insert(bytes_.end(), v.begin(), v.end());
  }
  void Text(const std::string& v) {
    Bytes({reinterpret_cast<const std::uint8_t*>(v.data()), v.size()});
  }
  std::vector<std::uint8_t> Take() { return std::move(bytes_); }

 private:
  std::vector<std::uint8_t> bytes_;
};

// Reads from the front of a body; once a read runs past its end, every later read fails
// too, and the reader is no longer ok().
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> body) : rest_(body) {}

  bool ok() const { return ok_; }
  bool AtEnd() const { return ok_ && rest_.empty(); }

  std::uint8_t U8() {
    if (!Need(1)) return 0;
    const std::uint8_t v = rest_[0];
    rest_ = rest_.subspan(1);
    return v;
  }
  std::uint32_t U32() {
    if (!Need(4)) return 0;
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= std::uint32_t{rest_[i]} << (8 * i);
    rest_ = rest_.subspan(4);
    return v;
  }
  std::uint64_t U64() {
    const std::uint64_t low = U32();
    return low | std::uint64_t{U32()} << 32;
  }
  // A byte string of at most `limit` bytes.
  std::vector<std::uint8_t> Bytes(std::size_t limit) {
    const std::uint32_t length = U32();
    if (!ok_ || length > limit || !Need(length)) {
      ok_ = false;
      return {};
    }
    std::vector<std::uint8_t> v(rest_.begin(), rest_.begin() + length);
    rest_ = rest_.subspan(length);
    return v;
  }
  std::string Text(std::size_t limit) {
    const std::vector<std::uint8_t> v = Bytes(limit);
    return {v.begin(), v.end()};
  }
  void Fail() { ok_ = false; }

 private:
  bool Need(std::size_t n) {
    if (ok_ && rest_.size() >= n) return true;
    ok_ = false;
    return false;
  }

  std::span<const std::uint8_t> rest_;
  bool ok_ = true;
};

std::optional<Op> ReadOp(Reader& in) {
  const std::uint8_t op = in.U8();
  if (!in.ok() || op == 0 || op > kLastOp) return std::nullopt;
  return static_cast<Op>(op);
}

bool HasHandle(Op op) {
  return op != Op::kOpen && op != Op::kFindFirstVolume;
}

}  // namespace

std::vector<std::uint8_t> EncodeRequest(const Request& r) {
  Writer out;
  out.U8(static_cast<std::uint8_t>(r.op));
  if (HasHandle(r.op)) out.U32(r.handle);
  switch (r.op) {
    case Op::kOpen:
      out.Text(r.path);
      break;
    case Op::kVolumeControl:
      out.U8(static_cast<std::uint8_t>(r.action));
      break;
    case Op::kPassThrough:
      out.Bytes(r.cdb);
      out.U8(r.dataIn);
      out.U32(r.transferLength);
      out.U32(r.bufferAddress);
      out.U32(r.timeoutSeconds);
      out.U8(r.senseLength);
      out.Bytes(r.dataOut);
      break;
    default:
      break;
  }
  return out.Take();
}

std::optional<Request> DecodeRequest(std::span<const std::uint8_t> body) {
  Reader in(body);
  Request r;
  const std::optional<Op> op = ReadOp(in);
  if (!op) return std::nullopt;
  r.op = *op;
  if (HasHandle(r.op)) r.handle = in.U32();
  switch (r.op) {
    case Op::kOpen:
      r.path = in.Text(kMaxPath);
      break;
    case Op::kVolumeControl: {
      const std::uint8_t action = in.U8();
      if (action < static_cast<std::uint8_t>(VolumeAction::kLock) ||
          action > static_cast<std::uint8_t>(VolumeAction::kUnlock)) {
        in.Fail();
      }
      r.action = static_cast<VolumeAction>(action);
      break;
    }
    case Op::kPassThrough:
      r.cdb = in.Bytes(kMaxCdb);
      r.dataIn = in.U8();
      r.transferLength = in.U32();
      r.bufferAddress = in.U32();
      r.timeoutSeconds = in.U32();
      r.senseLength = in.U8();
      r.dataOut = in.Bytes(kMaxData);
      if (r.cdb.empty() || r.dataIn > kDataUnspecified || r.transferLength > kMaxData ||
          r.dataOut.size() != (SendsData(r.dataIn) ? r.transferLength : 0)) {
        in.Fail();
      }
      break;
    default:
      break;
  }
  if (!in.AtEnd()) return std::nullopt;
  return r;
}

std::vector<std::uint8_t> EncodeReply(const Reply& r) {
  Writer out;
  out.U8(static_cast<std::uint8_t>(r.op));
  out.U32(r.error);
  if (r.error != 0) return out.Take();
  switch (r.op) {
    case Op::kOpen:
      out.U32(r.handle);
      break;
    case Op::kFindFirstVolume:
      out.U32(r.handle);
      out.Text(r.name);
      break;
    case Op::kFindNextVolume:
      out.Text(r.name);
      break;
    case Op::kScsiAddress:
      out.U8(r.portNumber);
      out.U8(r.pathId);
      out.U8(r.targetId);
      out.U8(r.lun);
      break;
    case Op::kDeviceNumber:
      out.U32(r.deviceType);
      out.U32(r.deviceNumber);
      out.U32(r.partitionNumber);
      break;
    case Op::kAdapter:
      out.U32(r.maximumTransferLength);
      out.U32(r.alignmentMask);
      out.U8(r.busType);
      break;
    case Op::kPassThrough:
      out.U8(r.scsiStatus);
      out.U32(r.moved);
      out.Bytes(r.sense);
      out.Bytes(r.dataIn);
      break;
    case Op::kVolumeExtents:
      out.U32(static_cast<std::uint32_t>(r.extents.size()));
      for (const Extent& e : r.extents) {
        out.U32(e.diskNumber);
        out.U64(e.startingOffset);
        out.U64(e.length);
      }
      break;
    default:
      break;
  }
  return out.Take();
}

std::optional<Reply> DecodeReply(std::span<const std::uint8_t> body) {
  Reader in(body);
  Reply r;
  const std::optional<Op> op = ReadOp(in);
  if (!op) return std::nullopt;
  r.op = *op;
  r.error = in.U32();
  if (in.ok() && r.error == 0) {
    switch (r.op) {
      case Op::kOpen:
        r.handle = in.U32();
        break;
      case Op::kFindFirstVolume:
        r.handle = in.U32();
        r.name = in.Text(kMaxPath);
        break;
      case Op::kFindNextVolume:
        r.name = in.Text(kMaxPath);
        break;
      case Op::kScsiAddress:
        r.portNumber = in.U8();
        r.pathId = in.U8();
        r.targetId = in.U8();
        r.lun = in.U8();
        break;
      case Op::kDeviceNumber:
        r.deviceType = in.U32();
        r.deviceNumber = in.U32();
        r.partitionNumber = in.U32();
        break;
      case Op::kAdapter:
        r.maximumTransferLength = in.U32();
        r.alignmentMask = in.U32();
        r.busType = in.U8();
        break;
      case Op::kPassThrough:
        r.scsiStatus = in.U8();
        r.moved = in.U32();
        r.sense = in.Bytes(kMaxSense);
        r.dataIn = in.Bytes(kMaxData);
        if (r.moved > kMaxData || (!r.dataIn.empty() && r.dataIn.size() != r.moved)) in.Fail();
        break;
      case Op::kVolumeExtents: {
        const std::uint32_t count = in.U32();
        if (count > kMaxExtents) in.Fail();
        for (std::uint32_t i = 0; in.ok() && i < count; ++i) {
          Extent e;
          e.diskNumber = in.U32();
          e.startingOffset = in.U64();
          e.length = in.U64();
          r.extents.push_back(e);
        }
        break;
      }
      default:
        break;
    }
  }
  if (!in.AtEnd()) return std::nullopt;
  return r;
}

std::array<std::uint8_t, 4> FrameHeader(std::size_t length) {
  const auto n = static_cast<std::uint32_t>(length);
  return {static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8),
          static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 24)};
}

std::optional<std::uint32_t> FrameLength(std::span<const std::uint8_t, 4> header) {
  const std::uint32_t n = std::uint32_t{header[0]} | std::uint32_t{header[1]} << 8 |
                          std::uint32_t{header[2]} << 16 | std::uint32_t{header[3]} << 24;
  if (n == 0 || n > kMaxFrame) return std::nullopt;
  return n;
}

}  // namespace emulator::pipe
