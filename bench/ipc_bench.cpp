// Control channel costs: the codec, and request/response round trips through the real server
// over the Linux endpoint, against a bare socket round trip of the same bytes as the floor.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "service/ipc/ipc_server.h"
#include "service/ipc/message.h"
#include "tarvo/platform/control_channel.h"

namespace {

using namespace tarvo;
using tunnel::Message;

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
        benchmark::DoNotOptimize(tunnel::decodeMessage(payload, m));
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(payload.size()));
}

void reportLatency(benchmark::State& state, std::vector<double>& micros) {
    if (micros.empty()) {
        return;
    }
    std::sort(micros.begin(), micros.end());
    state.counters["p50_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[micros.size() * 99 / 100];
    state.counters["round_trips"] =
        benchmark::Counter(static_cast<double>(micros.size()), benchmark::Counter::kIsRate);
}

// One getState-sized request and its response through IpcServer over the Unix socket.
void bmServerRoundTrip(benchmark::State& state) {
    const std::string path = "/tmp/tarvo-ipc-bench-" + std::to_string(::getpid()) + ".sock";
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
    for (int i = 0; i < 100 && !client; ++i) {
        client = platform::connectChannel(path, error, detail);
        if (!client) {
            usleep(10000);
        }
    }
    if (!client) {
        state.SkipWithError(("cannot connect: " + detail).c_str());
        return;
    }
    const auto request = tunnel::encodeFrame(Message{"getState", {}, {}});
    std::vector<double> micros;
    std::vector<uint8_t> reply(64);
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        client->writeAll(request.data(), request.size(), error);
        uint8_t header[4];
        client->readExact(header, 4, 5000, error);
        const uint32_t length = tunnel::decodeFrameLength(header);
        reply.resize(length);
        client->readExact(reply.data(), length, 5000, error);
        micros.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0)
                .count());
    }
    reportLatency(state, micros);
    client.reset();
    server.stop();
}

// The floor: the same bytes echoed over a bare socket pair by a thread, no server logic.
void bmBareSocketRoundTrip(benchmark::State& state) {
    int fds[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
    std::thread echo([fd = fds[1]] {
        uint8_t buf[64];
        for (;;) {
            const ssize_t n = read(fd, buf, 12);
            if (n <= 0 || write(fd, buf, 45) != 45) {
                return;
            }
        }
    });
    std::vector<double> micros;
    uint8_t buf[64] = {};
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(write(fds[0], buf, 12));
        size_t got = 0;
        while (got < 45) {
            got += static_cast<size_t>(read(fds[0], buf, 45 - got));
        }
        micros.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0)
                .count());
    }
    reportLatency(state, micros);
    shutdown(fds[0], SHUT_RDWR);
    echo.join();
    close(fds[0]);
    close(fds[1]);
}

BENCHMARK(bmEncode);
BENCHMARK(bmDecode);
BENCHMARK(bmServerRoundTrip)->UseRealTime()->MinTime(2.0);
BENCHMARK(bmBareSocketRoundTrip)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
