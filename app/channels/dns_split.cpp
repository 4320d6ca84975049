/*
 * Serves the DNS_split_commands channel: it validates arguments into rule or domain sets, builds
 * PowerShell scripts from them, runs PowerShell through the host's process runner and answers the
 * Flutter call. Every path answers the result once, whether with an argument error before any
 * process starts, a folder or launch failure, a timeout, a non-zero exit, or success with the
 * output split into blocks. HandleDnsSplitCall dispatches on the method name and logs to the host
 * console. Repair wraps its result in TrackedResult, so an exception thrown part way answers only
 * a call that is still open.
 */
#include "app/channels/dns_split.h"

#include <exception>

#include "app/channels/channel_text.h"
#include "app/channels/dns_split_rules.h"

namespace corvel {

namespace {

// This separator line frames each call's log banner.
const char kRule[] = "==========================================\n";

// Remembers whether the call was answered, so an exception answers only an open call.
class TrackedResult : public ChannelResult {
  public:
    // Forwards each answer to the wrapped result unchanged, after first noting that the call has
    // been answered.
    explicit TrackedResult(ChannelResult& inner) : inner(inner) {}
    bool answered = false;

  protected:
    void SuccessInternal(const flutter::EncodableValue* value) override {
        answered = true;
        // A null value stays a valueless success, and a present value is passed through, so the
        // distinction reaches the UI.
        value ? inner.Success(*value) : inner.Success();
    }
    void ErrorInternal(const std::string& code, const std::string& message,
                       const flutter::EncodableValue* details) override {
        answered = true;
        details ? inner.Error(code, message, *details) : inner.Error(code, message);
    }
    void NotImplementedInternal() override {
        answered = true;
        inner.NotImplemented();
    }

  private:
    ChannelResult& inner;
};

// Everything PowerShell runs is found under the system directory; without it nothing starts.
std::optional<SystemFolders> systemFoldersOr(DnsSplitHost& host, ChannelResult& result) {
    // When the runner cannot report the system folders, the call is answered here with
    // PROCESS_ERROR and the runner's error code. Callers then get nullopt and must not answer
    // again.
    uint32_t error = 0;
    std::optional<SystemFolders> folders = host.runner.Folders(error);
    if (!folders) {
        result.Error("PROCESS_ERROR", "CreateProcess failed: " + std::to_string(error));
    }
    return folders;
}

bool runPowerShell(DnsSplitHost& host, const SystemFolders& folders, std::u16string_view script,
                   ChannelResult& result) {
    ProcessLaunch launch;
    // Both the executable and the working directory come from the system folder, so nothing is
    // found by search path or the user's current folder.
    launch.application = PowerShellPath(folders.system);
    launch.commandLine = PowerShellCommandLine(folders.system, script);
    // Elevated: nothing of the user's environment or current folder may reach it.
    launch.environment = SystemChildEnvironment(folders);
    launch.workingDirectory = folders.system;
    launch.timeout = host.powerShellTimeout;
    const ProcessRun run = host.runner.Run(launch);
    // Pipe and start failures are answered here. A timed-out run falls through, so its error can
    // include the output gathered before it was ended.
    switch (run.status) {
        case ProcessRun::Status::PipeFailed:
            result.Error("PIPE_ERROR", "Create pipe failed");
            return false;
        case ProcessRun::Status::StartFailed:
            result.Error("PROCESS_ERROR", "CreateProcess failed: " + std::to_string(run.error));
            return false;
        case ProcessRun::Status::TimedOut:
        case ProcessRun::Status::Ran:
            break;
    }
    // The UI decodes every string as strict UTF-8 and fails on a reply that is not: anything
    // else that PowerShell or a program it ran wrote becomes U+FFFD.
    const std::string output = Utf16ToUtf8(Utf8ToUtf16(run.output));
    // The timeout is checked before the exit code, so a run that was ended always reports
    // POWERSHELL_TIMEOUT, whatever its exit code.
    if (run.status == ProcessRun::Status::TimedOut) {
        result.Error("POWERSHELL_TIMEOUT", "PowerShell was ended after " +
                                               std::to_string(host.powerShellTimeout.count()) +
                                               " ms without finishing\nOutput: " + output);
        return false;
    }
    if (run.exitCode != 0) {
        result.Error("POWERSHELL_ERROR",
                     "Exit code: " + std::to_string(run.exitCode) + "\nOutput: " + output);
        return false;
    }
    // The success value is a list of strings, one per output block that SplitOutputBlocks starts
    // at a "Name : " line.
    flutter::EncodableList blocks;
    for (std::string& block : SplitOutputBlocks(output)) {
        blocks.emplace_back(std::move(block));
    }
    result.Success(flutter::EncodableValue(std::move(blocks)));
    return true;
}

}  // namespace

bool RunPowerShellCommand(DnsSplitHost& host, const std::u16string& script, ChannelResult& result) {
    const std::optional<SystemFolders> folders = systemFoldersOr(host, result);
    // runPowerShell only runs when folders were found. If they were not, systemFoldersOr has
    // already answered.
    return folders && runPowerShell(host, *folders, script, result);
}

bool RunDnsSetCommand(DnsSplitHost& host, const flutter::EncodableValue* argument,
                      ChannelResult& result) {
    // Argument errors are answered with their own code and message before any process starts.
    auto rules = BuildRuleSet(argument);
    if (const auto* error = std::get_if<ArgumentError>(&rules)) {
        result.Error(error->code, error->message);
        return false;
    }
    return RunPowerShellCommand(host, SetRulesScript(std::get<DnsRuleSet>(rules)), result);
}

bool RunRemoveDnsRuleCommand(DnsSplitHost& host, const flutter::EncodableValue* argument,
                             ChannelResult& result) {
    host.console.Err("RunRemoveDnsRuleCommand called.\n");
    auto domains = BuildDomainSet(argument);
    if (const auto* error = std::get_if<ArgumentError>(&domains)) {
        result.Error(error->code, error->message);
        return false;
    }
    const std::u16string script = RemoveRulesScript(std::get<DnsDomainSet>(domains));
    // The generated script is printed to the console before it runs.
    host.console.Out("========== 生成的删除命令 ==========\n" + Utf16ToUtf8(script) +
                     "\n===================================\n");
    return RunPowerShellCommand(host, script, result);
}

bool RepairDnsComponents(DnsSplitHost& host, ChannelResult& result) {
    TrackedResult tracked(result);
    try {
        host.console.Out(
            "[C++ Debug] RepairDnsComponents called - starting DNS repair process\n"
            "[C++ Debug] Executing DNS repair command...\n");
        const std::optional<SystemFolders> folders = systemFoldersOr(host, tracked);
        // RepairScript needs the system folder so that ipconfig and netsh run by absolute path.
        return folders && runPowerShell(host, *folders, RepairScript(folders->system), tracked);
    } catch (const std::exception& e) {
        host.console.Err(std::string("[C++ Debug] Exception in RepairDnsComponents: ") + e.what() +
                         "\n");
        // An exception thrown after PowerShell's answer must not answer the call a second time.
        if (!tracked.answered) {
            result.Error("EXCEPTION", std::string("Exception: ") + e.what());
        }
        return false;
    }
}

void HandleDnsSplitCall(DnsSplitHost& host,
                        const flutter::MethodCall<flutter::EncodableValue>& call,
                        ChannelResult& result) {
    const std::string& method = call.method_name();
    const flutter::EncodableValue* argument = call.arguments();
    // Used only for the log line: both a null pointer and a null value count as absent.
    const bool present = argument && !argument->IsNull();
    host.console.Out(std::string(kRule) + "[C++ Debug] DNS_split_commands channel\n" +
                     "[C++ Debug] Method called: " + method + "\n" +
                     "[C++ Debug] Arguments: " + (present ? "present" : "null") + "\n" + kRule);
    bool succeeded = false;
    if (method == "runDNSSetCommand") {
        host.console.Out("[C++ Debug] Executing runDNSSetCommand...\n");
        succeeded = RunDnsSetCommand(host, argument, result);
    } else if (method == "removeDnsRule") {
        host.console.Out("[C++ Debug] Executing removeDnsRule...\n");
        succeeded = RunRemoveDnsRuleCommand(host, argument, result);
    } else if (method == "repairDnsComponents") {
        host.console.Out("[C++ Debug] Executing repairDnsComponents...\n");
        succeeded = RepairDnsComponents(host, result);
    } else {
        host.console.Err("[C++ Debug] ❌ Unknown method: " + method + "\n");
        // Returns early, so an unknown method is not also logged as a failed one.
        result.NotImplemented();
        return;
    }
    // The result was already answered inside the called operation; this only logs the failure.
    if (!succeeded) {
        host.console.Err("[C++ Debug] " + method + " failed\n");
    }
}

}  // namespace corvel
