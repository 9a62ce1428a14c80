// The library's 22 exports with arguments from the input, on the emulated platform with
// zero to four emulated QOR devices (some with faults armed). Every buffer handed over is
// exactly as long as the call's data length, so AddressSanitizer sees any transfer past it.
// Checked on every call, from the library's interface rules alone:
//   - without a backend every export refuses; NvrScGetVersion writes its two words;
//   - a slot index not below the device count, an argument wider than its CDB field, a
//     data length outside 2..65536 or a missing buffer: ResultInvalidRequest, nothing sent;
//   - otherwise exactly one request reaches the platform, carrying the CDB built here from
//     the arguments, the data length and the direction.
#include <fuzzer/FuzzedDataProvider.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "emulator/in_process_devices.h"
#include "emulator/qor_device.h"
#include "nvrscio.h"

namespace {

// Aborting makes the fuzzer record the input as a crash. Unlike assert, it also works in builds
// that define NDEBUG.
void Check(bool condition) {
  if (!condition) std::abort();
}

// RawCommand compares the low byte of its direction argument with these values, so they must stay
// equal to the numbers NvrScExecCmd takes.
constexpr std::uint8_t kNone = 0, kIn = 1, kOut = 2;

// A command the library should send: CDB, direction and data length.
struct Expected {
  // Its size doubles as the expected CdbLength, so it must hold exactly as many bytes as the
  // command has.
  std::vector<std::uint8_t> cdb;
  std::uint8_t direction = kNone;
  std::uint64_t length = 0;  // the whole product, before the library keeps 32 bits of it
  bool argumentsFit = true;  // every argument fits its CDB field
};

// Writes the low bytes of value, highest first, as CDB fields are laid out. Higher bits are
// dropped silently: 0x12345 with bytes 2 gives 0x23, 0x45. Callers must size cdb beforehand and
// refuse values that are too wide by clearing argumentsFit.
void Put(std::vector<std::uint8_t>& cdb, std::size_t at, std::uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) {
    cdb[at + i] = static_cast<std::uint8_t>(value >> (8 * (bytes - 1 - i)));
  }
}

// Inquiry tests answer nonzero to take a device and 0 to leave it out.
std::int32_t AcceptAll(const std::uint8_t*) {
  return -1;
}
// Compares nine bytes from offset 16, where standard INQUIRY data holds the product name, so at
// least 25 bytes must be readable.
std::int32_t Accept720(const std::uint8_t* inquiry) {
  return std::string(reinterpret_cast<const char*>(inquiry) + 16, 9) == "QOR-720KX" ? -1 : 0;
}
std::int32_t RejectAll(const std::uint8_t*) {
  return 0;
}

// Plays one input against the library and keeps a small model beside it: slotCount_,
// devices_added_ and faults_. Each step predicts the result from that model, so a step that
// changes the library's slots must update the model too.
class Session {
 public:
  explicit Session(FuzzedDataProvider& input) : input_(input) {}

  // The order matters: CheckWithoutBackend is only true before Attach, and it also shows that
  // devices which exist but are not attached receive nothing.
  void Run() {
    AddDevices();
    if (input_.ConsumeBool()) CheckWithoutBackend();
    devices_.Attach();
    std::uint32_t words[2] = {0, 0};
    Check(NvrScGetVersion(&words[0], &words[1]) == 1);
    Check(words[0] == 0x00100000 && words[1] == 1);
    // Once the input is used up, FuzzedDataProvider returns the lowest value of each range, so
    // further steps would only repeat a scan. The limit of 64 bounds the time one input takes.
    for (int step = 0; step < 64 && input_.remaining_bytes() > 0; ++step) Step();
  }

 private:
  void AddDevices() {
    const int count = input_.ConsumeIntegralInRange(0, 4);
    // Bit n is set once drive number n is taken.
    std::uint32_t usedDrives = 0;
    for (int i = 0; i < count; ++i) {
      emulator::QorDeviceConfig config;
      config.model = static_cast<emulator::QorModel>(input_.ConsumeIntegralInRange(0, 2));
      config.address.port = input_.ConsumeIntegralInRange<std::uint8_t>(0, 3);
      config.address.target = input_.ConsumeIntegralInRange<std::uint8_t>(0, 3);
      config.addressQueryFails = input_.ConsumeIntegralInRange(0, 7) == 0;
      config.programmingTime = std::chrono::milliseconds(input_.ConsumeIntegralInRange(0, 500));
      // A taken number moves on to the next and wraps from 31 to 1: 31 % 31 + 1 is 1. With at most
      // four devices a free one is always found. Port and target get no such treatment, so two
      // devices may share an address.
      int drive = input_.ConsumeIntegralInRange(1, 31);
      while (usedDrives & (1u << drive)) drive = drive % 31 + 1;
      usedDrives |= 1u << drive;
      emulator::QorDevice& device = devices_.Add(config, drive);
      if (input_.ConsumeIntegralInRange(0, 3) == 0) ArmFault(device);
      ++devices_added_;
    }
  }

  void ArmFault(emulator::QorDevice& device) {
    using emulator::Fault;
    emulator::FaultTrigger trigger;
    // The range includes its upper end, hence the count less one.
    trigger.kind = static_cast<emulator::CommandKind>(
        input_.ConsumeIntegralInRange<int>(0, emulator::kCommandKindCount - 1));
    trigger.first = input_.ConsumeIntegralInRange<std::uint64_t>(1, 8);
    trigger.count = input_.ConsumeIntegralInRange<std::uint64_t>(1, 4);
    Fault fault;
    switch (input_.ConsumeIntegralInRange(0, 7)) {
      case 0:
        fault = Fault::CheckCondition(input_.ConsumeIntegral<std::uint8_t>(),
                                      input_.ConsumeIntegral<std::uint8_t>(),
                                      input_.ConsumeIntegral<std::uint8_t>());
        break;
      case 1:
        fault = Fault::StatusOnly(input_.ConsumeIntegral<std::uint8_t>());
        break;
      case 2:
        fault = Fault::HostFailure();
        break;
      case 3:
        fault = Fault::RequestFailed();
        break;
      case 4:
        fault = Fault::DeviceGone();
        break;
      case 5:
        fault = Fault::FlipByte(input_.ConsumeIntegralInRange<std::uint32_t>(0, 128),
                                input_.ConsumeIntegral<std::uint8_t>());
        break;
      case 6:
        fault = Fault::ShortTransfer(input_.ConsumeIntegralInRange<std::uint32_t>(0, 64));
        break;
      default:
        fault = Fault::Busy();
        break;
    }
    device.InjectFault(trigger, fault);
    // Set as soon as a fault is armed, whether or not it ever fires, and never cleared. From then
    // on the checks that need fault-free devices are skipped for the whole session.
    faults_ = true;
  }

  void CheckWithoutBackend() {
    std::uint8_t buffer[64];
    std::uint32_t words[2] = {0, 0};
    Check(NvrScGetVersion(&words[0], &words[1]) == 0);
    // Both words are written even though the call returns 0.
    Check(words[0] == 0x00100000 && words[1] == 1);
    Check(NvrScGetVersion(nullptr, nullptr) == 0);
    // Without a backend a scan returns the error code; with one, a scan that finds nothing returns
    // a count of 0.
    Check(NvrScScan(nullptr, "QOR-MTX") == ResultInvalidRequest);
    Check(NvrScFree() == 0);
    Check(NvrScGetCdb(0) == nullptr);
    // The CDB length of 6 and data length of 16 are both within the rules, so neither accounts for
    // the refusal.
    Check(NvrScExecCmd(0, kIn, buffer, 6, buffer, 16) == ResultInvalidRequest);
    Check(NvrScLock(0) == ResultInvalidRequest && NvrScUnlock(0) == ResultInvalidRequest);
    Check(NvrScInquiry(0, 36, buffer) == ResultInvalidRequest);
    Check(devices_.Platform().requests().empty());
  }

  std::int32_t PickSlot() {
    if (input_.ConsumeIntegralInRange(0, 15) == 0) return input_.ConsumeIntegral<std::int32_t>();
    // At most four slots exist, so -1, 4 and 5 are always invalid, while 0 to 3 depend on the last
    // scan.
    return input_.ConsumeIntegralInRange<std::int32_t>(-1, 5);
  }
  // Before the first scan and after NvrScFree the count is 0, so every slot is invalid.
  bool SlotValid(std::int32_t slot) const {
    return slot >= 0 && static_cast<std::uint32_t>(slot) < slotCount_;
  }
  // Small ranges make values near the limits likely: up to 0x200 crosses the one-byte limit of
  // 255, and up to 0x20000 crosses both the 16-bit limit and the largest data length, 0x10000. A
  // plain 32-bit draw would rarely land there.
  std::uint32_t Word() {
    switch (input_.ConsumeIntegralInRange(0, 3)) {
      case 0:
        return input_.ConsumeIntegralInRange<std::uint32_t>(0, 4);
      case 1:
        return input_.ConsumeIntegralInRange<std::uint32_t>(0, 0x200);
      case 2:
        return input_.ConsumeIntegralInRange<std::uint32_t>(0, 0x20000);
      default:
        return input_.ConsumeIntegral<std::uint32_t>();
    }
  }

  // A running total for the session. Callers note it just before a call and compare it afterwards.
  std::size_t Sent() { return devices_.Platform().requests().size(); }

  // Checks a call that went through NvrScExecCmd's rules with `expected`.
  void CheckCommand(std::int32_t slot, const Expected& expected, bool bufferGiven,
                    std::int32_t result, std::size_t sentBefore) {
    // A command without a data direction is exempt from both the buffer and the length rule.
    const bool dataOk = expected.direction == kNone ||
                        (bufferGiven && expected.length >= 2 && expected.length <= 0x10000);
    const bool sendable = SlotValid(slot) && expected.argumentsFit && dataOk;
    if (!sendable) {
      Check(result == ResultInvalidRequest);
      Check(Sent() == sentBefore);
      return;
    }
    // This must come before back(), which needs at least one recorded request.
    Check(Sent() == sentBefore + 1);
    const auto& request = devices_.Platform().requests().back();
    Check(request.cdb == expected.cdb);
    Check(request.request.CdbLength == expected.cdb.size());
    // The platform's numbering differs from the library's: 1 is in, 0 is out and 2 is unspecified.
    const std::uint8_t dataIn = expected.direction == kIn ? 1 : expected.direction == kOut ? 0 : 2;
    Check(request.request.DataIn == dataIn);
    if (expected.direction != kNone) Check(request.request.DataTransferLength == expected.length);
    Check(request.mutexHeld);
    // The length limit matters only for commands without a direction, since the others have
    // already passed it in dataOk.
    if (!faults_ && request.request.DataTransferLength <= 0x10000) {
      // A fault-free device answers every well-formed command it knows with a sense code or
      // success; the pass-through itself does not fail.
      Check(result != ResultPassThroughFailed);
    }
  }

  // One of the fifteen command builders, with arguments from the input.
  void Builder() {
    const std::int32_t slot = PickSlot();
    const int which = input_.ConsumeIntegralInRange(0, 14);
    // All four are drawn for every command, even those that use fewer, so the bytes taken here do
    // not depend on the command.
    const std::uint32_t a = Word(), b = Word(), c = Word(), d = Word();
    const bool nullBuffer = input_.ConsumeIntegralInRange(0, 15) == 0;
    Expected e;
    // Starts a block command: d is the block length, so 16 blocks of 512 give 8192 bytes. The
    // callers fill in address and count afterwards, because assign clears the CDB.
    auto blocks = [&](std::uint8_t opcode, std::size_t cdbLength, std::uint8_t direction,
                      std::uint64_t count) {
      e.cdb.assign(cdbLength, 0);
      e.cdb[0] = opcode;
      e.direction = direction;
      e.length = count * d;
      // The product is taken in 64 bits. 0x10001 blocks of 0x10000 bytes make 0x100010000, whose
      // low 32 bits are 0x10000 and would wrongly look like a valid length.
      if (e.length > 0xFFFFFFFFu) e.argumentsFit = false;
    };
    switch (which) {
      case 0:
      case 1:
        e.cdb = {static_cast<std::uint8_t>(which), 0, 0, 0, 0, 0};
        break;
      case 2:  // REQUEST SENSE
      case 3:  // INQUIRY
        e.cdb = {static_cast<std::uint8_t>(which == 2 ? 0x03 : 0x12),
                 0,
                 0,
                 0,
                 static_cast<std::uint8_t>(a),
                 0};
        e.direction = kIn;
        e.length = a;
        // Lengths 0 and 1 fit the field but are still refused, by the minimum of 2 in
        // CheckCommand.
        e.argumentsFit = a <= 255;
        break;
      case 4:  // START STOP UNIT
        // Extra bits are expected to be cut off, not refused: a of 0x21 is sent as 1.
        e.cdb = {0x1B, static_cast<std::uint8_t>(a & 0x1F), 0, 0, static_cast<std::uint8_t>(b), 0};
        break;
      case 5:  // PREVENT ALLOW MEDIUM REMOVAL
        // Only the value 1 sets the prevent bit; 2 or more is sent as 0.
        e.cdb = {0x1E, 0, 0, 0, static_cast<std::uint8_t>(a == 1 ? 1 : 0), 0};
        break;
      case 6:  // READ CAPACITY
        e.cdb.assign(10, 0);
        e.cdb[0] = 0x25;
        Put(e.cdb, 2, a, 4);
        e.direction = kIn;
        // Two 32-bit words, which is why this command gets the capacity array and not the sized
        // buffer.
        e.length = 8;
        break;
      case 7:  // READ(6)
      case 8:  // WRITE(6)
        // The count field has one byte, where 0 stands for 256 blocks. So b of 0 and b of 256 send
        // the same CDB and transfer the same length. A b of 512 also yields 256 here but is
        // refused below.
        blocks(which == 7 ? 0x08 : 0x0A, 6, which == 7 ? kIn : kOut, (b & 0xFF) == 0 ? 256 : b);
        // The address has 21 bits: the top five go here and the low 16 in the next two bytes.
        // 0x12345 becomes 0x01, 0x23, 0x45.
        e.cdb[1] = static_cast<std::uint8_t>((a >> 16) & 0x1F);
        Put(e.cdb, 2, a, 2);
        e.cdb[4] = static_cast<std::uint8_t>(b);
        if (a >= 0x200000 || b > 256) e.argumentsFit = false;
        break;
      case 9:   // READ(10)
      case 10:  // WRITE(10)
        blocks(which == 9 ? 0x28 : 0x2A, 10, which == 9 ? kIn : kOut, b);
        Put(e.cdb, 2, a, 4);
        Put(e.cdb, 7, b, 2);
        if (b > 0xFFFF) e.argumentsFit = false;
        break;
      case 11:  // READ(12)
      case 12:  // WRITE(12)
        // Address and count each have a full 32-bit field, so only the product of count and block
        // length can fail to fit.
        blocks(which == 11 ? 0xA8 : 0xAA, 12, which == 11 ? kIn : kOut, b);
        Put(e.cdb, 2, a, 4);
        Put(e.cdb, 6, b, 4);
        break;
      default:  // READ BUFFER, WRITE BUFFER: mode a, id b, offset c, length d
        e.cdb.assign(10, 0);
        e.cdb[0] = which == 13 ? 0x3C : 0x3B;
        // Mode and id are expected to be cut to their low byte, so 0x102 is sent as 2. Only the
        // offset is refused for its width.
        e.cdb[1] = static_cast<std::uint8_t>(a);
        e.cdb[2] = static_cast<std::uint8_t>(b);
        Put(e.cdb, 3, c, 3);
        Put(e.cdb, 6, d, 3);
        e.direction = which == 13 ? kIn : kOut;
        e.length = d;
        // The length needs no such test: anything wider than 24 bits is already above the 0x10000
        // data limit.
        if (c >= 0x1000000) e.argumentsFit = false;
        break;
    }
    // Exactly the data length, when it is one a data phase may have.
    const std::size_t size =
        e.length >= 1 && e.length <= 0x10000 ? static_cast<std::size_t>(e.length) : 1;
    // For a length that must be refused, one byte remains, so the pointer is not null and the
    // refusal has to come from the length.
    std::vector<std::uint8_t> buffer(size, 0xA5);
    void* data = nullBuffer ? nullptr : buffer.data();
    // The filler value shows whether the library wrote a word.
    std::uint32_t capacity[2] = {0xDEADBEEF, 0xDEADBEEF};

    const std::size_t before = Sent();
    std::int32_t result;
    switch (which) {
      case 0:
        result = NvrScTestUnitReady(slot);
        break;
      case 1:
        result = NvrScRezeroUnit(slot);
        break;
      case 2:
        result = NvrScRequestSense(slot, a, data);
        break;
      case 3:
        result = NvrScInquiry(slot, a, data);
        break;
      case 4:
        result = NvrScStartStopUnit(slot, a, b);
        break;
      case 5:
        result = NvrScPreventAllowMediaRemoval(slot, a);
        break;
      case 6:
        result = NvrScReadCapacity(slot, a, nullBuffer ? nullptr : capacity);
        break;
      case 7:
        result = NvrScRead6(slot, a, b, data, d);
        break;
      case 8:
        result = NvrScWrite6(slot, a, b, data, d);
        break;
      case 9:
        result = NvrScRead10(slot, a, b, data, d);
        break;
      case 10:
        result = NvrScWrite10(slot, a, b, data, d);
        break;
      case 11:
        result = NvrScRead12(slot, a, b, data, d);
        break;
      case 12:
        result = NvrScWrite12(slot, a, b, data, d);
        break;
      case 13:
        result = NvrScReadBuffer(slot, a, b, c, data, d);
        break;
      default:
        result = NvrScWriteBuffer(slot, a, b, c, data, d);
        break;
    }
    CheckCommand(slot, e, !nullBuffer, result, before);
    if (which == 6 && result == 0) {
      // Host order: the device's last block and block length, as a fault-free device has them.
      if (!faults_) Check(capacity[1] != 0xDEADBEEF);
    }
  }

  // NvrScExecCmd with a CDB, direction and lengths from the input.
  void RawCommand() {
    const std::int32_t slot = PickSlot();
    // 0 to 2 are the known directions, and 3 exercises the branch for any other value.
    const std::int32_t direction = input_.ConsumeIntegralInRange(0, 7) == 0
                                       ? input_.ConsumeIntegral<std::int32_t>()
                                       : input_.ConsumeIntegralInRange<std::int32_t>(0, 3);
    // The range 0 to 18 covers both sides of the accepted 6 to 16.
    const std::int32_t cdbLength = input_.ConsumeIntegralInRange(0, 15) == 0
                                       ? input_.ConsumeIntegral<std::int32_t>()
                                       : input_.ConsumeIntegralInRange<std::int32_t>(0, 18);
    const bool inPlace = input_.ConsumeIntegralInRange(0, 3) == 0;
    std::int32_t dataLength = input_.ConsumeIntegralInRange(0, 7) == 0
                                  ? input_.ConsumeIntegral<std::int32_t>()
                                  : input_.ConsumeIntegralInRange<std::int32_t>(0, 0x10001);
    // A negative length becomes a very large unsigned one and so falls under the same upper limit.
    const auto length = static_cast<std::uint32_t>(dataLength);
    if ((direction & 0xFF) == 0 && length > 0x10000) {
      // Without a data direction the library hands any length on untested (the caller
      // vouches for it); keep to lengths this buffer has.
      dataLength = 0x10000;
    }
    const auto usedLength = static_cast<std::uint32_t>(dataLength);
    const bool nullBuffer = input_.ConsumeIntegralInRange(0, 15) == 0;
    std::vector<std::uint8_t> cdb = input_.ConsumeBytes<std::uint8_t>(
        static_cast<std::uint32_t>(cdbLength) <= 64 ? static_cast<std::size_t>(cdbLength) : 64);
    // ConsumeBytes returns fewer bytes when the input runs short; the rest is filled with zeros,
    // so the call can read its full CDB length.
    cdb.resize(static_cast<std::uint32_t>(cdbLength) <= 64 ? cdbLength : 64);
    std::vector<std::uint8_t> buffer(usedLength >= 1 && usedLength <= 0x10000 ? usedLength : 1);

    const std::uint8_t* cdbArgument = cdb.data();
    if (inPlace) {
      std::uint8_t* area = NvrScGetCdb(slot);
      // The slot's own CDB area is handed out for exactly the valid slots.
      Check((area != nullptr) == SlotValid(slot));
      if (area) {
        // Sixteen bytes is the longest CDB accepted, so a draw of 17 or 18 is cut here and the
        // call is then refused for its length.
        std::copy_n(cdb.begin(), std::min<std::size_t>(cdb.size(), 16), area);
        cdbArgument = area;
      }
    }
    const std::size_t before = Sent();
    const std::int32_t result = NvrScExecCmd(slot, direction, cdbArgument, cdbLength,
                                             nullBuffer ? nullptr : buffer.data(), dataLength);
    Expected e;
    const auto cdbSize = static_cast<std::uint32_t>(cdbLength);
    e.argumentsFit = cdbSize >= 6 && cdbSize <= 16;
    // Copied only when the length fits, since cdb holds at most 64 bytes and a larger cdbSize
    // would run past its end.
    if (e.argumentsFit) e.cdb.assign(cdb.begin(), cdb.begin() + cdbSize);
    // Only the low byte counts: 0x100 means no direction and 0x101 means in.
    e.direction = (direction & 0xFF) == 0 ? kNone : static_cast<std::uint8_t>(direction & 0xFF);
    e.length = usedLength;
    if (e.direction > kOut) {
      // Any other direction passes the same tests and goes out as unspecified.
      Expected unspecified = e;
      unspecified.direction = kIn;
      const bool dataOk = !nullBuffer && usedLength >= 2 && usedLength <= 0x10000;
      if (!SlotValid(slot) || !e.argumentsFit || !dataOk) {
        Check(result == ResultInvalidRequest && Sent() == before);
      } else {
        Check(Sent() == before + 1);
        const auto& request = devices_.Platform().requests().back();
        Check(request.cdb == e.cdb && request.request.DataIn == 2);
        Check(request.request.DataTransferLength == usedLength);
      }
      return;
    }
    // Neither the buffer nor the length is tested in this case, so even a null buffer with a
    // nonzero length is sent, and the length is passed on as given.
    if (e.direction == kNone) {
      if (!SlotValid(slot) || !e.argumentsFit) {
        Check(result == ResultInvalidRequest && Sent() == before);
      } else {
        Check(Sent() == before + 1);
        const auto& request = devices_.Platform().requests().back();
        Check(request.cdb == e.cdb && request.request.DataIn == 2);
        Check(request.request.DataTransferLength == usedLength);
      }
      return;
    }
    CheckCommand(slot, e, !nullBuffer, result, before);
  }

  void Step() {
    // Of ten equally likely values, two run a raw command and three a builder.
    switch (input_.ConsumeIntegralInRange(0, 9)) {
      case 0: {
        const int test = input_.ConsumeIntegralInRange(0, 3);
        const InquiryTest tests[] = {nullptr, AcceptAll, Accept720, RejectAll};
        std::string qualifier = "QOR-MTX";
        if (input_.ConsumeIntegralInRange(0, 7) == 0) {
          qualifier = input_.ConsumeRandomLengthString(300);
        }
        const bool nullQualifier = input_.ConsumeIntegralInRange(0, 15) == 0;
        const std::int32_t count =
            NvrScScan(tests[test], nullQualifier ? nullptr : qualifier.c_str());
        Check(count >= 0 && count <= devices_added_);
        // A missing qualifier is not an error once a backend is attached: the scan just finds
        // nothing.
        if (nullQualifier || test == 3) Check(count == 0);
        // Tests 0 and 1 are no test and AcceptAll, which must both find every device. The whole
        // string is compared, so a qualifier with a NUL and more text after QOR-MTX makes no
        // claim, although c_str() ends at the NUL.
        if (!faults_ && !nullQualifier && qualifier == "QOR-MTX" && test <= 1) {
          Check(count == devices_added_);
        }
        // A scan replaces the slots of the one before, so its count takes effect even when it is
        // 0.
        slotCount_ = static_cast<std::uint32_t>(count);
        break;
      }
      case 1:
        // Freeing succeeds even when no scan came before or the slots are already freed.
        Check(NvrScFree() == 1);
        slotCount_ = 0;
        break;
      case 2: {
        const std::int32_t slot = PickSlot();
        const std::size_t before = Sent();
        const std::int32_t locked = NvrScLock(slot);
        // For a valid slot either answer is accepted, since the session does not track which slots
        // are locked.
        Check(locked == 0 || locked == 1);
        if (!SlotValid(slot)) Check(locked == 0);
        Check(Sent() == before);
        break;
      }
      case 3: {
        const std::int32_t slot = PickSlot();
        const std::int32_t unlocked = NvrScUnlock(slot);
        Check(unlocked == 0 || unlocked == 1);
        if (!SlotValid(slot)) Check(unlocked == 0);
        break;
      }
      case 4:
        // One advance is at most 400 ms, while a device's programming time can be 500, so a single
        // step may not cover it.
        devices_.Clock().Advance(std::chrono::milliseconds(input_.ConsumeIntegralInRange(0, 400)));
        break;
      case 5:
      case 6:
        RawCommand();
        break;
      default:
        Builder();
        break;
    }
  }

  // Held by reference, so the provider must outlive the session; the entry point declares it
  // first.
  FuzzedDataProvider& input_;
  emulator::InProcessDevices devices_;
  int devices_added_ = 0;
  bool faults_ = false;
  std::uint32_t slotCount_ = 0;
};

}  // namespace

// Each input gets a fresh Session, so the model starts with no devices, faults or slots.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  Session session(input);
  session.Run();
  return 0;
}
