// The IP stack over the IP Helper API. The reading calls are imported as usual; every call
// that changes something, the IP interface calls and the change notifications are resolved at
// run time, so a system without one (SetInterfaceDnsSettings before Windows 10 build 19041;
// Wine, which lacks the writing calls) gets error 127 instead of a process that dies on the
// call. The stack calls all of them through the table it is given (ip_helper.h).
#include <cstring>
#include <vector>

#include "ip_helper.h"
#include "tarvo/platform/error_codes.h"
#include "tarvo/platform/ip_stack.h"
#include "tarvo/platform/text.h"
#include "win.h"

namespace tarvo::platform {

namespace win {

namespace {

// Looks up an export by name and returns it as the requested function pointer type. The result is
// null when the module handle is null or the export is absent, and every caller in WindowsIpStack
// checks for null before calling.
template <class Fn>
Fn resolve(HMODULE module, const char* name) {
    FARPROC proc = module != nullptr ? GetProcAddress(module, name) : nullptr;
    // Through void(*)(): the one cast between function types the compiler does not warn about.
    return reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(proc));
}

// Frees a table the IP Helper allocated, with the table's own free call.
template <class T>
class MibTable {
  public:
    // The free call is stored as given. If it is null, the destructor frees nothing.
    explicit MibTable(decltype(&::FreeMibTable) freeTable) : free_(freeTable) {}
    // Runs at scope exit whether or not the get call succeeded. It frees only a non-null pointer,
    // so a failed get that left the pointer null releases nothing.
    ~MibTable() {
        if (table_ != nullptr && free_ != nullptr) {
            free_(table_);
        }
    }
    MibTable(const MibTable&) = delete;
    MibTable& operator=(const MibTable&) = delete;
    // Hands the address of the owned pointer to a Get…Table call, which writes the allocated table
    // into it.
    T** put() { return &table_; }
    // Callers use this only after the get call returned success, so the pointer is filled by then.
    T* operator->() const { return table_; }

  private:
    decltype(&::FreeMibTable) free_;
    T* table_ = nullptr;
};

// Copies the 64-bit value into NET_LUID's Value member. The bit fields of the union come along
// with it.
NET_LUID toNative(Luid luid) {
    NET_LUID out{};
    out.Value = luid.value;
    return out;
}

// Any family other than AF_INET returns Ipv4 untouched. An IPv6 prefix or next hop therefore reads
// as Ipv4's default value. The four bytes are copied in the order sin_addr stores them.
Ipv4 fromSockaddr(const SOCKADDR_INET& a) {
    Ipv4 out;
    if (a.si_family == AF_INET) {
        std::memcpy(out.bytes.data(), &a.Ipv4.sin_addr, 4);
    }
    return out;
}

// Only the two family fields and the address bytes are written. The port and padding keep what out
// held, so callers pass a row that is zeroed or set by an Initialize… call first.
void toSockaddr(const Ipv4& address, SOCKADDR_INET& out) {
    out.si_family = AF_INET;
    out.Ipv4.sin_family = AF_INET;
    std::memcpy(&out.Ipv4.sin_addr, address.bytes.data(), 4);
}

// A null pointer becomes an empty string. Otherwise the text goes through narrow16 and then
// utf16ToUtf8.
std::string narrow(const wchar_t* text) {
    return text != nullptr ? utf16ToUtf8(win::narrow16(text)) : std::string();
}

// Copies field by field. Data4 is the 8-byte array.
Guid fromNative(const GUID& g) {
    Guid out;
    out.data1 = g.Data1;
    out.data2 = g.Data2;
    out.data3 = g.Data3;
    std::memcpy(out.data4.data(), g.Data4, 8);
    return out;
}

GUID toNative(const Guid& g) {
    GUID out{};
    out.Data1 = g.data1;
    out.Data2 = g.data2;
    out.Data3 = g.data3;
    std::memcpy(out.Data4, g.data4.data(), 8);
    return out;
}

// Both the destination prefix and the next hop go through fromSockaddr, so a row of another family
// produces default addresses.
RouteRow fromNative(const MIB_IPFORWARD_ROW2& r) {
    RouteRow row;
    row.interfaceLuid = Luid{r.InterfaceLuid.Value};
    row.interfaceIndex = r.InterfaceIndex;
    row.destination = fromSockaddr(r.DestinationPrefix.Prefix);
    row.prefixLength = r.DestinationPrefix.PrefixLength;
    row.nextHop = fromSockaddr(r.NextHop);
    row.metric = r.Metric;
    return row;
}

// The object's own address is the context handed to the notify call, and the callbacks cast it
// back. make_unique keeps it at one heap address even when the unique_ptr holding it is moved.
class WindowsRegistration final : public ChangeRegistration {
  public:
    WindowsRegistration(std::function<void()> handler, decltype(&::CancelMibChangeNotify2) cancel)
        : handler_(std::move(handler)), cancel_(cancel) {}
    // The cancel runs in the destructor body, before handler_ is destroyed. A callback that is
    // still running therefore never calls a destroyed handler.
    ~WindowsRegistration() override {
        // Returns once no callback runs any more.
        if (handle_ != nullptr) {
            cancel_(handle_);
        }
    }
    WindowsRegistration(const WindowsRegistration&) = delete;
    WindowsRegistration& operator=(const WindowsRegistration&) = delete;

    // The changed row and the kind of change are dropped. Every notification reaches the handler
    // as one call with no arguments, on whatever thread the system calls from.
    static VOID NETIOAPI_API_ onRoute(PVOID self, PMIB_IPFORWARD_ROW2, MIB_NOTIFICATION_TYPE) {
        static_cast<WindowsRegistration*>(self)->handler_();
    }
    static VOID NETIOAPI_API_ onInterface(PVOID self, PMIB_IPINTERFACE_ROW, MIB_NOTIFICATION_TYPE) {
        static_cast<WindowsRegistration*>(self)->handler_();
    }

    // Public so the notify call can write the handle straight into it. Null means there is nothing
    // to cancel.
    HANDLE handle_ = nullptr;

  private:
    std::function<void()> handler_;
    decltype(&::CancelMibChangeNotify2) cancel_;
};

class WindowsIpStack final : public IpStack {
  public:
    // api_ is a const copy of the table, so the caller's table need not outlive the stack. Any
    // entry may be null, and each method checks the entries it uses.
    explicit WindowsIpStack(const IpHelperCalls& calls) : api_(calls) {}

    // family and luid are echoed from the arguments rather than read back from the row. Each
    // BOOLEAN field becomes true for any nonzero value.
    uint32_t getIpInterface(AddressFamily family, Luid luid, IpInterfaceEntry& out) override {
        MIB_IPINTERFACE_ROW row;
        if (uint32_t e = readIpInterface(family, luid, row)) {
            return e;
        }
        out.family = family;
        out.interfaceLuid = luid;
        out.interfaceIndex = row.InterfaceIndex;
        out.useAutomaticMetric = row.UseAutomaticMetric != FALSE;
        out.metric = row.Metric;
        out.nlMtu = row.NlMtu;
        out.sitePrefixLength = row.SitePrefixLength;
        out.routerDiscoveryBehavior = static_cast<uint32_t>(row.RouterDiscoveryBehavior);
        out.dadTransmits = row.DadTransmits;
        out.managedAddressConfigurationSupported =
            row.ManagedAddressConfigurationSupported != FALSE;
        out.otherStatefulConfigurationSupported = row.OtherStatefulConfigurationSupported != FALSE;
        out.forwardingEnabled = row.ForwardingEnabled != FALSE;
        out.weakHostSend = row.WeakHostSend != FALSE;
        out.connected = row.Connected != FALSE;
        return kErrorSuccess;
    }

    // The setter is checked before the read, so a system without it reports kErrorProcNotFound
    // without a needless query. interfaceIndex and connected in entry are not written, because
    // they are read-only for this call.
    uint32_t setIpInterface(const IpInterfaceEntry& entry) override {
        if (api_.setIpInterfaceEntry == nullptr) {
            return kErrorProcNotFound;
        }
        // The row as the system has it now, so that fields the port does not carry keep their
        // values.
        MIB_IPINTERFACE_ROW row;
        if (uint32_t e = readIpInterface(entry.family, entry.interfaceLuid, row)) {
            return e;
        }
        row.UseAutomaticMetric = entry.useAutomaticMetric;
        row.Metric = entry.metric;
        row.NlMtu = entry.nlMtu;
        row.SitePrefixLength = entry.sitePrefixLength;
        row.RouterDiscoveryBehavior =
            static_cast<NL_ROUTER_DISCOVERY_BEHAVIOR>(entry.routerDiscoveryBehavior);
        row.DadTransmits = entry.dadTransmits;
        row.ManagedAddressConfigurationSupported = entry.managedAddressConfigurationSupported;
        row.OtherStatefulConfigurationSupported = entry.otherStatefulConfigurationSupported;
        row.ForwardingEnabled = entry.forwardingEnabled;
        row.WeakHostSend = entry.weakHostSend;
        return api_.setIpInterfaceEntry(&row);
    }

    // A missing create call and a missing initializer both give kErrorProcNotFound. On success,
    // row.interfaceIndex is filled in. On failure, row is left as it was.
    uint32_t createUnicastAddress(UnicastAddressRow& row) override {
        MIB_UNICASTIPADDRESS_ROW native;
        if (api_.createUnicastIpAddressEntry == nullptr || !buildAddress(row, native)) {
            return kErrorProcNotFound;
        }
        const uint32_t e = api_.createUnicastIpAddressEntry(&native);
        if (e == kErrorSuccess) {
            row.interfaceIndex = indexOf(native.InterfaceLuid);
        }
        return e;
    }

    // The row is rebuilt from the same fields the create used, so the system can match the
    // existing address.
    uint32_t deleteUnicastAddress(const UnicastAddressRow& row) override {
        MIB_UNICASTIPADDRESS_ROW native;
        if (api_.deleteUnicastIpAddressEntry == nullptr || !buildAddress(row, native)) {
            return kErrorProcNotFound;
        }
        return api_.deleteUnicastIpAddressEntry(&native);
    }

    // The family is checked again even though the query asks for AF_INET. out is cleared only
    // after the query succeeds, so on an error the caller's vector keeps its old contents.
    uint32_t getUnicastAddressTable(std::vector<UnicastAddressRow>& out) override {
        if (api_.getUnicastIpAddressTable == nullptr) {
            return kErrorProcNotFound;
        }
        MibTable<MIB_UNICASTIPADDRESS_TABLE> table(api_.freeMibTable);
        if (uint32_t e = api_.getUnicastIpAddressTable(AF_INET, table.put())) {
            return e;
        }
        out.clear();
        for (ULONG i = 0; i < table->NumEntries; ++i) {
            const MIB_UNICASTIPADDRESS_ROW& r = table->Table[i];
            if (r.Address.si_family != AF_INET) {
                continue;
            }
            UnicastAddressRow row;
            row.interfaceLuid = Luid{r.InterfaceLuid.Value};
            row.interfaceIndex = r.InterfaceIndex;
            row.address = fromSockaddr(r.Address);
            row.onLinkPrefixLength = r.OnLinkPrefixLength;
            row.dadState = static_cast<uint32_t>(r.DadState);
            out.push_back(row);
        }
        return kErrorSuccess;
    }

    // Same pattern as createUnicastAddress: build the row, create it, and on success fill in the
    // index that the create call does not return.
    uint32_t createRoute(RouteRow& row) override {
        MIB_IPFORWARD_ROW2 native;
        if (api_.createIpForwardEntry2 == nullptr || !buildRoute(row, native)) {
            return kErrorProcNotFound;
        }
        const uint32_t e = api_.createIpForwardEntry2(&native);
        if (e == kErrorSuccess) {
            row.interfaceIndex = indexOf(native.InterfaceLuid);
        }
        return e;
    }

    // The key is rebuilt from the route's fields with InitializeIpForwardEntry's defaults for
    // everything else.
    uint32_t deleteRoute(const RouteRow& row) override {
        MIB_IPFORWARD_ROW2 native;
        if (api_.deleteIpForwardEntry2 == nullptr || !buildRoute(row, native)) {
            return kErrorProcNotFound;
        }
        return api_.deleteIpForwardEntry2(&native);
    }

    // Rows whose destination is not AF_INET are skipped. Rows are pushed in the order the system's
    // table lists them.
    uint32_t getRouteTable(std::vector<RouteRow>& out) override {
        if (api_.getIpForwardTable2 == nullptr) {
            return kErrorProcNotFound;
        }
        MibTable<MIB_IPFORWARD_TABLE2> table(api_.freeMibTable);
        if (uint32_t e = api_.getIpForwardTable2(AF_INET, table.put())) {
            return e;
        }
        out.clear();
        for (ULONG i = 0; i < table->NumEntries; ++i) {
            if (table->Table[i].DestinationPrefix.Prefix.si_family == AF_INET) {
                out.push_back(fromNative(table->Table[i]));
            }
        }
        return kErrorSuccess;
    }

    // The LUID constrains the lookup to that interface. The index is 0, the source address is null
    // and the sort options are 0. The chosen source address comes back in source and is discarded;
    // only the route row is returned.
    uint32_t getBestRoute(Luid luid, const Ipv4& destination, RouteRow& out) override {
        if (api_.getBestRoute2 == nullptr) {
            return kErrorProcNotFound;
        }
        NET_LUID native = toNative(luid);
        SOCKADDR_INET target{};
        toSockaddr(destination, target);
        MIB_IPFORWARD_ROW2 best{};
        SOCKADDR_INET source{};
        if (uint32_t e = api_.getBestRoute2(&native, 0, nullptr, &target, 0, &best, &source)) {
            return e;
        }
        out = fromNative(best);
        return kErrorSuccess;
    }

    // The adapter list is a linked list of nodes inside buffer. Every node and its strings must be
    // copied out before buffer goes out of scope at return. Anycast and multicast addresses are
    // skipped by the flags, and only AF_INET unicast addresses are kept.
    uint32_t getAdapters(std::vector<AdapterInfo>& out) override {
        std::vector<uint8_t> buffer;
        if (uint32_t e = readAdapters(GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST, buffer)) {
            return e;
        }
        out.clear();
        for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); a != nullptr;
             a = a->Next) {
            AdapterInfo info;
            info.luid = Luid{a->Luid.Value};
            info.interfaceIndex = a->IfIndex;
            info.ifType = a->IfType;
            info.operStatus = static_cast<uint32_t>(a->OperStatus);
            info.description = narrow(a->Description);
            for (auto* u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
                const sockaddr* sa = u->Address.lpSockaddr;
                if (sa != nullptr && sa->sa_family == AF_INET) {
                    Ipv4 address;
                    std::memcpy(address.bytes.data(),
                                &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
                    info.unicastAddresses.push_back(address);
                }
            }
            out.push_back(info);
        }
        return kErrorSuccess;
    }

    // The zeroed row carries only the LUID as its key, and GetIfEntry2 fills in the rest.
    uint32_t getIfEntry(Luid luid, IfEntry& out) override {
        if (api_.getIfEntry2 == nullptr) {
            return kErrorProcNotFound;
        }
        MIB_IF_ROW2 row{};
        row.InterfaceLuid = toNative(luid);
        if (uint32_t e = api_.getIfEntry2(&row)) {
            return e;
        }
        out.interfaceLuid = luid;
        out.interfaceIndex = row.InterfaceIndex;
        out.type = row.Type;
        out.operStatus = static_cast<uint32_t>(row.OperStatus);
        out.mtu = row.Mtu;
        out.alias = narrow(row.Alias);
        out.description = narrow(row.Description);
        return kErrorSuccess;
    }

    // The LUID is passed as a pointer to a local copy and the GUID is written into guid. out
    // changes only on success.
    uint32_t luidToGuid(Luid luid, Guid& out) override {
        if (api_.convertInterfaceLuidToGuid == nullptr) {
            return kErrorProcNotFound;
        }
        const NET_LUID native = toNative(luid);
        GUID guid{};
        if (uint32_t e = api_.convertInterfaceLuidToGuid(&native, &guid)) {
            return e;
        }
        out = fromNative(guid);
        return kErrorSuccess;
    }

    // The Flags value selects which fields the call applies; with only the name-server flag set,
    // only NameServer is taken from the struct. wide must outlive the call because settings points
    // into its buffer.
    uint32_t setInterfaceDnsServers(const Guid& interfaceGuid,
                                    const std::string& nameServers) override {
        if (api_.setInterfaceDnsSettings == nullptr) {
            return kErrorProcNotFound;
        }
        // Each byte widened as it is: the list is ASCII addresses.
        std::wstring wide(nameServers.begin(), nameServers.end());
        DnsInterfaceSettings settings{};
        settings.Version = kDnsInterfaceSettingsVersion1;
        settings.Flags = kDnsSettingNameServer;
        settings.NameServer = wide.data();
        return api_.setInterfaceDnsSettings(toNative(interfaceGuid), &settings);
    }

    // The first adapter whose LUID matches ends the search. out is cleared only then, so a LUID
    // that matches no adapter returns kErrorNotFound with out unchanged. A matching adapter with
    // no IPv4 DNS server yields an empty list and success.
    uint32_t getInterfaceDnsServers(Luid luid, std::vector<Ipv4>& out) override {
        std::vector<uint8_t> buffer;
        if (uint32_t e = readAdapters(GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST, buffer)) {
            return e;
        }
        for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); a != nullptr;
             a = a->Next) {
            if (a->Luid.Value != luid.value) {
                continue;
            }
            out.clear();
            for (auto* d = a->FirstDnsServerAddress; d != nullptr; d = d->Next) {
                const sockaddr* sa = d->Address.lpSockaddr;
                if (sa != nullptr && sa->sa_family == AF_INET) {
                    Ipv4 address;
                    std::memcpy(address.bytes.data(),
                                &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
                    out.push_back(address);
                }
            }
            return kErrorSuccess;
        }
        return kErrorNotFound;
    }

    // Both the notify and the cancel call must exist, because a registration that could not be
    // cancelled would outlive its handler. FALSE asks for no initial notification. Callbacks may
    // start before the call returns; the object already exists by then.
    uint32_t notifyRouteChanges(std::function<void()> handler,
                                std::unique_ptr<ChangeRegistration>& out) override {
        if (api_.notifyRouteChange2 == nullptr || api_.cancelMibChangeNotify2 == nullptr) {
            return kErrorProcNotFound;
        }
        auto registration =
            std::make_unique<WindowsRegistration>(std::move(handler), api_.cancelMibChangeNotify2);
        if (uint32_t e =
                api_.notifyRouteChange2(AF_INET, &WindowsRegistration::onRoute, registration.get(),
                                        FALSE, &registration->handle_)) {
            // Cleared so that the destructor, which runs when registration goes out of scope on
            // this return, does not cancel a handle that was never registered.
            registration->handle_ = nullptr;
            return e;
        }
        // out is replaced only on success. The caller ends the notifications by destroying what
        // out holds.
        out = std::move(registration);
        return kErrorSuccess;
    }

    uint32_t notifyInterfaceChanges(std::function<void()> handler,
                                    std::unique_ptr<ChangeRegistration>& out) override {
        // Same sequence as notifyRouteChanges, with IP interface changes instead of route changes.
        if (api_.notifyIpInterfaceChange == nullptr || api_.cancelMibChangeNotify2 == nullptr) {
            return kErrorProcNotFound;
        }
        auto registration =
            std::make_unique<WindowsRegistration>(std::move(handler), api_.cancelMibChangeNotify2);
        if (uint32_t e =
                api_.notifyIpInterfaceChange(AF_INET, &WindowsRegistration::onInterface,
                                             registration.get(), FALSE, &registration->handle_)) {
            registration->handle_ = nullptr;
            return e;
        }
        out = std::move(registration);
        return kErrorSuccess;
    }

  private:
    // The create calls take their row as input only, so the index is looked up; 0 when that
    // fails.
    NET_IFINDEX indexOf(const NET_LUID& luid) const {
        // 0 stands for "unknown" both when the converter is missing and when it fails.
        // createUnicastAddress and createRoute still report success in that case.
        NET_IFINDEX index = 0;
        if (api_.convertInterfaceLuidToIndex == nullptr ||
            api_.convertInterfaceLuidToIndex(&luid, &index) != NO_ERROR) {
            return 0;
        }
        return index;
    }

    // The row the create and delete calls take: InitializeIpForwardEntry's defaults, our
    // fields.
    bool buildRoute(const RouteRow& row, MIB_IPFORWARD_ROW2& out) const {
        // Returns false only when the initializer is missing; the callers report that as
        // kErrorProcNotFound. The initializer runs first, so the fields set afterwards are the
        // only ones that differ from the system defaults.
        if (api_.initializeIpForwardEntry == nullptr) {
            return false;
        }
        api_.initializeIpForwardEntry(&out);
        out.InterfaceLuid = toNative(row.interfaceLuid);
        toSockaddr(row.destination, out.DestinationPrefix.Prefix);
        out.DestinationPrefix.PrefixLength = row.prefixLength;
        toSockaddr(row.nextHop, out.NextHop);
        // The site prefix length is forced to 0 rather than taken from row.
        out.SitePrefixLength = 0;
        out.Metric = row.metric;
        return true;
    }

    // Same scheme as buildRoute: system defaults first, then the LUID, address, prefix length and
    // DAD state from row.
    bool buildAddress(const UnicastAddressRow& row, MIB_UNICASTIPADDRESS_ROW& out) const {
        if (api_.initializeUnicastIpAddressEntry == nullptr) {
            return false;
        }
        api_.initializeUnicastIpAddressEntry(&out);
        out.InterfaceLuid = toNative(row.interfaceLuid);
        toSockaddr(row.address, out.Address);
        out.OnLinkPrefixLength = row.onLinkPrefixLength;
        out.DadState = static_cast<NL_DAD_STATE>(row.dadState);
        return true;
    }

    // The initializer runs before the keys are set, because it resets the whole row.
    // AddressFamily::ipv4 maps to AF_INET and every other value maps to AF_INET6.
    uint32_t readIpInterface(AddressFamily family, Luid luid, MIB_IPINTERFACE_ROW& row) const {
        if (api_.initializeIpInterfaceEntry == nullptr || api_.getIpInterfaceEntry == nullptr) {
            return kErrorProcNotFound;
        }
        api_.initializeIpInterfaceEntry(&row);
        row.Family = family == AddressFamily::ipv4 ? AF_INET : AF_INET6;
        row.InterfaceLuid = toNative(luid);
        return api_.getIpInterfaceEntry(&row);
    }

    // The adapter list by the usual two calls: the size, then the data.
    uint32_t readAdapters(ULONG flags, std::vector<uint8_t>& buffer) const {
        if (api_.getAdaptersAddresses == nullptr) {
            return kErrorProcNotFound;
        }
        ULONG size = 0;
        ULONG result = api_.getAdaptersAddresses(AF_INET, flags, nullptr, nullptr, &size);
        if (result != ERROR_BUFFER_OVERFLOW) {
            return result == ERROR_SUCCESS ? kErrorGenFailure : result;
        }
        buffer.assign(size, 0);
        // If the list grows between the two calls, this call can fail again, and its result is
        // returned as it is.
        return api_.getAdaptersAddresses(
            AF_INET, flags, nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
    }

    // Every method reads the calls through this copy; none of them is called any other way.
    const IpHelperCalls api_;
};

}  // namespace

// If iphlpapi.dll is not loaded, m is null and resolve returns null for every looked-up entry.
// Those methods then return kErrorProcNotFound, while the imported entries below are always set.
IpHelperCalls systemIpHelperCalls() {
    IpHelperCalls c;
    // Loaded already: the reading calls are imported from it.
    HMODULE m = GetModuleHandleW(L"iphlpapi.dll");
    c.initializeIpInterfaceEntry =
        resolve<decltype(c.initializeIpInterfaceEntry)>(m, "InitializeIpInterfaceEntry");
    c.getIpInterfaceEntry = resolve<decltype(c.getIpInterfaceEntry)>(m, "GetIpInterfaceEntry");
    c.setIpInterfaceEntry = resolve<decltype(c.setIpInterfaceEntry)>(m, "SetIpInterfaceEntry");
    c.initializeUnicastIpAddressEntry =
        resolve<decltype(c.initializeUnicastIpAddressEntry)>(m, "InitializeUnicastIpAddressEntry");
    c.createUnicastIpAddressEntry =
        resolve<decltype(c.createUnicastIpAddressEntry)>(m, "CreateUnicastIpAddressEntry");
    c.deleteUnicastIpAddressEntry =
        resolve<decltype(c.deleteUnicastIpAddressEntry)>(m, "DeleteUnicastIpAddressEntry");
    c.initializeIpForwardEntry =
        resolve<decltype(c.initializeIpForwardEntry)>(m, "InitializeIpForwardEntry");
    c.createIpForwardEntry2 =
        resolve<decltype(c.createIpForwardEntry2)>(m, "CreateIpForwardEntry2");
    c.deleteIpForwardEntry2 =
        resolve<decltype(c.deleteIpForwardEntry2)>(m, "DeleteIpForwardEntry2");
    c.convertInterfaceLuidToIndex =
        resolve<decltype(c.convertInterfaceLuidToIndex)>(m, "ConvertInterfaceLuidToIndex");
    c.notifyRouteChange2 = resolve<decltype(c.notifyRouteChange2)>(m, "NotifyRouteChange2");
    c.notifyIpInterfaceChange =
        resolve<decltype(c.notifyIpInterfaceChange)>(m, "NotifyIpInterfaceChange");
    c.cancelMibChangeNotify2 =
        resolve<decltype(c.cancelMibChangeNotify2)>(m, "CancelMibChangeNotify2");
    // The pointer type comes from ip_helper.h, since older system headers may lack the
    // declaration.
    c.setInterfaceDnsSettings = resolve<SetInterfaceDnsSettingsFn>(m, "SetInterfaceDnsSettings");

    // These are bound at link time. A system without one of them fails at load rather than at the
    // call.
    c.getUnicastIpAddressTable = &::GetUnicastIpAddressTable;
    c.getIpForwardTable2 = &::GetIpForwardTable2;
    c.getBestRoute2 = &::GetBestRoute2;
    c.getAdaptersAddresses = &::GetAdaptersAddresses;
    c.getIfEntry2 = &::GetIfEntry2;
    c.convertInterfaceLuidToGuid = &::ConvertInterfaceLuidToGuid;
    c.freeMibTable = &::FreeMibTable;
    return c;
}

// The table is copied into the stack's const member, so calls may be a temporary.
std::unique_ptr<IpStack> createIpHelperStack(const IpHelperCalls& calls) {
    return std::make_unique<WindowsIpStack>(calls);
}

}  // namespace win

// The system sets the DNS servers itself and logs nothing here.
std::unique_ptr<IpStack> createNativeIpStack(std::function<void(const std::string&)>) {
    // Resolved once: the exports of a loaded module do not change.
    static const win::IpHelperCalls calls = win::systemIpHelperCalls();
    // The function-local static is initialized once, safely even if the first calls race. Every
    // stack created shares the same resolved table.
    return win::createIpHelperStack(calls);
}

}  // namespace tarvo::platform
