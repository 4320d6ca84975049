#pragma once

// The driver behind the WireGuard-NT stand-in: adapters by name with their state and
// configuration, the configuration records read and written at the library's published byte
// offsets, and the switches tests use to make single calls fail or misreport.
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tarvo::standins::wgnt {

inline constexpr uint32_t kErrorSuccess = 0;
inline constexpr uint32_t kErrorFileNotFound = 2;
inline constexpr uint32_t kErrorInvalidHandle = 6;
inline constexpr uint32_t kErrorNotEnoughMemory = 8;
inline constexpr uint32_t kErrorGenFailure = 31;
inline constexpr uint32_t kErrorInvalidParameter = 87;
inline constexpr uint32_t kErrorAlreadyExists = 183;
inline constexpr uint32_t kErrorMoreData = 234;
inline constexpr uint32_t kErrorDeviceRemoved = 1617;

inline constexpr uint16_t kAfInet = 2;
inline constexpr uint16_t kAfInet6 = 23;  // as Windows numbers it

struct AllowedIp {
    std::array<uint8_t, 16> address{};
    uint16_t family = kAfInet;
    uint8_t cidr = 0;
};

struct Peer {
    uint32_t flags = 0;  // on input: what to change; on output: what is set
    std::array<uint8_t, 32> publicKey{};
    std::array<uint8_t, 32> presharedKey{};
    uint16_t persistentKeepalive = 0;
    std::array<uint8_t, 28> endpoint{};  // SOCKADDR_INET bytes
    uint64_t txBytes = 0;
    uint64_t rxBytes = 0;
    uint64_t lastHandshake = 0;  // 100 ns since 1601, 0 for none
    std::vector<AllowedIp> allowedIps;
};

struct Config {
    uint32_t flags = 0;
    uint16_t listenPort = 0;
    std::array<uint8_t, 32> privateKey{};
    std::array<uint8_t, 32> publicKey{};
    std::vector<Peer> peers;
    ~Config();
};

// The blob codec: false when the bytes do not hold what their counts say.
bool parseConfig(const uint8_t* bytes, uint32_t size, Config& out);
uint32_t encodedSize(const Config& config);
void encodeConfig(const Config& config, uint8_t* out);
// Applies a set call's records as the driver does (flags say what changes).
uint32_t applyUpdate(Config& current, const Config& update);

// What backs one adapter: in memory, or a real data plane.
class AdapterBackend {
  public:
    virtual ~AdapterBackend() = default;
    virtual uint64_t luid() const = 0;
    virtual uint32_t set(const Config& update) = 0;
    virtual uint32_t get(Config& out) = 0;
    virtual uint32_t setUp(bool up) = 0;
    // False once the device behind the adapter is gone (a data plane that ended): the adapter
    // then reads as down and the calls that need the device fail.
    virtual bool alive() { return true; }
};

using BackendFactory =
    std::function<std::unique_ptr<AdapterBackend>(const std::string& name, uint32_t& error)>;

BackendFactory memoryBackends(std::function<uint64_t()> nextLuid);
// Linux: a TUN interface driven by a wireguard-go process (wireguard_go_backend.cpp); the
// Windows build has the driver model only.
BackendFactory dataPlaneBackends();

struct Adapter;
struct Handle {
    std::shared_ptr<Adapter> adapter;
    bool owner = false;
};

class DriverModel {
  public:
    static DriverModel& instance();

    // The exports; failures return the error code, which the caller turns into the last error.
    Handle* create(const char16_t* name, uint32_t& error);
    Handle* open(const char16_t* name, uint32_t& error);
    void close(Handle* handle);
    uint64_t luid(Handle* handle);
    uint32_t setState(Handle* handle, int32_t state);
    uint32_t getState(Handle* handle, int32_t& state);
    uint32_t setConfiguration(Handle* handle, const void* bytes, uint32_t size);
    uint32_t getConfiguration(Handle* handle, void* bytes, uint32_t* size, bool& succeeded);
    uint32_t driverVersion(uint32_t& error);
    uint32_t setLogging(Handle* handle, int32_t mode);

    // Test switches.
    // Closes every adapter and clears switches; `memory` picks the in-memory backend.
    void reset(bool memory);
    // After `skip` good calls, the next `count` calls of `call` fail with `error` (count < 0:
    // until reset).
    void fail(const std::string& call, uint32_t error, int32_t skip, int32_t count);
    // Named misbehaviours: "sizeQuerySucceeds", "reportedSize", "hideAllowedIps", "ghostPeers",
    // "flipPeerKey", "fallBackDown", "nextLuid", "luidShift".
    void quirk(const std::string& name, int64_t value);
    bool setCounters(const char16_t* name, uint32_t peer, uint64_t rx, uint64_t tx);
    // The peer's last handshake, 100 ns units since 1601 (in-memory adapters only).
    bool setHandshake(const char16_t* name, uint32_t peer, uint64_t lastHandshake);
    // The in-memory device behind the adapter ends: the adapter reads down, its calls fail 1617.
    bool endDataPlane(const char16_t* name);
    // An adapter of that name, created outside the service; released on request.
    uint32_t holdName(const char16_t* name);
    void releaseName(const char16_t* name);
    int adapterCount();
    int calls(const std::string& call);

  private:
    DriverModel();
    // Counts the call; a non-zero result is the injected failure.
    uint32_t enter(const std::string& call);
    int64_t quirkValue(const std::string& name) const;
    AdapterBackend* backendOf(const char16_t* name);

    struct Fault {
        uint32_t error = 0;
        int32_t skip = 0;
        int32_t count = 0;
    };

    std::recursive_mutex mutex_;
    BackendFactory factory_;
    std::map<std::string, std::shared_ptr<Adapter>> adapters_;
    std::map<std::string, Handle*> held_;
    std::map<std::string, Fault> faults_;
    std::map<std::string, int> calls_;
    std::map<std::string, int64_t> quirks_;
    uint64_t nextLuid_ = 0x1000;
};

}  // namespace tarvo::standins::wgnt
