// Attaching the Linux backend when the shared library is loaded into a process, and
// giving every volume and handle back when it is unloaded.
#include <new>

#include "linux/linux_platform.h"
#include "nvr/library.h"

namespace {

using nvr::linux_sg::LinuxPlatform;

// Never destroyed: the unload below may run after static destructors.
alignas(LinuxPlatform) unsigned char g_platformStorage[sizeof(LinuxPlatform)];

__attribute__((constructor)) void LoadLibrary() {
  nvr::AttachBackend(*new (g_platformStorage) LinuxPlatform());
}

__attribute__((destructor)) void UnloadLibrary() {
  nvr::DetachBackend();
}

}  // namespace
