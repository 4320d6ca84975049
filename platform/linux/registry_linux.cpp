#include "tarvo/platform/registry.h"

namespace tarvo::platform {

// Linux has no registry: the keys the service writes live in memory for the process's life.
Registry& nativeRegistry() {
    static MemoryRegistry registry;
    return registry;
}

}  // namespace tarvo::platform
