#include "app/channels/obfuscation.h"

#include <exception>

#include "app/channels/channel_text.h"

namespace corvel {

bool IsEndpointAcceptable(std::u16string_view endpoint) {
    if (endpoint.empty()) {
        return false;
    }
    // Printable ASCII without the blank and the double quote: a narrow conversion of the command
    // line can map other characters onto a quote or a blank.
    for (const char16_t c : endpoint) {
        if (c <= u' ' || c > u'~' || c == u'"') {
            return false;
        }
    }
    return true;
}

std::u16string ProgramFolder(std::u16string_view executablePath) {
    // Either separator counts: "C:\app\corvel.exe" gives "C:\app", and a path with neither gives
    // an empty folder.
    const size_t slash = executablePath.find_last_of(u"\\/");
    return std::u16string(slash == std::u16string_view::npos ? std::u16string_view()
                                                             : executablePath.substr(0, slash));
}

std::u16string Udp2rawPath(std::u16string_view executablePath) {
    return ProgramFolder(executablePath) + u"\\native\\udp2raw_mp.exe";
}

std::u16string Udp2rawParameters(std::u16string_view endpoint) {
    // The endpoint goes in unquoted; IsEndpointAcceptable has already ruled out blanks and quotes,
    // so it stays one argument.
    return u"-c -l 0.0.0.0:50001 -r " + std::u16string(endpoint) +
           u" --raw-mode faketcp --cipher-mode xor --fix-gro";
}

bool StartTrafficObfuscation(ObfuscationDeps& deps, const flutter::EncodableValue* argument,
                             flutter::MethodResult<flutter::EncodableValue>& result) {
    // A missing argument and a non-map argument both get INVALID_ARGUMENT.
    const auto* map = argument ? std::get_if<flutter::EncodableMap>(argument) : nullptr;
    if (!map) {
        result.Error("INVALID_ARGUMENT", "Invalid arguments");
        return false;
    }
    const auto it = map->find(flutter::EncodableValue("endpoint"));
    // An endpoint that is present but not a string is reported as missing, like an absent key.
    const auto* endpointText = it == map->end() ? nullptr : std::get_if<std::string>(&it->second);
    if (!endpointText) {
        result.Error("MISSING_PARAMETER", "Missing endpoint parameter");
        return false;
    }
    const std::u16string endpoint = Utf8ToUtf16(*endpointText);
    if (!IsEndpointAcceptable(endpoint)) {
        result.Error("INVALID_ARGUMENT", "Invalid arguments");
        return false;
    }

    // A path that cannot be read whole would name another folder: treat it as not found.
    const std::optional<std::u16string> executable = deps.host.ExecutablePath();
    // The path is built even without an executable path so that the error line below can show it.
    const std::u16string path = Udp2rawPath(executable ? *executable : std::u16string());
    if (!executable || !deps.host.FileExists(path)) {
        deps.console.Err("[ERROR] udp2raw executable not found at: " + Utf16ToUtf8(path) + "\n");
        result.Error("FILE_NOT_FOUND", "udp2raw_mp.exe not found in native directory");
        return false;
    }

    const std::u16string parameters = Udp2rawParameters(endpoint);
    deps.console.Out("========== EXECUTE COMMAND ==========\n\"" + Utf16ToUtf8(path) + "\" " +
                     Utf16ToUtf8(parameters) + "\n\n====================================\n\n");
    // It runs elevated, as we do: its environment is built from nothing and its working folder
    // is the program's own, so neither the user's variables nor the folder we were started in
    // can put code into it.
    LaunchOutcome launch;
    uint32_t foldersError = 0;
    if (const std::optional<SystemFolders> folders = deps.host.Folders(foldersError)) {
        launch =
            deps.host.LaunchHidden({path, u"\"" + path + u"\" " + parameters,
                                    SystemChildEnvironment(*folders), ProgramFolder(*executable)});
    } else {
        // When the system folders cannot be had, nothing is launched and their error code is
        // reported as a launch failure.
        launch = {false, foldersError, 0};
    }
    if (!launch.launched) {
        deps.console.Err(
            "[ERROR] ShellExecuteExW failed with code: " + std::to_string(launch.error) + "\n");
        // Code 1223 is answered as ELEVATION_CANCELLED; any other code as LAUNCH_FAILED with the
        // code in the message.
        if (launch.error == 1223) {
            result.Error("ELEVATION_CANCELLED", "User refused elevation");
        } else {
            result.Error("LAUNCH_FAILED",
                         "Failed to start process. Error code: " + std::to_string(launch.error));
        }
        return false;
    }
    deps.console.Err("[INFO] Process started with PID: " + std::to_string(launch.pid) + "\n");
    // The answer echoes the endpoint as it arrived in UTF-8.
    result.Success(flutter::EncodableValue("Process started with endpoint: " + *endpointText));
    return true;
}

bool StopTrafficObfuscation(ObfuscationDeps& deps,
                            flutter::MethodResult<flutter::EncodableValue>& result) {
    bool answered = false;
    try {
        deps.console.Out("[C++ Debug] StopTrafficObfuscation called\n");
        bool found = false;
        // A process list that cannot be taken is treated like an empty one.
        if (const auto processes = deps.host.Processes()) {
            for (const ProcessEntry& process : *processes) {
                // Names match without regard to ASCII case; a match counts as found only if
                // Terminate succeeds, so a process that survives is reported as if none were
                // running.
                if (EqualsIgnoringAsciiCase(process.imageName, u"udp2raw_mp.exe") &&
                    deps.host.Terminate(process.pid)) {
                    found = true;
                }
            }
        }
        // Set before answering, so the catch below never answers a result this path already
        // answered.
        answered = true;
        if (found) {
            deps.console.Out("[C++ Debug] Successfully terminated udp2raw processes\n");
            result.Success(flutter::EncodableValue("Traffic obfuscation stopped"));
        } else {
            deps.console.Out("[C++ Debug] No udp2raw processes found to terminate\n");
            result.Success(flutter::EncodableValue("No running traffic obfuscation process found"));
        }
        return true;
    } catch (const std::exception& e) {
        deps.console.Err(std::string("[C++ Debug] Exception in StopTrafficObfuscation: ") +
                         e.what() + "\n");
        if (!answered) {
            result.Error("EXCEPTION", std::string("Exception: ") + e.what());
        }
        return false;
    }
}

void HandleObfuscationCall(ObfuscationDeps& deps,
                           const flutter::MethodCall<flutter::EncodableValue>& call,
                           flutter::MethodResult<flutter::EncodableValue>& result) {
    const std::string& method = call.method_name();
    deps.console.Out("[C++ Debug] Traffic obfuscation method called: " + method + "\n");
    if (method == "startObfuscation") {
        deps.console.Out("[C++ Debug] Starting traffic obfuscation...\n");
        // On failure the result already carries an error answer, so only a log line is added here.
        if (!StartTrafficObfuscation(deps, call.arguments(), result)) {
            deps.console.Err("[C++ Debug] Failed to start traffic obfuscation\n");
        }
    } else if (method == "stopObfuscation") {
        deps.console.Out("[C++ Debug] Stopping traffic obfuscation...\n");
        if (!StopTrafficObfuscation(deps, result)) {
            deps.console.Err("[C++ Debug] Failed to stop traffic obfuscation\n");
        }
    } else {
        deps.console.Err("[C++ Debug] Unknown method: " + method + "\n");
        result.NotImplemented();
    }
}

}  // namespace corvel
