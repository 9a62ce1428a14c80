// Holds a named mutex for the mutex tests, in a process of its own: takes it without
// waiting, says so through an event, and ends without releasing it when told to.
//
//   nvrscio_mutex_holder MUTEX READY-EVENT QUIT-EVENT
//
// Exit code: 0 after holding the mutex, 3 when another holder had it, 2 on any failure.
#include "windows/win32.h"

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  HANDLE mutex = ::CreateMutexA(nullptr, FALSE, argv[1]);
  HANDLE ready = ::OpenEventA(EVENT_MODIFY_STATE, FALSE, argv[2]);
  HANDLE quit = ::OpenEventA(SYNCHRONIZE, FALSE, argv[3]);
  if (!mutex || !ready || !quit) return 2;
  const DWORD taken = ::WaitForSingleObject(mutex, 0);
  if (taken == WAIT_TIMEOUT) return 3;
  if (taken != WAIT_OBJECT_0 && taken != WAIT_ABANDONED) return 2;
  ::SetEvent(ready);
  if (::WaitForSingleObject(quit, 60000) != WAIT_OBJECT_0) return 2;
  // No ReleaseMutex: the system hands the mutex to its next taker as abandoned.
  return 0;
}
