// The system calls through which the Windows platform reaches drives and volumes, behind
// an interface so that tests can answer them and record the requests made.
#pragma once

#include "windows/win32.h"

namespace nvr::spti {

class SystemCalls {
 public:
  virtual ~SystemCalls() = default;
  // CreateFileA with no security attributes, no flags and no template.
  virtual HANDLE CreateFile(const char* path, DWORD access, DWORD share, DWORD disposition) = 0;
  // DeviceIoControl without overlapped I/O.
  virtual BOOL DeviceIoControl(HANDLE handle, DWORD code, void* in, DWORD inSize, void* out,
                               DWORD outSize, DWORD* returned) = 0;
  // FindFirstVolumeA, FindNextVolumeA, FindVolumeClose: the volumes' names, one at a time.
  virtual HANDLE FindFirstVolume(char* name, DWORD size) = 0;
  virtual BOOL FindNextVolume(HANDLE find, char* name, DWORD size) = 0;
  virtual BOOL FindVolumeClose(HANDLE find) = 0;
  virtual BOOL CloseHandle(HANDLE handle) = 0;
};

// The system's own calls.
SystemCalls& SystemCallsOfTheSystem();

}  // namespace nvr::spti
