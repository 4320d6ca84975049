#pragma once

#include <cstdint>

namespace tarvo::platform {

// Windows error codes the service gives a meaning to. Linux implementations map errno onto
// these where a caller branches on the code; the IP stack maps every error (31 where no code
// fits), so that no errno value is ever read as a Windows code.
inline constexpr uint32_t kErrorSuccess = 0;
inline constexpr uint32_t kErrorFileNotFound = 2;
inline constexpr uint32_t kErrorAccessDenied = 5;
inline constexpr uint32_t kErrorGenFailure = 31;
inline constexpr uint32_t kErrorNotSupported = 50;
inline constexpr uint32_t kErrorCallNotImplemented = 120;
inline constexpr uint32_t kErrorModNotFound = 126;
inline constexpr uint32_t kErrorProcNotFound = 127;
inline constexpr uint32_t kErrorMoreData = 234;
inline constexpr uint32_t kErrorNoMoreItems = 259;
inline constexpr uint32_t kErrorServiceDoesNotExist = 1060;
inline constexpr uint32_t kErrorFailedServiceControllerConnect = 1063;
inline constexpr uint32_t kErrorServiceExists = 1073;
inline constexpr uint32_t kErrorNotFound = 1168;
inline constexpr uint32_t kErrorObjectAlreadyExists = 5010;

}  // namespace tarvo::platform
