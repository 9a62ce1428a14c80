// The Windows headers as the Windows platform uses them: lean, and without the min/max
// macros that would break the standard library.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// After <windows.h>, which they build on, and in this order: the SCSI control codes are
// made with CTL_CODE.
#include <winioctl.h>

#include <ntddscsi.h>
