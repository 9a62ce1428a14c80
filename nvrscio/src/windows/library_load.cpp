// Attaching the Windows backend when the DLL is loaded into a process, and giving every
// volume and handle back when it is unloaded.
#include <new>

#include "nvr/library.h"
#include "windows/win32.h"
#include "windows/windows_platform.h"

namespace {

using nvr::spti::WindowsPlatform;

// Never destroyed: the run time may destroy the DLL's statics before the detach below.
alignas(WindowsPlatform) unsigned char g_platformStorage[sizeof(WindowsPlatform)];

}  // namespace

// C linkage, or the run time's start-up code would not find it and would silently use its
// own empty entry point instead.
extern "C" BOOL WINAPI DllMain(HINSTANCE /*instance*/, DWORD reason, LPVOID /*reserved*/) {
  switch (reason) {
    case DLL_PROCESS_ATTACH:
      nvr::AttachBackend(*new (g_platformStorage) WindowsPlatform());
      break;
    case DLL_PROCESS_DETACH:
      nvr::DetachBackend();
      break;
    default:  // threads starting and ending concern the library in no way
      break;
  }
  // Loading never fails: where the backend stays uninstalled, every export answers so.
  return TRUE;
}
