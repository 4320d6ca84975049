#pragma once

// The WireGuard-NT library's calling shapes and configuration records, written from its
// published interface: adapters are opaque handles, names are UTF-16, a LUID is 64 bits, BOOL is
// a 32-bit int, and the three configuration records are 8-byte aligned. The records are our own
// structs; the static_asserts pin every size and offset the driver reads.
#include <cstddef>
#include <cstdint>

#include "service/ipc/tunnel_config.h"

namespace tarvo::tunnel::wgnt {

static_assert(sizeof(void*) == 8, "64-bit builds only");

struct AdapterObject;
using AdapterHandle = AdapterObject*;

struct Guid {
    uint32_t data1;
    uint16_t data2;
    uint16_t data3;
    uint8_t data4[8];
};

inline constexpr int32_t kAdapterStateDown = 0;
inline constexpr int32_t kAdapterStateUp = 1;
inline constexpr int32_t kAdapterLogOn = 1;

inline constexpr uint32_t kInterfaceHasPublicKey = 1;
inline constexpr uint32_t kInterfaceHasPrivateKey = 2;
inline constexpr uint32_t kInterfaceHasListenPort = 4;
inline constexpr uint32_t kInterfaceReplacePeers = 8;

inline constexpr uint32_t kPeerHasPublicKey = 1;
inline constexpr uint32_t kPeerHasPresharedKey = 2;
inline constexpr uint32_t kPeerHasPersistentKeepalive = 4;
inline constexpr uint32_t kPeerHasEndpoint = 8;
inline constexpr uint32_t kPeerReplaceAllowedIps = 32;

struct alignas(8) Interface {
    uint32_t flags;
    uint16_t listenPort;
    uint8_t privateKey[32];
    uint8_t publicKey[32];
    uint32_t peersCount;
};

struct alignas(8) Peer {
    uint32_t flags;
    uint32_t reserved;
    uint8_t publicKey[32];
    uint8_t presharedKey[32];
    uint16_t persistentKeepalive;
    uint16_t endpointAlignment;  // SOCKADDR_INET is 4-byte aligned
    SockaddrInet endpoint;
    uint64_t txBytes;
    uint64_t rxBytes;
    uint64_t lastHandshake;
    uint32_t allowedIpsCount;
};

struct alignas(8) AllowedIp {
    uint8_t address[16];  // IN_ADDR in the first four bytes for IPv4
    uint16_t addressFamily;
    uint8_t cidr;
};

static_assert(sizeof(Interface) == 80);
static_assert(offsetof(Interface, listenPort) == 4);
static_assert(offsetof(Interface, privateKey) == 6);
static_assert(offsetof(Interface, publicKey) == 38);
static_assert(offsetof(Interface, peersCount) == 72);

static_assert(sizeof(Peer) == 136);
static_assert(offsetof(Peer, reserved) == 4);
static_assert(offsetof(Peer, publicKey) == 8);
static_assert(offsetof(Peer, presharedKey) == 40);
static_assert(offsetof(Peer, persistentKeepalive) == 72);
static_assert(offsetof(Peer, endpoint) == 76);
static_assert(sizeof(SockaddrInet) == 28);
static_assert(offsetof(Peer, txBytes) == 104);
static_assert(offsetof(Peer, rxBytes) == 112);
static_assert(offsetof(Peer, lastHandshake) == 120);
static_assert(offsetof(Peer, allowedIpsCount) == 128);

static_assert(sizeof(AllowedIp) == 24);
static_assert(offsetof(AllowedIp, addressFamily) == 16);
static_assert(offsetof(AllowedIp, cidr) == 18);

// Each record starts on an 8-byte boundary when laid end to end.
static_assert(sizeof(Interface) % 8 == 0 && sizeof(Peer) % 8 == 0 && sizeof(AllowedIp) % 8 == 0);

using CreateAdapterFn = AdapterHandle (*)(const char16_t* name, const char16_t* tunnelType,
                                          const Guid* requestedGuid);
using OpenAdapterFn = AdapterHandle (*)(const char16_t* name);
using CloseAdapterFn = void (*)(AdapterHandle adapter);
using GetAdapterLuidFn = void (*)(AdapterHandle adapter, uint64_t* luid);
using SetAdapterStateFn = int32_t (*)(AdapterHandle adapter, int32_t state);
using GetAdapterStateFn = int32_t (*)(AdapterHandle adapter, int32_t* state);
using SetConfigurationFn = int32_t (*)(AdapterHandle adapter, const void* config, uint32_t bytes);
using GetConfigurationFn = int32_t (*)(AdapterHandle adapter, void* config, uint32_t* bytes);
using GetRunningDriverVersionFn = uint32_t (*)();
using SetAdapterLoggingFn = int32_t (*)(AdapterHandle adapter, int32_t logState);

}  // namespace tarvo::tunnel::wgnt
