#pragma once

// The "DNS_split_commands" channel's operations over the process and console seams.

#include <flutter/encodable_value.h>
#include <flutter/method_call.h>
#include <flutter/method_result.h>

#include <string>

#include "app/channels/channel_seams.h"

namespace corvel {

struct DnsSplitHost {
    ProcessRunner& runner;
    ConsoleSink& console;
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
