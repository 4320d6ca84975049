// Smoke test of the IP Helper stack: the reading calls against the system's own interfaces, and
// calls the system does not export answered with 127 instead of ending the process. It never
// changes the system: a writing call is made only where the system lacks it.
#include <gtest/gtest.h>

#include <iostream>

#include "tarvo/platform/ip_stack.h"
#include "tarvo/platform/registry.h"
#include "win.h"

namespace tarvo::platform {
namespace {

bool exported(const char* name) {
    return GetProcAddress(GetModuleHandleW(L"iphlpapi.dll"), name) != nullptr;
}

TEST(WindowsIpStack, ReadingCallsDescribeTheSystemsInterfaces) {
    auto stack = createNativeIpStack();
    std::vector<AdapterInfo> adapters;
    ASSERT_EQ(stack->getAdapters(adapters), 0u);
    ASSERT_FALSE(adapters.empty());
    for (const auto& a : adapters) {
        IfEntry entry;
        ASSERT_EQ(stack->getIfEntry(a.luid, entry), 0u) << a.description;
        EXPECT_EQ(entry.interfaceIndex, a.interfaceIndex);
        EXPECT_EQ(entry.type, a.ifType);
        Guid guid;
        EXPECT_EQ(stack->luidToGuid(a.luid, guid), 0u) << a.description;
        std::vector<Ipv4> dns;
        EXPECT_EQ(stack->getInterfaceDnsServers(a.luid, dns), 0u);
    }
    std::vector<RouteRow> routes;
    EXPECT_EQ(stack->getRouteTable(routes), 0u);
    std::vector<UnicastAddressRow> addresses;
    EXPECT_EQ(stack->getUnicastAddressTable(addresses), 0u);
    std::vector<Ipv4> dns;
    EXPECT_EQ(stack->getInterfaceDnsServers(Luid{0xFFFFFFFFFFFFull}, dns), 1168u);

    // Answered one way or another, never a crash.
    RouteRow best;
    Ipv4 probe;
    ASSERT_TRUE(parseIpv4("1.1.1.1", probe));
    std::cout << "GetBestRoute2 from " << adapters.front().description << ": "
              << stack->getBestRoute(adapters.front().luid, probe, best) << "\n";
}

TEST(WindowsIpStack, CallsTheSystemLacksAnswer127) {
    auto stack = createNativeIpStack();
    std::vector<AdapterInfo> adapters;
    ASSERT_EQ(stack->getAdapters(adapters), 0u);
    const Luid luid = adapters.front().luid;

    struct Case {
        const char* exportName;
        std::function<uint32_t()> call;
    };
    UnicastAddressRow address;
    address.interfaceLuid = luid;
    ASSERT_TRUE(parseIpv4("198.51.100.7", address.address));
    RouteRow route;
    route.interfaceLuid = luid;
    ASSERT_TRUE(parseIpv4("198.51.100.7", route.destination));
    route.prefixLength = 32;
    IpInterfaceEntry entry;
    entry.interfaceLuid = luid;
    std::unique_ptr<ChangeRegistration> registration;
    const std::vector<Case> cases{
        {"GetIpInterfaceEntry",
         [&] { return stack->getIpInterface(AddressFamily::ipv4, luid, entry); }},
        {"SetIpInterfaceEntry", [&] { return stack->setIpInterface(entry); }},
        {"CreateUnicastIpAddressEntry", [&] { return stack->createUnicastAddress(address); }},
        {"DeleteUnicastIpAddressEntry", [&] { return stack->deleteUnicastAddress(address); }},
        {"CreateIpForwardEntry2", [&] { return stack->createRoute(route); }},
        {"DeleteIpForwardEntry2", [&] { return stack->deleteRoute(route); }},
        {"SetInterfaceDnsSettings", [&] { return stack->setInterfaceDnsServers(Guid{}, ""); }},
        {"NotifyRouteChange2", [&] { return stack->notifyRouteChanges([] {}, registration); }},
        {"NotifyIpInterfaceChange",
         [&] { return stack->notifyInterfaceChanges([] {}, registration); }},
    };
    int missing = 0;
    for (const auto& c : cases) {
        if (!exported(c.exportName)) {
            ++missing;
            std::cout << "not exported: " << c.exportName << "\n";
            EXPECT_EQ(c.call(), kErrorProcNotFound) << c.exportName;
        }
    }
    std::cout << missing << " of " << cases.size() << " calls missing\n";
}

TEST(WindowsRegistry, VolatileKeyWrittenAndDeletedAsATree) {
    Registry& registry = nativeRegistry();
    const std::u16string path = u"SOFTWARE\\TarvoTest\\RegistryPortTest";
    registry.deleteTree(path);
    std::unique_ptr<RegistryKey> key;
    ASSERT_EQ(registry.createKey(path, true, key), 0u);
    EXPECT_EQ(key->setValue(u"Version", kRegDword, {2, 0, 0, 0}), 0u);
    key.reset();

    HKEY raw = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, win::wide(path).c_str(), 0, KEY_READ, &raw),
              ERROR_SUCCESS);
    DWORD type = 0;
    DWORD value = 0;
    DWORD size = sizeof value;
    EXPECT_EQ(
        RegQueryValueExW(raw, L"Version", nullptr, &type, reinterpret_cast<BYTE*>(&value), &size),
        ERROR_SUCCESS);
    EXPECT_EQ(type, static_cast<DWORD>(REG_DWORD));
    EXPECT_EQ(value, 2u);
    RegCloseKey(raw);

    EXPECT_EQ(registry.deleteTree(path), 0u);
    EXPECT_EQ(registry.deleteTree(path), 2u);
    registry.deleteTree(u"SOFTWARE\\TarvoTest");
}

}  // namespace
}  // namespace tarvo::platform
