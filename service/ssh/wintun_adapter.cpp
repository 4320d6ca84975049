/*
 * Binds the Wintun library's exports, opens one adapter with one packet session, and moves packets
 * between it and the caller. `load` fills the function table once and must come before `open`.
 * `open` creates the adapter, reads its LUID and starts the session, then starts a receive thread
 * that polls the session ring and passes IPv4 packets of a valid size to the callback. `send`
 * copies outgoing packets into the send ring. `close` stops and joins that thread before it ends
 * the session and closes the adapter, and it leaves the library loaded for a later `open`.
 */
#include "service/ssh/wintun_adapter.h"

#include <cstring>
#include <system_error>
#include <type_traits>
#include <utility>

#include "tarvo/platform/error_codes.h"

namespace tarvo::tunnel {

namespace {

// Upper bound on one idle wait, so that a stop requested by close is seen within about this long.
constexpr uint32_t kReadWaitMs = 200;
// The 20-byte minimum IPv4 header; received packets shorter than this are dropped.
constexpr size_t kMinIpv4Packet = 20;
// The largest value IPv4's 16-bit total-length field allows; it bounds both received and sent
// packets and keeps the send size within uint32_t.
constexpr size_t kMaxIpPacket = 65535;

// Builds the text from the low nibble up, in lower case and without leading zeros, and the
// do-while yields "0" for zero. Example: 0xe0000 gives four "0" digits and then "e", so "e0000".
std::string hex(uint32_t value) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    do {
        text.insert(text.begin(), kDigits[value & 0xF]);
        value >>= 4;
    } while (value != 0);
    return text;
}

}  // namespace

WintunAdapter::WintunAdapter(Logger logger, platform::DynamicLibraries& libraries)
    : logger_(std::move(logger)), libraries_(libraries) {}

// Closes first, so the thread is joined and the handles are released while the exports still point
// into the library.
WintunAdapter::~WintunAdapter() {
    close();
    // The function pointers are dropped before the library is freed, so none is left pointing into
    // unloaded code.
    exports_ = {};
    module_.reset();
}

void WintunAdapter::log(const std::string& text) const {
    if (logger_) {
        logger_(text);
    }
}

// Loads at most once per object. A library that lacks any export is freed again, so a later open
// fails with "Open before Load".
bool WintunAdapter::load(const std::u16string& path) {
    if (module_) {
        return true;
    }
    // Only the program's own directory and the system's: a bare name must not reach the
    // working directory or PATH, where anyone could have put a library for a LocalSystem
    // service to load.
    uint32_t error = 0;
    module_ = libraries_.load(
        path.empty() ? u"wintun.dll" : path,
        platform::kLoadLibrarySearchApplicationDir | platform::kLoadLibrarySearchSystem32, error);
    if (!module_) {
        log("wintun: LoadLibraryEx failed err=" + std::to_string(error));
        return false;
    }
    if (!resolveExports()) {
        exports_ = {};
        module_.reset();
        return false;
    }
    return true;
}

// Looks up each export in order, and && stops at the first miss, so only that name is logged and
// the later exports are not looked up. The cast gives each raw address the function-pointer type
// of its slot.
bool WintunAdapter::resolveExports() {
    auto resolve = [this](const char* name, auto& slot) {
        uint32_t error = 0;
        void* address = module_->symbol(name, error);
        if (address == nullptr) {
            log(std::string("wintun: missing export ") + name);
            return false;
        }
        slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(address);
        return true;
    };
    Exports& e = exports_;
    return resolve("WintunCreateAdapter", e.createAdapter) &&
           resolve("WintunCloseAdapter", e.closeAdapter) &&
           resolve("WintunGetAdapterLUID", e.getAdapterLuid) &&
           resolve("WintunGetRunningDriverVersion", e.getRunningDriverVersion) &&
           resolve("WintunStartSession", e.startSession) &&
           resolve("WintunEndSession", e.endSession) &&
           resolve("WintunGetReadWaitEvent", e.getReadWaitEvent) &&
           resolve("WintunReceivePacket", e.receivePacket) &&
           resolve("WintunReleaseReceivePacket", e.releaseReceivePacket) &&
           resolve("WintunAllocateSendPacket", e.allocateSendPacket) &&
           resolve("WintunSendPacket", e.sendPacket);
}

// Refused unless the library is loaded and no session is held. At each failing step, whatever was
// already created is undone in reverse order, so a failed open leaves no adapter and a retry can
// succeed.
bool WintunAdapter::open(const std::u16string& name, const std::u16string& tunnelType,
                         PacketCallback callback) {
    if (!module_) {
        log("wintun: Open before Load");
        return false;
    }
    if (session_ != nullptr) {
        log("wintun: already open");
        return false;
    }
    adapter_ = exports_.createAdapter(name.c_str(), tunnelType.c_str(), &kWintunAdapterGuid);
    if (adapter_ == nullptr) {
        log("wintun: CreateAdapter failed err=" + std::to_string(module_->lastError()));
        return false;
    }
    exports_.getAdapterLuid(adapter_, &adapterLuid_);
    session_ = exports_.startSession(adapter_, kWintunRingCapacity);
    if (session_ == nullptr) {
        // Read before closeAdapter so that the code logged belongs to StartSession.
        const uint32_t error = module_->lastError();
        log("wintun: StartSession failed err=" + std::to_string(error));
        exports_.closeAdapter(adapter_);
        adapter_ = nullptr;
        adapterLuid_ = 0;
        return false;
    }
    callback_ = std::move(callback);
    // Cleared because close leaves it true; without this, a reopened loop would exit at once.
    stop_.store(false);
    try {
        // std::thread reports a failure to start by throwing std::system_error, which the rollback
        // below handles.
        receiveThread_ = std::thread([this] { receiveLoop(); });
    } catch (const std::system_error& e) {
        log(std::string("wintun: receive thread failed to start: ") + e.what());
        exports_.endSession(session_);
        session_ = nullptr;
        exports_.closeAdapter(adapter_);
        adapter_ = nullptr;
        adapterLuid_ = 0;
        callback_ = nullptr;
        return false;
    }
    log("wintun: adapter up driverVersion=0x" + hex(exports_.getRunningDriverVersion()) +
        " luid=" + std::to_string(adapterLuid_));
    return true;
}

// Runs on the receive thread until stop_ is set or a receive fails with anything other than an
// empty ring.
void WintunAdapter::receiveLoop() {
    void* readWait = exports_.getReadWaitEvent(session_);
    while (!stop_.load()) {
        uint32_t size = 0;
        uint8_t* packet = exports_.receivePacket(session_, &size);
        if (packet != nullptr) {
            // Only the version nibble is checked, so 0x4f (version 4, any header length) passes
            // while 0x60 and 0x54 do not. The bytes handed over point into the ring.
            if (size >= kMinIpv4Packet && (packet[0] >> 4) == 4 && size <= kMaxIpPacket) {
                callback_(packet, size);
            }
            // Every packet taken is released, whether or not it was delivered, so the ring keeps
            // draining.
            exports_.releaseReceivePacket(session_, packet);
            continue;
        }
        const uint32_t error = module_->lastError();
        if (error != platform::kErrorNoMoreItems) {
            log("wintun: ReceivePacket failed err=" + std::to_string(error));
            // The thread ends here, but the session and adapter stay open until close.
            return;
        }
        // A timed wait rather than an endless one, so that stop_ is checked again; the outcome of
        // the wait is ignored because both outcomes lead back to the loop test.
        module_->wait(readWait, kReadWaitMs);
    }
}

bool WintunAdapter::send(const uint8_t* packet, size_t size) {
    if (session_ == nullptr || packet == nullptr || size < 1 || size > kMaxIpPacket) {
        return false;
    }
    uint8_t* buffer = exports_.allocateSendPacket(session_, static_cast<uint32_t>(size));
    if (buffer == nullptr) {
        return false;
    }
    std::memcpy(buffer, packet, size);
    exports_.sendPacket(session_, buffer);
    return true;
}

// Sets the stop flag, then joins, and only then ends the session, because the loop uses session_
// and the callback until it returns. Returns at once before load, and each handle is checked, so
// repeated calls are harmless.
void WintunAdapter::close() {
    if (!module_) {
        return;
    }
    stop_.store(true);
    if (receiveThread_.joinable()) {
        receiveThread_.join();
    }
    if (session_ != nullptr) {
        exports_.endSession(session_);
        session_ = nullptr;
    }
    if (adapter_ != nullptr) {
        exports_.closeAdapter(adapter_);
        adapter_ = nullptr;
    }
    callback_ = nullptr;
    adapterLuid_ = 0;
}

// Returns false while no adapter exists, and leaves out untouched in that case.
bool WintunAdapter::luid(uint64_t& out) const {
    if (adapter_ == nullptr) {
        return false;
    }
    out = adapterLuid_;
    return true;
}

}  // namespace tarvo::tunnel
