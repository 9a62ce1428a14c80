// The six functions of the pass-through library that romtool binds at load time. Declared
// here as the program uses them; including the library's header too lets the compiler
// check that the two agree.
#pragma once

#include <nvrscio.h>

#include <cstdint>

extern "C" {
NVRSCIO_API std::int32_t NVRSCIO_CALL NvrScGetVersion(std::uint32_t* first, std::uint32_t* second);
NVRSCIO_API std::int32_t NVRSCIO_CALL NvrScScan(InquiryTest test, const char* qualifier);
NVRSCIO_API std::int32_t NVRSCIO_CALL NvrScLock(std::int32_t slot);
NVRSCIO_API std::int32_t NVRSCIO_CALL NvrScFree(void);
NVRSCIO_API std::int32_t NVRSCIO_CALL NvrScReadBuffer(std::int32_t slot, std::uint32_t mode,
                                                      std::uint32_t bufferId, std::uint32_t offset,
                                                      void* buffer, std::uint32_t length);
NVRSCIO_API std::int32_t NVRSCIO_CALL NvrScWriteBuffer(std::int32_t slot, std::uint32_t mode,
                                                       std::uint32_t bufferId, std::uint32_t offset,
                                                       void* buffer, std::uint32_t length);
}

// The name space of the per-device mutexes that every copy of romtool shares.
inline constexpr const char* kMutexQualifier = "QOR-MTX";
// The slot OpenDevice opens: the first device of the library's table.
inline constexpr std::int32_t kDeviceSlot = 0;
