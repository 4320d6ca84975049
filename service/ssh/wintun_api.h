#pragma once

// The calling shapes of the Wintun library's exports, as its published API defines them: wide
// text is UTF-16, a LUID is 64 bits, adapters and sessions are opaque handles, and the read-wait
// event is a waitable handle of the system's kind. Only the calls the adapter makes are here.
#include <cstdint>

namespace tarvo::tunnel::wintun {

// The library is stdcall on 32-bit Windows only; the shapes below are for 64-bit builds.
static_assert(sizeof(void*) == 8, "64-bit builds only");

struct AdapterObject;
struct SessionObject;
using AdapterHandle = AdapterObject*;
using SessionHandle = SessionObject*;

struct Guid {
    uint32_t data1;
    uint16_t data2;
    uint16_t data3;
    uint8_t data4[8];
};

using CreateAdapterFn = AdapterHandle (*)(const char16_t* name, const char16_t* tunnelType,
                                          const Guid* requestedGuid);
using CloseAdapterFn = void (*)(AdapterHandle adapter);
using GetAdapterLuidFn = void (*)(AdapterHandle adapter, uint64_t* luid);
using GetRunningDriverVersionFn = uint32_t (*)();
using StartSessionFn = SessionHandle (*)(AdapterHandle adapter, uint32_t capacity);
using EndSessionFn = void (*)(SessionHandle session);
using GetReadWaitEventFn = void* (*)(SessionHandle session);
using ReceivePacketFn = uint8_t* (*)(SessionHandle session, uint32_t* packetSize);
using ReleaseReceivePacketFn = void (*)(SessionHandle session, const uint8_t* packet);
using AllocateSendPacketFn = uint8_t* (*)(SessionHandle session, uint32_t packetSize);
using SendPacketFn = void (*)(SessionHandle session, const uint8_t* packet);

}  // namespace tarvo::tunnel::wintun
