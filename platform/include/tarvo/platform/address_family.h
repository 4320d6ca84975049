#pragma once

namespace tarvo::platform {

// Shared by the IP stack and the sockets ports, which a component may use together.
enum class AddressFamily { ipv4, ipv6 };

}  // namespace tarvo::platform
