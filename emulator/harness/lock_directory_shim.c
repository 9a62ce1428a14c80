/* Preloaded into the programs of a qor-emu run where the system gives it no mount namespace
 * of its own: every path in /run/lock/nvrscio, where nvrscio keeps its named mutexes, is
 * taken to the directory that QOR_EMU_LOCK_DIRECTORY names instead, so that the run's
 * mutexes are its own. Paths relative to a directory descriptor need nothing: the
 * descriptor was opened through here. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static const char kLockDirectory[] = "/run/lock/nvrscio";

/* `path`, or its place in the run's own directory (written into `buffer`). */
static const char* Redirected(const char* path, char* buffer, size_t size) {
  const char* to = getenv("QOR_EMU_LOCK_DIRECTORY");
  const size_t n = sizeof kLockDirectory - 1;
  if (!to || !path || strncmp(path, kLockDirectory, n) != 0 ||
      (path[n] != '\0' && path[n] != '/')) {
    return path;
  }
  if ((size_t)snprintf(buffer, size, "%s%s", to, path + n) >= size) return path;
  return buffer;
}

#define NEXT(type, name, ...)                                    \
  static type (*next)(__VA_ARGS__) = NULL;                        \
  if (!next) next = (type(*)(__VA_ARGS__))dlsym(RTLD_NEXT, name)

static mode_t ModeOf(int flags, va_list args) {
  return (flags & (O_CREAT | O_TMPFILE)) ? (mode_t)va_arg(args, int) : 0;
}

int open(const char* path, int flags, ...) {
  NEXT(int, "open", const char*, int, ...);
  va_list args;
  va_start(args, flags);
  const mode_t mode = ModeOf(flags, args);
  va_end(args);
  char buffer[4096];
  return next(Redirected(path, buffer, sizeof buffer), flags, mode);
}

int open64(const char* path, int flags, ...) {
  NEXT(int, "open64", const char*, int, ...);
  va_list args;
  va_start(args, flags);
  const mode_t mode = ModeOf(flags, args);
  va_end(args);
  char buffer[4096];
  return next(Redirected(path, buffer, sizeof buffer), flags, mode);
}

int openat(int dir, const char* path, int flags, ...) {
  NEXT(int, "openat", int, const char*, int, ...);
  va_list args;
  va_start(args, flags);
  const mode_t mode = ModeOf(flags, args);
  va_end(args);
  char buffer[4096];
  return next(dir, Redirected(path, buffer, sizeof buffer), flags, mode);
}

int openat64(int dir, const char* path, int flags, ...) {
  NEXT(int, "openat64", int, const char*, int, ...);
  va_list args;
  va_start(args, flags);
  const mode_t mode = ModeOf(flags, args);
  va_end(args);
  char buffer[4096];
  return next(dir, Redirected(path, buffer, sizeof buffer), flags, mode);
}

int mkdir(const char* path, mode_t mode) {
  NEXT(int, "mkdir", const char*, mode_t);
  char buffer[4096];
  return next(Redirected(path, buffer, sizeof buffer), mode);
}

int chmod(const char* path, mode_t mode) {
  NEXT(int, "chmod", const char*, mode_t);
  char buffer[4096];
  return next(Redirected(path, buffer, sizeof buffer), mode);
}

int unlink(const char* path) {
  NEXT(int, "unlink", const char*);
  char buffer[4096];
  return next(Redirected(path, buffer, sizeof buffer));
}

/* What the C library's fortified open() calls when its flags are not known at compile time. */
int __open_2(const char* path, int flags) {
  NEXT(int, "__open_2", const char*, int);
  char buffer[4096];
  return next(Redirected(path, buffer, sizeof buffer), flags);
}

int __open64_2(const char* path, int flags) {
  NEXT(int, "__open64_2", const char*, int);
  char buffer[4096];
  return next(Redirected(path, buffer, sizeof buffer), flags);
}
