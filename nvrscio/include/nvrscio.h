/*
 * nvrscio: SCSI pass-through to devices the system presents as disks.
 *
 * A scan (NvrScScan) fills a process-wide table of up to 32 devices whose INQUIRY data a
 * caller's test accepts; every other call addresses a device by its slot index in that
 * table. Every command call returns a 32-bit result code: 0 for success, one of the
 * Result* codes below, or a code composed from the device's sense data:
 *
 *   bits 24-31  additional sense code (ASC)
 *   bits 16-23  additional sense code qualifier (ASCQ)
 *   bits  0-3   sense key
 *
 * The library starts no thread and allocates nothing; it is not thread-safe. Each slot is
 * guarded against other processes by a named mutex taken without waiting for the span of
 * one command: contention answers ResultBusy.
 */
#ifndef NVRSCIO_H
#define NVRSCIO_H

#include <stdint.h>

/* On Windows (Vista or later, 32- and 64-bit) every export, and the InquiryTest a caller
 * passes, is __stdcall, the convention of the system's own API. 64-bit Windows has a single
 * convention, so it changes nothing there; on 32-bit Windows the DLL exports the names
 * undecorated (NvrScScan), and its import library binds the names a caller's compiler
 * decorates (_NvrScScan@8) to them. */
#if defined(_WIN32)
#define NVRSCIO_CALL __stdcall
#if defined(NVRSCIO_BUILDING)
#define NVRSCIO_API __declspec(dllexport)
#elif defined(__GNUC__)
/* GNU ld binds plain declarations to the DLL through its import library, and to the
 * library's code when that is linked in statically (as tests do); dllimport allows only
 * the first. */
#define NVRSCIO_API
#else
#define NVRSCIO_API __declspec(dllimport)
#endif
#else
#define NVRSCIO_CALL
#if defined(NVRSCIO_BUILDING)
#define NVRSCIO_API __attribute__((visibility("default")))
#else
#define NVRSCIO_API
#endif
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Result codes, laid out like sense-composed codes so that callers decode all alike. */
enum NvrScResult {
  /* No backend, slot index not below the device count, no open handles on the slot, or an
   * argument out of bounds; nothing was sent. Reads as ILLEGAL REQUEST, ASC 06h. */
  ResultInvalidRequest = 0x06000005,
  /* The slot's mutex is held by another holder (nothing was sent), or the device answered
   * NOT READY, 04h/07h (operation in progress). */
  ResultBusy = 0x04070002,
  /* The pass-through request failed in the system or on the transport. */
  ResultPassThroughFailed = -1
};

/* Data direction of a command; only the low 8 bits of the argument count. Any other value
 * passes the same checks as In and Out and is sent as an unspecified direction. */
enum NvrScDirection { DirectionNone = 0, DirectionIn = 1, DirectionOut = 2 };

/* Called during NvrScScan with the 36 bytes of standard INQUIRY data of each candidate
 * device (valid only during the call): non-zero keeps the device, 0 rejects it. */
typedef int32_t(NVRSCIO_CALL* InquiryTest)(const uint8_t* inquiryData);

/* Writes 0x00100000 and 1 to the words given (either may be null). Returns 1 when a
 * pass-through backend is installed, 0 when not: test it before anything else. */
NVRSCIO_API int32_t NVRSCIO_CALL NvrScGetVersion(uint32_t* first, uint32_t* second);

/* Unlocks and closes every device of the table. 1, or 0 without a backend. */
NVRSCIO_API int32_t NVRSCIO_CALL NvrScFree(void);

/* Empties the table, then fills it with the devices that `test` accepts (all, when it is
 * null), sorted by SCSI address. `qualifier` names the mutex name space shared with other
 * processes; null scans nothing. Returns the device count, or ResultInvalidRequest
 * without a backend. */
NVRSCIO_API int32_t NVRSCIO_CALL NvrScScan(InquiryTest test, const char* qualifier);

/* The slot's 16-byte CDB area (which may be filled in place and passed to NvrScExecCmd),
 * or null when the index is not below the device count. */
NVRSCIO_API uint8_t* NVRSCIO_CALL NvrScGetCdb(int32_t slot);

/* Runs a CDB of 6 to 16 bytes. A data phase moves 2 to 65536 bytes directly to or from
 * `data`, which must stay in place for the call. */
NVRSCIO_API int32_t NVRSCIO_CALL NvrScExecCmd(int32_t slot, int32_t direction, const uint8_t* cdb,
                                              int32_t cdbLength, void* data, int32_t dataLength);

/* Locks (and dismounts) the slot's volume: 1 when locked now or already, 0 on failure or a
 * bad index, ResultInvalidRequest without a backend. */
NVRSCIO_API int32_t NVRSCIO_CALL NvrScLock(int32_t slot);

/* Unlocks the slot's volume: 1 when unlocked now or already, 0 on failure or a bad index,
 * ResultInvalidRequest without a backend. */
NVRSCIO_API int32_t NVRSCIO_CALL NvrScUnlock(int32_t slot);

/* Standard commands. Each builds its CDB (multi-byte fields most significant byte first)
 * and returns what NvrScExecCmd returns. Arguments wider than their CDB fields are refused
 * with ResultInvalidRequest: READ/WRITE(6) take a count of 1 to 256 (0 means 256) and an
 * LBA below 0x200000, READ/WRITE(10) a count up to 65535, INQUIRY and REQUEST SENSE an
 * allocation length up to 255, the buffer commands an offset below 0x1000000; a count
 * times block size that does not fit 32 bits is refused too. */
NVRSCIO_API int32_t NVRSCIO_CALL NvrScTestUnitReady(int32_t slot);
NVRSCIO_API int32_t NVRSCIO_CALL NvrScRezeroUnit(int32_t slot);
NVRSCIO_API int32_t NVRSCIO_CALL NvrScRequestSense(int32_t slot, uint32_t allocationLength,
                                                   void* buffer);
NVRSCIO_API int32_t NVRSCIO_CALL NvrScRead6(int32_t slot, uint32_t lba, uint32_t count,
                                            void* buffer, uint32_t blockSize);
NVRSCIO_API int32_t NVRSCIO_CALL NvrScWrite6(int32_t slot, uint32_t lba, uint32_t count,
                                             void* buffer, uint32_t blockSize);
NVRSCIO_API int32_t NVRSCIO_CALL NvrScInquiry(int32_t slot, uint32_t allocationLength,
                                              void* buffer);
/* Byte 1 is sent ANDed with 0x1F, byte 4 as its low 8 bits. */
NVRSCIO_API int32_t NVRSCIO_CALL NvrScStartStopUnit(int32_t slot, uint32_t byte1, uint32_t byte4);
/* Prevents removal when `prevent` is 1; any other value allows it. */
NVRSCIO_API int32_t NVRSCIO_CALL NvrScPreventAllowMediaRemoval(int32_t slot, uint32_t prevent);
/* On success result[0] is the last logical block address and result[1] the block length,
 * in host order; on failure both are left as the device wrote them. */
NVRSCIO_API int32_t NVRSCIO_CALL NvrScReadCapacity(int32_t slot, uint32_t lba, uint32_t* result);
NVRSCIO_API int32_t NVRSCIO_CALL NvrScRead10(int32_t slot, uint32_t lba, uint32_t count,
                                             void* buffer, uint32_t blockSize);
NVRSCIO_API int32_t NVRSCIO_CALL NvrScWrite10(int32_t slot, uint32_t lba, uint32_t count,
                                              void* buffer, uint32_t blockSize);
NVRSCIO_API int32_t NVRSCIO_CALL NvrScReadBuffer(int32_t slot, uint32_t mode, uint32_t bufferId,
                                                 uint32_t offset, void* buffer, uint32_t length);
NVRSCIO_API int32_t NVRSCIO_CALL NvrScWriteBuffer(int32_t slot, uint32_t mode, uint32_t bufferId,
                                                  uint32_t offset, void* buffer, uint32_t length);
NVRSCIO_API int32_t NVRSCIO_CALL NvrScRead12(int32_t slot, uint32_t lba, uint32_t count,
                                             void* buffer, uint32_t blockSize);
NVRSCIO_API int32_t NVRSCIO_CALL NvrScWrite12(int32_t slot, uint32_t lba, uint32_t count,
                                              void* buffer, uint32_t blockSize);

#ifdef __cplusplus
}
#endif

#endif /* NVRSCIO_H */
