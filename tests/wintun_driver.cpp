// Drives WintunAdapter over the system's loader (so the Wintun stand-in beside this program) for
// the network-namespace test: one command per line on standard input, its log lines and results
// and then "end ok" or "end fail" on standard output.
//
//   load PATH|-            load the library ("-": the default name)
//   open NAME | close | luid | ifentry
//   udp-out SRC SPORT DST PORT TEXT   a datagram from a socket on SRC:SPORT, routed by the system
//   udp-in SRC DST PORT TEXT    a datagram sent into the adapter, read from a socket on DST:PORT
//   echo-in SRC DST ID          an ICMP echo request sent into the adapter
//   wait-packet SUMMARY         waits until the packet callback has seen such a packet
//   quit
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "ipv4_packets.h"
#include "service/ssh/wintun_adapter.h"
#include "tarvo/platform/dynamic_library.h"
#include "tarvo/platform/ip_stack.h"
#include "tarvo/platform/text.h"

namespace {

using namespace tarvo;
using namespace std::chrono_literals;

std::mutex outputMutex;

void print(const std::string& line) {
    std::lock_guard lock(outputMutex);
    std::cout << line << std::endl;
}

// What the packet callback has seen, as one-line summaries.
class Seen {
  public:
    void add(const uint8_t* packet, size_t size) {
        std::lock_guard lock(mutex_);
        summaries_.push_back(tests::summary(packet, size));
        changed_.notify_all();
    }

    bool waitFor(const std::string& summary) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 5s, [&] {
            for (const std::string& s : summaries_) {
                if (s == summary) {
                    return true;
                }
            }
            return false;
        });
    }

    std::vector<std::string> all() {
        std::lock_guard lock(mutex_);
        return summaries_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> summaries_;
};

int udpSocket(const std::string& address, uint16_t port) {
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = tests::address(address);
    local.sin_port = htons(port);
    if (s >= 0 && bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        close(s);
        return -1;
    }
    return s;
}

}  // namespace

int main() {
    const tunnel::Logger logger = [](const std::string& text) { print("log: " + text); };
    Seen seen;
    auto stack = platform::createNativeIpStack();
    tunnel::WintunAdapter adapter(logger, platform::nativeDynamicLibraries());

    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string command;
        in >> command;
        bool ok = true;
        if (command == "load") {
            std::string path;
            in >> path;
            ok = adapter.load(path == "-" ? u"" : platform::utf8ToUtf16(path));
        } else if (command == "open") {
            std::string name;
            in >> name;
            ok = adapter.open(platform::utf8ToUtf16(name), u"Corvel",
                              [&](const uint8_t* p, size_t n) { seen.add(p, n); });
        } else if (command == "close") {
            adapter.close();
        } else if (command == "luid") {
            uint64_t luid = 0;
            ok = adapter.luid(luid);
            print("result: " + std::to_string(luid));
        } else if (command == "ifentry") {
            // The adapter's LUID as the IP stack, and so the network configuration, reads it.
            uint64_t luid = 0;
            platform::IfEntry entry;
            ok = adapter.luid(luid) && stack->getIfEntry(platform::Luid{luid}, entry) == 0;
            print("result: alias=" + entry.alias +
                  " index=" + std::to_string(entry.interfaceIndex));
        } else if (command == "udp-out") {
            std::string source, destination, text;
            uint16_t sourcePort = 0;
            uint16_t port = 0;
            in >> source >> sourcePort >> destination >> port >> text;
            const int s = udpSocket(source, sourcePort);
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_addr.s_addr = tests::address(destination);
            to.sin_port = htons(port);
            ok = s >= 0 && sendto(s, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to),
                                  sizeof to) == static_cast<ssize_t>(text.size());
            if (s >= 0) {
                close(s);
            }
        } else if (command == "udp-in") {
            std::string source, destination, text;
            uint16_t port = 0;
            in >> source >> destination >> port >> text;
            const int s = udpSocket(destination, port);
            const auto packet = tests::udpPacket(source, 9, destination, port, text);
            const bool sent = s >= 0 && adapter.send(packet.data(), packet.size());
            std::string received = "nothing";
            pollfd entry{s, POLLIN, 0};
            if (sent && poll(&entry, 1, 5000) == 1) {
                char buffer[2048];
                sockaddr_in from{};
                socklen_t fromSize = sizeof from;
                const ssize_t n = recvfrom(s, buffer, sizeof buffer, 0,
                                           reinterpret_cast<sockaddr*>(&from), &fromSize);
                if (n >= 0) {
                    received = std::string(buffer, static_cast<size_t>(n)) + " from " +
                               tests::addressText(reinterpret_cast<uint8_t*>(&from.sin_addr)) +
                               ":" + std::to_string(ntohs(from.sin_port));
                }
            }
            print("result: sent=" + std::to_string(sent) + " received=" + received);
            if (s >= 0) {
                close(s);
            }
        } else if (command == "echo-in") {
            std::string source, destination;
            uint16_t id = 0;
            in >> source >> destination >> id;
            const auto packet = tests::icmpEchoRequest(source, destination, id);
            ok = adapter.send(packet.data(), packet.size());
        } else if (command == "wait-packet") {
            std::string summary;
            std::getline(in >> std::ws, summary);
            ok = seen.waitFor(summary);
            if (!ok) {
                for (const std::string& s : seen.all()) {
                    print("seen: " + s);
                }
            }
        } else if (command == "quit") {
            print("end ok");
            break;
        } else {
            ok = false;
        }
        print(ok ? "end ok" : "end fail");
    }
    return 0;
}
