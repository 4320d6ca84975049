// Control channel costs: the codec, and request/response round trips through the real server
// over the Linux endpoint, against a bare echo over the same endpoint as the floor.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "service/control/ipc_server.h"
#include "service/ipc/message.h"
#include "tarvo/platform/control_channel.h"

namespace {

using namespace tarvo;
using tunnel::Message;

// A random suffix gives each run its own socket path, so two runs at once do not share a socket
// file.
std::string uniqueSuffix() {
    return std::to_string(std::random_device{}());
}

// Builds a fully populated applyConfig message: several text fields plus a 32-byte blob, the input
// for both codec benchmarks.
Message applyRequest() {
    Message m;
    m.type = "applyConfig";
    m.add("generation", "42").add("provider", "wireguard");
    m.add("peerPublicKey", "ZGVmZ2hpamtsbW5vcHFyc3R1dnd4eXp7fH1+f4CBgoM=");
    m.add("endpointIp", "203.0.113.7").add("endpointPort", "51820");
    m.add("allowedIps", "0.0.0.0/1,128.0.0.0/1,10.8.0.0/16");
    m.add("clientAddress", "10.8.0.2/32").add("dnsServers", "10.8.0.1,1.1.1.1");
    m.blob.assign(32, 0x5A);
    return m;
}

void bmEncode(benchmark::State& state) {
    const Message m = applyRequest();
    size_t bytes = 0;
    for (auto _ : state) {
        // Each iteration encodes from scratch; the sizes are summed so the reported throughput
        // reflects the real encoded length.
        auto payload = tunnel::encodeMessage(m);
        bytes += payload.size();
        benchmark::DoNotOptimize(payload);
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

void bmDecode(benchmark::State& state) {
    const auto payload = tunnel::encodeMessage(applyRequest());
    for (auto _ : state) {
        Message m;
        // A fresh Message per iteration keeps one decode's fields from carrying into the next;
        // DoNotOptimize on the result keeps the call from being dropped.
        benchmark::DoNotOptimize(tunnel::decodeMessage(payload, m));
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(payload.size()));
}

// Sorts the samples in place and reads percentiles by index: with 1000 samples, p50 is micros[500]
// and p99 is micros[990]. An empty vector returns early, as on a skipped run.
void reportLatency(benchmark::State& state, std::vector<double>& micros) {
    if (micros.empty()) {
        return;
    }
    std::sort(micros.begin(), micros.end());
    state.counters["p50_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[micros.size() * 99 / 100];
    // kIsRate divides the sample count by elapsed time, which reports round trips per second.
    state.counters["round_trips"] =
        benchmark::Counter(static_cast<double>(micros.size()), benchmark::Counter::kIsRate);
}

// One getState-sized request and its response through IpcServer over the Unix socket.
void bmServerRoundTrip(benchmark::State& state) {
    const std::string path = "/tmp/tarvo-ipc-bench-" + uniqueSuffix() + ".sock";
    // Every request gets the same three-field response, so the timing covers framing, transport
    // and dispatch rather than handler work.
    tunnel::IpcServer server(
        [](const Message&) {
            Message r;
            r.type = "response";
            r.add("ok", "1").add("state", "connected").add("generation", "42");
            return r;
        },
        nullptr, platform::nativeChannelEndpoint(path));
    server.start();
    uint32_t error = 0;
    std::string detail;
    std::unique_ptr<platform::ChannelClient> client;
    // Retries up to 100 times, 10 ms apart, in case the server is not yet accepting connections
    // right after start().
    for (int i = 0; i < 100 && !client; ++i) {
        client = platform::connectChannel(path, error, detail);
        if (!client) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    if (!client) {
        state.SkipWithError(("cannot connect: " + detail).c_str());
        return;
    }
    // The request is framed once, outside the timed loop, so each iteration times only I/O and the
    // server.
    const auto request = tunnel::encodeFrame(Message{"getState", {}, {}});
    std::vector<double> micros;
    std::vector<uint8_t> reply(64);
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        client->writeAll(request.data(), request.size(), error);
        uint8_t header[4];
        // Each reply starts with a 4-byte length header; the body is then read in full at exactly
        // that length.
        client->readExact(header, 4, 5000, error);
        const uint32_t length = tunnel::decodeFrameLength(header);
        reply.resize(length);
        client->readExact(reply.data(), length, 5000, error);
        micros.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0)
                .count());
    }
    reportLatency(state, micros);
    // The client is closed before the server stops.
    client.reset();
    server.stop();
}

// The floor: the same bytes echoed over the same endpoint by a bare thread, no server logic.
void bmBareEndpointRoundTrip(benchmark::State& state) {
    const std::string path = "/tmp/tarvo-ipc-floor-" + uniqueSuffix() + ".sock";
    auto endpoint = platform::nativeChannelEndpoint(path);
    uint32_t error = 0;
    // The server side of the endpoint is created here; the echo thread below accepts on it.
    std::unique_ptr<platform::ChannelInstance> instance = endpoint->createInstance(error);
    if (!instance) {
        state.SkipWithError("cannot create the endpoint");
        return;
    }
    // Reads 12 bytes and writes 45 back until either call fails. These counts must match the
    // client loop below, or one side blocks waiting for bytes that never arrive.
    std::thread echo([&instance] {
        uint32_t e = 0;
        if (!instance->connect(e)) {
            return;
        }
        uint8_t buf[64];
        while (instance->readExact(buf, 12) && instance->writeAll(buf, 45, e)) {
        }
    });
    std::string detail;
    auto client = platform::connectChannel(path, error, detail);
    if (!client) {
        // On a failed connect, cancel() lets the echo thread leave its blocked connect so join()
        // can return.
        instance->cancel();
        echo.join();
        state.SkipWithError(("cannot connect: " + detail).c_str());
        return;
    }
    std::vector<double> micros;
    uint8_t buf[64] = {};
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        client->writeAll(buf, 12, error);
        client->readExact(buf, 45, 5000, error);
        micros.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0)
                .count());
    }
    reportLatency(state, micros);
    // cancel() ends the echo loop, which would otherwise wait forever for the next 12 bytes.
    instance->cancel();
    echo.join();
}

BENCHMARK(bmEncode);
BENCHMARK(bmDecode);
// Real time is used because most of each round trip is spent waiting on another thread, which CPU
// time would miss. Two seconds gathers enough samples for a meaningful p99.
BENCHMARK(bmServerRoundTrip)->UseRealTime()->MinTime(2.0);
BENCHMARK(bmBareEndpointRoundTrip)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
