// The system calls of the emulated test build of nvrscio.dll: every drive and volume call
// goes over the pipe that QOR_EMU_PIPE names to qor-emu.exe, which holds the devices. The
// records are the system's own (SCSI_PASS_THROUGH_DIRECT of this build's word size, the
// volume extents, ...): they are read and written here, the host sees only the messages.
//
// Without the variable, or when the host cannot be reached, every call fails as it would
// on a system without such drives: nothing opens, no volume is found.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>

#include "pipe_messages.h"
#include "windows/system_calls.h"
#include "windows/win32.h"

namespace nvr::spti {

namespace {

namespace pipe = emulator::pipe;
using pipe::Op;

HANDLE ToHandle(std::uint32_t value) {
  return reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(value));
}

// The host's handle value, or 0 for a handle the host cannot have given.
std::uint32_t FromHandle(HANDLE handle) {
  const std::uint64_t value = reinterpret_cast<std::uintptr_t>(handle);
  return value > 0xFFFFFFFFu ? 0 : static_cast<std::uint32_t>(value);
}

// Fails a call the way the system does: the error for GetLastError, and FALSE.
BOOL Fail(DWORD error) {
  ::SetLastError(error);
  return FALSE;
}

// What a call answers when the host cannot be asked: there are no such drives.
DWORD UnreachableError(Op op) {
  switch (op) {
    case Op::kOpen:
      return ERROR_FILE_NOT_FOUND;
    case Op::kFindFirstVolume:
      return ERROR_NO_MORE_FILES;
    default:
      return ERROR_INVALID_HANDLE;
  }
}

class PipeSystemCalls final : public SystemCalls {
 public:
  HANDLE CreateFile(const char* path, DWORD /*access*/, DWORD /*share*/,
                    DWORD disposition) override {
    if (path == nullptr || disposition != OPEN_EXISTING) {
      Fail(ERROR_INVALID_PARAMETER);
      return INVALID_HANDLE_VALUE;
    }
    if (std::strlen(path) > pipe::kMaxPath) {
      Fail(ERROR_FILENAME_EXCED_RANGE);
      return INVALID_HANDLE_VALUE;
    }
    pipe::Request request;
    request.op = Op::kOpen;
    request.path = path;
    const std::optional<pipe::Reply> reply = Call(request);
    return reply ? ToHandle(reply->handle) : INVALID_HANDLE_VALUE;
  }

  BOOL DeviceIoControl(HANDLE handle, DWORD code, void* in, DWORD inSize, void* out, DWORD outSize,
                       DWORD* returned) override {
    DWORD ignored = 0;
    if (returned == nullptr) returned = &ignored;
    *returned = 0;
    switch (code) {
      case IOCTL_SCSI_GET_ADDRESS:
        return ScsiAddress(handle, out, outSize, *returned);
      case IOCTL_STORAGE_GET_DEVICE_NUMBER:
        return DeviceNumber(handle, out, outSize, *returned);
      case IOCTL_STORAGE_QUERY_PROPERTY:
        return QueryProperty(handle, in, inSize, out, outSize, *returned);
      case IOCTL_SCSI_PASS_THROUGH_DIRECT:
        return PassThrough(handle, in, inSize, out, outSize, *returned);
      case IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS:
        return DiskExtents(handle, out, outSize, *returned);
      case FSCTL_LOCK_VOLUME:
        return VolumeControl(handle, pipe::VolumeAction::kLock);
      case FSCTL_DISMOUNT_VOLUME:
        return VolumeControl(handle, pipe::VolumeAction::kDismount);
      case FSCTL_UNLOCK_VOLUME:
        return VolumeControl(handle, pipe::VolumeAction::kUnlock);
      default:
        return Fail(ERROR_INVALID_FUNCTION);
    }
  }

  HANDLE FindFirstVolume(char* name, DWORD size) override {
    pipe::Request request;
    request.op = Op::kFindFirstVolume;
    const std::optional<pipe::Reply> reply = Call(request);
    if (!reply) return INVALID_HANDLE_VALUE;
    if (!CopyName(reply->name, name, size)) {
      pipe::Request close;
      close.op = Op::kFindVolumeClose;
      close.handle = reply->handle;
      Call(close);
      Fail(ERROR_FILENAME_EXCED_RANGE);
      return INVALID_HANDLE_VALUE;
    }
    return ToHandle(reply->handle);
  }

  BOOL FindNextVolume(HANDLE find, char* name, DWORD size) override {
    const std::optional<pipe::Reply> reply = Call(OnHandle(Op::kFindNextVolume, find));
    if (!reply) return FALSE;
    return CopyName(reply->name, name, size) ? TRUE : Fail(ERROR_FILENAME_EXCED_RANGE);
  }

  BOOL FindVolumeClose(HANDLE find) override {
    return Call(OnHandle(Op::kFindVolumeClose, find)) ? TRUE : FALSE;
  }

  BOOL CloseHandle(HANDLE handle) override {
    return Call(OnHandle(Op::kClose, handle)) ? TRUE : FALSE;
  }

 private:
  static pipe::Request OnHandle(Op op, HANDLE handle) {
    pipe::Request request;
    request.op = op;
    request.handle = FromHandle(handle);
    return request;
  }

  static bool CopyName(const std::string& text, char* name, DWORD size) {
    if (name == nullptr || text.size() + 1 > size) return false;
    std::memcpy(name, text.c_str(), text.size() + 1);
    return true;
  }

  BOOL ScsiAddress(HANDLE handle, void* out, DWORD outSize, DWORD& returned) {
    SCSI_ADDRESS address{};
    if (out == nullptr || outSize < sizeof address) return Fail(ERROR_INSUFFICIENT_BUFFER);
    const std::optional<pipe::Reply> reply = Call(OnHandle(Op::kScsiAddress, handle));
    if (!reply) return FALSE;
    address.Length = sizeof address;
    address.PortNumber = reply->portNumber;
    address.PathId = reply->pathId;
    address.TargetId = reply->targetId;
    address.Lun = reply->lun;
    std::memcpy(out, &address, sizeof address);
    returned = sizeof address;
    return TRUE;
  }

  BOOL DeviceNumber(HANDLE handle, void* out, DWORD outSize, DWORD& returned) {
    STORAGE_DEVICE_NUMBER number{};
    if (out == nullptr || outSize < sizeof number) return Fail(ERROR_INSUFFICIENT_BUFFER);
    const std::optional<pipe::Reply> reply = Call(OnHandle(Op::kDeviceNumber, handle));
    if (!reply) return FALSE;
    number.DeviceType = reply->deviceType;
    number.DeviceNumber = reply->deviceNumber;
    number.PartitionNumber = reply->partitionNumber;
    std::memcpy(out, &number, sizeof number);
    returned = sizeof number;
    return TRUE;
  }

  // Only the adapter's standard descriptor is known; as much of it as fits is returned.
  BOOL QueryProperty(HANDLE handle, const void* in, DWORD inSize, void* out, DWORD outSize,
                     DWORD& returned) {
    STORAGE_PROPERTY_QUERY query{};
    if (in == nullptr || inSize < offsetof(STORAGE_PROPERTY_QUERY, AdditionalParameters)) {
      return Fail(ERROR_INVALID_PARAMETER);
    }
    std::memcpy(&query, in, std::min<std::size_t>(inSize, sizeof query));
    if (query.PropertyId != StorageAdapterProperty || query.QueryType != PropertyStandardQuery) {
      return Fail(ERROR_NOT_SUPPORTED);
    }
    if (out == nullptr || outSize < sizeof(STORAGE_DESCRIPTOR_HEADER)) {
      return Fail(ERROR_INSUFFICIENT_BUFFER);
    }
    const std::optional<pipe::Reply> reply = Call(OnHandle(Op::kAdapter, handle));
    if (!reply) return FALSE;
    STORAGE_ADAPTER_DESCRIPTOR adapter{};
    adapter.Version = sizeof adapter;
    adapter.Size = sizeof adapter;
    adapter.MaximumTransferLength = reply->maximumTransferLength;
    adapter.MaximumPhysicalPages = reply->maximumTransferLength / 4096 + 1;
    adapter.AlignmentMask = reply->alignmentMask;
    adapter.BusType = reply->busType;
    adapter.BusMajorVersion = 2;
    returned = std::min<DWORD>(outSize, sizeof adapter);
    std::memcpy(out, &adapter, returned);
    return TRUE;
  }

  // The request record is read whole before anything is written: input and output are
  // usually the same record.
  BOOL PassThrough(HANDLE handle, const void* in, DWORD inSize, void* out, DWORD outSize,
                   DWORD& returned) {
    SCSI_PASS_THROUGH_DIRECT header{};
    if (in == nullptr || out == nullptr || inSize < sizeof header || outSize < sizeof header) {
      return Fail(ERROR_INVALID_PARAMETER);
    }
    std::memcpy(&header, in, sizeof header);
    const DWORD length = header.DataTransferLength;
    const std::size_t senseEnd = std::size_t{header.SenseInfoOffset} + header.SenseInfoLength;
    if (header.Length != sizeof header || header.CdbLength == 0 ||
        header.CdbLength > sizeof header.Cdb || header.DataIn > SCSI_IOCTL_DATA_UNSPECIFIED ||
        (length > 0 && header.DataBuffer == nullptr) || length > pipe::kMaxData ||
        (header.SenseInfoLength > 0 &&
         (header.SenseInfoOffset < sizeof header || senseEnd > outSize))) {
      return Fail(ERROR_INVALID_PARAMETER);
    }

    pipe::Request request = OnHandle(Op::kPassThrough, handle);
    request.cdb.assign(header.Cdb, header.Cdb + header.CdbLength);
    request.dataIn = header.DataIn;
    request.transferLength = length;
    request.bufferAddress =
        static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(header.DataBuffer));
    request.timeoutSeconds = header.TimeOutValue;
    request.senseLength = header.SenseInfoLength;
    if (pipe::SendsData(header.DataIn) && length > 0) {
      const auto* data = static_cast<const std::uint8_t*>(header.DataBuffer);
      request.dataOut.assign(data, data + length);
    }
    const std::optional<pipe::Reply> reply = Call(request);
    if (!reply) return FALSE;

    if (pipe::ReceivesData(header.DataIn) && length > 0) {
      std::memcpy(header.DataBuffer, reply->dataIn.data(),
                  std::min<std::size_t>(reply->dataIn.size(), length));
    }
    const std::size_t sense = std::min<std::size_t>(reply->sense.size(), header.SenseInfoLength);
    if (sense > 0) {
      std::memcpy(static_cast<std::uint8_t*>(out) + header.SenseInfoOffset, reply->sense.data(),
                  sense);
    }
    header.ScsiStatus = reply->scsiStatus;
    header.SenseInfoLength = static_cast<UCHAR>(sense);
    header.DataTransferLength = std::min<DWORD>(reply->moved, length);
    std::memcpy(out, &header, sizeof header);
    returned = static_cast<DWORD>(
        std::max<std::size_t>(sizeof header, sense > 0 ? header.SenseInfoOffset + sense : 0));
    return TRUE;
  }

  // As many extents as the caller has room for; ERROR_MORE_DATA when that is not all.
  BOOL DiskExtents(HANDLE handle, void* out, DWORD outSize, DWORD& returned) {
    if (out == nullptr || outSize < sizeof(VOLUME_DISK_EXTENTS)) {
      return Fail(ERROR_INSUFFICIENT_BUFFER);
    }
    const std::optional<pipe::Reply> reply = Call(OnHandle(Op::kVolumeExtents, handle));
    if (!reply) return FALSE;
    const std::size_t room =
        (outSize - offsetof(VOLUME_DISK_EXTENTS, Extents)) / sizeof(DISK_EXTENT);
    const std::size_t count = reply->extents.size();
    auto* bytes = static_cast<std::uint8_t*>(out);
    const DWORD number = static_cast<DWORD>(count);
    std::memcpy(bytes + offsetof(VOLUME_DISK_EXTENTS, NumberOfDiskExtents), &number, sizeof number);
    const std::size_t written = std::min(room, count);
    for (std::size_t i = 0; i < written; ++i) {
      DISK_EXTENT extent{};
      extent.DiskNumber = reply->extents[i].diskNumber;
      extent.StartingOffset.QuadPart = static_cast<LONGLONG>(reply->extents[i].startingOffset);
      extent.ExtentLength.QuadPart = static_cast<LONGLONG>(reply->extents[i].length);
      std::memcpy(bytes + offsetof(VOLUME_DISK_EXTENTS, Extents) + i * sizeof extent, &extent,
                  sizeof extent);
    }
    returned = static_cast<DWORD>(offsetof(VOLUME_DISK_EXTENTS, Extents) +
                                  std::max<std::size_t>(written, 1) * sizeof(DISK_EXTENT));
    return written < count ? Fail(ERROR_MORE_DATA) : TRUE;
  }

  BOOL VolumeControl(HANDLE handle, pipe::VolumeAction action) {
    pipe::Request request = OnHandle(Op::kVolumeControl, handle);
    request.action = action;
    return Call(request) ? TRUE : FALSE;
  }

  // One request and its reply; nullopt with the call's error set when the call failed,
  // here or at the host.
  std::optional<pipe::Reply> Call(const pipe::Request& request) {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (!Connected()) {
      Fail(UnreachableError(request.op));
      return std::nullopt;
    }
    const std::vector<std::uint8_t> body = pipe::EncodeRequest(request);
    std::optional<pipe::Reply> reply;
    const auto header = pipe::FrameHeader(body.size());
    if (WriteAll(header.data(), header.size()) && WriteAll(body.data(), body.size())) {
      std::uint8_t length[4];
      if (ReadAll(length, sizeof length)) {
        if (const std::optional<std::uint32_t> n = pipe::FrameLength(std::span(length))) {
          std::vector<std::uint8_t> answer(*n);
          if (ReadAll(answer.data(), answer.size())) reply = pipe::DecodeReply(answer);
        }
      }
    }
    if (!reply || reply->op != request.op) {
      // The host is gone or speaks nonsense: no further calls reach it.
      ::CloseHandle(pipe_);
      pipe_ = INVALID_HANDLE_VALUE;
      broken_ = true;
      Fail(request.op == Op::kOpen ? ERROR_FILE_NOT_FOUND : ERROR_GEN_FAILURE);
      return std::nullopt;
    }
    if (reply->error != 0) {
      Fail(reply->error);
      return std::nullopt;
    }
    return reply;
  }

  // Connects on the first call (never while the DLL is being loaded): the host makes a new
  // pipe instance after each connection, so a client may have to wait for one.
  bool Connected() {
    if (pipe_ != INVALID_HANDLE_VALUE) return true;
    if (broken_) return false;
    broken_ = true;  // one attempt only
    char name[256];
    const DWORD length = ::GetEnvironmentVariableA(pipe::kPipeVariable, name, sizeof name);
    if (length == 0 || length >= sizeof name) return false;
    const ULONGLONG deadline = ::GetTickCount64() + 10000;
    while (::GetTickCount64() < deadline) {
      pipe_ =
          ::CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
      if (pipe_ != INVALID_HANDLE_VALUE) {
        broken_ = false;
        return true;
      }
      const DWORD error = ::GetLastError();
      if (error == ERROR_PIPE_BUSY) {
        ::WaitNamedPipeA(name, 1000);
      } else if (error == ERROR_FILE_NOT_FOUND) {
        ::Sleep(5);
      } else {
        return false;
      }
    }
    return false;
  }

  bool WriteAll(const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
      DWORD done = 0;
      if (!::WriteFile(pipe_, data, static_cast<DWORD>(size), &done, nullptr) || done == 0) {
        return false;
      }
      data += done;
      size -= done;
    }
    return true;
  }

  bool ReadAll(std::uint8_t* data, std::size_t size) {
    while (size > 0) {
      DWORD done = 0;
      if (!::ReadFile(pipe_, data, static_cast<DWORD>(size), &done, nullptr) || done == 0) {
        return false;
      }
      data += done;
      size -= done;
    }
    return true;
  }

  std::mutex mutex_;
  HANDLE pipe_ = INVALID_HANDLE_VALUE;
  bool broken_ = false;
};

}  // namespace

SystemCalls& SystemCallsOfTheSystem() {
  // Never destroyed: the library may still close its handles while the DLL is unloaded,
  // after the run time has destroyed its statics.
  static PipeSystemCalls* const system = new PipeSystemCalls;
  return *system;
}

}  // namespace nvr::spti
