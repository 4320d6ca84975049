#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "service/logging/logger.h"
#include "service/ssh/wintun_api.h"
#include "tarvo/platform/dynamic_library.h"

namespace tarvo::tunnel {

// The fixed GUID the tunnel's Wintun adapter is created with, the same in every build.
inline constexpr wintun::Guid kWintunAdapterGuid = {
    0x5c3a9e17, 0x2b64, 0x4d0f, {0x9a, 0x71, 0x3e, 0xc2, 0x58, 0x0d, 0xb4, 0x16}};

// Session ring capacity: 4 MiB.
inline constexpr uint32_t kWintunRingCapacity = 0x400000;

// One Wintun adapter with one packet session: the library is bound by `load`, `open` creates the
// adapter and starts a receive thread that hands each IPv4 packet the system sends into the
// tunnel to the packet callback, and `send` writes packets from the tunnel into the adapter.
//
// Threads: the receive thread runs the callback; `send` may run on another thread at the same
// time; `open`, `close` and `luid` belong to the owner, and `close` must not overlap `send` nor
// be called from the callback.
class WintunAdapter {
  public:
    // Called on the receive thread; the bytes are valid only during the call.
    using PacketCallback = std::function<void(const uint8_t* packet, size_t size)>;

    WintunAdapter(Logger logger, platform::DynamicLibraries& libraries);
    ~WintunAdapter();
    WintunAdapter(const WintunAdapter&) = delete;
    WintunAdapter& operator=(const WintunAdapter&) = delete;

    // Empty path: "wintun.dll". True at once when already loaded.
    bool load(const std::u16string& path);
    bool open(const std::u16string& name, const std::u16string& tunnelType,
              PacketCallback callback);
    // Harmless when not open; the library stays loaded.
    void close();
    bool luid(uint64_t& out) const;
    // True while an adapter with a packet session is open.
    bool hasSession() const { return session_ != nullptr; }
    // True when the packet was handed to the driver.
    bool send(const uint8_t* packet, size_t size);

  private:
    struct Exports {
        wintun::CreateAdapterFn createAdapter = nullptr;
        wintun::CloseAdapterFn closeAdapter = nullptr;
        wintun::GetAdapterLuidFn getAdapterLuid = nullptr;
        wintun::GetRunningDriverVersionFn getRunningDriverVersion = nullptr;
        wintun::StartSessionFn startSession = nullptr;
        wintun::EndSessionFn endSession = nullptr;
        wintun::GetReadWaitEventFn getReadWaitEvent = nullptr;
        wintun::ReceivePacketFn receivePacket = nullptr;
        wintun::ReleaseReceivePacketFn releaseReceivePacket = nullptr;
        wintun::AllocateSendPacketFn allocateSendPacket = nullptr;
        wintun::SendPacketFn sendPacket = nullptr;
    };

    bool resolveExports();
    void receiveLoop();
    void log(const std::string& text) const;

    Logger logger_;
    platform::DynamicLibraries& libraries_;
    std::unique_ptr<platform::DynamicLibrary> module_;
    Exports exports_;
    wintun::AdapterHandle adapter_ = nullptr;
    wintun::SessionHandle session_ = nullptr;
    uint64_t adapterLuid_ = 0;
    PacketCallback callback_;
    std::thread receiveThread_;
    std::atomic<bool> stop_{false};
};

}  // namespace tarvo::tunnel
