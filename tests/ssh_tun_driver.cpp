// Runs one SshTunClient session between a TUN device and an SSH server, for ssh_tun_test.sh:
// packets the system routes into the device go to the server, packets from the server go back
// into the device. Reports what the client reports, one line each:
//   public key written | state: WORD | timings: TEXT | result: TEXT (ok on success) | rx=N tx=N
// Ends when the session ends, at --stop-after-ms, or at SIGTERM/SIGINT (both stop the client).
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "service/ssh/ssh_tun_client.h"

using tarvo::tunnel::SshTunCallbacks;
using tarvo::tunnel::SshTunClient;
using tarvo::tunnel::SshTunParams;

namespace {

// Serialises output, because say is called from the main thread and from the client's callbacks.
std::mutex outputMutex;

// Flushing each line lets the test script see it at once when stdout is a pipe.
void say(const std::string& line) {
    std::lock_guard<std::mutex> lock(outputMutex);
    std::fprintf(stdout, "%s\n", line.c_str());
    std::fflush(stdout);
}

// IFF_TUN gives a layer-3 device, and IFF_NO_PI drops the packet-info prefix, so each read or
// write is one bare IP packet. Returns -1 if either the open or the ioctl fails.
int openTun(const std::string& name) {
    const int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    ifreq request{};
    request.ifr_flags = IFF_TUN | IFF_NO_PI;
    // Copying at most IFNAMSIZ-1 bytes keeps the terminating zero from the zeroed request.
    std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
    if (ioctl(fd, TUNSETIFF, &request) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Only the first line is used. A missing file or an empty path gives an empty string.
std::string readLine(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

}  // namespace

int main(int argc, char** argv) {
    std::string host = "127.0.0.1";
    std::string hostKeyFile;
    std::string publicKeyOut;
    std::string tunName;
    int port = 22;
    int stopAfterMs = -1;
    // Flags come in flag/value pairs, so a trailing flag with no value is ignored.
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
        } else if (flag == "--tun") {
            tunName = value;
        } else if (flag == "--stop-after-ms") {
            stopAfterMs = std::stoi(value);
        } else {
            std::fprintf(stderr, "unknown flag %s\n", flag.c_str());
            return 2;
        }
    }

    // Signals are taken by sigtimedwait below, never by a handler on another thread.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    // Blocked before any thread is started here, so threads created later inherit the mask and the
    // signals stay pending for sigtimedwait.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    // A write to a closed peer then fails with EPIPE instead of killing the process.
    signal(SIGPIPE, SIG_IGN);

    SshTunClient client;
    const std::string publicKey = client.publicKey();
    if (publicKey.empty()) {
        say("result: no key pair");
        return 1;
    }
    int tun = -1;
    // A device is opened only with --tun. Without one, no reader thread runs and onPacket drops
    // what the server sends.
    if (!tunName.empty() && (tun = openTun(tunName)) < 0) {
        say("result: cannot open tun " + tunName + ": " + std::strerror(errno));
        return 1;
    }
    if (!publicKeyOut.empty()) {
        // The key is written to a temporary file and then renamed, so a reader of publicKeyOut
        // finds either no file or the whole line.
        const std::string temporary = publicKeyOut + ".tmp";
        std::ofstream(temporary) << publicKey << "\n";
        rename(temporary.c_str(), publicKeyOut.c_str());
        say("public key written");
    }

    // Used only to wake the reader's poll at shutdown, since poll has no timeout.
    const int quit = eventfd(0, EFD_CLOEXEC);
    std::thread tunReader;
    if (tun >= 0) {
        tunReader = std::thread([&] {
            std::vector<uint8_t> buffer(65536);
            pollfd fds[2] = {{tun, POLLIN, 0}, {quit, POLLIN, 0}};
            // The loop stops on a poll error or once quit is readable. The quit check comes first,
            // so no read follows the stop request.
            while (poll(fds, 2, -1) > 0 && fds[1].revents == 0) {
                // Each TUN read returns one packet, and 65536 bytes covers the largest IPv4
                // packet.
                const ssize_t n = read(tun, buffer.data(), buffer.size());
                if (n > 0) {
                    client.enqueuePacket(buffer.data(), static_cast<size_t>(n));
                }
            }
        });
    }

    std::atomic<bool> ended{false};
    SshTunCallbacks callbacks;
    // Captures tun by value. Short or failed writes are ignored, so such packets are dropped.
    callbacks.onPacket = [tun](std::vector<uint8_t>&& packet) {
        if (tun >= 0) {
            [[maybe_unused]] const ssize_t n = write(tun, packet.data(), packet.size());
        }
    };
    callbacks.onState = [&](const std::string& state) {
        say("state: " + state);
        if (state == "connected") {
            say("timings: " + client.phaseTimings());
        }
        if (state == "stopped") {
            ended = true;
        }
    };
    // An empty error string is reported as "ok" and does not end the session loop; any error ends
    // it.
    callbacks.onResult = [&](const std::string& error) {
        say("result: " + (error.empty() ? std::string("ok") : error));
        if (!error.empty()) {
            ended = true;
        }
    };
    // Accepts every socket without acting on it.
    callbacks.protectSocket = [](tarvo::platform::SocketHandle) { return true; };

    SshTunParams params{host, static_cast<uint16_t>(port), "tarvo-client", readLine(hostKeyFile)};
    if (!client.start(params, callbacks)) {
        say("result: start failed");
        return 1;
    }

    const auto began = std::chrono::steady_clock::now();
    const timespec slice{0, 20 * 1000 * 1000};
    while (!ended) {
        // Returns the signal number once SIGTERM or SIGINT is pending. It returns -1 after the 20
        // ms slice passes without one, and the loop then checks again.
        if (sigtimedwait(&signals, nullptr, &slice) > 0) {
            break;
        }
        // -1 means no time limit, and 0 stops after the first slice.
        if (stopAfterMs >= 0 &&
            std::chrono::steady_clock::now() - began >= std::chrono::milliseconds(stopAfterMs)) {
            break;
        }
    }
    client.stop();
    std::ostringstream counters;
    // The byte counters are read only after stop returns.
    counters << "rx=" << client.rxBytes() << " tx=" << client.txBytes();
    say(counters.str());

    const uint64_t one = 1;
    // Makes quit readable so the reader leaves its loop. Without this, join would wait forever on
    // an untimed poll.
    [[maybe_unused]] const ssize_t n = write(quit, &one, sizeof one);
    if (tunReader.joinable()) {
        tunReader.join();
    }
    // Closed only after the client has stopped and the reader has been joined, so neither side
    // touches the descriptor afterwards.
    if (tun >= 0) {
        close(tun);
    }
    close(quit);
    return 0;
}
