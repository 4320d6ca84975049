/*
 * Turns each control-channel request into one reply of type "response": ok=1 with any data, or
 * ok=0 with an error code. handleRequest picks a branch by exact type string. Orchestrator work
 * always goes through the withOrchestrator_ callback, and its boolean result is not consulted.
 * Logging settings go straight to the log sink. applyConfig checks the generation and provider,
 * then either parses and validates a WireGuard configuration locally, wiping key material on every
 * path after parsing, or hands an online configuration to the orchestrator.
 */
#include "service/control/dispatcher.h"

#include "service/ipc/secure_zero.h"
#include "service/ipc/tunnel_config.h"
#include "service/wireguard/wireguard_keys.h"

namespace tarvo::tunnel {

Message makeOkResponse() {
    Message m;
    m.type = "response";
    m.add("ok", "1");
    return m;
}

Message makeErrorResponse(const std::string& code) {
    Message m;
    m.type = "response";
    m.add("ok", "0").add("error", code);
    return m;
}

// Field order is state, generation, then error. For example (failed, 4, sessionRetryFailed) gives
// state=failed, generation=4, error=sessionRetryFailed.
Message makeStateChangedEvent(const std::string& state, uint64_t generation,
                              const std::string& reason) {
    Message m;
    m.type = "stateChanged";
    m.add("state", state).add("generation", std::to_string(generation));
    if (!reason.empty()) {
        m.add("error", reason);
    }
    return m;
}

// Takes the same inputs as the event and renders them as one text line, e.g. "state -> failed
// gen=4 reason=sessionRetryFailed".
std::string stateChangeLogLine(const std::string& state, uint64_t generation,
                               const std::string& reason) {
    std::string line = "state -> " + state + " gen=" + std::to_string(generation);
    if (!reason.empty()) {
        line += " reason=" + reason;
    }
    return line;
}

RequestDispatcher::RequestDispatcher(WithOrchestrator withOrchestrator, LogSink& logSink,
                                     Logger logger)
    : withOrchestrator_(std::move(withOrchestrator)),
      logSink_(logSink),
      logger_(std::move(logger)) {}

void RequestDispatcher::log(const std::string& text) const {
    if (logger_) {
        logger_(text);
    }
}

Message RequestDispatcher::handleRequest(const Message& request) {
    const std::string& type = request.type;
    if (type == "applyConfig") {
        return applyConfig(request);
    }
    // applyConfig builds its own reply above. Every other branch appends to this ok reply, or
    // discards it for an error.
    Message response = makeOkResponse();
    if (type == "streamState") {
        const auto state = findField(request, "state");
        if (!state) {
            return makeErrorResponse("ipcMalformed");
        }
        // As for applyConfig: a negative number is no generation, and read unsigned it would
        // pass every staleness check.
        const int64_t generation = getIntField(request, "generation", 0);
        if (generation < 0) {
            return makeErrorResponse("ipcMalformed");
        }
        withOrchestrator_(
            [&](Orchestrator& o) { o.streamState(*state, static_cast<uint64_t>(generation)); });
        return response;
    }
    if (type == "stop") {
        // The default applies only when the field is absent; a present but empty reason is passed
        // on empty.
        const std::string reason = findField(request, "reason").value_or("ipc");
        withOrchestrator_([&](Orchestrator& o) { o.stop(reason); });
        return response;
    }
    if (type == "getState") {
        withOrchestrator_([&](Orchestrator& o) {
            response.add("state", o.state());
            response.add("generation", std::to_string(o.generation()));
            response.add("needsRestart", o.needsRestart() ? "1" : "0");
            if (const std::string error = o.lastError(); !error.empty()) {
                response.add("lastError", error);
            }
            // Only while on, as lastError only while there is one.
            if (o.leakProtection()) {
                response.add("leakProtection", "1");
            }
        });
        return response;
    }
    if (type == "getStats") {
        withOrchestrator_([&](Orchestrator& o) {
            response.add("rxBytes", std::to_string(o.rxBytes()));
            response.add("txBytes", std::to_string(o.txBytes()));
        });
        return response;
    }
    if (type == "setLogPath") {
        const std::string path = getField(request, "path");
        if (path.empty()) {
            return makeErrorResponse("ipcMalformed");
        }
        logSink_.setLogDirectory(path);
        log("log directory set by app");
        return response;
    }
    if (type == "setLoggingEnabled") {
        // A missing or non-numeric field counts as 1, so only a value of 0 turns logging off.
        logSink_.setLoggingEnabled(getIntField(request, "enabled", 1) != 0);
        return response;
    }
    if (type == "getPublicKey") {
        std::string key;
        withOrchestrator_([&](Orchestrator& o) { key = o.publicKey(); });
        // An empty key is how the orchestrator reports that none is available.
        if (key.empty()) {
            return makeErrorResponse("keyUnavailable");
        }
        response.add("publicKey", key);
        return response;
    }
    return makeErrorResponse("notImplemented");
}

Message RequestDispatcher::applyConfig(const Message& request) {
    // Unlike streamState, the default here is -1, so a missing or non-numeric generation is
    // malformed rather than 0.
    const int64_t generation = getIntField(request, "generation", -1);
    if (generation < 0) {
        return makeErrorResponse("ipcMalformed");
    }
    // Only an empty or absent provider is refused here. Any other name than wireguard goes to
    // parseOnlineConfig and the orchestrator decides, e.g. "WireGuard" is answered with
    // unsupportedProvider.
    if (getField(request, "provider").empty()) {
        return makeErrorResponse("invalidOnlineConfig");
    }
    bool accepted = false;
    std::string error;
    if (getField(request, "provider") == "wireguard") {
        // The request is const, so the blob holding the private key is parsed from a copy. That
        // copy is zeroed right after, whether parsing succeeded or not.
        Message copy = request;
        WireGuardConfig config;
        const bool parsed = parseWireGuardConfig(copy, config, error);
        secureZero(copy.blob);
        if (!parsed) {
            log("ipc: wireguard config rejected: " + error);
            return makeErrorResponse("invalidConfig");
        }
        normalizeWireGuardConfig(config);
        if (!validateWireGuardConfig(config, error) || !validateWireGuardPeerKey(config, error)) {
            // The parsed key is wiped on this error return as well as after the orchestrator call
            // below.
            wipeKey(config);
            log("ipc: wireguard config invalid: " + error);
            return makeErrorResponse("invalidConfig");
        }
        withOrchestrator_([&](Orchestrator& o) {
            accepted = o.applyWireGuardConfig(config, static_cast<uint64_t>(generation), &error);
        });
        wipeKey(config);
    } else {
        const OnlineConfig config = parseOnlineConfig(request);
        withOrchestrator_([&](Orchestrator& o) {
            accepted = o.applyConfig(config, static_cast<uint64_t>(generation), &error);
        });
    }
    if (!accepted) {
        // The orchestrator's error string becomes the reply code unchanged, e.g. staleGeneration.
        return makeErrorResponse(error);
    }
    Message response = makeOkResponse();
    response.add("accepted", "1");
    return response;
}

}  // namespace tarvo::tunnel
