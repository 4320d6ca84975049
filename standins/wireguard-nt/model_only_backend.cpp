// The Windows build of the stand-in has no data plane: adapters live in the driver model only.
#include <memory>

#include "driver_model.h"

namespace tarvo::standins::wgnt {

BackendFactory dataPlaneBackends() {
    auto next = std::make_shared<uint64_t>(0x2000);
    return memoryBackends([next] { return (*next)++; });
}

}  // namespace tarvo::standins::wgnt
