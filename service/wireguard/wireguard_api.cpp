/*
 * Binds the WireGuard-NT library at run time and turns a tunnel configuration into the driver's
 * flat configuration blob. The blob is one interface record, one peer record, then one allowed-IP
 * record per prefix, each copied byte for byte at fixed offsets. load() must succeed before any
 * other member that calls into the library. It resolves every required export or none, and leaves
 * the module unloaded on a miss. applyDriverConfig builds the blob, hands it to the driver, then
 * reads the driver's configuration back through readConfiguration and checks the peer;
 * readPeerTotals walks the same read-back layout to sum peer counters. Every buffer that held the
 * private key is zeroed before it is released.
 */
#include "service/wireguard/wireguard_api.h"

#include <algorithm>
#include <cstring>
#include <type_traits>
#include <utility>

#include "service/ipc/secure_zero.h"
#include "tarvo/platform/error_codes.h"

namespace tarvo::tunnel {

namespace {

// Offset of the first allowed-IP record and the least the read-back must hold for
// applyDriverConfig to inspect both records; with one allowed IP the whole blob comes to 240
// bytes, as driverConfigSize shows.
constexpr uint32_t kInterfaceAndPeer = sizeof(wgnt::Interface) + sizeof(wgnt::Peer);

// Copies the record out with memcpy rather than casting a pointer, so offsets need no alignment;
// the caller must keep offset plus the record size inside the buffer.
template <typename T>
T readRecord(const std::vector<uint8_t>& buffer, size_t offset) {
    T record;
    std::memcpy(&record, buffer.data() + offset, sizeof record);
    return record;
}

// Same contract as readRecord in the other direction: the buffer must already be sized to hold the
// record at offset.
template <typename T>
void writeRecord(std::vector<uint8_t>& buffer, size_t offset, const T& record) {
    std::memcpy(buffer.data() + offset, &record, sizeof record);
}

// Zeroes and releases a buffer that held a key.
void dropSecret(std::vector<uint8_t>& buffer) {
    secureZero(buffer);
    buffer.clear();
    // Clearing alone would keep the capacity; shrinking asks for it to be released once the bytes
    // are already zero.
    buffer.shrink_to_fit();
}

}  // namespace

// Only the private key is wiped; the peer key and the other fields are left as they are.
WireGuardDriverPart::~WireGuardDriverPart() {
    secureZero(privateKey.data(), privateKey.size());
}

// The returned part owns its own copy of the private key, which its destructor wipes;
// applyDriverConfig scopes it so the wipe happens right after the blob is built.
WireGuardDriverPart driverPartOf(const WireGuardConfig& config) {
    WireGuardDriverPart part;
    part.privateKey = config.privateKey;
    part.peerPublicKey = config.peerPublicKey;
    part.endpoint = config.endpoint;
    part.allowedIps = config.allowedIps;
    part.persistentKeepalive = config.persistentKeepalive;
    return part;
}

// Rejecting counts above kMaxDriverAllowedIps before multiplying keeps the 32-bit result exact:
// 178956961 entries give 4294967280 bytes, and one more would pass 2^32 - 1. On false, bytes is
// left unchanged.
bool driverConfigSize(uint64_t allowedIps, uint32_t& bytes) {
    if (allowedIps > kMaxDriverAllowedIps) {
        return false;
    }
    bytes = static_cast<uint32_t>(kInterfaceAndPeer + sizeof(wgnt::AllowedIp) * allowedIps);
    return true;
}

WireGuardApi::WireGuardApi(Logger logger, platform::DynamicLibraries& libraries)
    : logger_(std::move(logger)), libraries_(libraries) {}

WireGuardApi::~WireGuardApi() {
    unload();
}

void WireGuardApi::log(const std::string& text) const {
    if (logger_) {
        logger_(text);
    }
}

// The function pointers are cleared before the module is released, so no pointer into an unloaded
// library remains; loaded() turns false.
void WireGuardApi::unload() {
    exports_ = {};
    module_.reset();
}

// Without a module there is no library error to report, so success is returned.
uint32_t WireGuardApi::lastError() const {
    return module_ ? module_->lastError() : platform::kErrorSuccess;
}

// A present module means an earlier load resolved every required export, because a miss unloads;
// the pointer check then yields true without loading again.
bool WireGuardApi::load() {
    if (module_) {
        return exports_.createAdapter != nullptr && exports_.setConfiguration != nullptr;
    }
    // Only the service's own directory and the system's: never the working directory or PATH,
    // where anyone could leave a library for a LocalSystem service to load.
    uint32_t error = 0;
    module_ = libraries_.load(
        u"wireguard.dll",
        platform::kLoadLibrarySearchApplicationDir | platform::kLoadLibrarySearchSystem32, error);
    if (!module_) {
        log("wgapi: LoadLibraryExW(wireguard.dll) err=" + std::to_string(error));
        return false;
    }
    bool missing = false;
    // Once one required export is missing the rest are skipped, so only the first missing name is
    // logged. On success the raw address is cast to the exact pointer type of the slot it fills.
    auto resolve = [&](const char* name, auto& slot) {
        if (missing) {
            return;
        }
        uint32_t symbolError = 0;
        void* address = module_->symbol(name, symbolError);
        if (address == nullptr) {
            log(std::string("wgapi: GetProcAddress(") + name +
                ") err=" + std::to_string(symbolError));
            missing = true;
            return;
        }
        slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(address);
    };
    Exports& e = exports_;
    resolve("WireGuardCreateAdapter", e.createAdapter);
    resolve("WireGuardOpenAdapter", e.openAdapter);
    resolve("WireGuardCloseAdapter", e.closeAdapter);
    resolve("WireGuardGetAdapterLUID", e.getAdapterLuid);
    resolve("WireGuardSetAdapterState", e.setAdapterState);
    resolve("WireGuardGetAdapterState", e.getAdapterState);
    resolve("WireGuardSetConfiguration", e.setConfiguration);
    resolve("WireGuardGetConfiguration", e.getConfiguration);
    resolve("WireGuardGetRunningDriverVersion", e.getRunningDriverVersion);
    // An incomplete set is dropped entirely, so later calls never see some pointers set and others
    // null.
    if (missing) {
        unload();
        return false;
    }
    uint32_t symbolError = 0;
    // Resolved outside resolve() because its absence is not fatal; the pointer stays null and
    // callers must check it before use.
    e.setAdapterLogging = reinterpret_cast<wgnt::SetAdapterLoggingFn>(
        module_->symbol("WireGuardSetAdapterLogging", symbolError));
    if (e.setAdapterLogging == nullptr) {
        log("wgapi: WireGuardSetAdapterLogging unavailable, driver logs disabled");
    }
    log("wgapi: wireguard.dll loaded");
    return true;
}

// Answers by opening an adapter of that name and closing the handle at once. It also returns false
// when the library or either export is unavailable, so an unloaded API never reports a conflict.
bool WireGuardApi::adapterNameTaken(const std::u16string& name) {
    if (!module_ || exports_.openAdapter == nullptr || exports_.closeAdapter == nullptr) {
        return false;
    }
    wgnt::AdapterHandle adapter = exports_.openAdapter(name.c_str());
    if (adapter == nullptr) {
        return false;
    }
    exports_.closeAdapter(adapter);
    return true;
}

bool WireGuardApi::buildDriverConfig(const WireGuardDriverPart& part, std::vector<uint8_t>& out,
                                     std::string& error) {
    // Every rejection happens before out is touched, so a refused part leaves out as it was.
    if (part.allowedIps.empty()) {
        error = "allowedIps is empty";
        return false;
    }
    if (part.endpoint.family != kAfInet) {
        error = "endpoint is not IPv4";
        return false;
    }
    // Checked before anything is allocated: a count past the bound would wrap the size.
    uint32_t size = 0;
    if (!driverConfigSize(part.allowedIps.size(), size)) {
        error = "allowedIps count overflows config buffer";
        return false;
    }
    // The old contents are zeroed before assign can reuse or drop their storage, then out becomes
    // exactly size zero bytes; a 7-byte input ends as 264 bytes for two allowed IPs.
    secureZero(out);
    out.assign(size, 0);

    wgnt::Interface interface {};
    interface.flags = wgnt::kInterfaceHasPrivateKey | wgnt::kInterfaceReplacePeers;
    interface.listenPort = 0;
    std::memcpy(interface.privateKey, part.privateKey.data(), 32);
    interface.peersCount = 1;
    writeRecord(out, 0, interface);
    // The local record held the key only until it was copied into out.
    secureZero(&interface, sizeof interface);

    wgnt::Peer peer{};
    peer.flags = wgnt::kPeerHasPublicKey | wgnt::kPeerHasPersistentKeepalive |
                 wgnt::kPeerHasEndpoint | wgnt::kPeerReplaceAllowedIps;
    std::memcpy(peer.publicKey, part.peerPublicKey.data(), 32);
    peer.persistentKeepalive = part.persistentKeepalive;
    peer.endpoint = part.endpoint;
    // The cast cannot truncate, because driverConfigSize already limited the count to
    // kMaxDriverAllowedIps.
    peer.allowedIpsCount = static_cast<uint32_t>(part.allowedIps.size());
    writeRecord(out, sizeof(wgnt::Interface), peer);

    // Allowed-IP records follow the peer back to back. Only 4 address bytes come from the prefix;
    // the rest of the value-initialised entry stays zero.
    size_t offset = kInterfaceAndPeer;
    for (const Ipv4Prefix& prefix : part.allowedIps) {
        wgnt::AllowedIp entry{};
        std::memcpy(entry.address, prefix.address.data(), 4);
        entry.addressFamily = kAfInet;
        entry.cidr = prefix.prefixLength;
        writeRecord(out, offset, entry);
        offset += sizeof entry;
    }
    return true;
}

WireGuardApi::ReadResult WireGuardApi::readConfiguration(wgnt::AdapterHandle adapter,
                                                         uint32_t minimumSize,
                                                         std::vector<uint8_t>& out,
                                                         uint32_t& error) {
    uint32_t size = 0;
    if (exports_.getConfiguration(adapter, nullptr, &size) == 0) {
        error = lastError();
        if (error != platform::kErrorMoreData) {
            return ReadResult::sizeQueryFailed;
        }
    }
    // The caller may then read minimumSize bytes without its own bounds check. A reported 215
    // against 216 fails here before any allocation, as does a reported size of 0.
    if (size < minimumSize) {
        return ReadResult::tooSmall;
    }
    out.assign(size, 0);
    if (exports_.getConfiguration(adapter, out.data(), &size) == 0) {
        error = lastError();
        return ReadResult::readFailed;
    }
    return ReadResult::ok;
}

bool WireGuardApi::applyDriverConfig(wgnt::AdapterHandle adapter, const WireGuardConfig& config,
                                     std::string& error) {
    std::vector<uint8_t> blob;
    bool built = false;
    {
        WireGuardDriverPart part = driverPartOf(config);
        built = buildDriverConfig(part, blob, error);
    }  // the copy's key is wiped here, whatever the outcome
    if (!built) {
        dropSecret(blob);
        return false;
    }
    const int32_t set =
        exports_.setConfiguration(adapter, blob.data(), static_cast<uint32_t>(blob.size()));
    // The library error is read right after the failed call and before the blob is wiped and
    // freed, so no other call comes between the failure and its reading.
    const uint32_t setError = set == 0 ? lastError() : 0;
    dropSecret(blob);
    if (set == 0) {
        error = "SetConfiguration failed, err=" + std::to_string(setError);
        return false;
    }

    // The read-back carries the private key too.
    std::vector<uint8_t> readBack;
    uint32_t readError = 0;
    // Requiring at least an interface and a peer record keeps both fixed-offset reads below inside
    // the buffer.
    const ReadResult read = readConfiguration(adapter, kInterfaceAndPeer, readBack, readError);
    bool ok = false;
    switch (read) {
        case ReadResult::sizeQueryFailed:
            error = "GetConfiguration size query failed, err=" + std::to_string(readError);
            break;
        case ReadResult::tooSmall:
            error = "GetConfiguration returned an impossibly small size";
            break;
        case ReadResult::readFailed:
            error = "GetConfiguration failed, err=" + std::to_string(readError);
            break;
        case ReadResult::ok: {
            auto interface = readRecord<wgnt::Interface>(readBack, 0);
            const auto peer = readRecord<wgnt::Peer>(readBack, sizeof(wgnt::Interface));
            // Only the peer count and the peer's public key are verified; the other read-back
            // fields are not compared.
            if (interface.peersCount != 1) {
                error =
                    "driver reports " + std::to_string(interface.peersCount) + " peers, expected 1";
            } else if (std::memcmp(peer.publicKey, config.peerPublicKey.data(), 32) != 0) {
                error = "driver peer public key mismatch";
            } else {
                ok = true;
            }
            // The interface copy carries the driver's private key, so it is wiped here and
            // readBack just after.
            secureZero(&interface, sizeof interface);
            break;
        }
    }
    dropSecret(readBack);
    return ok;
}

// Wraps readPeerTotals and drops the handshake time.
bool WireGuardApi::readStatistics(wgnt::AdapterHandle adapter, uint64_t& rxBytes,
                                  uint64_t& txBytes) {
    WireGuardPeerTotals totals;
    if (!readPeerTotals(adapter, totals)) {
        return false;
    }
    rxBytes = totals.rxBytes;
    txBytes = totals.txBytes;
    return true;
}

bool WireGuardApi::readPeerTotals(wgnt::AdapterHandle adapter, WireGuardPeerTotals& out) {
    if (adapter == nullptr || !module_ || exports_.getConfiguration == nullptr) {
        return false;
    }
    std::vector<uint8_t> buffer;
    uint32_t error = 0;
    // Only the interface record is guaranteed here; each peer is bounds-checked in the loop
    // because peersCount comes from the driver.
    if (readConfiguration(adapter, sizeof(wgnt::Interface), buffer, error) != ReadResult::ok) {
        dropSecret(buffer);
        return false;
    }
    auto interface = readRecord<wgnt::Interface>(buffer, 0);
    // Only peersCount is needed, so the copy's private key is wiped at once.
    secureZero(interface.privateKey, sizeof interface.privateKey);
    WireGuardPeerTotals totals;
    size_t offset = sizeof(wgnt::Interface);
    bool complete = true;
    for (uint32_t i = 0; i < interface.peersCount; ++i) {
        // A driver that reports more than it wrote is not read past the buffer.
        if (buffer.size() - offset < sizeof(wgnt::Peer)) {
            complete = false;
            break;
        }
        const auto peer = readRecord<wgnt::Peer>(buffer, offset);
        totals.rxBytes += peer.rxBytes;
        totals.txBytes += peer.txBytes;
        totals.lastHandshake = std::max(totals.lastHandshake, peer.lastHandshake);
        // Computed in 64 bits so a large allowedIpsCount cannot wrap the step. If the step runs
        // past the end, offset jumps to the end. That peer's counters still count, and only a
        // further peer fails the size check and marks the reading incomplete.
        const uint64_t skip =
            sizeof(wgnt::Peer) + uint64_t{sizeof(wgnt::AllowedIp)} * peer.allowedIpsCount;
        if (skip > buffer.size() - offset) {
            offset = buffer.size();
        } else {
            offset += static_cast<size_t>(skip);
        }
    }
    dropSecret(buffer);
    // An incomplete walk returns false with out untouched, even though some peers were already
    // summed.
    if (!complete) {
        return false;
    }
    out = totals;
    return true;
}

}  // namespace tarvo::tunnel
