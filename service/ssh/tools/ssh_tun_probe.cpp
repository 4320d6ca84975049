// Runs one SshTunClient session without an adapter, for the Windows tier: connects to an SSH
// server that echoes every frame (the test peer with -echo), sends --packets IPv4 packets and
// waits for them to come back. Reports what the client reports, one line each:
//   public key written | state: WORD | result: TEXT (ok on success) | echoed N/M | rx=N tx=N
// Exit code 0 when the connect succeeded and every packet came back unchanged.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "service/ssh/ssh_tun_client.h"

using tarvo::tunnel::SshTunCallbacks;
using tarvo::tunnel::SshTunClient;
using tarvo::tunnel::SshTunParams;

namespace {

std::mutex outputMutex;

void say(const std::string& line) {
    std::lock_guard<std::mutex> lock(outputMutex);
    std::fprintf(stdout, "%s\n", line.c_str());
    std::fflush(stdout);
}

// An IPv4 header and `size` - 20 bytes of payload that name the packet.
std::vector<uint8_t> packet(int index, size_t size) {
    std::vector<uint8_t> p(size, static_cast<uint8_t>(index));
    p[0] = 0x45;
    p[1] = 0;
    p[2] = static_cast<uint8_t>(size >> 8);
    p[3] = static_cast<uint8_t>(size);
    p[9] = 17;
    return p;
}

}  // namespace

int main(int argc, char** argv) {
    std::string host = "127.0.0.1";
    std::string hostKeyFile;
    std::string publicKeyOut;
    int port = 22;
    int packets = 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        const std::string value = argv[i + 1];
        if (flag == "--host") {
            host = value;
        } else if (flag == "--port") {
            port = std::stoi(value);
        } else if (flag == "--host-key-file") {
            hostKeyFile = value;
        } else if (flag == "--public-key-out") {
            publicKeyOut = value;
        } else if (flag == "--packets") {
            packets = std::stoi(value);
        } else {
            std::fprintf(stderr, "unknown flag %s\n", flag.c_str());
            return 2;
        }
    }

    SshTunClient client;
    const std::string publicKey = client.publicKey();
    if (publicKey.empty()) {
        say("result: no key pair");
        return 1;
    }
    std::ofstream(publicKeyOut) << publicKey << "\n";
    say("public key written");
    std::string hostKey;
    std::getline(std::ifstream(hostKeyFile), hostKey);

    std::mutex mutex;
    std::condition_variable changed;
    std::string result;
    bool haveResult = false;
    bool ended = false;
    std::set<std::vector<uint8_t>> expected;
    for (int i = 0; i < packets; ++i) {
        expected.insert(packet(i, 20 + static_cast<size_t>(i) * 37 % 2029));
    }
    size_t echoed = 0;

    SshTunCallbacks callbacks;
    callbacks.onPacket = [&](std::vector<uint8_t>&& p) {
        std::lock_guard<std::mutex> lock(mutex);
        echoed += expected.erase(p);
        changed.notify_all();
    };
    callbacks.onState = [&](const std::string& state) {
        say("state: " + state);
        std::lock_guard<std::mutex> lock(mutex);
        ended = ended || state != "connected";
        changed.notify_all();
    };
    callbacks.onResult = [&](const std::string& error) {
        say("result: " + (error.empty() ? std::string("ok") : error));
        std::lock_guard<std::mutex> lock(mutex);
        result = error;
        haveResult = true;
        changed.notify_all();
    };
    if (!client.start(SshTunParams{host, static_cast<uint16_t>(port), "tarvo-client", hostKey},
                      callbacks)) {
        say("result: start failed");
        return 1;
    }
    bool ok = false;
    {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait_for(lock, std::chrono::seconds(30), [&] { return haveResult; });
        ok = haveResult && result.empty();
    }
    // Rounds of 100, each echoed before the next: the send queue holds 256 and drops the rest.
    for (int first = 0; ok && first < packets; first += 100) {
        const int last = std::min(packets, first + 100);
        for (int i = first; i < last; ++i) {
            const auto p = packet(i, 20 + static_cast<size_t>(i) * 37 % 2029);
            client.enqueuePacket(p.data(), p.size());
        }
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait_for(lock, std::chrono::seconds(30),
                         [&] { return echoed == static_cast<size_t>(last) || ended; });
        ok = echoed == static_cast<size_t>(last);
    }
    client.stop();
    say("echoed " + std::to_string(echoed) + "/" + std::to_string(packets));
    say("rx=" + std::to_string(client.rxBytes()) + " tx=" + std::to_string(client.txBytes()));
    return ok ? 0 : 1;
}
