// The leak-protection filter set, checked field by field against a recording model of the
// filtering engine put in place of fwpuclnt.dll's entry points (Wine's engine filters nothing).
// The model keeps what a dynamic session holds: objects added inside committed transactions,
// dropped on abort, and all of them gone when the session's handle is closed.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "wfp.h"

namespace tarvo::platform::win {
namespace {

// The fields of one added filter that the tests compare; `conditions` joins every condition as
// `field op value:type` with single spaces, so a whole filter fits in one string.
struct Recorded {
    std::wstring name;
    GUID layer;
    GUID sublayer;
    FWP_DATA_TYPE weightType;
    UINT8 weight;
    FWP_ACTION_TYPE action;
    UINT32 flags;
    std::string conditions;  // as text, in order
};

// The state one dynamic session would hold, plus counters and a planned failure the tests set;
// SetUp replaces the whole struct before each test.
struct Model {
    bool open = false;
    UINT32 sessionFlags = 0;
    UINT32 authn = 0;
    // Counts transaction begins only, so a replacement that runs in one transaction adds exactly
    // one.
    int transactions = 0;
    // Counts successful sublayer adds only; an add refused as a duplicate does not count.
    int sublayerAdds = 0;
    bool inTransaction = false;
    std::map<UINT64, Recorded> filters;
    std::vector<GUID> sublayers;
    // Snapshot taken at each transaction begin and put back on abort.
    std::map<UINT64, Recorded> savedFilters;
    std::vector<GUID> savedSublayers;
    // Ids only grow from here, so iterating the `filters` map by key gives the filters in the
    // order they were added.
    UINT64 nextId = 1000;
    int filterAdds = 0;
    int failFilterAddAt = -1;  // the add, counted from 0 in the model's life, that fails
    DWORD failCode = 0;
};
// Shared by the entry points below, which take no context of their own.
Model model;
// A fixed handle the model gives out on open and checks on close; it is never dereferenced.
HANDLE const kEngine = reinterpret_cast<HANDLE>(0x5eed);

// Maps the condition field keys the filter set uses to short names; any other key prints as
// "unknown" and so shows up in an expected-set mismatch.
std::string guidText(const GUID& g) {
    if (IsEqualGUID(g, kConditionFlags))
        return "flags";
    if (IsEqualGUID(g, kConditionIpLocalInterface))
        return "localInterface";
    if (IsEqualGUID(g, kConditionIpRemoteAddress))
        return "remoteAddress";
    if (IsEqualGUID(g, kConditionIpProtocol))
        return "protocol";
    if (IsEqualGUID(g, kConditionIpLocalPort))
        return "localPort";
    if (IsEqualGUID(g, kConditionIpRemotePort))
        return "remotePort";
    return "unknown";
}

// Renders one condition; for example, a UINT8 protocol condition of 17 with an equal match gives
// "protocol==17:u8".
std::string conditionText(const FWPM_FILTER_CONDITION0& c) {
    std::string out = guidText(c.fieldKey);
    out += c.matchType == FWP_MATCH_EQUAL           ? "=="
           : c.matchType == FWP_MATCH_FLAGS_ALL_SET ? "&="
                                                    : "?";
    const FWP_CONDITION_VALUE0& v = c.conditionValue;
    switch (v.type) {
        case FWP_UINT8:
            return out + std::to_string(v.uint8) + ":u8";
        case FWP_UINT16:
            return out + std::to_string(v.uint16) + ":u16";
        case FWP_UINT32:
            // A UINT32 remote address holds an IPv4 address in host byte order, so it is printed
            // as dotted text rather than as a number.
            if (IsEqualGUID(c.fieldKey, kConditionIpRemoteAddress)) {
                return out + formatIpv4(Ipv4::fromHostOrder(v.uint32)) + ":u32";
            }
            return out + std::to_string(v.uint32) + ":u32";
        case FWP_UINT64:
            // A UINT64 value is carried by pointer, so it is dereferenced here.
            return out + std::to_string(*v.uint64) + ":u64";
        case FWP_BYTE_ARRAY16_TYPE: {
            IpAddress a;
            a.family = AddressFamily::ipv6;
            // A 16-byte value is read as an IPv6 address and printed in its text form.
            std::copy(v.byteArray16->byteArray16, v.byteArray16->byteArray16 + 16, a.bytes.begin());
            return out + formatIpAddress(a) + ":bytes16";
        }
        default:
            // Unexpected value types print their numeric type, so the comparison fails visibly.
            return out + "type" + std::to_string(v.type);
    }
}

// Accepts only a local open with default identity, and only while no session is open; it records
// the authentication service and session flags for the test to check.
DWORD WINAPI engineOpen(const wchar_t* server, UINT32 authn, SEC_WINNT_AUTH_IDENTITY_W* identity,
                        const FWPM_SESSION0* session, HANDLE* engine) {
    EXPECT_EQ(server, nullptr);
    EXPECT_EQ(identity, nullptr);
    EXPECT_FALSE(model.open);
    model.open = true;
    model.authn = authn;
    model.sessionFlags = session != nullptr ? session->flags : 0;
    *engine = kEngine;
    return 0;
}
// A close inside an open transaction is a failure; with the dynamic flag, every filter and
// sublayer goes with the session, as the engine drops a dynamic session's objects.
DWORD WINAPI engineClose(HANDLE engine) {
    EXPECT_EQ(engine, kEngine);
    EXPECT_FALSE(model.inTransaction);
    model.open = false;
    if (model.sessionFlags & kSessionFlagDynamic) {
        model.filters.clear();
        model.sublayers.clear();
    }
    return 0;
}
// No nested transactions and no begin flags; it snapshots filters and sublayers so an abort can
// restore them.
DWORD WINAPI transactionBegin(HANDLE engine, UINT32 flags) {
    EXPECT_EQ(engine, kEngine);
    EXPECT_EQ(flags, 0u);
    EXPECT_FALSE(model.inTransaction);
    model.inTransaction = true;
    ++model.transactions;
    model.savedFilters = model.filters;
    model.savedSublayers = model.sublayers;
    return 0;
}
// Commit keeps whatever the transaction added or deleted; the snapshot is simply left behind.
DWORD WINAPI transactionCommit(HANDLE) {
    EXPECT_TRUE(model.inTransaction);
    model.inTransaction = false;
    return 0;
}
// Restores the snapshot, undoing every add and delete made since begin.
DWORD WINAPI transactionAbort(HANDLE) {
    EXPECT_TRUE(model.inTransaction);
    model.inTransaction = false;
    model.filters = model.savedFilters;
    model.sublayers = model.savedSublayers;
    return 0;
}
// Must run inside a transaction, with no security descriptor and a display name; a key already
// held is refused with the code in the comment below, and nothing changes.
DWORD WINAPI subLayerAdd(HANDLE, const FWPM_SUBLAYER0* sublayer, PSECURITY_DESCRIPTOR sd) {
    EXPECT_TRUE(model.inTransaction);
    EXPECT_EQ(sd, nullptr);
    EXPECT_NE(sublayer->displayData.name, nullptr);
    for (const GUID& g : model.sublayers) {
        if (IsEqualGUID(g, sublayer->subLayerKey)) {
            return 0x80320009;  // FWP_E_ALREADY_EXISTS
        }
    }
    ++model.sublayerAdds;
    model.sublayers.push_back(sublayer->subLayerKey);
    return 0;
}
DWORD WINAPI filterAdd(HANDLE, const FWPM_FILTER0* f, PSECURITY_DESCRIPTOR sd, UINT64* id) {
    EXPECT_TRUE(model.inTransaction);
    EXPECT_EQ(sd, nullptr);
    // The counter goes up on every attempt, the failing one included, and is compared before the
    // increment: with `failFilterAddAt` 9, the tenth call fails and nothing is recorded.
    if (model.filterAdds++ == model.failFilterAddAt) {
        return model.failCode;
    }
    // A missing display name is recorded as empty, which `filterSet` then reports as a failure.
    Recorded r{f->displayData.name != nullptr ? f->displayData.name : L"",
               f->layerKey,
               f->subLayerKey,
               f->weight.type,
               f->weight.uint8,
               f->action.type,
               f->flags,
               {}};
    for (UINT32 i = 0; i < f->numFilterConditions; ++i) {
        r.conditions += (i ? " " : "") + conditionText(f->filterCondition[i]);
    }
    *id = model.nextId++;
    model.filters[*id] = r;
    return 0;
}
// Reports not-found when the id is not held, for example an id dropped by an abort or by closing a
// dynamic session.
DWORD WINAPI filterDeleteById(HANDLE, UINT64 id) {
    EXPECT_TRUE(model.inTransaction);
    return model.filters.erase(id) == 1 ? 0 : 0x80320003;  // FWP_E_FILTER_NOT_FOUND
}

// Aggregate initialisation is positional, so this order must follow the member order of
// `WfpCalls`.
WfpCalls recordingCalls() {
    return WfpCalls{engineOpen,       engineClose, transactionBegin, transactionCommit,
                    transactionAbort, subLayerAdd, filterAdd,        filterDeleteById};
}

std::string layerText(const GUID& g) {
    if (IsEqualGUID(g, kLayerAleAuthConnectV4))
        return "connect4";
    if (IsEqualGUID(g, kLayerAleAuthRecvAcceptV4))
        return "accept4";
    if (IsEqualGUID(g, kLayerAleAuthConnectV6))
        return "connect6";
    if (IsEqualGUID(g, kLayerAleAuthRecvAcceptV6))
        return "accept6";
    return "unknown";
}

// Every filter in the model, in the order added: layer, sublayer, weight, action, conditions.
std::vector<std::string> filterSet() {
    // Each line reads "layer sublayer weight action conditions", for example "connect4 ours w15
    // permit flags&=1:u32".
    std::vector<std::string> out;
    for (const auto& [id, r] : model.filters) {
        EXPECT_FALSE(r.name.empty());
        // A dynamic session's filters carry no flags, so any set flag fails here.
        EXPECT_EQ(r.flags, 0u) << "a filter of a dynamic session must not be persistent";
        out.push_back(layerText(r.layer) +
                      (IsEqualGUID(r.sublayer, kLeakSublayer) ? " ours" : " OTHER SUBLAYER") +
                      (r.weightType == FWP_UINT8 ? " w" : " w?") + std::to_string(r.weight) +
                      (r.action == FWP_ACTION_PERMIT  ? " permit"
                       : r.action == FWP_ACTION_BLOCK ? " block"
                                                      : " ?") +
                      (r.conditions.empty() ? "" : " " + r.conditions));
    }
    return out;
}

// One UDP endpoint, one IPv4 and one IPv6 bypass target, one DNS server and the tunnel LUID:
// enough to produce every kind of filter in the set.
LeakRules rules() {
    LeakRules r;
    r.tunnel = Luid{0x6000001000000ULL};
    FirewallEndpoint e;
    EXPECT_TRUE(parseIpAddress("203.0.113.5", e.address));
    e.protocol = IpProtocol::udp;
    e.port = 51820;
    r.endpoints = {e};
    IpAddress a;
    EXPECT_TRUE(parseIpAddress("198.51.100.9", a));
    r.bypassTargets.push_back(a);
    EXPECT_TRUE(parseIpAddress("2001:db8::9", a));
    r.bypassTargets.push_back(a);
    EXPECT_TRUE(parseIpAddress("10.8.0.53", a));
    r.dnsServers = {a};
    return r;
}

struct WfpFirewallTest : ::testing::Test {
    // Each test starts from an empty, closed model, and must leave no transaction open when it
    // ends.
    void SetUp() override { model = Model{}; }
    void TearDown() override { EXPECT_FALSE(model.inTransaction); }
};

TEST_F(WfpFirewallTest, EachFilterOfTheSetFieldByField) {
    auto firewall = createWfpFirewall(recordingCalls(), {});
    ASSERT_EQ(firewall->install(rules()), 0u);
    EXPECT_TRUE(model.open);
    EXPECT_EQ(model.sessionFlags, kSessionFlagDynamic);
    EXPECT_EQ(model.authn, kRpcAuthnWinNt);
    ASSERT_EQ(model.sublayers.size(), 1u);
    EXPECT_TRUE(IsEqualGUID(model.sublayers[0], kLeakSublayer));
    // The whole set is installed in a single transaction.
    EXPECT_EQ(model.transactions, 1);
    // Weights run from 15 down to 0; 1688849877041152 is the tunnel LUID 0x6000001000000 written
    // in decimal.
    const std::vector<std::string> expected{
        "connect4 ours w15 permit flags&=1:u32",
        "accept4 ours w15 permit flags&=1:u32",
        "connect6 ours w15 permit flags&=1:u32",
        "accept6 ours w15 permit flags&=1:u32",
        "connect4 ours w14 permit remoteAddress==203.0.113.5:u32 protocol==17:u8 "
        "remotePort==51820:u16",
        "accept4 ours w14 permit remoteAddress==203.0.113.5:u32 protocol==17:u8 "
        "remotePort==51820:u16",
        "connect4 ours w13 permit remoteAddress==10.8.0.53:u32 protocol==17:u8 protocol==6:u8 "
        "remotePort==53:u16",
        "connect4 ours w12 block protocol==17:u8 protocol==6:u8 remotePort==53:u16",
        "connect6 ours w12 block protocol==17:u8 protocol==6:u8 remotePort==53:u16",
        "connect4 ours w10 permit localInterface==1688849877041152:u64",
        "accept4 ours w10 permit localInterface==1688849877041152:u64",
        "connect6 ours w10 permit localInterface==1688849877041152:u64",
        "accept6 ours w10 permit localInterface==1688849877041152:u64",
        "connect4 ours w9 permit remoteAddress==198.51.100.9:u32",
        "accept4 ours w9 permit remoteAddress==198.51.100.9:u32",
        "connect6 ours w9 permit remoteAddress==2001:db8::9:bytes16",
        "accept6 ours w9 permit remoteAddress==2001:db8::9:bytes16",
        "connect4 ours w8 permit protocol==17:u8 localPort==68:u16 remotePort==67:u16",
        "accept4 ours w8 permit protocol==17:u8 localPort==68:u16 remotePort==67:u16",
        "connect6 ours w8 permit protocol==17:u8 localPort==546:u16 remotePort==547:u16",
        "connect6 ours w8 permit protocol==58:u8 localPort==133:u16 localPort==134:u16 "
        "localPort==135:u16 localPort==136:u16",
        "accept6 ours w8 permit protocol==17:u8 localPort==546:u16 remotePort==547:u16",
        "accept6 ours w8 permit protocol==58:u8 localPort==133:u16 localPort==134:u16 "
        "localPort==135:u16 localPort==136:u16",
        "connect4 ours w0 block",
        "accept4 ours w0 block",
        "connect6 ours w0 block",
        "accept6 ours w0 block",
    };
    EXPECT_EQ(filterSet(), expected);
    bool installed = false;
    ASSERT_EQ(firewall->report(installed), 0u);
    EXPECT_TRUE(installed);
    // The session is dynamic, so the filters end when the process does.
    EXPECT_TRUE(firewall->endsWithProcess());

    // Removal closes the session, and with it goes every filter and the sublayer.
    ASSERT_EQ(firewall->remove(), 0u);
    EXPECT_FALSE(model.open);
    EXPECT_TRUE(model.filters.empty());
    EXPECT_TRUE(model.sublayers.empty());
    ASSERT_EQ(firewall->report(installed), 0u);
    EXPECT_FALSE(installed);
    // A second remove with nothing installed still answers 0.
    EXPECT_EQ(firewall->remove(), 0u);  // again: nothing to do
}

TEST_F(WfpFirewallTest, AReplacementSwapsTheWholeSetInOneTransaction) {
    auto firewall = createWfpFirewall(recordingCalls(), {});
    ASSERT_EQ(firewall->install(rules()), 0u);
    LeakRules next = rules();
    next.bypassTargets.clear();
    next.dnsServers.clear();
    ASSERT_EQ(firewall->install(next), 0u);
    // The replacement ran in a second transaction but added no second sublayer.
    EXPECT_EQ(model.transactions, 2);
    EXPECT_EQ(model.sublayerAdds, 1);
    const std::vector<std::string> set = filterSet();
    // 27 filters minus the single DNS-server permit and the four bypass permits; the two port-53
    // blocks still count.
    EXPECT_EQ(set.size(), 27u - 5u);  // no DNS server permit, no four bypass permits
    for (const auto& line : set) {
        EXPECT_EQ(line.find("198.51.100.9"), std::string::npos) << line;
    }
    // The session closing with the process takes everything, as remove does.
    firewall.reset();
    EXPECT_FALSE(model.open);
    EXPECT_TRUE(model.filters.empty());
}

TEST_F(WfpFirewallTest, AFailureLeavesTheSetThatWasInPlace) {
    std::vector<std::string> lines;
    auto logged =
        createWfpFirewall(recordingCalls(), [&](const std::string& l) { lines.push_back(l); });
    // Nothing in place: a failing tenth filter leaves no filter, sublayer or session.
    model.failFilterAddAt = 9;
    model.failCode = 0x80320011;
    EXPECT_EQ(logged->install(rules()), 0x80320011u);
    EXPECT_FALSE(model.open);
    EXPECT_TRUE(model.filters.empty());
    EXPECT_TRUE(model.sublayers.empty());
    // The logged error is `failCode` written in decimal.
    EXPECT_EQ(lines, std::vector<std::string>{"firewall: FwpmFilterAdd0 err=2150760465"});
    // Starts true so the check proves `report` actually cleared it.
    bool installed = true;
    ASSERT_EQ(logged->report(installed), 0u);
    EXPECT_FALSE(installed);

    // A set in place: a failing replacement leaves it exactly as it was.
    model.failFilterAddAt = -1;
    ASSERT_EQ(logged->install(rules()), 0u);
    const std::vector<std::string> before = filterSet();
    // `filterAdds` already counts every earlier attempt, so this makes the fourth add of the
    // replacement fail.
    model.failFilterAddAt = model.filterAdds + 3;
    LeakRules next = rules();
    // A different endpoint port makes the replacement set differ from the installed one.
    next.endpoints[0].port = 443;
    EXPECT_NE(logged->install(next), 0u);
    EXPECT_TRUE(model.open);
    // The set in place after the failure is the one from before, line for line, in the same order.
    EXPECT_EQ(filterSet(), before);
    ASSERT_EQ(logged->report(installed), 0u);
    EXPECT_TRUE(installed);
    // And it is still removable as a whole.
    ASSERT_EQ(logged->remove(), 0u);
    EXPECT_TRUE(model.filters.empty());
}

TEST_F(WfpFirewallTest, AnEndpointAtAnIpv6AddressIsLetThroughAtTheIpv6LayersOnly) {
    // An SSH endpoint whose name resolved to an IPv6 address: TCP to that address and port.
    auto firewall = createWfpFirewall(recordingCalls(), {});
    LeakRules r = rules();
    ASSERT_TRUE(parseIpAddress("2001:db8::7", r.endpoints[0].address));
    r.endpoints[0].protocol = IpProtocol::tcp;
    r.endpoints[0].port = 2222;
    ASSERT_EQ(firewall->install(r), 0u);
    std::vector<std::string> endpoint;
    for (const auto& line : filterSet()) {
        // Only the endpoint permits carry weight 14.
        if (line.find(" w14 ") != std::string::npos) {
            endpoint.push_back(line);
        }
    }
    // An IPv6 endpoint yields permits only at the two IPv6 layers, matching by a 16-byte address
    // and TCP (6).
    EXPECT_EQ(endpoint, (std::vector<std::string>{
                            "connect6 ours w14 permit remoteAddress==2001:db8::7:bytes16 "
                            "protocol==6:u8 remotePort==2222:u16",
                            "accept6 ours w14 permit remoteAddress==2001:db8::7:bytes16 "
                            "protocol==6:u8 remotePort==2222:u16",
                        }));
}

TEST_F(WfpFirewallTest, WithoutTheEngineEveryInstallAnswers127) {
    // An empty call table means no filtering engine: install answers 127, and remove has nothing
    // to undo.
    auto firewall = createWfpFirewall(WfpCalls{}, {});
    EXPECT_EQ(firewall->install(rules()), 127u);
    EXPECT_EQ(firewall->remove(), 0u);
}

}  // namespace
}  // namespace tarvo::platform::win
