#pragma once

// The "DNS_split_commands" channel's operations over the process and console seams.

#include <flutter/encodable_value.h>
#include <flutter/method_call.h>
#include <flutter/method_result.h>

#include <chrono>
#include <string>

#include "app/channels/channel_seams.h"

namespace corvel {

// Generous: a repair restarts the DNS client and resets the network catalogue. A hung cmdlet
// must still not hold the UI thread for ever.
inline constexpr std::chrono::milliseconds kPowerShellTimeout{120000};

struct DnsSplitHost {
    ProcessRunner& runner;
    ConsoleSink& console;
    std::chrono::milliseconds powerShellTimeout = kPowerShellTimeout;
};

using ChannelResult = flutter::MethodResult<flutter::EncodableValue>;

// Each answers the result exactly once and returns true when the answer is a success.
bool RunPowerShellCommand(DnsSplitHost& host, const std::u16string& script, ChannelResult& result);
bool RunDnsSetCommand(DnsSplitHost& host, const flutter::EncodableValue* argument,
                      ChannelResult& result);
bool RunRemoveDnsRuleCommand(DnsSplitHost& host, const flutter::EncodableValue* argument,
                             ChannelResult& result);
bool RepairDnsComponents(DnsSplitHost& host, ChannelResult& result);

void HandleDnsSplitCall(DnsSplitHost& host,
                        const flutter::MethodCall<flutter::EncodableValue>& call,
                        ChannelResult& result);

}  // namespace corvel
