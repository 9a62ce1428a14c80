// The system's own calls behind DiagnoseSystem's defaults, for diagnose.cpp:
// diagnose_posix.cpp and diagnose_windows.cpp define these, and FindWhyNoDevice.
#pragma once

// open(2)'s flags and access(2)'s modes, numbered alike in the checks and in the calls.
#include <fcntl.h>
#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include <string>

#ifndef O_CLOEXEC
#define O_CLOEXEC 0
#endif
#ifndef O_NONBLOCK
#define O_NONBLOCK 0
#endif
#ifndef W_OK
#define W_OK 2
#endif
#ifndef R_OK
#define R_OK 4
#endif
#ifndef X_OK
#define X_OK 0
#endif

namespace diagnose::detail {

// The system's error codes for drive opens, as Windows numbers them.
constexpr unsigned long kFileNotFound = 2;
constexpr unsigned long kPathNotFound = 3;
constexpr unsigned long kAccessDenied = 5;

// DiagnoseSystem::tryOpen, tryAccess and tryOpenDrive of the system itself.
int SystemOpen(const std::string& path, int flags);
int SystemAccess(const std::string& path, int mode);
unsigned long SystemOpenDrive(int n);

// The group that owns `path`: its name, else its number; empty where the system has none.
std::string GroupOf(const std::string& path);

// How the system's lock table (/proc/locks) names the file at `path`: its file system's
// device as "MAJOR:MINOR" in hex and its inode; empty where the system has no such table.
std::string LockTableKey(const std::string& path);

}  // namespace diagnose::detail
