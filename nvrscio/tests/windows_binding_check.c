/* A program bound to nvrscio.dll by the loader, through the import library, as the firmware
 * tool is: it starts only when the DLL and the names it imports are found. It then checks
 * that the DLL attached its backend when loaded, that each name given on the command line
 * resolves by GetProcAddress, and that a name resolved so answers as the imported one.
 * Exit code: 0 when all holds, else 1. */
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <stdio.h>

#include "nvrscio.h"

int main(int argc, char** argv) {
  int failures = 0;
  uint32_t first = 0;
  uint32_t second = 0;
  const int32_t installed = NvrScGetVersion(&first, &second);
  if (installed != 1 || first != 0x00100000u || second != 1u) {
    printf("NvrScGetVersion: %ld, %08lX, %lu\n", (long)installed, (unsigned long)first,
           (unsigned long)second);
    ++failures;
  }

  HMODULE library = GetModuleHandleA("nvrscio.dll");
  if (!library) {
    printf("nvrscio.dll is not loaded\n");
    return 1;
  }
  /* The same function by name as through the import. */
  typedef int32_t(NVRSCIO_CALL * GetVersionFunction)(uint32_t*, uint32_t*);
  const GetVersionFunction byName =
      (GetVersionFunction)(void*)GetProcAddress(library, "NvrScGetVersion");
  first = second = 0;
  if (!byName || byName(&first, &second) != installed || first != 0x00100000u || second != 1u) {
    printf("NvrScGetVersion by name differs\n");
    ++failures;
  }
  for (int i = 1; i < argc; ++i) {
    if (!GetProcAddress(library, argv[i])) {
      printf("%s: not exported\n", argv[i]);
      ++failures;
    }
  }
  if (argc < 2) {
    printf("no names given\n");
    ++failures;
  }

  /* The Windows backend on the system as it is: no drive needs to answer, but the scan
   * must run through and leave a table that NvrScFree empties. */
  const int32_t count = NvrScScan(NULL, "QOR-MTX");
  if (count < 0 || count > 31) {
    printf("NvrScScan: %ld\n", (long)count);
    ++failures;
  }
  if (NvrScFree() != 1 || NvrScGetCdb(0) != NULL || NvrScTestUnitReady(0) != ResultInvalidRequest) {
    printf("NvrScFree did not empty the table\n");
    ++failures;
  }

  printf("%d names resolved, %ld devices found, %d failures\n", argc - 1, (long)count, failures);
  return failures == 0 ? 0 : 1;
}
