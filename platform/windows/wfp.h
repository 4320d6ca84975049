#pragma once

// The Windows Filtering Platform entry points the firewall calls, gathered in one table the
// firewall takes when it is made: fwpuclnt.dll's own in production, a recording model in tests
// (Wine's filtering engine filters nothing, so the filter set is checked against the model).
// The structures are mingw-w64's; the layer and condition GUIDs, which its headers lack, are
// written out below from Microsoft's documented values.
#include <winsock2.h>
#include <ws2tcpip.h>
//
#include <windows.h>
//
#include <fwpmu.h>

#include <functional>
#include <memory>
#include <string>

#include "tarvo/platform/firewall.h"

namespace tarvo::platform::win {

inline constexpr GUID kLayerAleAuthConnectV4 = {
    0xc38d57d1, 0x05a7, 0x4c33, {0x90, 0x4f, 0x7f, 0xbc, 0xee, 0xe6, 0x0e, 0x82}};
inline constexpr GUID kLayerAleAuthConnectV6 = {
    0x4a72393b, 0x319f, 0x44bc, {0x84, 0xc3, 0xba, 0x54, 0xdc, 0xb3, 0xb6, 0xb4}};
inline constexpr GUID kLayerAleAuthRecvAcceptV4 = {
    0xe1cd9fe7, 0xf4b5, 0x4273, {0x96, 0xc0, 0x59, 0x2e, 0x48, 0x7b, 0x86, 0x50}};
inline constexpr GUID kLayerAleAuthRecvAcceptV6 = {
    0xa3b42c97, 0x9f04, 0x4672, {0xb8, 0x7e, 0xce, 0xe9, 0xc4, 0x83, 0x25, 0x7f}};

inline constexpr GUID kConditionFlags = {
    0x632ce23b, 0x5167, 0x435c, {0x86, 0xd7, 0xe9, 0x03, 0x68, 0x4a, 0xa8, 0x0c}};
inline constexpr GUID kConditionIpLocalInterface = {
    0x4cd62a49, 0x59c3, 0x4969, {0xb7, 0xf3, 0xbd, 0xa5, 0xd3, 0x28, 0x90, 0xa4}};
inline constexpr GUID kConditionIpRemoteAddress = {
    0xb235ae9a, 0x1d64, 0x49b8, {0xa4, 0x4c, 0x5f, 0xf3, 0xd9, 0x09, 0x50, 0x45}};
inline constexpr GUID kConditionIpProtocol = {
    0x3971ef2b, 0x623e, 0x4f9a, {0x8c, 0xb1, 0x6e, 0x79, 0xb8, 0x06, 0xb9, 0xa7}};
// At the ALE layers an ICMP packet's type is matched through the local port's key.
inline constexpr GUID kConditionIpLocalPort = {
    0x0c1ba1af, 0x5765, 0x453f, {0xaf, 0x22, 0xa8, 0xf7, 0x91, 0xac, 0x77, 0x5b}};
inline constexpr GUID kConditionIpRemotePort = {
    0xc35a604d, 0xd22b, 0x4e1a, {0x91, 0xb4, 0x68, 0xf6, 0x74, 0xee, 0x67, 0x4b}};

inline constexpr UINT32 kSessionFlagDynamic = 0x00000001;
inline constexpr UINT32 kRpcAuthnWinNt = 10;

// Our own sublayer, the same in every build.
inline constexpr GUID kLeakSublayer = {
    0x5b2e7c41, 0x9d3a, 0x4f60, {0xa8, 0x17, 0x3c, 0x6e, 0x0b, 0xd2, 0x94, 0x71}};

// Filter weights inside our sublayer (FWP_UINT8, 0 to 15): the highest matching filter decides.
// Every exception outranks the block it makes an exception to: the catch-all block is the
// lowest; DNS to anything but the tunnel's servers is blocked above the adapter, bypass, DHCP
// and neighbour discovery permits, and below loopback, the endpoints and the tunnel's servers.
inline constexpr UINT8 kWeightLoopback = 15;
inline constexpr UINT8 kWeightEndpoint = 14;
inline constexpr UINT8 kWeightDnsServer = 13;
inline constexpr UINT8 kWeightDnsBlock = 12;
inline constexpr UINT8 kWeightTunnel = 10;
inline constexpr UINT8 kWeightBypass = 9;
inline constexpr UINT8 kWeightDhcpAndDiscovery = 8;
inline constexpr UINT8 kWeightBlockAll = 0;

struct WfpCalls {
    decltype(&::FwpmEngineOpen0) engineOpen = nullptr;
    decltype(&::FwpmEngineClose0) engineClose = nullptr;
    decltype(&::FwpmTransactionBegin0) transactionBegin = nullptr;
    decltype(&::FwpmTransactionCommit0) transactionCommit = nullptr;
    decltype(&::FwpmTransactionAbort0) transactionAbort = nullptr;
    decltype(&::FwpmSubLayerAdd0) subLayerAdd = nullptr;
    decltype(&::FwpmFilterAdd0) filterAdd = nullptr;
    decltype(&::FwpmFilterDeleteById0) filterDeleteById = nullptr;
};

// fwpuclnt.dll's entry points, looked up by name; all null when the module or one of them is
// missing (the firewall then answers 127).
WfpCalls systemWfpCalls();

std::unique_ptr<Firewall> createWfpFirewall(const WfpCalls& calls,
                                            std::function<void(const std::string&)> log);

}  // namespace tarvo::platform::win
