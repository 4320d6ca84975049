#pragma once

// The IP Helper entry points the Windows IP stack calls, gathered in one table that the stack
// takes when it is made: the system's own in production, recording stand-ins in tests (the
// writing calls cannot run here otherwise: Wine exports none of them).
#include <winsock2.h>
#include <ws2tcpip.h>
//
#include <iphlpapi.h>
#include <netioapi.h>

#include <memory>

#include "tarvo/platform/ip_stack.h"

namespace tarvo::platform::win {

// DNS_INTERFACE_SETTINGS, version 1, as documented for netioapi.h; mingw's headers lack it.
struct DnsInterfaceSettings {
    ULONG Version;
    ULONG64 Flags;
    PWSTR Domain;
    PWSTR NameServer;
    PWSTR SearchList;
    ULONG RegistrationEnabled;
    ULONG RegisterAdapterName;
    ULONG EnableLLMNR;
    ULONG QueryAdapterName;
    PWSTR ProfileNameServer;
};
inline constexpr ULONG kDnsInterfaceSettingsVersion1 = 1;
inline constexpr ULONG64 kDnsSettingNameServer = 0x2;
using SetInterfaceDnsSettingsFn = DWORD(WINAPI*)(GUID, const DnsInterfaceSettings*);

// A null entry makes the operations that need it answer 127, as a system without the call.
struct IpHelperCalls {
    // Resolved by name: every call that changes something, the IP interface calls and the
    // change notifications.
    decltype(&::InitializeIpInterfaceEntry) initializeIpInterfaceEntry = nullptr;
    decltype(&::GetIpInterfaceEntry) getIpInterfaceEntry = nullptr;
    decltype(&::SetIpInterfaceEntry) setIpInterfaceEntry = nullptr;
    decltype(&::InitializeUnicastIpAddressEntry) initializeUnicastIpAddressEntry = nullptr;
    decltype(&::CreateUnicastIpAddressEntry) createUnicastIpAddressEntry = nullptr;
    decltype(&::DeleteUnicastIpAddressEntry) deleteUnicastIpAddressEntry = nullptr;
    decltype(&::InitializeIpForwardEntry) initializeIpForwardEntry = nullptr;
    decltype(&::CreateIpForwardEntry2) createIpForwardEntry2 = nullptr;
    decltype(&::DeleteIpForwardEntry2) deleteIpForwardEntry2 = nullptr;
    decltype(&::ConvertInterfaceLuidToIndex) convertInterfaceLuidToIndex = nullptr;
    decltype(&::NotifyRouteChange2) notifyRouteChange2 = nullptr;
    decltype(&::NotifyIpInterfaceChange) notifyIpInterfaceChange = nullptr;
    decltype(&::CancelMibChangeNotify2) cancelMibChangeNotify2 = nullptr;
    SetInterfaceDnsSettingsFn setInterfaceDnsSettings = nullptr;

    // Imported: every supported system has them.
    decltype(&::GetUnicastIpAddressTable) getUnicastIpAddressTable = nullptr;
    decltype(&::GetIpForwardTable2) getIpForwardTable2 = nullptr;
    decltype(&::GetBestRoute2) getBestRoute2 = nullptr;
    decltype(&::GetAdaptersAddresses) getAdaptersAddresses = nullptr;
    decltype(&::GetIfEntry2) getIfEntry2 = nullptr;
    decltype(&::ConvertInterfaceLuidToGuid) convertInterfaceLuidToGuid = nullptr;
    decltype(&::FreeMibTable) freeMibTable = nullptr;
};

// The system's entry points: the first group looked up in iphlpapi.dll, the second imported.
IpHelperCalls systemIpHelperCalls();

// The IP stack over the given entry points.
std::unique_ptr<IpStack> createIpHelperStack(const IpHelperCalls& calls);

}  // namespace tarvo::platform::win
