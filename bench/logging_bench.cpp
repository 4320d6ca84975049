// Cost of preparing a log line: redaction and level classification, against a plain copy of the
// same line as the floor every line pays anyway.
#include <benchmark/benchmark.h>

#include <string>
#include <string_view>

#include "service/logging/log_sink.h"
#include "service/logging/redact.h"

namespace {

using tarvo::tunnel::classifyLevel;
using tarvo::tunnel::redactSecrets;

const std::string kPlainLine = "orchestrator: state -> connected gen=3";
const std::string kSecretLine =
    "wgapi: set config endpoint=1.2.3.4:51820 "
    "publicKey=ZGVmZ2hpamtsbW5vcHFyc3R1dnd4eXp7fH1+f4CBgoM= allowedIPs=10.0.0.0/8 port=51820";

// A 4 KiB line, such as a dumped configuration: mostly plain words with secrets mixed in.
std::string makeLongLine() {
    std::string line;
    while (line.size() < 4096) {
        line += kPlainLine;
        line += ' ';
        line += kSecretLine;
        line += " peer(10.0.0.2, [fe80::1]) ";
    }
    line.resize(4096);
    return line;
}

const std::string kLongLine = makeLongLine();

void bmRedact(benchmark::State& state, const std::string& line) {
    for (auto _ : state) {
        std::string out = redactSecrets(line);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(line.size()));
}

void bmCopy(benchmark::State& state, const std::string& line) {
    for (auto _ : state) {
        std::string out = line;
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(line.size()));
}

void bmClassifyLevel(benchmark::State& state, const std::string& line) {
    for (auto _ : state) {
        const char* level = classifyLevel(line);
        benchmark::DoNotOptimize(level);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(line.size()));
}

BENCHMARK_CAPTURE(bmRedact, plain, kPlainLine);
BENCHMARK_CAPTURE(bmRedact, secrets, kSecretLine);
BENCHMARK_CAPTURE(bmRedact, long4k, kLongLine);
BENCHMARK_CAPTURE(bmCopy, plain, kPlainLine);
BENCHMARK_CAPTURE(bmCopy, secrets, kSecretLine);
BENCHMARK_CAPTURE(bmCopy, long4k, kLongLine);
BENCHMARK_CAPTURE(bmClassifyLevel, plain, kPlainLine);
BENCHMARK_CAPTURE(bmClassifyLevel, secrets, kSecretLine);
BENCHMARK_CAPTURE(bmClassifyLevel, long4k, kLongLine);

}  // namespace

BENCHMARK_MAIN();
