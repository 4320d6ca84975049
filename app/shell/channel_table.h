#pragma once

#include <array>
#include <cstdio>
#include <string_view>

namespace corvel {

enum class ChannelKind { Method, Event };
enum class ChannelBinding { EngineMessenger, NetworkUsageRegistrar };

struct ChannelSpec {
    std::string_view name;
    ChannelKind kind;
    ChannelBinding binding;
};

// The native channels, in the order the main window creates them.
inline constexpr std::array<ChannelSpec, 7> kChannelTable{{
    {"tarvo/deep_link", ChannelKind::Method, ChannelBinding::EngineMessenger},
    {"DNS_split_commands", ChannelKind::Method, ChannelBinding::EngineMessenger},
    {"power_events", ChannelKind::Event, ChannelBinding::EngineMessenger},
    {"network_usage", ChannelKind::Method, ChannelBinding::NetworkUsageRegistrar},
    {"traffic_obfuscation", ChannelKind::Method, ChannelBinding::EngineMessenger},
    {"switchToEnglishInputChannel", ChannelKind::Method, ChannelBinding::EngineMessenger},
    {"tarvo/native_dialog", ChannelKind::Method, ChannelBinding::EngineMessenger},
}};

// The registrar whose messenger carries "network_usage".
inline constexpr std::string_view kNetworkUsageRegistrar = "NetworkUsagePlugin";

// The console lines that confirm the channels after registration, without line ends.
inline constexpr std::array<std::string_view, 7> kChannelsRegisteredLines{{
    "[C++ Debug] ==========================================",
    "[C++ Debug] All channels registered successfully:",
    "[C++ Debug] - DNS_split_commands: runDNSSetCommand, removeDnsRule, repairDnsComponents",
    "[C++ Debug] - traffic_obfuscation: startObfuscation, stopObfuscation",
    "[C++ Debug] - switchToEnglishInputChannel: switchToEnglishInput",
    "[C++ Debug] - network_usage: getNetworkUsage, resetNetworkHistory",
    "[C++ Debug] ==========================================",
}};

// Writes those lines, each ended by a newline, and flushes so a redirected stream sees them.
void WriteChannelsRegistered(std::FILE* out);

}  // namespace corvel
