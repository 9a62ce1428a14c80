// Any bytes as a message over qor-emu.exe's pipe: to the host as a request (decoded, then
// served by the host's answers over one emulated device) and to a client as a reply.
// Checked:
//   - whatever decodes encodes back to exactly the same bytes (one spelling per message);
//   - the host serves a request exactly when it decodes, with a reply of the same call that
//     decodes again, a pass-through reply carrying no more sense than asked and no more data
//     than the request's length;
//   - a client's handles are gone when it ends: no handle it had is valid for the next one.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "emulated_system.h"
#include "emulator/qor_device.h"
#include "pipe_messages.h"

namespace {

using namespace emulator;

void Check(bool condition) {
  if (!condition) std::abort();
}

// One device for every input; the host's handles start afresh each time, so the drive
// opened first is always the same handle (0x7E000003), as seeds can spell it.
QorDevice& Device() {
  static ManualClock clock;
  static QorDevice device(
      [] {
        QorDeviceConfig config;
        config.programmingTime = std::chrono::milliseconds(0);
        return config;
      }(),
      clock);
  return device;
}

std::vector<EmulatedDisk> Disks() {
  EmulatedDisk disk;
  disk.device = &Device();
  disk.volumes = 2;
  disk.lastVolumeBusy = true;
  disk.alignmentMask = 3;
  return {disk};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  const std::vector<std::uint8_t> copy(bytes.begin(), bytes.end());

  const std::optional<pipe::Request> request = pipe::DecodeRequest(bytes);
  if (request) Check(pipe::EncodeRequest(*request) == copy);
  if (const std::optional<pipe::Reply> reply = pipe::DecodeReply(bytes)) {
    Check(pipe::EncodeReply(*reply) == copy);
  }

  EmulatedSystem system(Disks());
  // A drive open already, so that calls on handles reach the device too.
  const std::int64_t client = system.Connect();
  pipe::Request open;
  open.op = pipe::Op::kOpen;
  open.path = "\\\\.\\PhysicalDrive1";
  const pipe::Reply drive = system.Serve(client, open).reply;
  Check(drive.error == 0);

  std::chrono::milliseconds delay{0};
  const auto answer = system.Serve(client, bytes, delay);
  Check(answer.has_value() == request.has_value());
  if (answer) {
    const std::optional<pipe::Reply> reply = pipe::DecodeReply(*answer);
    Check(reply && reply->op == request->op);
    if (reply->op == pipe::Op::kPassThrough && reply->error == 0) {
      Check(reply->sense.size() <= request->senseLength);
      Check(reply->moved <= request->transferLength);
      Check(reply->dataIn.size() == (pipe::ReceivesData(request->dataIn) ? reply->moved : 0));
    }
  }
  system.Disconnect(client);

  const std::int64_t next = system.Connect();
  Check(system
            .Serve(next,
                   [&] {
                     pipe::Request close;
                     close.op = pipe::Op::kClose;
                     close.handle = drive.handle;
                     return close;
                   }())
            .reply.error == pipe::win_error::kInvalidHandle);
  system.Disconnect(next);
  Device().ClearRecord();
  return 0;
}
