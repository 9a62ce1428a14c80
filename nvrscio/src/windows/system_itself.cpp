// The system's own calls under the Windows platform. The emulated test build of the DLL
// links a file of its own in place of this one.
#include "windows/system_calls.h"
#include "windows/win32.h"

namespace nvr::spti {

namespace {

class SystemItself final : public SystemCalls {
 public:
  HANDLE CreateFile(const char* path, DWORD access, DWORD share, DWORD disposition) override {
    return ::CreateFileA(path, access, share, nullptr, disposition, 0, nullptr);
  }
  BOOL DeviceIoControl(HANDLE handle, DWORD code, void* in, DWORD inSize, void* out, DWORD outSize,
                       DWORD* returned) override {
    return ::DeviceIoControl(handle, code, in, inSize, out, outSize, returned, nullptr);
  }
  HANDLE FindFirstVolume(char* name, DWORD size) override { return ::FindFirstVolumeA(name, size); }
  BOOL FindNextVolume(HANDLE find, char* name, DWORD size) override {
    return ::FindNextVolumeA(find, name, size);
  }
  BOOL FindVolumeClose(HANDLE find) override { return ::FindVolumeClose(find); }
  BOOL CloseHandle(HANDLE handle) override { return ::CloseHandle(handle); }
};

}  // namespace

SystemCalls& SystemCallsOfTheSystem() {
  static SystemItself system;
  return system;
}

}  // namespace nvr::spti
