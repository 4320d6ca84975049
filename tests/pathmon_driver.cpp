// Runs the path monitor over the system's IP stack for the network-namespace test. It starts the
// monitor, then takes one command per line on standard input:
//
//   exclude IFINDEX | clear | quit
//
// Standard output gets "log: " and each log line, "report: DESCRIPTION luid=N seq=N" for each
// report, and "done COMMAND" after each command.
#include <cstdint>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>

#include "service/pathmon/path_monitor.h"

int main() {
    using namespace tarvo;
    std::mutex outMutex;
    const auto print = [&](const std::string& line) {
        std::lock_guard lock(outMutex);
        std::cout << line << std::endl;
    };
    auto stack =
        platform::createNativeIpStack([&](const std::string& text) { print("log: " + text); });
    tunnel::PathMonitor monitor([&](const std::string& text) { print("log: " + text); }, *stack,
                                [&](const tunnel::PhysicalPathSnapshot& s) {
                                    print("report: " + s.description +
                                          " luid=" + std::to_string(s.interfaceLuid.value) +
                                          " seq=" + std::to_string(s.baselineSequence));
                                });
    if (!monitor.start()) {
        return 1;
    }
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string command;
        in >> command;
        if (command == "exclude") {
            uint64_t index = 0;
            in >> index;
            monitor.setExcludedInterface(platform::Luid{index});
        } else if (command == "clear") {
            monitor.clearExcludedInterface();
        } else if (command == "quit") {
            break;
        } else {
            print("unknown command: " + line);
            continue;
        }
        print("done " + command);
    }
    monitor.stop();
    return 0;
}
