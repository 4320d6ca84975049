// Test probe for the Windows tier: puts the NRPT rule in place through NetCfg over the system's
// registry, with the log lines on standard output.
//   nrpt_probe hold SERVER...     installs, waits for a line on standard input, tears down
//   nrpt_probe abandon SERVER...  installs and exits without tearing down, as a crash would
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "service/netcfg/net_cfg.h"

int main(int argc, char** argv) {
    using namespace tarvo;
    if (argc < 3) {
        std::fprintf(stderr, "usage: nrpt_probe hold|abandon SERVER...\n");
        return 2;
    }
    const std::string verb = argv[1];
    const std::vector<std::string> servers(argv + 2, argv + argc);
    const tunnel::Logger logger = [](const std::string& text) { std::cout << text << std::endl; };
    auto stack = platform::createNativeIpStack(logger);
    tunnel::NetCfg cfg(logger, *stack, platform::nativeRegistry());
    if (!cfg.installNrptRule(servers)) {
        std::cout << "not installed" << std::endl;
        return 1;
    }
    std::cout << "installed" << std::endl;
    if (verb == "abandon") {
        std::_Exit(0);
    }
    std::string line;
    std::getline(std::cin, line);
    cfg.teardown();
    std::cout << "torn down" << std::endl;
    return 0;
}
