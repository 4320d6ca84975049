// The leak-protection rule set as one nftables table of our own (inet family, so one table
// covers IPv4 and IPv6), loaded through libnftables in the text form `nft -f` reads. Each
// buffer is one kernel transaction. The table is not bound to the process: a run that dies
// leaves it, and the change journal's replay at the next start removes it.
#include "firewall_linux.h"

#include <nftables/libnftables.h>

#include <mutex>

#include "tarvo/platform/error_codes.h"

namespace tarvo::platform {

namespace nft {

namespace {

std::string addressList(const std::vector<IpAddress>& addresses, AddressFamily family) {
    std::string list;
    for (const auto& a : addresses) {
        if (a.family == family) {
            list += (list.empty() ? "" : ", ") + formatIpAddress(a);
        }
    }
    return list;
}

const char* familyWord(AddressFamily family) {
    return family == AddressFamily::ipv4 ? "ip" : "ip6";
}

const char* protocolWord(IpProtocol protocol) {
    return protocol == IpProtocol::tcp ? "tcp" : "udp";
}

}  // namespace

std::string installText(const LeakRules& rules) {
    const std::string table = std::string("inet ") + kTableName;
    const std::string tunnel = std::to_string(rules.tunnel.value);
    std::string out = "add table " + table + "\ndelete table " + table + "\ntable " + table +
                      " {\n  chain output {\n"
                      "    type filter hook output priority filter; policy drop;\n"
                      "    oif lo accept\n";
    // The endpoints come before the DNS block: an endpoint may well listen on port 53.
    for (const auto& e : rules.endpoints) {
        out += std::string("    ") + familyWord(e.address.family) + " daddr " +
               formatIpAddress(e.address) + " " + protocolWord(e.protocol) + " dport " +
               std::to_string(e.port) + " accept\n";
    }
    for (AddressFamily family : {AddressFamily::ipv4, AddressFamily::ipv6}) {
        const std::string servers = addressList(rules.dnsServers, family);
        if (!servers.empty()) {
            out += std::string("    meta l4proto { tcp, udp } th dport 53 ") + familyWord(family) +
                   " daddr { " + servers + " } accept\n";
        }
    }
    out +=
        "    meta l4proto { tcp, udp } th dport 53 drop\n"
        "    oif " +
        tunnel + " accept\n";
    for (AddressFamily family : {AddressFamily::ipv4, AddressFamily::ipv6}) {
        const std::string targets = addressList(rules.bypassTargets, family);
        if (!targets.empty()) {
            out += std::string("    ") + familyWord(family) + " daddr { " + targets + " } accept\n";
        }
    }
    out +=
        "    meta nfproto ipv4 udp sport 68 udp dport 67 accept\n"
        "    meta nfproto ipv6 udp sport 546 udp dport 547 accept\n"
        "    icmpv6 type { nd-router-solicit, nd-neighbor-solicit, nd-neighbor-advert } "
        "accept\n"
        "  }\n  chain input {\n"
        "    type filter hook input priority filter; policy drop;\n"
        "    iif lo accept\n"
        "    iif " +
        tunnel +
        " accept\n"
        // Answers to what the output chain let out (and the errors that belong to it).
        "    ct state established,related accept\n";
    for (const auto& e : rules.endpoints) {
        out += std::string("    ") + familyWord(e.address.family) + " saddr " +
               formatIpAddress(e.address) + " " + protocolWord(e.protocol) + " sport " +
               std::to_string(e.port) + " accept\n";
    }
    for (AddressFamily family : {AddressFamily::ipv4, AddressFamily::ipv6}) {
        const std::string targets = addressList(rules.bypassTargets, family);
        if (!targets.empty()) {
            out += std::string("    ") + familyWord(family) + " saddr { " + targets + " } accept\n";
        }
    }
    out +=
        "    meta nfproto ipv4 udp sport 67 udp dport 68 accept\n"
        "    meta nfproto ipv6 udp sport 547 udp dport 546 accept\n"
        "    icmpv6 type { nd-router-advert, nd-neighbor-solicit, nd-neighbor-advert } "
        "accept\n"
        "  }\n}\n";
    return out;
}

std::string removeText() {
    const std::string table = std::string("inet ") + kTableName;
    return "add table " + table + "\ndelete table " + table + "\n";
}

}  // namespace nft

namespace {

// The first line of what nft said, with control characters replaced: it goes into our log.
std::string firstLine(const char* text) {
    std::string line;
    for (const char* p = text; p != nullptr && *p != '\0' && *p != '\n'; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        line += (c < 0x20 || c == 0x7F) ? '?' : static_cast<char>(c);
        if (line.size() >= 200) {
            break;
        }
    }
    return line;
}

class NftablesFirewall final : public Firewall {
  public:
    explicit NftablesFirewall(std::function<void(const std::string&)> log) : log_(std::move(log)) {}

    uint32_t install(const LeakRules& rules) override { return run(nft::installText(rules)); }
    uint32_t remove() override { return run(nft::removeText()); }

    uint32_t report(bool& installed) override {
        std::string error;
        const uint32_t code = run(std::string("list table inet ") + nft::kTableName + "\n", &error);
        if (code != 0 && error.find("No such file or directory") != std::string::npos) {
            installed = false;
            return 0;
        }
        installed = code == 0;
        return code;
    }

    bool endsWithProcess() const override { return false; }

  private:
    // One buffer, one transaction. `quietError` takes the error text instead of the log.
    uint32_t run(const std::string& text, std::string* quietError = nullptr) {
        std::lock_guard lock(mutex_);
        nft_ctx* ctx = nft_ctx_new(NFT_CTX_DEFAULT);
        if (ctx == nullptr) {
            if (log_) {
                log_("firewall: nftables context not created");
            }
            return kErrorGenFailure;
        }
        nft_ctx_buffer_output(ctx);
        nft_ctx_buffer_error(ctx);
        const int rc = nft_run_cmd_from_buffer(ctx, text.c_str());
        uint32_t code = 0;
        if (rc != 0) {
            const char* raw = nft_ctx_get_error_buffer(ctx);
            const std::string error = raw != nullptr ? raw : "";
            code = error.find("Operation not permitted") != std::string::npos ? kErrorAccessDenied
                                                                              : kErrorGenFailure;
            if (quietError != nullptr) {
                *quietError = error;
            } else if (log_) {
                log_("firewall: nftables refused the table: " + firstLine(error.c_str()));
            }
        }
        nft_ctx_free(ctx);
        return code;
    }

    std::function<void(const std::string&)> log_;
    std::mutex mutex_;
};

}  // namespace

std::unique_ptr<Firewall> createNativeFirewall(std::function<void(const std::string&)> log) {
    return std::make_unique<NftablesFirewall>(std::move(log));
}

}  // namespace tarvo::platform
