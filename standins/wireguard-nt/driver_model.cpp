/*
 * Models the WireGuard driver's adapter calls in process. A single DriverModel keeps adapters by
 * name, and each adapter gets a backend from the factory chosen by reset. Every call takes mutex_
 * and goes through enter, which counts the call and can return a planned fault; named quirks then
 * bend particular results. Configurations cross the API as packed records: an 80-byte interface,
 * then each peer's 136-byte record followed by its 24-byte allowed-IP records. parseConfig and
 * encodeConfig read and write these records, and applyUpdate merges a parsed update into the
 * stored configuration.
 */
#include "driver_model.h"

#include <algorithm>
#include <cstring>

namespace tarvo::standins::wgnt {

namespace {

// Record sizes and field offsets of the published layout (64-bit, 8-byte aligned records).
constexpr uint32_t kInterfaceSize = 80;
// A peer record holds flags at 0, the public key at 8, the preshared key at 40, the keepalive at
// 72, a 28-byte endpoint at 76, the tx, rx and handshake counters at 104, 112 and 120, and its
// allowed-IP count at 128.
constexpr uint32_t kPeerSize = 136;
// An allowed-IP record holds a 16-byte address, the family at 16 and the prefix length at 18.
constexpr uint32_t kAllowedIpSize = 24;

// Bits of the interface record's flags word.
constexpr uint32_t kInterfaceHasPublicKey = 1;
constexpr uint32_t kInterfaceHasPrivateKey = 2;
constexpr uint32_t kInterfaceHasListenPort = 4;
constexpr uint32_t kInterfaceReplacePeers = 8;
// Bits of a peer record's flags word.
constexpr uint32_t kPeerHasPublicKey = 1;
constexpr uint32_t kPeerHasPresharedKey = 2;
constexpr uint32_t kPeerHasPersistentKeepalive = 4;
constexpr uint32_t kPeerHasEndpoint = 8;
constexpr uint32_t kPeerReplaceAllowedIps = 32;
constexpr uint32_t kPeerRemove = 64;
constexpr uint32_t kPeerUpdate = 128;

// Reported as driver 1.0.
constexpr uint32_t kDriverVersion = 0x00010000;

// Uses memcpy so that fields at unaligned offsets, such as the port at 4, can be read.
template <typename T>
T get(const uint8_t* p, size_t offset) {
    T value;
    std::memcpy(&value, p + offset, sizeof value);
    return value;
}

template <typename T>
void put(uint8_t* p, size_t offset, T value) {
    std::memcpy(p + offset, &value, sizeof value);
}

// Writes through a volatile pointer so the compiler cannot drop the zeroing as dead stores before
// the memory is freed.
void wipe(void* data, size_t size) {
    auto* p = static_cast<volatile uint8_t*>(data);
    for (size_t i = 0; i < size; ++i) {
        p[i] = 0;
    }
}

// Adapter names are UTF-16; ours are printable ASCII, which is all the kernel takes.
bool asciiName(const char16_t* name, std::string& out) {
    out.clear();
    for (const char16_t* c = name; c != nullptr && *c != 0; ++c) {
        if (*c <= u' ' || *c == u'/' || *c == u':' || *c >= 0x7F) {
            return false;
        }
        out.push_back(static_cast<char>(*c));
    }
    // The length must be under 16, so 15 bytes is the longest name; anything else, an empty name
    // or a null pointer is refused.
    return !out.empty() && out.size() < 16;
}

// Keeps the configuration in memory with no device behind it. After end, each call except luid
// fails with kErrorDeviceRemoved and alive reports false.
class MemoryBackend final : public AdapterBackend {
  public:
    explicit MemoryBackend(uint64_t luid) : luid_(luid) {}
    uint64_t luid() const override { return luid_; }
    uint32_t set(const Config& update) override {
        return gone_ ? kErrorDeviceRemoved : applyUpdate(config_, update);
    }
    uint32_t get(Config& out) override {
        if (gone_) {
            return kErrorDeviceRemoved;
        }
        out = config_;
        return kErrorSuccess;
    }
    uint32_t setUp(bool) override { return gone_ ? kErrorDeviceRemoved : kErrorSuccess; }
    bool alive() override { return !gone_; }
    Config& config() { return config_; }
    // The device behind the adapter goes, as a data plane that ended takes it.
    void end() { gone_ = true; }

  private:
    uint64_t luid_;
    Config config_;
    bool gone_ = false;
};

}  // namespace

// A record shared by every handle to the same adapter. When the owner closes it, the backend is
// reset to null, and handles still open then see a missing backend.
struct Adapter {
    std::string name;
    std::unique_ptr<AdapterBackend> backend;
    int32_t state = 0;
    bool logging = false;
};

// Zeroes the private key each time a Config is destroyed, including the temporaries in
// setConfiguration and getConfiguration.
Config::~Config() {
    wipe(privateKey.data(), privateKey.size());
}

// Trailing bytes after the last record are ignored. On failure, out may already hold the interface
// fields and some peers. The keys are copied whatever the flags say. Offsets are 64-bit so a huge
// allowed-IP count cannot wrap the bounds check. For example, one peer with two allowed IPs needs
// 80 + 136 + 48 = 264 bytes.
bool parseConfig(const uint8_t* bytes, uint32_t size, Config& out) {
    if (bytes == nullptr || size < kInterfaceSize) {
        return false;
    }
    out.flags = get<uint32_t>(bytes, 0);
    out.listenPort = get<uint16_t>(bytes, 4);
    std::memcpy(out.privateKey.data(), bytes + 6, 32);
    std::memcpy(out.publicKey.data(), bytes + 38, 32);
    const uint32_t peers = get<uint32_t>(bytes, 72);
    out.peers.clear();
    uint64_t offset = kInterfaceSize;
    for (uint32_t i = 0; i < peers; ++i) {
        if (offset + kPeerSize > size) {
            return false;
        }
        const uint8_t* p = bytes + offset;
        Peer peer;
        peer.flags = get<uint32_t>(p, 0);
        std::memcpy(peer.publicKey.data(), p + 8, 32);
        std::memcpy(peer.presharedKey.data(), p + 40, 32);
        peer.persistentKeepalive = get<uint16_t>(p, 72);
        std::memcpy(peer.endpoint.data(), p + 76, 28);
        peer.txBytes = get<uint64_t>(p, 104);
        peer.rxBytes = get<uint64_t>(p, 112);
        peer.lastHandshake = get<uint64_t>(p, 120);
        const uint32_t count = get<uint32_t>(p, 128);
        offset += kPeerSize;
        if (offset + uint64_t{kAllowedIpSize} * count > size) {
            return false;
        }
        for (uint32_t j = 0; j < count; ++j) {
            const uint8_t* a = bytes + offset;
            AllowedIp ip;
            std::memcpy(ip.address.data(), a, 16);
            ip.family = get<uint16_t>(a, 16);
            ip.cidr = a[18];
            if ((ip.family != kAfInet && ip.family != kAfInet6) ||
                ip.cidr > (ip.family == kAfInet ? 32 : 128)) {
                return false;
            }
            peer.allowedIps.push_back(ip);
            offset += kAllowedIpSize;
        }
        out.peers.push_back(std::move(peer));
    }
    return true;
}

// The sum is taken in 64 bits and then narrowed to 32 bits.
uint32_t encodedSize(const Config& config) {
    uint64_t size = kInterfaceSize;
    for (const Peer& peer : config.peers) {
        size += kPeerSize + uint64_t{kAllowedIpSize} * peer.allowedIps.size();
    }
    return static_cast<uint32_t>(size);
}

// out must hold encodedSize(config) bytes. The memset zeroes the gaps that no field fills.
void encodeConfig(const Config& config, uint8_t* out) {
    std::memset(out, 0, encodedSize(config));
    put<uint32_t>(out, 0, config.flags);
    put<uint16_t>(out, 4, config.listenPort);
    std::memcpy(out + 6, config.privateKey.data(), 32);
    std::memcpy(out + 38, config.publicKey.data(), 32);
    put<uint32_t>(out, 72, static_cast<uint32_t>(config.peers.size()));
    size_t offset = kInterfaceSize;
    for (const Peer& peer : config.peers) {
        uint8_t* p = out + offset;
        put<uint32_t>(p, 0, peer.flags);
        std::memcpy(p + 8, peer.publicKey.data(), 32);
        std::memcpy(p + 40, peer.presharedKey.data(), 32);
        put<uint16_t>(p, 72, peer.persistentKeepalive);
        std::memcpy(p + 76, peer.endpoint.data(), 28);
        put<uint64_t>(p, 104, peer.txBytes);
        put<uint64_t>(p, 112, peer.rxBytes);
        put<uint64_t>(p, 120, peer.lastHandshake);
        put<uint32_t>(p, 128, static_cast<uint32_t>(peer.allowedIps.size()));
        offset += kPeerSize;
        for (const AllowedIp& ip : peer.allowedIps) {
            uint8_t* a = out + offset;
            std::memcpy(a, ip.address.data(), 16);
            put<uint16_t>(a, 16, ip.family);
            a[18] = ip.cidr;
            offset += kAllowedIpSize;
        }
    }
}

// Every peer is checked for a public key before anything changes, so a refused update leaves
// current as it was. Peers are matched by public key, and the interface public key and the peer
// counters are never taken from the update. Allowed IPs are appended unless the replace flag
// clears them first, so sending the same one twice stores it twice. Setting kPeerUpdate on an
// unknown key makes the entry a no-op instead of adding a peer.
uint32_t applyUpdate(Config& current, const Config& update) {
    for (const Peer& peer : update.peers) {
        if ((peer.flags & kPeerHasPublicKey) == 0) {
            return kErrorInvalidParameter;
        }
    }
    if ((update.flags & kInterfaceHasPrivateKey) != 0) {
        current.privateKey = update.privateKey;
        current.flags |= kInterfaceHasPrivateKey;
    }
    if ((update.flags & kInterfaceHasListenPort) != 0) {
        current.listenPort = update.listenPort;
        current.flags |= kInterfaceHasListenPort;
    }
    if ((update.flags & kInterfaceReplacePeers) != 0) {
        current.peers.clear();
    }
    for (const Peer& change : update.peers) {
        auto found = std::find_if(current.peers.begin(), current.peers.end(),
                                  [&](const Peer& p) { return p.publicKey == change.publicKey; });
        if ((change.flags & kPeerRemove) != 0) {
            if (found != current.peers.end()) {
                current.peers.erase(found);
            }
            continue;
        }
        if (found == current.peers.end()) {
            if ((change.flags & kPeerUpdate) != 0) {
                continue;
            }
            Peer fresh;
            fresh.flags = kPeerHasPublicKey;
            fresh.publicKey = change.publicKey;
            current.peers.push_back(fresh);
            // push_back may move the vector's storage, so found is pointed again at the new
            // element.
            found = current.peers.end() - 1;
        }
        if ((change.flags & kPeerHasPresharedKey) != 0) {
            found->presharedKey = change.presharedKey;
            found->flags |= kPeerHasPresharedKey;
        }
        if ((change.flags & kPeerHasPersistentKeepalive) != 0) {
            found->persistentKeepalive = change.persistentKeepalive;
            found->flags |= kPeerHasPersistentKeepalive;
        }
        if ((change.flags & kPeerHasEndpoint) != 0) {
            found->endpoint = change.endpoint;
            found->flags |= kPeerHasEndpoint;
        }
        if ((change.flags & kPeerReplaceAllowedIps) != 0) {
            found->allowedIps.clear();
        }
        found->allowedIps.insert(found->allowedIps.end(), change.allowedIps.begin(),
                                 change.allowedIps.end());
    }
    return kErrorSuccess;
}

// The factory always succeeds and asks nextLuid for a new value for each adapter. It ignores the
// adapter's name.
BackendFactory memoryBackends(std::function<uint64_t()> nextLuid) {
    return [nextLuid](const std::string&, uint32_t& error) -> std::unique_ptr<AdapterBackend> {
        error = kErrorSuccess;
        return std::make_unique<MemoryBackend>(nextLuid());
    };
}

DriverModel& DriverModel::instance() {
    static DriverModel model;
    return model;
}

// The model starts with the backends from dataPlaneBackends.
DriverModel::DriverModel() {
    reset(false);
}

// A fault whose count is zero is inactive. While skip is above zero, calls succeed and use up
// skip. After that each call returns the error, and count goes down only while it is positive. For
// example, skip 1 and count 2 let one call through, fail the next two, and then succeed again; a
// negative count fails every call after the skip.
uint32_t DriverModel::enter(const std::string& call) {
    ++calls_[call];
    auto found = faults_.find(call);
    if (found == faults_.end() || found->second.count == 0) {
        return kErrorSuccess;
    }
    Fault& fault = found->second;
    if (fault.skip > 0) {
        --fault.skip;
        return kErrorSuccess;
    }
    if (fault.count > 0) {
        --fault.count;
    }
    return fault.error;
}

// A quirk that was never set reads as 0.
int64_t DriverModel::quirkValue(const std::string& name) const {
    auto found = quirks_.find(name);
    return found == quirks_.end() ? 0 : found->second;
}

// A planned fault is checked before the name, and a failing factory leaves its error in error and
// registers nothing. The returned handle owns the adapter.
Handle* DriverModel::create(const char16_t* name, uint32_t& error) {
    std::lock_guard lock(mutex_);
    if ((error = enter("WireGuardCreateAdapter")) != 0) {
        return nullptr;
    }
    std::string text;
    if (!asciiName(name, text)) {
        error = kErrorInvalidParameter;
        return nullptr;
    }
    if (adapters_.count(text) != 0) {
        error = kErrorAlreadyExists;
        return nullptr;
    }
    auto adapter = std::make_shared<Adapter>();
    adapter->name = text;
    adapter->backend = factory_(text, error);
    if (!adapter->backend) {
        return nullptr;
    }
    adapters_[text] = adapter;
    return new Handle{adapter, true};
}

// A name that cannot be converted reports kErrorFileNotFound, as an unknown name does. The handle
// does not own the adapter.
Handle* DriverModel::open(const char16_t* name, uint32_t& error) {
    std::lock_guard lock(mutex_);
    if ((error = enter("WireGuardOpenAdapter")) != 0) {
        return nullptr;
    }
    std::string text;
    auto found = asciiName(name, text) ? adapters_.find(text) : adapters_.end();
    if (found == adapters_.end()) {
        error = kErrorFileNotFound;
        return nullptr;
    }
    return new Handle{found->second, false};
}

// The call is counted even for a null handle, and any planned fault is ignored because close has
// no result.
void DriverModel::close(Handle* handle) {
    std::lock_guard lock(mutex_);
    enter("WireGuardCloseAdapter");
    if (handle == nullptr) {
        return;
    }
    // The creator's handle takes the adapter with it.
    if (handle->owner) {
        // Other handles keep the Adapter record alive, but without a backend.
        adapters_.erase(handle->adapter->name);
        handle->adapter->backend.reset();
    }
    delete handle;
}

// A planned fault is counted but not returned. A closed adapter reports LUID 0, and handle is not
// checked for null.
uint64_t DriverModel::luid(Handle* handle) {
    std::lock_guard lock(mutex_);
    enter("WireGuardGetAdapterLUID");
    const auto& backend = handle->adapter->backend;
    // A driver that moves the adapter to another LUID under the caller.
    return backend ? backend->luid() + static_cast<uint64_t>(quirkValue("luidShift")) : 0;
}

// The backend's setUp runs before the new state is stored, so a refused request leaves the old
// state in place.
uint32_t DriverModel::setState(Handle* handle, int32_t state) {
    std::lock_guard lock(mutex_);
    if (const uint32_t error = enter("WireGuardSetAdapterState")) {
        return error;
    }
    if (handle == nullptr || !handle->adapter->backend || (state != 0 && state != 1)) {
        return handle == nullptr ? kErrorInvalidHandle : kErrorInvalidParameter;
    }
    if (const uint32_t error = handle->adapter->backend->setUp(state == 1)) {
        return error;
    }
    handle->adapter->state = state;
    // A driver that drops the adapter back to down right after bringing it up.
    if (state == 1 && quirkValue("fallBackDown") > 0) {
        // Each positive count uses up one up request. With fallBackDown set to 2, the next two
        // setState(1) calls succeed but leave the state at 0.
        --quirks_["fallBackDown"];
        handle->adapter->state = 0;
    }
    return kErrorSuccess;
}

uint32_t DriverModel::getState(Handle* handle, int32_t& state) {
    std::lock_guard lock(mutex_);
    if (const uint32_t error = enter("WireGuardGetAdapterState")) {
        return error;
    }
    if (handle == nullptr) {
        return kErrorInvalidHandle;
    }
    // An ended backend forces the stored state to 0, and it stays 0 until the state is set again.
    // A closed adapter keeps its last state.
    if (handle->adapter->backend && !handle->adapter->backend->alive()) {
        handle->adapter->state = 0;
    }
    state = handle->adapter->state;
    return kErrorSuccess;
}

// The whole buffer is parsed before anything is applied, so a malformed one changes nothing. The
// result is whatever the backend's set returns.
uint32_t DriverModel::setConfiguration(Handle* handle, const void* bytes, uint32_t size) {
    std::lock_guard lock(mutex_);
    if (const uint32_t error = enter("WireGuardSetConfiguration")) {
        return error;
    }
    if (handle == nullptr || !handle->adapter->backend) {
        return kErrorInvalidHandle;
    }
    Config update;
    if (!parseConfig(static_cast<const uint8_t*>(bytes), size, update)) {
        return kErrorInvalidParameter;
    }
    return handle->adapter->backend->set(update);
}

// succeeded is kept apart from the returned code, so the sizeQuerySucceeds quirk can report
// success with no bytes written.
uint32_t DriverModel::getConfiguration(Handle* handle, void* bytes, uint32_t* size,
                                       bool& succeeded) {
    std::lock_guard lock(mutex_);
    succeeded = false;
    if (const uint32_t error = enter("WireGuardGetConfiguration")) {
        return error;
    }
    if (handle == nullptr || !handle->adapter->backend || size == nullptr) {
        return handle == nullptr ? kErrorInvalidHandle : kErrorInvalidParameter;
    }
    Config current;
    if (const uint32_t error = handle->adapter->backend->get(current)) {
        return error;
    }
    // Quirks change only the copy that is returned, never the backend's stored configuration.
    if (quirkValue("hideAllowedIps") != 0) {
        for (Peer& peer : current.peers) {
            peer.allowedIps.clear();
        }
    }
    // Ghost peer i gets a public key made of 32 bytes of 0xA0 + i.
    for (int64_t i = 0; i < quirkValue("ghostPeers"); ++i) {
        Peer ghost;
        ghost.flags = kPeerHasPublicKey;
        ghost.publicKey.fill(static_cast<uint8_t>(0xA0 + i));
        current.peers.push_back(ghost);
    }
    if (quirkValue("flipPeerKey") != 0 && !current.peers.empty()) {
        current.peers[0].publicKey[0] ^= 0xFF;
    }
    // This size includes the ghost peers and leaves out any hidden allowed IPs. For one peer with
    // one allowed IP it is 80 + 136 + 24 = 240, so a caller offering 100 bytes gets 240 back with
    // kErrorMoreData.
    const uint32_t needed = encodedSize(current);
    const int64_t reported = quirkValue("reportedSize");
    // A reportedSize above zero replaces the true size reported here. A later call that offers
    // only that many bytes then fails again if they are too few.
    if (bytes == nullptr || *size < needed) {
        *size = reported > 0 ? static_cast<uint32_t>(reported) : needed;
        if (bytes == nullptr && quirkValue("sizeQuerySucceeds") != 0) {
            succeeded = true;
            return kErrorSuccess;
        }
        return kErrorMoreData;
    }
    encodeConfig(current, static_cast<uint8_t*>(bytes));
    *size = needed;
    succeeded = true;
    return kErrorSuccess;
}

// A planned fault makes the version 0.
uint32_t DriverModel::driverVersion(uint32_t& error) {
    std::lock_guard lock(mutex_);
    error = enter("WireGuardGetRunningDriverVersion");
    return error == 0 ? kDriverVersion : 0;
}

// Any nonzero mode turns logging on.
uint32_t DriverModel::setLogging(Handle* handle, int32_t mode) {
    std::lock_guard lock(mutex_);
    if (const uint32_t error = enter("WireGuardSetAdapterLogging")) {
        return error;
    }
    if (handle == nullptr) {
        return kErrorInvalidHandle;
    }
    handle->adapter->logging = mode != 0;
    return kErrorSuccess;
}

// Handles still held by callers keep their Adapter records, but without a backend. Faults, call
// counts and quirks are cleared, and the LUID counter restarts. memory chooses in-memory backends,
// whose LUIDs run 0x1000, 0x1001 and so on unless the nextLuid quirk fixes one value for all of
// them.
void DriverModel::reset(bool memory) {
    std::lock_guard lock(mutex_);
    // Held handles are deleted directly instead of through close; the loop below resets their
    // adapters' backends.
    for (auto& [name, handle] : held_) {
        delete handle;
    }
    held_.clear();
    for (auto& [name, adapter] : adapters_) {
        adapter->backend.reset();
    }
    adapters_.clear();
    faults_.clear();
    calls_.clear();
    quirks_.clear();
    nextLuid_ = 0x1000;
    if (memory) {
        factory_ = memoryBackends([this] {
            const int64_t chosen = quirkValue("nextLuid");
            return chosen > 0 ? static_cast<uint64_t>(chosen) : nextLuid_++;
        });
    } else {
        factory_ = dataPlaneBackends();
    }
}

// Error 0 stores a count of 0, which turns the call's fault off.
void DriverModel::fail(const std::string& call, uint32_t error, int32_t skip, int32_t count) {
    std::lock_guard lock(mutex_);
    faults_[call] = Fault{error, skip, error == 0 ? 0 : count};
}

void DriverModel::quirk(const std::string& name, int64_t value) {
    std::lock_guard lock(mutex_);
    quirks_[name] = value;
}

// Works only on in-memory backends and on a peer index in range. The new counters appear in later
// getConfiguration results.
bool DriverModel::setCounters(const char16_t* name, uint32_t peer, uint64_t rx, uint64_t tx) {
    std::lock_guard lock(mutex_);
    std::string text;
    auto found = asciiName(name, text) ? adapters_.find(text) : adapters_.end();
    if (found == adapters_.end()) {
        return false;
    }
    // Backends of any other type make this fail.
    auto* memory = dynamic_cast<MemoryBackend*>(found->second->backend.get());
    if (memory == nullptr || peer >= memory->config().peers.size()) {
        return false;
    }
    memory->config().peers[peer].rxBytes = rx;
    memory->config().peers[peer].txBytes = tx;
    return true;
}

// Sets the handshake value of the peer at that index in an in-memory backend, and fails for other
// backends or an index out of range.
bool DriverModel::setHandshake(const char16_t* name, uint32_t peer, uint64_t lastHandshake) {
    std::lock_guard lock(mutex_);
    auto* memory = dynamic_cast<MemoryBackend*>(backendOf(name));
    if (memory == nullptr || peer >= memory->config().peers.size()) {
        return false;
    }
    memory->config().peers[peer].lastHandshake = lastHandshake;
    return true;
}

// Only in-memory backends can be ended. After that, getState reports down and the other calls fail
// with kErrorDeviceRemoved.
bool DriverModel::endDataPlane(const char16_t* name) {
    std::lock_guard lock(mutex_);
    auto* memory = dynamic_cast<MemoryBackend*>(backendOf(name));
    if (memory == nullptr) {
        return false;
    }
    memory->end();
    return true;
}

// Takes no lock of its own, so callers must already hold mutex_.
AdapterBackend* DriverModel::backendOf(const char16_t* name) {
    std::string text;
    auto found = asciiName(name, text) ? adapters_.find(text) : adapters_.end();
    return found == adapters_.end() ? nullptr : found->second->backend.get();
}

// Creates an adapter that the model itself owns, so others creating that name get
// kErrorAlreadyExists. The creation is counted as a WireGuardCreateAdapter call and is subject to
// its faults.
uint32_t DriverModel::holdName(const char16_t* name) {
    std::lock_guard lock(mutex_);
    uint32_t error = 0;
    Handle* handle = create(name, error);
    if (handle != nullptr) {
        // If create failed, nothing is held and its error is returned.
        held_[handle->adapter->name] = handle;
    }
    return error;
}

// Closing the owner's handle removes the adapter. A name that is not held does nothing.
void DriverModel::releaseName(const char16_t* name) {
    std::lock_guard lock(mutex_);
    std::string text;
    auto found = asciiName(name, text) ? held_.find(text) : held_.end();
    if (found != held_.end()) {
        Handle* handle = found->second;
        held_.erase(found);
        close(handle);
    }
}

// Counts registered adapters, including those held by holdName.
int DriverModel::adapterCount() {
    std::lock_guard lock(mutex_);
    return static_cast<int>(adapters_.size());
}

// Counts every entry to the call, including calls that failed or returned a planned fault.
int DriverModel::calls(const std::string& call) {
    std::lock_guard lock(mutex_);
    auto found = calls_.find(call);
    return found == calls_.end() ? 0 : found->second;
}

}  // namespace tarvo::standins::wgnt
