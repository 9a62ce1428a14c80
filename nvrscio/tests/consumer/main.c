/* Binds the library at load time from plain C and asks for its version. */
#include <nvrscio.h>
#include <stdio.h>

int main(void) {
  uint32_t first = 0, second = 0;
  int32_t installed = NvrScGetVersion(&first, &second);
  printf("installed=%d version=%08X/%u\n", (int)installed, (unsigned)first, (unsigned)second);
  return installed == 1 && first == 0x00100000u && second == 1u ? 0 : 1;
}
