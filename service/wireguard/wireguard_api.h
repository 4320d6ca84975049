#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "service/ipc/tunnel_config.h"
#include "service/logging/logger.h"
#include "service/wireguard/wireguard_nt.h"
#include "tarvo/platform/dynamic_library.h"

namespace tarvo::tunnel {

// Exactly the fields the driver blob needs, copied out of a configuration; the key is wiped when
// the copy goes.
struct WireGuardDriverPart {
    std::array<uint8_t, 32> privateKey{};
    std::array<uint8_t, 32> peerPublicKey{};
    SockaddrInet endpoint{};
    std::vector<Ipv4Prefix> allowedIps;
    uint16_t persistentKeepalive = 0;

    WireGuardDriverPart() = default;
    WireGuardDriverPart(const WireGuardDriverPart&) = default;
    WireGuardDriverPart& operator=(const WireGuardDriverPart&) = default;
    ~WireGuardDriverPart();
};

WireGuardDriverPart driverPartOf(const WireGuardConfig& config);

// The largest allowed-IP count whose blob size still fits the driver's 32-bit size.
inline constexpr uint64_t kMaxDriverAllowedIps = 178956961;

// The blob size for `allowedIps` entries; false when it does not fit 32 bits.
bool driverConfigSize(uint64_t allowedIps, uint32_t& bytes);

// What the driver reports of its peers at one reading.
struct WireGuardPeerTotals {
    uint64_t rxBytes = 0;
    uint64_t txBytes = 0;
    // The latest of the peers' last handshakes, 100 ns units since 1601; 0 when none has been.
    uint64_t lastHandshake = 0;
};

// The WireGuard-NT library, bound at run time through the dynamic-library port.
class WireGuardApi {
  public:
    struct Exports {
        wgnt::CreateAdapterFn createAdapter = nullptr;
        wgnt::OpenAdapterFn openAdapter = nullptr;
        wgnt::CloseAdapterFn closeAdapter = nullptr;
        wgnt::GetAdapterLuidFn getAdapterLuid = nullptr;
        wgnt::SetAdapterStateFn setAdapterState = nullptr;
        wgnt::GetAdapterStateFn getAdapterState = nullptr;
        wgnt::SetConfigurationFn setConfiguration = nullptr;
        wgnt::GetConfigurationFn getConfiguration = nullptr;
        wgnt::GetRunningDriverVersionFn getRunningDriverVersion = nullptr;
        wgnt::SetAdapterLoggingFn setAdapterLogging = nullptr;  // optional
    };

    WireGuardApi(Logger logger, platform::DynamicLibraries& libraries);
    ~WireGuardApi();
    WireGuardApi(const WireGuardApi&) = delete;
    WireGuardApi& operator=(const WireGuardApi&) = delete;

    // Loads and resolves; true at once when already loaded.
    bool load();
    bool loaded() const { return module_ != nullptr; }
    // Valid only while loaded.
    const Exports& exports() const { return exports_; }
    // The thread's last error as the library left it.
    uint32_t lastError() const;

    bool adapterNameTaken(const std::u16string& name);

    // The blob for `part`, built into `out` (whose earlier contents are wiped first).
    static bool buildDriverConfig(const WireGuardDriverPart& part, std::vector<uint8_t>& out,
                                  std::string& error);
    // Build, hand over, read back and verify; `error` is untouched on success.
    bool applyDriverConfig(wgnt::AdapterHandle adapter, const WireGuardConfig& config,
                           std::string& error);
    // The sums over all peers; the outputs are written only on true.
    bool readStatistics(wgnt::AdapterHandle adapter, uint64_t& rxBytes, uint64_t& txBytes);
    // The counters' sums and the latest handshake; `out` is written only on true.
    bool readPeerTotals(wgnt::AdapterHandle adapter, WireGuardPeerTotals& out);

  private:
    void log(const std::string& text) const;
    void unload();
    enum class ReadResult { ok, sizeQueryFailed, tooSmall, readFailed };
    // The driver's current configuration into a zero-filled buffer of the size it reports; the
    // size query is good when it succeeds or asks for more data.
    ReadResult readConfiguration(wgnt::AdapterHandle adapter, uint32_t minimumSize,
                                 std::vector<uint8_t>& out, uint32_t& error);

    Exports exports_;
    std::unique_ptr<platform::DynamicLibrary> module_;
    Logger logger_;
    platform::DynamicLibraries& libraries_;
};

}  // namespace tarvo::tunnel
