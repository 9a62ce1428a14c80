// holder DEVICE: opens DEVICE exclusively (O_EXCL on a block node: the way a program takes a
// disk for itself), prints "held", and keeps it until killed.
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: holder DEVICE\n");
    return 2;
  }
  int fd = open(argv[1], O_RDONLY | O_EXCL);
  if (fd < 0) {
    perror(argv[1]);
    return 1;
  }
  printf("held\n");
  fflush(stdout);
  for (;;) pause();
}
