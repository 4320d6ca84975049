// Cost of preparing a log line: redaction and level classification, against a plain copy of the
// same line as the floor every line pays anyway.
#include <benchmark/benchmark.h>

#include <cstddef>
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

std::string repeatTo(std::string_view unit, size_t length) {
    std::string line;
    line.reserve(length + unit.size());
    while (line.size() < length) {
        line += unit;
    }
    line.resize(length);
    return line;
}

// Token-like runs where every "eyJ" after a "-" starts a word and no "." ever follows: the shape
// that once made the token step rescan the rest of the line from every prefix. Each is measured
// next to a plain line of the same length.
const std::string kTokenRun64k = repeatTo("eyJhbGci-", 64 * 1024);
const std::string kPlain64k = repeatTo(kPlainLine + " ", 64 * 1024);
const std::string kTokenRun1m = repeatTo("eyJhbGci-", 1024 * 1024);
const std::string kPlain1m = repeatTo(kPlainLine + " ", 1024 * 1024);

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
BENCHMARK_CAPTURE(bmRedact, plain64k, kPlain64k);
BENCHMARK_CAPTURE(bmRedact, tokenRun64k, kTokenRun64k);
BENCHMARK_CAPTURE(bmRedact, plain1m, kPlain1m)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(bmRedact, tokenRun1m, kTokenRun1m)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(bmCopy, plain, kPlainLine);
BENCHMARK_CAPTURE(bmCopy, secrets, kSecretLine);
BENCHMARK_CAPTURE(bmCopy, long4k, kLongLine);
BENCHMARK_CAPTURE(bmCopy, plain64k, kPlain64k);
BENCHMARK_CAPTURE(bmCopy, plain1m, kPlain1m);
BENCHMARK_CAPTURE(bmClassifyLevel, plain, kPlainLine);
BENCHMARK_CAPTURE(bmClassifyLevel, secrets, kSecretLine);
BENCHMARK_CAPTURE(bmClassifyLevel, long4k, kLongLine);

}  // namespace

BENCHMARK_MAIN();
