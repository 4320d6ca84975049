// Drives NetCfg over the system's IP stack for the network-namespace test: one command per
// line on standard input, its log lines and then "end ok" or "end fail" on standard output.
//
//   apply|reapply IFINDEX [address=A] [prefix=N] [service=A] [routes=N/L,...] [dns=A,...]
//                         [mtu=N] [routes-off]
//   teardown | bypass IFINDEX TARGET | refresh IFINDEX TARGET | check IFINDEX T1,T2,...
//   dns IFINDEX | automtu IFINDEX | watch | changes | quit
#include <atomic>
#include <chrono>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "service/netcfg/net_cfg.h"

namespace {

using namespace tarvo;

// Empty items are dropped: "a,,b" gives {a, b}, and empty text gives an empty list.
std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> out;
    std::stringstream in(text);
    std::string item;
    while (std::getline(in, item, separator)) {
        if (!item.empty()) {
            out.push_back(item);
        }
    }
    return out;
}

// Reads the rest of the line as words. A word without '=' becomes a key with an empty value, which
// is how routes-off is given. An unknown key makes the whole command fail before NetCfg is called.
bool parseSettings(std::istream& in, tunnel::AdapterNetworkSettings& s) {
    std::string word;
    while (in >> word) {
        const auto eq = word.find('=');
        const std::string key = word.substr(0, eq);
        const std::string value = eq == std::string::npos ? "" : word.substr(eq + 1);
        if (key == "address") {
            s.address = value;
        } else if (key == "prefix") {
            s.prefixLength = static_cast<uint8_t>(std::stoi(value));
        } else if (key == "service") {
            s.serviceAddress = value;
        } else if (key == "routes") {
            for (const auto& r : split(value, ',')) {
                const auto slash = r.find('/');
                s.routes.push_back(
                    {r.substr(0, slash), static_cast<uint8_t>(std::stoi(r.substr(slash + 1)))});
            }
        } else if (key == "dns") {
            // A later dns= replaces the earlier list instead of adding to it.
            s.dnsServers = split(value, ',');
        } else if (key == "mtu") {
            s.mtu = std::stoi(value);
        } else if (key == "routes-off") {
            s.installRoutes = false;
        } else {
            return false;
        }
    }
    return true;
}

}  // namespace

int main() {
    // std::endl flushes, so the test reading the pipe sees each line as soon as it is written.
    const auto print = [](const std::string& line) { std::cout << line << std::endl; };
    const tunnel::Logger logger = [&](const std::string& text) { print("log: " + text); };
    auto stack = platform::createNativeIpStack(logger);
    // Atomic because the notification callbacks increment these from their own threads.
    std::atomic<int> routeChanges{0};
    std::atomic<int> interfaceChanges{0};
    // Declared outside the NetCfg block, so the registrations outlive cfg and are ended only at
    // the bottom of main.
    std::unique_ptr<platform::ChangeRegistration> routeWatch;
    std::unique_ptr<platform::ChangeRegistration> interfaceWatch;
    {
        tunnel::NetCfg cfg(logger, *stack, platform::nativeRegistry());

        std::string line;
        while (std::getline(std::cin, line)) {
            std::istringstream in(line);
            std::string command;
            in >> command;
            // Stays 0 when the line has no parsable index.
            uint64_t index = 0;
            bool ok = true;
            if (command == "apply" || command == "reapply") {
                tunnel::AdapterNetworkSettings s;
                in >> index;
                // The && short-circuits: a bad settings word means apply and reapply are never
                // called.
                ok = parseSettings(in, s) &&
                     (command == "apply" ? cfg.apply(platform::Luid{index}, s)
                                         : cfg.reapply(platform::Luid{index}, s));
            } else if (command == "teardown") {
                // Nothing reports failure here, so teardown always ends "end ok".
                cfg.teardown();
            } else if (command == "bypass" || command == "refresh") {
                std::string target;
                in >> index >> target;
                ok = command == "bypass" ? cfg.addBypassRoute(target, platform::Luid{index})
                                         : cfg.refreshBypassRoute(target, platform::Luid{index});
            } else if (command == "check") {
                std::string targets;
                in >> index >> targets;
                // Prints no result and leaves ok true. The outcome appears only in the log lines.
                cfg.checkBypassTargets(split(targets, ','), platform::Luid{index});
            } else if (command == "dns") {
                in >> index;
                std::vector<platform::Ipv4> servers;
                // Reads the stack directly, not through NetCfg; 0 means success. The result line
                // is printed even when this fails, possibly empty.
                ok = stack->getInterfaceDnsServers(platform::Luid{index}, servers) == 0;
                std::string list;
                for (const auto& s : servers) {
                    list += (list.empty() ? "" : ",") + platform::formatIpv4(s);
                }
                print("result: " + list);
            } else if (command == "automtu") {
                in >> index;
                print("result: " + std::to_string(cfg.computeAutoMtu(platform::Luid{index})));
            } else if (command == "watch") {
                // If the route registration fails, the interface registration is not attempted.
                ok =
                    stack->notifyRouteChanges([&] { ++routeChanges; }, routeWatch) == 0 &&
                    stack->notifyInterfaceChanges([&] { ++interfaceChanges; }, interfaceWatch) == 0;
            } else if (command == "changes") {
                // Notifications arrive on their own threads: wait for both, at most 5 s.
                for (int i = 0; i < 100 && (routeChanges == 0 || interfaceChanges == 0); ++i) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                }
                print("result: route=" + std::string(routeChanges > 0 ? "seen" : "none") +
                      " interface=" + (interfaceChanges > 0 ? "seen" : "none"));
                // Reset so the next "changes" reports only notifications that arrive after this
                // one.
                routeChanges = 0;
                interfaceChanges = 0;
            } else if (command == "quit") {
                // Prints its own "end ok" and leaves the loop, skipping the common result line.
                print("end ok");
                break;
            } else {
                // An unknown command ends with "end fail".
                ok = false;
            }
            print(ok ? "end ok" : "end fail");
        }
    }
    // Registrations end after NetCfg has been destroyed at the block's end, and before the
    // counters their callbacks increment go away.
    routeWatch.reset();
    interfaceWatch.reset();
    return 0;
}
