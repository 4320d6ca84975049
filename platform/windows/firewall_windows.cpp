// The leak-protection rule set as Windows Filtering Platform filters in a dynamic session: every
// object added through the session goes when the session's handle is closed, by us or by the
// system when the process ends. A crash therefore fails open: the network is never left blocked
// by a service that is gone. All filters sit in our own sublayer, at the ALE connect and
// receive/accept layers of both families, and each set replaces the last inside one transaction.
#include <array>
#include <deque>
#include <mutex>
#include <vector>

#include "tarvo/platform/error_codes.h"
#include "wfp.h"

namespace tarvo::platform {
namespace win {

namespace {

constexpr UINT16 kSublayerWeight = 0xFFFF;  // looked at before the system's own sublayers
constexpr UINT8 kIcmpV6 = 58;
constexpr UINT16 kDnsPort = 53;

// Only string literals go through here, so the pointers stay valid for as long as the API holds
// them.
wchar_t* text(const wchar_t* s) {
    return const_cast<wchar_t*>(s);  // the API's fields are not const; nothing writes them
}

// One filter condition before conversion: number carries the 8, 16, 32 and 64-bit kinds, and bytes
// is used only for 16-byte IPv6 addresses.
struct Condition {
    GUID field;
    FWP_MATCH_TYPE match = FWP_MATCH_EQUAL;
    FWP_DATA_TYPE type = FWP_UINT32;
    UINT64 number = 0;              // FWP_UINT8/16/32/64
    std::array<UINT8, 16> bytes{};  // FWP_BYTE_ARRAY16_TYPE
};

// name must outlive the filter-add call; every name comes from a string literal.
struct Filter {
    const wchar_t* name;
    GUID layer;
    UINT8 weight;
    FWP_ACTION_TYPE action;
    std::vector<Condition> conditions;
};

Condition protocol(UINT8 p) {
    return {kConditionIpProtocol, FWP_MATCH_EQUAL, FWP_UINT8, p, {}};
}
Condition remotePort(UINT16 port) {
    return {kConditionIpRemotePort, FWP_MATCH_EQUAL, FWP_UINT16, port, {}};
}
Condition localPort(UINT16 port) {
    return {kConditionIpLocalPort, FWP_MATCH_EQUAL, FWP_UINT16, port, {}};
}
Condition remoteAddress(const IpAddress& a) {
    Condition c{kConditionIpRemoteAddress, FWP_MATCH_EQUAL, FWP_UINT32, 0, {}};
    if (a.family == AddressFamily::ipv4) {
        // IPv4 conditions hold the address as a number, first byte most significant.
        c.number = (UINT64{a.bytes[0]} << 24) | (UINT64{a.bytes[1]} << 16) |
                   (UINT64{a.bytes[2]} << 8) | a.bytes[3];
    } else {
        c.type = FWP_BYTE_ARRAY16_TYPE;
        c.bytes = a.bytes;
    }
    return c;
}

// Any layer other than the two IPv4 ones counts as IPv6; the callers use this to pair each address
// only with layers of its own family.
bool isV4(const GUID& layer) {
    return IsEqualGUID(layer, kLayerAleAuthConnectV4) ||
           IsEqualGUID(layer, kLayerAleAuthRecvAcceptV4);
}

// The filters of one rule set, in the order they are added.
std::vector<Filter> leakFilters(const LeakRules& rules) {
    // Loopback, the tunnel adapter, bypass targets and the final block cover both directions of
    // both families; DNS rules use only the outbound connect layers.
    const GUID all[] = {kLayerAleAuthConnectV4, kLayerAleAuthRecvAcceptV4, kLayerAleAuthConnectV6,
                        kLayerAleAuthRecvAcceptV6};
    const GUID connect[] = {kLayerAleAuthConnectV4, kLayerAleAuthConnectV6};
    std::vector<Filter> out;
    for (const GUID& layer : all) {
        // The flags condition matches when the IS_LOOPBACK bit is set, whatever the other flags
        // are, so local traffic stays permitted.
        out.push_back({L"Corvel: permit loopback",
                       layer,
                       kWeightLoopback,
                       FWP_ACTION_PERMIT,
                       {{kConditionFlags,
                         FWP_MATCH_FLAGS_ALL_SET,
                         FWP_UINT32,
                         FWP_CONDITION_FLAG_IS_LOOPBACK,
                         {}}}});
    }
    // Each endpoint gets one filter per direction of its own family, and the address, protocol and
    // port must all match; for example, one IPv4 endpoint adds two filters.
    for (const auto& e : rules.endpoints) {
        for (const GUID& layer : all) {
            if (isV4(layer) == (e.address.family == AddressFamily::ipv4)) {
                out.push_back({L"Corvel: permit the tunnel endpoint",
                               layer,
                               kWeightEndpoint,
                               FWP_ACTION_PERMIT,
                               {remoteAddress(e.address), protocol(static_cast<UINT8>(e.protocol)),
                                remotePort(e.port)}});
            }
        }
    }
    // Conditions on the same field are alternatives: UDP or TCP.
    for (const auto& server : rules.dnsServers) {
        // Only outbound connects are matched, so DNS is permitted to these servers alone, over UDP
        // or TCP on port 53.
        for (const GUID& layer : connect) {
            if (isV4(layer) == (server.family == AddressFamily::ipv4)) {
                out.push_back({L"Corvel: permit DNS to the tunnel's servers",
                               layer,
                               kWeightDnsServer,
                               FWP_ACTION_PERMIT,
                               {remoteAddress(server), protocol(IPPROTO_UDP), protocol(IPPROTO_TCP),
                                remotePort(kDnsPort)}});
            }
        }
    }
    // Which DNS rule wins comes from the filter weights, not from this order: the server permits
    // only beat this block if their weight is higher.
    for (const GUID& layer : connect) {
        out.push_back({L"Corvel: block other DNS",
                       layer,
                       kWeightDnsBlock,
                       FWP_ACTION_BLOCK,
                       {protocol(IPPROTO_UDP), protocol(IPPROTO_TCP), remotePort(kDnsPort)}});
    }
    // The adapter is matched by its 64-bit local-interface value, which is passed by pointer when
    // the filter is added.
    for (const GUID& layer : all) {
        out.push_back(
            {L"Corvel: permit the tunnel adapter",
             layer,
             kWeightTunnel,
             FWP_ACTION_PERMIT,
             {{kConditionIpLocalInterface, FWP_MATCH_EQUAL, FWP_UINT64, rules.tunnel.value, {}}}});
    }
    // A bypass target is matched on remote address alone, so any protocol and port to it passes.
    for (const auto& target : rules.bypassTargets) {
        for (const GUID& layer : all) {
            if (isV4(layer) == (target.family == AddressFamily::ipv4)) {
                out.push_back({L"Corvel: permit a bypass target",
                               layer,
                               kWeightBypass,
                               FWP_ACTION_PERMIT,
                               {remoteAddress(target)}});
            }
        }
    }
    for (const GUID& layer : all) {
        const bool v4 = isV4(layer);
        // DHCP is permitted as UDP from the client port to the server port of each family.
        out.push_back(
            {v4 ? L"Corvel: permit DHCP" : L"Corvel: permit DHCPv6",
             layer,
             kWeightDhcpAndDiscovery,
             FWP_ACTION_PERMIT,
             {protocol(IPPROTO_UDP), localPort(v4 ? 68 : 546), remotePort(v4 ? 67 : 547)}});
        // The four local-port conditions share one field, so any one of them is enough.
        if (!v4) {
            // Router solicitation and advertisement, neighbour solicitation and advertisement.
            out.push_back({L"Corvel: permit neighbour discovery",
                           layer,
                           kWeightDhcpAndDiscovery,
                           FWP_ACTION_PERMIT,
                           {protocol(kIcmpV6), localPort(133), localPort(134), localPort(135),
                            localPort(136)}});
        }
    }
    // With no conditions, these filters match all remaining traffic on each layer. For one IPv4
    // endpoint, one IPv4 DNS server and no bypass targets the set totals 23 filters.
    for (const GUID& layer : all) {
        out.push_back(
            {L"Corvel: block everything else", layer, kWeightBlockAll, FWP_ACTION_BLOCK, {}});
    }
    return out;
}

class WfpFirewall final : public Firewall {
  public:
    WfpFirewall(const WfpCalls& calls, std::function<void(const std::string&)> log)
        : calls_(calls), log_(std::move(log)) {}
    ~WfpFirewall() override { remove(); }

    uint32_t install(const LeakRules& rules) override {
        std::lock_guard lock(mutex_);
        // systemWfpCalls returns an all-null table when any entry is missing, so checking this one
        // pointer is enough.
        if (calls_.engineOpen == nullptr) {
            return kErrorProcNotFound;
        }
        bool opened = false;
        // The session is opened once and reused; opened records whether this attempt opened it, so
        // undo closes only a session created now.
        if (engine_ == nullptr) {
            FWPM_SESSION0 session{};
            session.displayData.name = text(L"Corvel tunnel leak protection");
            // A dynamic session, so its sublayer and filters go away when the engine handle
            // closes.
            session.flags = kSessionFlagDynamic;
            if (DWORD error =
                    calls_.engineOpen(nullptr, kRpcAuthnWinNt, nullptr, &session, &engine_)) {
                engine_ = nullptr;
                return failed("FwpmEngineOpen0", error);
            }
            opened = true;
        }
        if (DWORD error = calls_.transactionBegin(engine_, 0)) {
            // No transaction exists yet, so undo has nothing to abort.
            return undo(opened, "FwpmTransactionBegin0", error, false);
        }
        // The sublayer lives as long as the session, so it is added only once; the flag is set
        // only after a commit.
        if (!sublayerAdded_) {
            FWPM_SUBLAYER0 sublayer{};
            sublayer.subLayerKey = kLeakSublayer;
            sublayer.displayData.name = text(L"Corvel tunnel leak protection");
            sublayer.weight = kSublayerWeight;
            if (DWORD error = calls_.subLayerAdd(engine_, &sublayer, nullptr)) {
                return undo(opened, "FwpmSubLayerAdd0", error, true);
            }
        }
        // The previous filters are deleted inside the same transaction that adds the new ones, so
        // the switch is all or nothing; on any failure the abort brings the old set back, and ids_
        // is still unchanged.
        for (UINT64 id : ids_) {
            if (DWORD error = calls_.filterDeleteById(engine_, id)) {
                return undo(opened, "FwpmFilterDeleteById0", error, true);
            }
        }
        std::vector<UINT64> added;
        for (const Filter& f : leakFilters(rules)) {
            // Condition values point into these until the call returns.
            std::deque<UINT64> numbers;
            // Deques keep existing elements in place as new ones are pushed, so the pointers
            // stored in earlier conditions stay valid.
            std::deque<FWP_BYTE_ARRAY16> arrays;
            std::vector<FWPM_FILTER_CONDITION0> conditions(f.conditions.size());
            for (size_t i = 0; i < f.conditions.size(); ++i) {
                const Condition& c = f.conditions[i];
                FWPM_FILTER_CONDITION0& out = conditions[i];
                out.fieldKey = c.field;
                out.matchType = c.match;
                out.conditionValue.type = c.type;
                // 8 and 16-bit values sit inside the value union; 64-bit values and byte arrays
                // are passed by pointer; everything else, such as flags and IPv4 addresses, goes
                // in as 32 bits.
                switch (c.type) {
                    case FWP_UINT8:
                        out.conditionValue.uint8 = static_cast<UINT8>(c.number);
                        break;
                    case FWP_UINT16:
                        out.conditionValue.uint16 = static_cast<UINT16>(c.number);
                        break;
                    case FWP_UINT64:
                        numbers.push_back(c.number);
                        out.conditionValue.uint64 = &numbers.back();
                        break;
                    case FWP_BYTE_ARRAY16_TYPE:
                        arrays.emplace_back();
                        std::copy(c.bytes.begin(), c.bytes.end(), arrays.back().byteArray16);
                        out.conditionValue.byteArray16 = &arrays.back();
                        break;
                    default:
                        out.conditionValue.uint32 = static_cast<UINT32>(c.number);
                }
            }
            FWPM_FILTER0 filter{};
            filter.displayData.name = text(f.name);
            filter.layerKey = f.layer;
            filter.subLayerKey = kLeakSublayer;
            filter.weight.type = FWP_UINT8;
            filter.weight.uint8 = f.weight;
            filter.numFilterConditions = static_cast<UINT32>(conditions.size());
            // The final block filters have no conditions and pass a null array with a count of 0.
            filter.filterCondition = conditions.empty() ? nullptr : conditions.data();
            filter.action.type = f.action;
            UINT64 id = 0;
            if (DWORD error = calls_.filterAdd(engine_, &filter, nullptr, &id)) {
                return undo(opened, "FwpmFilterAdd0", error, true);
            }
            added.push_back(id);
        }
        if (DWORD error = calls_.transactionCommit(engine_)) {
            return undo(opened, "FwpmTransactionCommit0", error, true);
        }
        // The new ids are kept only once the commit has succeeded, so the next install deletes
        // exactly what is in place.
        ids_ = std::move(added);
        sublayerAdded_ = true;
        return 0;
    }

    uint32_t remove() override {
        std::lock_guard lock(mutex_);
        if (engine_ == nullptr) {
            return 0;
        }
        // Closing the dynamic session deletes its sublayer and every filter in it.
        const DWORD error = calls_.engineClose(engine_);
        engine_ = nullptr;
        ids_.clear();
        sublayerAdded_ = false;
        return error == 0 ? 0 : failed("FwpmEngineClose0", error);
    }

    uint32_t report(bool& installed) override {
        std::lock_guard lock(mutex_);
        // A successful install always adds loopback filters, so a non-empty ids_ means a committed
        // set is in place.
        installed = engine_ != nullptr && !ids_.empty();
        return 0;
    }

    // The filters are tied to the dynamic session, so the system removes them when the process
    // ends.
    bool endsWithProcess() const override { return true; }

  private:
    // Logs the failing call and code, for example "firewall: FwpmFilterAdd0 err=5", and returns
    // that same code to the caller.
    uint32_t failed(const char* call, DWORD error) {
        if (log_) {
            log_(std::string("firewall: ") + call + " err=" + std::to_string(error));
        }
        return error;
    }

    // Leaves what was in place before: the transaction's changes are dropped, and a session
    // opened for this attempt is closed again.
    uint32_t undo(bool opened, const char* call, DWORD error, bool inTransaction) {
        // The abort comes before the close, so the transaction is ended on the handle that opened
        // it.
        if (inTransaction) {
            calls_.transactionAbort(engine_);
        }
        if (opened) {
            calls_.engineClose(engine_);
            engine_ = nullptr;
        }
        return failed(call, error);
    }

    // The function table is copied and fixed at construction; engine_, sublayerAdded_ and ids_ are
    // touched only while mutex_ is held.
    const WfpCalls calls_;
    std::function<void(const std::string&)> log_;
    std::mutex mutex_;
    HANDLE engine_ = nullptr;
    bool sublayerAdded_ = false;
    std::vector<UINT64> ids_;
};

template <class T>
void resolve(HMODULE module, const char* name, T& out) {
    // FARPROC is cast through void* to the typed pointer; a missing export leaves the entry null.
    out = reinterpret_cast<T>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

}  // namespace

WfpCalls systemWfpCalls() {
    WfpCalls c;
    // The search is limited to the system directory. The module is left loaded, because the
    // resolved pointers point into it.
    HMODULE module = LoadLibraryExW(L"fwpuclnt.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (module == nullptr) {
        return c;
    }
    resolve(module, "FwpmEngineOpen0", c.engineOpen);
    resolve(module, "FwpmEngineClose0", c.engineClose);
    resolve(module, "FwpmTransactionBegin0", c.transactionBegin);
    resolve(module, "FwpmTransactionCommit0", c.transactionCommit);
    resolve(module, "FwpmTransactionAbort0", c.transactionAbort);
    resolve(module, "FwpmSubLayerAdd0", c.subLayerAdd);
    resolve(module, "FwpmFilterAdd0", c.filterAdd);
    resolve(module, "FwpmFilterDeleteById0", c.filterDeleteById);
    // All or nothing: if any export is missing, the whole table is empty, and install then fails
    // with kErrorProcNotFound.
    if (!c.engineOpen || !c.engineClose || !c.transactionBegin || !c.transactionCommit ||
        !c.transactionAbort || !c.subLayerAdd || !c.filterAdd || !c.filterDeleteById) {
        return WfpCalls{};
    }
    return c;
}

std::unique_ptr<Firewall> createWfpFirewall(const WfpCalls& calls,
                                            std::function<void(const std::string&)> log) {
    return std::make_unique<WfpFirewall>(calls, std::move(log));
}

}  // namespace win

std::unique_ptr<Firewall> createNativeFirewall(std::function<void(const std::string&)> log) {
    // The library is loaded and resolved once per process, and every firewall made here shares
    // that table; function-local static initialization is thread-safe.
    static const win::WfpCalls calls = win::systemWfpCalls();
    return win::createWfpFirewall(calls, std::move(log));
}

}  // namespace tarvo::platform
