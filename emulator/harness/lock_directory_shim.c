/* Preloaded into the programs of a qor-emu run, ahead of umockdev's library, for what
 * umockdev does not do as the kernel does:
 *
 * - Where the system gives the run no mount namespace of its own, every path in
 *   /run/lock/nvrscio, where nvrscio keeps its named mutexes, is taken to the directory that
 *   QOR_EMU_LOCK_DIRECTORY names instead, so that the run's mutexes are its own. Paths
 *   relative to a directory descriptor need nothing: the descriptor was opened through here.
 * - Only the emulated nodes exist: an sg or sd node that QOR_EMU_NODES does not list is
 *   ENOENT here, before umockdev (which leaks a descriptor slot on every failed open, and
 *   would hand the path to the host's own /dev).
 * - An exclusive open (O_EXCL) of a disk that QOR_EMU_BUSY_DISKS lists (mounted, or held by
 *   another program) fails with EBUSY, as the block layer refuses it.
 * - Each open and close of a block node in QOR_EMU_NODES is told to the harness (an ioctl
 *   of its own on the node), which sends the device what the disk driver sends then.
 * - /proc/self/mountinfo is the run's table, QOR_EMU_MOUNTINFO: the emulated mounts.
 * - With QOR_EMU_DISK_GID, the nodes are root:that group 0660, as the kernel makes them: a
 *   user outside the group may not open them (EACCES), and stat() shows them so. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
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

/* Whether the colon-separated `list` holds `path`. */
static int Listed(const char* list, const char* path) {
  if (!list || !path) return 0;
  const size_t n = strlen(path);
  for (const char* p = list; *p;) {
    const char* end = strchr(p, ':');
    const size_t length = end ? (size_t)(end - p) : strlen(p);
    if (length == n && strncmp(p, path, n) == 0) return 1;
    if (!end) break;
    p = end + 1;
  }
  return 0;
}

/* 's' for /dev/sgN, 'd' for /dev/sdX and its partitions, else 0. */
static char NodeKind(const char* path) {
  if (!path) return 0;
  if (strncmp(path, "/dev/sg", 7) == 0 && path[7] >= '0' && path[7] <= '9') return 's';
  if (strncmp(path, "/dev/sd", 7) == 0 && path[7] >= 'a' && path[7] <= 'z') return 'd';
  return 0;
}

/* The harness's own requests on a block node: opened, and about to be closed. */
#define QOR_EMU_BLOCK_OPENED 0x5170
#define QOR_EMU_BLOCK_CLOSING 0x5171
enum { kTrackedFds = 1024 };
static unsigned char g_blockFd[kTrackedFds];

/* Whether this process may not use an emulated node of mode root:QOR_EMU_DISK_GID 0660. */
static int Denied(void) {
  const char* text = getenv("QOR_EMU_DISK_GID");
  if (!text || geteuid() == 0) return 0;
  const gid_t disk = (gid_t)strtoul(text, NULL, 10);
  if (getegid() == disk) return 0;
  gid_t groups[256];
  const int n = getgroups(256, groups);
  for (int i = 0; i < n; ++i) {
    if (groups[i] == disk) return 0;
  }
  return 1;
}

/* -1 with errno set when the open must fail before it reaches umockdev; 0 to go on. */
static int Refused(const char* path, int flags) {
  const char kind = NodeKind(path);
  if (!kind || !getenv("QOR_EMU_NODES")) return 0;
  if (!Listed(getenv("QOR_EMU_NODES"), path)) {
    errno = ENOENT;
    return -1;
  }
  if (Denied()) {
    errno = EACCES;
    return -1;
  }
  if (kind == 'd' && (flags & O_EXCL) && Listed(getenv("QOR_EMU_BUSY_DISKS"), path)) {
    errno = EBUSY;
    return -1;
  }
  return 0;
}

/* After an open: a block node's descriptor is told to the harness. */
static int Opened(const char* path, int fd) {
  if (fd >= 0 && fd < kTrackedFds && NodeKind(path) == 'd' && getenv("QOR_EMU_NODES")) {
    const int saved = errno;
    g_blockFd[fd] = 1;
    ioctl(fd, QOR_EMU_BLOCK_OPENED, 0);
    errno = saved;
  }
  return fd;
}

static const char* MountTable(const char* path) {
  const char* table = getenv("QOR_EMU_MOUNTINFO");
  if (table && path && strcmp(path, "/proc/self/mountinfo") == 0) return table;
  return path;
}

#define NEXT(type, name, ...)              \
  static type (*next)(__VA_ARGS__) = NULL; \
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
  if (Refused(path, flags)) return -1;
  char buffer[4096];
  return Opened(path, next(Redirected(MountTable(path), buffer, sizeof buffer), flags, mode));
}

int open64(const char* path, int flags, ...) {
  NEXT(int, "open64", const char*, int, ...);
  va_list args;
  va_start(args, flags);
  const mode_t mode = ModeOf(flags, args);
  va_end(args);
  if (Refused(path, flags)) return -1;
  char buffer[4096];
  return Opened(path, next(Redirected(MountTable(path), buffer, sizeof buffer), flags, mode));
}

int openat(int dir, const char* path, int flags, ...) {
  NEXT(int, "openat", int, const char*, int, ...);
  va_list args;
  va_start(args, flags);
  const mode_t mode = ModeOf(flags, args);
  va_end(args);
  if (Refused(path, flags)) return -1;
  char buffer[4096];
  return Opened(path, next(dir, Redirected(MountTable(path), buffer, sizeof buffer), flags, mode));
}

int openat64(int dir, const char* path, int flags, ...) {
  NEXT(int, "openat64", int, const char*, int, ...);
  va_list args;
  va_start(args, flags);
  const mode_t mode = ModeOf(flags, args);
  va_end(args);
  if (Refused(path, flags)) return -1;
  char buffer[4096];
  return Opened(path, next(dir, Redirected(MountTable(path), buffer, sizeof buffer), flags, mode));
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
  if (Refused(path, flags)) return -1;
  char buffer[4096];
  return Opened(path, next(Redirected(MountTable(path), buffer, sizeof buffer), flags));
}

int __open64_2(const char* path, int flags) {
  NEXT(int, "__open64_2", const char*, int);
  if (Refused(path, flags)) return -1;
  char buffer[4096];
  return Opened(path, next(Redirected(MountTable(path), buffer, sizeof buffer), flags));
}

int close(int fd) {
  NEXT(int, "close", int);
  if (fd >= 0 && fd < kTrackedFds && g_blockFd[fd]) {
    g_blockFd[fd] = 0;
    ioctl(fd, QOR_EMU_BLOCK_CLOSING, 0);
  }
  return next(fd);
}

/* The C library's stream opens (std::ifstream among them) of the mount table. */
FILE* fopen(const char* path, const char* mode) {
  NEXT(FILE*, "fopen", const char*, const char*);
  return next(MountTable(path), mode);
}

FILE* fopen64(const char* path, const char* mode) {
  NEXT(FILE*, "fopen64", const char*, const char*);
  return next(MountTable(path), mode);
}

int access(const char* path, int mode) {
  NEXT(int, "access", const char*, int);
  if (NodeKind(path) && getenv("QOR_EMU_NODES")) {
    if (!Listed(getenv("QOR_EMU_NODES"), path)) {
      errno = ENOENT;
      return -1;
    }
    if (mode != F_OK && Denied()) {
      errno = EACCES;
      return -1;
    }
  }
  char buffer[4096];
  return next(Redirected(path, buffer, sizeof buffer), mode);
}

/* A node's owner and mode as the kernel gives them (umockdev's own are a pty's). */
static void RealMode(const char* path, struct stat* st) {
  const char* text = getenv("QOR_EMU_DISK_GID");
  if (!text || !NodeKind(path) || !Listed(getenv("QOR_EMU_NODES"), path)) return;
  st->st_uid = 0;
  st->st_gid = (gid_t)strtoul(text, NULL, 10);
  st->st_mode = (st->st_mode & S_IFMT) | 0660;
}

int stat(const char* path, struct stat* st) {
  NEXT(int, "stat", const char*, struct stat*);
  const int result = next(path, st);
  if (result == 0) RealMode(path, st);
  return result;
}
