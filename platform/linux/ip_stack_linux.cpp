// The IP stack over rtnetlink, through libnl-route. The Windows semantics the callers rely on
// (see ip_stack.h) are kept here: duplicate checks that span interfaces, best route by longest
// prefix then metric, and Windows error codes.
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_arp.h>
#include <linux/ip.h>
#include <netlink/netlink.h>
#include <netlink/route/addr.h>
#include <netlink/route/link.h>
#include <netlink/route/link/inet.h>
#include <netlink/route/route.h>
#include <netlink/route/rtnl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "ip_stack_linux.h"
#include "tarvo/platform/error_codes.h"
#include "tarvo/platform/ip_stack.h"

namespace tarvo::platform {

namespace netlink {

namespace {

// Windows-style codes used only by the translators below, plus kErrorNotEnoughMemory, which the
// stack pulls in through the using-declaration further down.
constexpr uint32_t kErrorTooManyOpenFiles = 4;
constexpr uint32_t kErrorInvalidHandle = 6;
constexpr uint32_t kErrorNotEnoughMemory = 8;
constexpr uint32_t kErrorBusy = 170;
constexpr uint32_t kErrorOperationAborted = 995;
constexpr uint32_t kErrorIoDevice = 1117;
constexpr uint32_t kErrorHostUnreachable = 1232;
constexpr uint32_t kErrorRetry = 1237;

}  // namespace

// The sign is dropped first, so errno values and the negated form that kernel and libnl calls hand
// back map alike: EEXIST and -EEXIST both give kErrorObjectAlreadyExists. Zero is success, several
// errnos share one code (ENOENT, ENODEV and EADDRNOTAVAIL all read as not found), and any errno
// not listed becomes kErrorGenFailure.
uint32_t errnoToWindows(int error) {
    switch (error < 0 ? -error : error) {
        case 0:
            return kErrorSuccess;
        case ENOENT:
        case ENODEV:
        case ENXIO:
        case ESRCH:
        case EADDRNOTAVAIL:
            return kErrorNotFound;
        case EEXIST:
        case EADDRINUSE:
            return kErrorObjectAlreadyExists;
        case EACCES:
        case EPERM:
        case EROFS:
            return kErrorAccessDenied;
        case EINVAL:
        case ERANGE:
            return kErrorInvalidParameter;
        case ENOMEM:
        case ENOBUFS:
            return kErrorNotEnoughMemory;
        case EMFILE:
        case ENFILE:
            return kErrorTooManyOpenFiles;
        case EBUSY:
            return kErrorBusy;
        case EAGAIN:
            return kErrorRetry;
        case EINTR:
            return kErrorOperationAborted;
        case EBADF:
        case ENOTSOCK:
            return kErrorInvalidHandle;
        case EIO:
            return kErrorIoDevice;
        case EOPNOTSUPP:
        case EAFNOSUPPORT:
        case EPROTONOSUPPORT:
            return kErrorNotSupported;
        case ENETUNREACH:
            return kErrorNetworkUnreachable;
        case EHOSTUNREACH:
            return kErrorHostUnreachable;
        default:
            return kErrorGenFailure;
    }
}

// The same translation for libnl's own NLE_ codes, which libnl calls return negated. Switching on
// the absolute value makes -NLE_EXIST and NLE_EXIST agree, and any unlisted code becomes
// kErrorGenFailure.
uint32_t nlErrorToWindows(int error) {
    switch (error < 0 ? -error : error) {
        case NLE_SUCCESS:
            return kErrorSuccess;
        case NLE_EXIST:
            return kErrorObjectAlreadyExists;
        case NLE_OBJ_NOTFOUND:
        case NLE_NOADDR:
        case NLE_NODEV:
            return kErrorNotFound;
        case NLE_PERM:
        case NLE_NOACCESS:
            return kErrorAccessDenied;
        case NLE_INVAL:
        case NLE_RANGE:
            return kErrorInvalidParameter;
        case NLE_NOMEM:
            return kErrorNotEnoughMemory;
        case NLE_OPNOTSUPP:
        case NLE_AF_NOSUPPORT:
        case NLE_PROTO_MISMATCH:
        case NLE_SRCRT_NOSUPPORT:
        case NLE_MSGTYPE_NOSUPPORT:
            return kErrorNotSupported;
        case NLE_BUSY:
            return kErrorBusy;
        // A dump that a concurrent change interrupted is worth repeating, as is EAGAIN.
        case NLE_AGAIN:
        case NLE_DUMP_INTR:
            return kErrorRetry;
        case NLE_INTR:
            return kErrorOperationAborted;
        case NLE_BAD_SOCK:
            return kErrorInvalidHandle;
        default:
            return kErrorGenFailure;
    }
}

}  // namespace netlink

namespace {

using netlink::kErrorNotEnoughMemory;

// Returned by writeFile when the kernel accepted fewer bytes than the value held.
constexpr uint32_t kErrorWriteFault = 29;

// The GUID this stack gives an interface: the ifindex behind a fixed marker.
constexpr uint16_t kGuidMarker2 = 0x7476;
constexpr uint16_t kGuidMarker3 = 0x6c78;

// Short forms of the two translators, for this file's private code.
uint32_t fromNl(int error) {
    return netlink::nlErrorToWindows(error);
}
uint32_t fromErrno(int error) {
    return netlink::errnoToWindows(error);
}

// Adapts a libnl free or put function to unique_ptr. The null check lets an empty pointer be reset
// or destroyed without passing null to libnl. The aliases below tie each libnl object kind to its
// release function, so an early return anywhere releases what was allocated.
template <class T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* p) const {
        if (p != nullptr) {
            Free(p);
        }
    }
};
using SockPtr = std::unique_ptr<nl_sock, Deleter<nl_sock, nl_socket_free>>;
using CachePtr = std::unique_ptr<nl_cache, Deleter<nl_cache, nl_cache_free>>;
using LinkPtr = std::unique_ptr<rtnl_link, Deleter<rtnl_link, rtnl_link_put>>;
using AddrPtr = std::unique_ptr<rtnl_addr, Deleter<rtnl_addr, rtnl_addr_put>>;
using RoutePtr = std::unique_ptr<rtnl_route, Deleter<rtnl_route, rtnl_route_put>>;
using NlAddrPtr = std::unique_ptr<nl_addr, Deleter<nl_addr, nl_addr_put>>;

NlAddrPtr buildAddress(const Ipv4& address, uint8_t prefixLength) {
    NlAddrPtr a(nl_addr_build(AF_INET, address.bytes.data(), address.bytes.size()));
    if (a) {
        nl_addr_set_prefixlen(a.get(), prefixLength);
    }
    return a;
}

// The kernel's form of one IPv4 address on an interface, as both adding and deleting want it.
uint32_t buildAddrObject(int ifindex, const Ipv4& address, uint8_t prefixLength, AddrPtr& out) {
    // Both allocations are checked together; on failure the smart pointers release whichever one
    // was made.
    AddrPtr addr(rtnl_addr_alloc());
    NlAddrPtr local = buildAddress(address, prefixLength);
    if (!addr || !local) {
        return kErrorNotEnoughMemory;
    }
    rtnl_addr_set_ifindex(addr.get(), ifindex);
    rtnl_addr_set_family(addr.get(), AF_INET);
    if (int e = rtnl_addr_set_local(addr.get(), local.get())) {
        return fromNl(e);
    }
    // out is assigned only on success, so on every error return the caller's pointer is left
    // untouched.
    out = std::move(addr);
    return kErrorSuccess;
}

// A zero address for the empty form libnl uses for 0.0.0.0/0.
Ipv4 toIpv4(nl_addr* a) {
    Ipv4 out;
    // Only a four-byte address is copied. A null address, or one of another length such as IPv6,
    // leaves all zeros, so a route without a gateway reads as next hop 0.0.0.0.
    if (a != nullptr && nl_addr_get_len(a) == 4) {
        std::memcpy(out.bytes.data(), nl_addr_get_binary_addr(a), 4);
    }
    return out;
}

// Only the first line is read, without its newline, which suits the single-value files under
// /proc/sys that callers compare with strings like "0". It returns false only when the file cannot
// be opened, so an empty file gives an empty string.
bool readFile(const std::string& path, std::string& out) {
    std::ifstream in(path);
    if (!in) {
        return false;
    }
    std::getline(in, out);
    return true;
}

// Accepts only decimal digits that fit uint32_t, with nothing after them. "1500" parses, while
// "1500 ", "", "-1" or a value over 4294967295 fail.
bool parseNumber(const std::string& text, uint32_t& out) {
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && end == text.data() + text.size();
}

// Writes the value with a single write to a file that must already exist (there is no O_CREAT), as
// /proc/sys entries do. errno is saved before close so that close cannot replace the write's
// error. A partial write is reported as kErrorWriteFault and is not retried.
uint32_t writeFile(const std::string& path, const std::string& value) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        return fromErrno(errno);
    }
    const ssize_t n = ::write(fd, value.data(), value.size());
    const int e = errno;
    ::close(fd);
    if (n < 0) {
        return fromErrno(e);
    }
    return n == static_cast<ssize_t>(value.size()) ? kErrorSuccess : kErrorWriteFault;
}

// The link fields the stack reports, copied out so the libnl object can be released at once. index
// is the kernel ifindex, which this stack also uses as the LUID value.
struct LinkInfo {
    int index = 0;
    std::string name;
    unsigned arpType = 0;
    uint8_t operState = 0;
    unsigned flags = 0;
    unsigned mtu = 0;
    bool forwarding = false;
};

LinkInfo describe(rtnl_link* link) {
    LinkInfo info;
    info.index = rtnl_link_get_ifindex(link);
    const char* name = rtnl_link_get_name(link);
    info.name = name != nullptr ? name : "";
    info.arpType = rtnl_link_get_arptype(link);
    info.operState = rtnl_link_get_operstate(link);
    info.flags = rtnl_link_get_flags(link);
    info.mtu = rtnl_link_get_mtu(link);
    uint32_t forwarding = 0;
    // The forwarding flag is filled in only when libnl found IPv4 device configuration on the
    // link; otherwise it stays false.
    if (rtnl_link_inet_get_conf(link, IPV4_DEVCONF_FORWARDING, &forwarding) == 0) {
        info.forwarding = forwarding != 0;
    }
    return info;
}

// Classifies a link by its ARP hardware type. An Ethernet-type link counts as 802.11 when sysfs
// has a wireless entry under its name. TUN devices (ARPHRD_NONE) and the IP tunnel kinds read as
// tunnels, and anything else is other.
uint32_t interfaceType(const LinkInfo& link) {
    switch (link.arpType) {
        case ARPHRD_LOOPBACK:
            return kIfTypeSoftwareLoopback;
        case ARPHRD_ETHER:
            return ::access(("/sys/class/net/" + link.name + "/wireless").c_str(), F_OK) == 0
                       ? kIfTypeIeee80211
                       : kIfTypeEthernet;
        case ARPHRD_NONE:  // TUN
        case ARPHRD_TUNNEL:
        case ARPHRD_TUNNEL6:
        case ARPHRD_IPGRE:
        case ARPHRD_IP6GRE:
        case ARPHRD_SIT:
            return kIfTypeTunnel;
        default:
            return kIfTypeOther;
    }
}

// Translates the kernel's operational state into the status values callers compare with
// kIfOperStatusUp and kIfOperStatusDown. Unlisted states, IF_OPER_DOWN among them, read as down.
uint32_t operStatus(const LinkInfo& link) {
    switch (link.operState) {
        case IF_OPER_UP:
            return kIfOperStatusUp;
        case IF_OPER_UNKNOWN:
            // Drivers without carrier reporting (TUN, loopback, dummy) stay "unknown" when up.
            return (link.flags & IFF_UP) != 0 && (link.flags & IFF_RUNNING) != 0
                       ? kIfOperStatusUp
                       : 4;  // IfOperStatusUnknown
        case IF_OPER_TESTING:
            return 3;
        case IF_OPER_DORMANT:
            return 5;
        case IF_OPER_NOTPRESENT:
            return 6;
        case IF_OPER_LOWERLAYERDOWN:
            return 7;
        default:
            return kIfOperStatusDown;
    }
}

// One route change or link change subscription: its own netlink socket and a thread that
// calls the handler once per burst of messages.
class LinuxRegistration final : public ChangeRegistration {
  public:
    // Only stores its arguments. Nothing runs until start, and a registration whose start failed
    // is destroyed without any thread.
    LinuxRegistration(std::string kind, std::function<void()> handler,
                      std::function<void(const std::string&)> log, netlink::PollFunction poll,
                      std::chrono::milliseconds retry)
        : kind_(std::move(kind)),
          handler_(std::move(handler)),
          log_(std::move(log)),
          poll_(std::move(poll)),
          retry_(retry) {}

    // stopping_ is set under the mutex and notified, which wakes a thread paused in
    // pauseUnlessStopping. The eventfd write makes a thread blocked in poll see the wake
    // descriptor readable. Both signals are needed because the thread may be in either wait. wake_
    // is closed only after the join, never while the thread could still poll it.
    ~LinuxRegistration() override {
        if (thread_.joinable()) {
            {
                std::lock_guard lock(stopMutex_);
                stopping_ = true;
            }
            stopped_.notify_all();
            const uint64_t one = 1;
            [[maybe_unused]] ssize_t n = ::write(wake_, &one, sizeof one);
            thread_.join();
        }
        if (wake_ >= 0) {
            ::close(wake_);
        }
    }

    // Sets up in this order: socket, callback, connect, membership, non-blocking mode, wake
    // eventfd, and the thread last. An early failure therefore returns with no thread running, and
    // the destructor only releases what was made. Sequence checks are off because multicast
    // notifications are not replies to any request of ours.
    uint32_t start(int group) {
        sock_.reset(nl_socket_alloc());
        if (!sock_) {
            return kErrorNotEnoughMemory;
        }
        nl_socket_disable_seq_check(sock_.get());
        // The callback receives this registration as its argument, so it must outlive the thread's
        // receives; the destructor's join ensures that.
        nl_socket_modify_cb(sock_.get(), NL_CB_VALID, NL_CB_CUSTOM, &LinuxRegistration::onMessage,
                            this);
        if (int e = nl_connect(sock_.get(), NETLINK_ROUTE)) {
            return fromNl(e);
        }
        // group is one rtnetlink multicast group, such as RTNLGRP_LINK; the trailing 0 ends the
        // list.
        if (int e = nl_socket_add_memberships(sock_.get(), group, 0)) {
            return fromNl(e);
        }
        // Non-blocking, so receiving on the thread cannot block once the queued messages are
        // consumed.
        if (int e = nl_socket_set_nonblocking(sock_.get())) {
            return fromNl(e);
        }
        // The counter starts at 0, so the wake descriptor is readable only after the destructor
        // writes to it.
        wake_ = ::eventfd(0, EFD_CLOEXEC);
        if (wake_ < 0) {
            return fromErrno(errno);
        }
        // As CreateThread reports a thread it cannot start; nothing may be thrown across the
        // port.
        try {
            thread_ = std::thread([this] { run(); });
        } catch (const std::exception&) {
            return kErrorNotEnoughMemory;
        }
        return kErrorSuccess;
    }

  private:
    // libnl calls this for each valid message received on the thread. It only records that
    // something arrived, so a burst of several messages leads to a single handler call.
    static int onMessage(nl_msg*, void* self) {
        static_cast<LinuxRegistration*>(self)->seen_ = true;
        return NL_OK;
    }

    // Loops until the wake descriptor fires or a failure pause is cut short by stopping. Each
    // round waits with no timeout, treats POLLNVAL as EBADF, and on failure logs and pauses;
    // otherwise it drains the socket and calls handler_ once if anything was read. failing keeps a
    // run of failures to one log line, and a successful wait resets it so a later failure is
    // logged again.
    void run() {
        pollfd fds[2] = {{nl_socket_get_fd(sock_.get()), POLLIN, 0}, {wake_, POLLIN, 0}};
        bool failing = false;
        for (;;) {
            fds[0].revents = 0;
            fds[1].revents = 0;
            // errno is read only when poll_ returned a negative value; EINTR simply waits again.
            int error = poll_(fds, 2, -1) < 0 ? errno : 0;
            if (error == EINTR) {
                continue;
            }
            if (error == 0 && ((fds[0].revents | fds[1].revents) & POLLNVAL) != 0) {
                error = EBADF;
            }
            if (error != 0) {
                // Ending here would leave the subscriber blind without a word: say so once,
                // pause, and count the pause as a change, since one may have gone unseen.
                if (!failing && log_) {
                    log_("pathmon: waiting for " + kind_ +
                         " changes failed err=" + std::to_string(fromErrno(error)) + "; retrying");
                }
                failing = true;
                if (pauseUnlessStopping()) {
                    return;
                }
                handler_();
                continue;
            }
            failing = false;
            // The wake check comes before the socket's, so a stop request ends the loop even when
            // notifications are also pending.
            if ((fds[1].revents & POLLIN) != 0) {
                return;
            }
            // POLLERR is also taken to the receive loop, where the socket's error surfaces from
            // nl_recvmsgs_default.
            if ((fds[0].revents & (POLLIN | POLLERR)) == 0) {
                continue;
            }
            // Cleared before draining, so only this burst's messages decide whether the handler
            // runs.
            seen_ = false;
            int result = 0;
            do {
                result = nl_recvmsgs_default(sock_.get());
            } while (result >= 0);
            // An overrun (ENOBUFS) lost messages: something changed all the same.
            if (seen_ || result == -NLE_NOMEM) {
                handler_();
            }
        }
    }

    // True when the registration is being destroyed.
    bool pauseUnlessStopping() {
        // wait_for with a predicate returns the predicate's value. It is true as soon as stopping_
        // is set, even if it was set before the wait began. It is false once retry_ passes with no
        // stop, after which run calls handler_ and waits again.
        std::unique_lock lock(stopMutex_);
        return stopped_.wait_for(lock, retry_, [this] { return stopping_; });
    }

    // The word put into the failure log line, such as "route" or "interface".
    std::string kind_;
    std::function<void()> handler_;
    std::function<void(const std::string&)> log_;
    // The wait function; watchChanges puts ::poll here unless the caller supplies another.
    netlink::PollFunction poll_;
    // How long a failed wait pauses before the handler is called and the wait retried.
    std::chrono::milliseconds retry_;
    SockPtr sock_;
    // Stays -1 until start makes the eventfd; the destructor closes it only once it is set.
    int wake_ = -1;
    bool seen_ = false;  // only touched on the thread
    // stopMutex_, stopped_ and stopping_ carry the stop request from the destroying thread to a
    // paused run.
    std::mutex stopMutex_;
    std::condition_variable stopped_;
    bool stopping_ = false;
    // Not joinable when start failed before creating the thread, which tells the destructor there
    // is nothing to stop.
    std::thread thread_;
};

// Presents the kernel's links, IPv4 addresses and main-table IPv4 routes in the shapes callers
// expect, with each LUID being a kernel ifindex. Each public call takes mutex_, so calls run one
// at a time and share one lazily connected request socket. DNS servers are only recorded in dns_
// and are never applied to the system.
class LinuxIpStack final : public IpStack {
  public:
    explicit LinuxIpStack(std::function<void(const std::string&)> log) : log_(std::move(log)) {}

    // IPv4 values come from the link itself; IPv6 values come from the interface's files under
    // /proc/sys/net/ipv6/conf. If IPv6 is disabled there, or any file is missing or unparsable,
    // the IPv6 query answers not found. The metric fields are always reported as automatic with
    // value 0.
    uint32_t getIpInterface(AddressFamily family, Luid luid, IpInterfaceEntry& out) override {
        std::lock_guard lock(mutex_);
        LinkInfo link;
        if (uint32_t e = readLink(luid, link)) {
            return e;
        }
        IpInterfaceEntry entry;
        entry.family = family;
        entry.interfaceLuid = luid;
        entry.interfaceIndex = static_cast<uint32_t>(link.index);
        // IFF_RUNNING, not IFF_UP, decides connected, so an interface that is up but has no
        // carrier reads as disconnected.
        entry.connected = (link.flags & IFF_RUNNING) != 0;
        entry.useAutomaticMetric = true;
        entry.metric = 0;
        entry.sitePrefixLength = 0;
        if (family == AddressFamily::ipv4) {
            entry.nlMtu = link.mtu;
            entry.routerDiscoveryBehavior = kRouterDiscoveryDisabled;
            entry.dadTransmits = 0;
            entry.forwardingEnabled = link.forwarding;
        } else {
            const std::string dir = "/proc/sys/net/ipv6/conf/" + link.name + "/";
            std::string disabled, mtu, acceptRa, dad, forwarding;
            if (!readFile(dir + "disable_ipv6", disabled) || disabled != "0" ||
                !readFile(dir + "mtu", mtu) || !readFile(dir + "accept_ra", acceptRa) ||
                !readFile(dir + "dad_transmits", dad) ||
                !readFile(dir + "forwarding", forwarding)) {
                return kErrorNotFound;
            }
            if (!parseNumber(mtu, entry.nlMtu) || !parseNumber(dad, entry.dadTransmits)) {
                return kErrorNotFound;
            }
            // Any accept_ra value other than "0", such as "1" or "2", reads as enabled; forwarding
            // is judged the same way.
            entry.routerDiscoveryBehavior =
                acceptRa == "0" ? kRouterDiscoveryDisabled : kRouterDiscoveryEnabled;
            entry.forwardingEnabled = forwarding != "0";
        }
        out = entry;
        return kErrorSuccess;
    }

    // Only the MTU is applied for IPv4; for IPv6, the MTU, accept_ra and dad_transmits. The other
    // fields of entry are never written. Values already in place are skipped, so a call that
    // changes nothing performs no write at all.
    uint32_t setIpInterface(const IpInterfaceEntry& entry) override {
        std::lock_guard lock(mutex_);
        LinkInfo link;
        if (uint32_t e = readLink(entry.interfaceLuid, link)) {
            return e;
        }
        if (entry.family == AddressFamily::ipv4) {
            if (entry.sitePrefixLength != 0) {
                return kErrorInvalidParameter;  // as Windows answers for IPv4
            }
            if (entry.nlMtu == link.mtu) {
                return kErrorSuccess;
            }
            // rtnl_link_change takes the kernel's current link as its base and a second object
            // holding only the changed attribute, here the MTU.
            LinkPtr current;
            if (int e = rtnl_link_get_kernel(sock(), link.index, nullptr, into(current))) {
                return fromNl(e);
            }
            LinkPtr change(rtnl_link_alloc());
            if (!change) {
                return kErrorNotEnoughMemory;
            }
            rtnl_link_set_mtu(change.get(), entry.nlMtu);
            return fromNl(rtnl_link_change(sock(), current.get(), change.get(), 0));
        }
        const std::string dir = "/proc/sys/net/ipv6/conf/" + link.name + "/";
        std::string disabled;
        if (!readFile(dir + "disable_ipv6", disabled) || disabled != "0") {
            return kErrorNotFound;
        }
        // The files are written in this order and the loop stops at the first failure. An error
        // can therefore leave earlier files already changed, for example mtu written and accept_ra
        // refused. accept_ra becomes "1" for any behavior other than disabled.
        const std::pair<const char*, std::string> writes[] = {
            {"mtu", std::to_string(entry.nlMtu)},
            {"accept_ra", entry.routerDiscoveryBehavior == kRouterDiscoveryDisabled ? "0" : "1"},
            {"dad_transmits", std::to_string(entry.dadTransmits)}};
        for (const auto& [name, value] : writes) {
            std::string current;
            if (readFile(dir + name, current) && current == value) {
                continue;
            }
            if (uint32_t e = writeFile(dir + name, value)) {
                return e;
            }
        }
        return kErrorSuccess;
    }

    // The whole IPv4 address table is read first, so a duplicate on any interface is refused
    // before the kernel is asked. NLM_F_EXCL then refuses a duplicate that appeared on the same
    // interface in the meantime. Only the interface, address and prefix length of row are applied,
    // and on success row.interfaceIndex is filled in.
    uint32_t createUnicastAddress(UnicastAddressRow& row) override {
        std::lock_guard lock(mutex_);
        LinkInfo link;
        if (uint32_t e = readLink(row.interfaceLuid, link)) {
            return e;
        }
        std::vector<UnicastAddressRow> table;
        if (uint32_t e = readAddresses(table)) {
            return e;
        }
        // Windows keeps an address unique across interfaces; Linux would add a second copy.
        for (const auto& a : table) {
            if (a.address == row.address) {
                return kErrorObjectAlreadyExists;
            }
        }
        AddrPtr addr;
        if (uint32_t e = buildAddrObject(link.index, row.address, row.onLinkPrefixLength, addr)) {
            return e;
        }
        if (int e = rtnl_addr_add(sock(), addr.get(), NLM_F_EXCL)) {
            return fromNl(e);
        }
        row.interfaceIndex = static_cast<uint32_t>(link.index);
        return kErrorSuccess;
    }

    uint32_t deleteUnicastAddress(const UnicastAddressRow& row) override {
        std::lock_guard lock(mutex_);
        std::vector<UnicastAddressRow> table;
        if (uint32_t e = readAddresses(table)) {
            return e;
        }
        // Windows deletes by interface and address; the kernel also wants the prefix length.
        for (const auto& a : table) {
            if (a.interfaceLuid == row.interfaceLuid && a.address == row.address) {
                AddrPtr addr;
                // The LUID value serves as the ifindex, and the table's own prefix length lets the
                // kernel match the address exactly.
                if (uint32_t e = buildAddrObject(static_cast<int>(a.interfaceLuid.value), a.address,
                                                 a.onLinkPrefixLength, addr)) {
                    return e;
                }
                return fromNl(rtnl_addr_delete(sock(), addr.get(), 0));
            }
        }
        return kErrorNotFound;
    }

    uint32_t getUnicastAddressTable(std::vector<UnicastAddressRow>& out) override {
        std::lock_guard lock(mutex_);
        return readAddresses(out);
    }

    // A /0 request is turned into the two halves described at defaultHalves. Any other prefix is
    // refused when a route with the same destination, prefix, interface and next hop exists, even
    // at another metric; otherwise it is appended. row.interfaceIndex is set only on success.
    uint32_t createRoute(RouteRow& row) override {
        std::lock_guard lock(mutex_);
        LinkInfo link;
        if (uint32_t e = readLink(row.interfaceLuid, link)) {
            return e;
        }
        std::vector<RouteRow> table;
        if (uint32_t e = readRoutes(table)) {
            return e;
        }
        if (row.prefixLength == 0) {
            if (uint32_t e = addDefaultHalves(row, link.index, table)) {
                return e;
            }
            row.interfaceIndex = static_cast<uint32_t>(link.index);
            return kErrorSuccess;
        }
        if (contains(table, row)) {
            return kErrorObjectAlreadyExists;
        }
        if (uint32_t e = addRoute(row, link.index)) {
            return e;
        }
        row.interfaceIndex = static_cast<uint32_t>(link.index);
        return kErrorSuccess;
    }

    uint32_t deleteRoute(const RouteRow& row) override {
        std::lock_guard lock(mutex_);
        if (row.prefixLength == 0) {
            // Both halves go, an error outweighing the other's success; a whole /0 made by
            // someone else is still deleted as asked.
            uint32_t result = kErrorNotFound;
            for (const RouteRow& half : defaultHalves(row)) {
                const uint32_t e = removeRoute(half);
                // A later error replaces an earlier success, but a later success never replaces an
                // error. Success then not found gives success. Not found then access denied gives
                // access denied. Success then access denied also gives access denied.
                if (e != kErrorNotFound && (result == kErrorNotFound || e != kErrorSuccess)) {
                    result = e;
                }
            }
            // Only when neither half existed is a plain /0, carrying the row's other fields,
            // deleted instead.
            return result == kErrorNotFound ? removeRoute(row) : result;
        }
        return removeRoute(row);
    }

    uint32_t getRouteTable(std::vector<RouteRow>& out) override {
        std::lock_guard lock(mutex_);
        return readRoutes(out);
    }

    uint32_t getBestRoute(Luid luid, const Ipv4& destination, RouteRow& out) override {
        std::lock_guard lock(mutex_);
        LinkInfo link;
        if (uint32_t e = readLink(luid, link)) {
            return e;
        }
        std::vector<RouteRow> table;
        if (uint32_t e = readRoutes(table)) {
            return e;
        }
        const RouteRow* best = nullptr;
        for (const auto& r : table) {
            if (!(r.interfaceLuid == luid) ||
                !ipv4InPrefix(destination, r.destination, r.prefixLength)) {
                continue;
            }
            if (best == nullptr || r.prefixLength > best->prefixLength ||
                (r.prefixLength == best->prefixLength && r.metric < best->metric)) {
                best = &r;
            }
        }
        if (best == nullptr) {
            return kErrorNetworkUnreachable;
        }
        out = *best;
        return kErrorSuccess;
    }

    // Every link is paired with its IPv4 addresses by ifindex, and a link with none gets an empty
    // list. The link and address dumps are separate reads; out is cleared only after both succeed.
    uint32_t getAdapters(std::vector<AdapterInfo>& out) override {
        std::lock_guard lock(mutex_);
        std::vector<LinkInfo> links;
        if (uint32_t e = readLinks(links)) {
            return e;
        }
        std::vector<UnicastAddressRow> addresses;
        if (uint32_t e = readAddresses(addresses)) {
            return e;
        }
        out.clear();
        for (const auto& link : links) {
            AdapterInfo a;
            a.luid = Luid{static_cast<uint64_t>(link.index)};
            a.interfaceIndex = static_cast<uint32_t>(link.index);
            a.ifType = interfaceType(link);
            a.operStatus = operStatus(link);
            a.description = link.name;
            for (const auto& row : addresses) {
                if (row.interfaceLuid == a.luid) {
                    a.unicastAddresses.push_back(row.address);
                }
            }
            out.push_back(a);
        }
        return kErrorSuccess;
    }

    // Both alias and description carry the kernel interface name, such as eth0.
    uint32_t getIfEntry(Luid luid, IfEntry& out) override {
        std::lock_guard lock(mutex_);
        LinkInfo link;
        if (uint32_t e = readLink(luid, link)) {
            return e;
        }
        out.interfaceLuid = luid;
        out.interfaceIndex = static_cast<uint32_t>(link.index);
        out.type = interfaceType(link);
        out.operStatus = operStatus(link);
        out.mtu = link.mtu;
        out.alias = link.name;
        out.description = link.name;
        return kErrorSuccess;
    }

    // The GUID is made up from the link: data1 holds the ifindex, data2 and data3 the two markers,
    // and the rest is zero. setInterfaceDnsServers depends on this layout, so ifindex 3 gives
    // data1 3, which is read back as Luid 3.
    uint32_t luidToGuid(Luid luid, Guid& out) override {
        std::lock_guard lock(mutex_);
        LinkInfo link;
        if (uint32_t e = readLink(luid, link)) {
            return e;
        }
        out = Guid{};
        out.data1 = static_cast<uint32_t>(link.index);
        out.data2 = kGuidMarker2;
        out.data3 = kGuidMarker3;
        return kErrorSuccess;
    }

    uint32_t setInterfaceDnsServers(const Guid& guid, const std::string& nameServers) override {
        std::vector<Ipv4> servers;
        std::string current;
        // i runs one past the end, so the last piece is flushed even with no separator after it.
        for (size_t i = 0; i <= nameServers.size(); ++i) {
            // Commas or spaces separate, as the Windows call takes them.
            if (i == nameServers.size() || nameServers[i] == ',' || nameServers[i] == ' ') {
                if (!current.empty()) {
                    Ipv4 server;
                    if (!parseIpv4(current, server)) {
                        return kErrorInvalidParameter;
                    }
                    servers.push_back(server);
                }
                current.clear();
            } else {
                current.push_back(nameServers[i]);
            }
        }
        std::string line;
        {
            std::lock_guard lock(mutex_);
            // Only GUIDs shaped by luidToGuid pass this check; data1 is then read back as the
            // ifindex.
            if (guid.data2 != kGuidMarker2 || guid.data3 != kGuidMarker3) {
                return kErrorNotFound;
            }
            LinkInfo link;
            if (uint32_t e = readLink(Luid{guid.data1}, link)) {
                return e;
            }
            const std::string where =
                "netcfg: dns servers of ifIndex=" + std::to_string(link.index) + " (" + link.name +
                ")";
            if (servers.empty()) {
                dns_.erase(link.index);
                line = where + " cleared";
            } else {
                // Replaces any earlier list for this ifindex; only getInterfaceDnsServers reads it
                // back.
                dns_[link.index] = servers;
                std::string list;
                for (const auto& s : servers) {
                    list += (list.empty() ? "" : ",") + formatIpv4(s);
                }
                line = where + " = " + list +
                       " (recorded only; Linux has no per-interface resolver setting)";
            }
        }
        if (log_) {
            log_(line);
        }
        return kErrorSuccess;
    }

    // When no list was recorded, the result is an empty vector and success, provided the link
    // still exists.
    uint32_t getInterfaceDnsServers(Luid luid, std::vector<Ipv4>& out) override {
        std::lock_guard lock(mutex_);
        LinkInfo link;
        if (uint32_t e = readLink(luid, link)) {
            return e;
        }
        auto it = dns_.find(link.index);
        out = it == dns_.end() ? std::vector<Ipv4>{} : it->second;
        return kErrorSuccess;
    }

    // Only IPv4 route changes are watched, matching the IPv4-only route table this stack reports.
    uint32_t notifyRouteChanges(std::function<void()> handler,
                                std::unique_ptr<ChangeRegistration>& out) override {
        return subscribe(RTNLGRP_IPV4_ROUTE, "route", std::move(handler), out);
    }

    uint32_t notifyInterfaceChanges(std::function<void()> handler,
                                    std::unique_ptr<ChangeRegistration>& out) override {
        // The link group reports link changes; address changes belong to other rtnetlink groups
        // and are not subscribed here.
        return subscribe(RTNLGRP_LINK, "interface", std::move(handler), out);
    }

  private:
    // An out-parameter adapter for libnl's T** results.
    template <class Ptr>
    struct OutPtr {
        // Passed where libnl expects a T**. The conversion hands out the address of raw and libnl
        // fills it. When the temporary dies at the end of the full expression, the result moves
        // into p, before the if-statement body runs. p is reset even on failure, to null if libnl
        // left raw unset.
        Ptr& p;
        typename Ptr::pointer raw = nullptr;
        ~OutPtr() { p.reset(raw); }
        operator typename Ptr::pointer *() { return &raw; }
    };
    template <class Ptr>
    static OutPtr<Ptr> into(Ptr& p) {
        return OutPtr<Ptr>{p};
    }

    // Each subscription gets its own registration, socket and thread, and the stack's log is
    // passed along for failure reports.
    uint32_t subscribe(int group, const char* kind, std::function<void()> handler,
                       std::unique_ptr<ChangeRegistration>& out) {
        return netlink::watchChanges(group, kind, std::move(handler), log_, out);
    }

    // The request socket, connected on first use; null when that failed (the calls then fail
    // with the libnl error of a bad socket).
    nl_sock* sock() {
        if (!sock_) {
            SockPtr s(nl_socket_alloc());
            // A failed connect drops the new socket, so the next call starts over with a fresh
            // one.
            if (s && nl_connect(s.get(), NETLINK_ROUTE) == 0) {
                sock_ = std::move(s);
            }
        }
        return sock_.get();
    }

    // A LUID is accepted only when it can be a positive int ifindex. Zero and larger values are
    // refused without asking the kernel, where 0x100000001 would otherwise wrap to ifindex 1.
    uint32_t readLink(Luid luid, LinkInfo& out) {
        if (luid.value == 0 || luid.value > 0x7FFFFFFF) {
            return kErrorNotFound;
        }
        // Checked first, so a missing socket gives the bad-socket code instead of a libnl call
        // with null.
        if (sock() == nullptr) {
            return fromNl(NLE_BAD_SOCK);
        }
        LinkPtr link;
        if (int e =
                rtnl_link_get_kernel(sock(), static_cast<int>(luid.value), nullptr, into(link))) {
            return fromNl(e);
        }
        out = describe(link.get());
        return kErrorSuccess;
    }

    uint32_t readLinks(std::vector<LinkInfo>& out) {
        if (sock() == nullptr) {
            return fromNl(NLE_BAD_SOCK);
        }
        CachePtr cache;
        // AF_UNSPEC dumps every link, whatever its address families.
        if (int e = rtnl_link_alloc_cache(sock(), AF_UNSPEC, into(cache))) {
            return fromNl(e);
        }
        out.clear();
        for (nl_object* o = nl_cache_get_first(cache.get()); o != nullptr;
             o = nl_cache_get_next(o)) {
            out.push_back(describe(reinterpret_cast<rtnl_link*>(o)));
        }
        return kErrorSuccess;
    }

    // Every address is dumped and only IPv4 is kept, with both LUID and index taken from the
    // ifindex. DAD state is always reported as preferred, since no state is read from the kernel.
    uint32_t readAddresses(std::vector<UnicastAddressRow>& out) {
        if (sock() == nullptr) {
            return fromNl(NLE_BAD_SOCK);
        }
        CachePtr cache;
        if (int e = rtnl_addr_alloc_cache(sock(), into(cache))) {
            return fromNl(e);
        }
        out.clear();
        for (nl_object* o = nl_cache_get_first(cache.get()); o != nullptr;
             o = nl_cache_get_next(o)) {
            auto* a = reinterpret_cast<rtnl_addr*>(o);
            if (rtnl_addr_get_family(a) != AF_INET) {
                continue;
            }
            UnicastAddressRow row;
            row.interfaceLuid = Luid{static_cast<uint64_t>(rtnl_addr_get_ifindex(a))};
            row.interfaceIndex = static_cast<uint32_t>(rtnl_addr_get_ifindex(a));
            row.address = toIpv4(rtnl_addr_get_local(a));
            row.onLinkPrefixLength = static_cast<uint8_t>(rtnl_addr_get_prefixlen(a));
            row.dadState = kDadStatePreferred;
            out.push_back(row);
        }
        return kErrorSuccess;
    }

    // The main table's IPv4 unicast routes, one row per next hop.
    uint32_t readRoutes(std::vector<RouteRow>& out) {
        if (sock() == nullptr) {
            return fromNl(NLE_BAD_SOCK);
        }
        CachePtr cache;
        if (int e = rtnl_route_alloc_cache(sock(), AF_INET, 0, into(cache))) {
            return fromNl(e);
        }
        out.clear();
        for (nl_object* o = nl_cache_get_first(cache.get()); o != nullptr;
             o = nl_cache_get_next(o)) {
            auto* r = reinterpret_cast<rtnl_route*>(o);
            // Routes in other tables, such as the local table, and of other types, such as local,
            // broadcast or blackhole, are skipped.
            if (rtnl_route_get_table(r) != RT_TABLE_MAIN || rtnl_route_get_type(r) != RTN_UNICAST) {
                continue;
            }
            nl_addr* dst = rtnl_route_get_dst(r);
            // A multipath route becomes one row per next hop, each carrying the route's
            // destination and priority as metric. Next hops without an interface are skipped.
            for (int i = 0; i < rtnl_route_get_nnexthops(r); ++i) {
                rtnl_nexthop* nh = rtnl_route_nexthop_n(r, i);
                const int index = rtnl_route_nh_get_ifindex(nh);
                if (index <= 0) {
                    continue;
                }
                RouteRow row;
                row.interfaceLuid = Luid{static_cast<uint64_t>(index)};
                row.interfaceIndex = static_cast<uint32_t>(index);
                row.destination = toIpv4(dst);
                row.prefixLength =
                    static_cast<uint8_t>(dst != nullptr ? nl_addr_get_prefixlen(dst) : 0);
                row.nextHop = toIpv4(rtnl_route_nh_get_gateway(nh));
                row.metric = rtnl_route_get_priority(r);
                out.push_back(row);
            }
        }
        return kErrorSuccess;
    }

    // The Windows identity of a route: destination, prefix, interface and next hop.
    static bool contains(const std::vector<RouteRow>& table, const RouteRow& row) {
        // Metric is not part of the identity, so the same route at another metric counts as
        // present.
        for (const auto& r : table) {
            if (r.destination == row.destination && r.prefixLength == row.prefixLength &&
                r.interfaceLuid == row.interfaceLuid && r.nextHop == row.nextHop) {
                return true;
            }
        }
        return false;
    }

    // A default route made through this stack is installed as 0.0.0.0/1 and 128.0.0.0/1. On
    // Windows the tunnel's default wins through its low interface metric; Linux has no interface
    // metric, and a physical default may have priority 0, which no priority undercuts. The
    // halves beat every default route by length whatever its priority and lose to every longer
    // prefix (the on-link subnets, the bypass host routes), as the metric does there.
    static std::array<RouteRow, 2> defaultHalves(const RouteRow& row) {
        std::array<RouteRow, 2> halves{row, row};
        halves[0].destination = Ipv4{};
        halves[1].destination = Ipv4::fromHostOrder(0x80000000u);
        for (RouteRow& half : halves) {
            half.prefixLength = 1;
        }
        return halves;
    }

    // 5010 only when both halves were there already; a half added here is taken back when the
    // other cannot be added.
    uint32_t addDefaultHalves(const RouteRow& row, int index, const std::vector<RouteRow>& table) {
        const std::array<RouteRow, 2> halves = defaultHalves(row);
        bool added[2] = {false, false};
        for (size_t i = 0; i < halves.size(); ++i) {
            if (contains(table, halves[i])) {
                continue;
            }
            if (uint32_t e = addRoute(halves[i], index)) {
                // Only the first half can need taking back, and only if this call added it; a half
                // found already present is left alone. If the lower half was added and the upper
                // is refused with access denied, the lower is removed and access denied returned.
                // The removal's own result is ignored.
                if (i == 1 && added[0]) {
                    removeRoute(halves[0]);
                }
                return e;
            }
            added[i] = true;
        }
        return added[0] || added[1] ? kErrorSuccess : kErrorObjectAlreadyExists;
    }

    uint32_t addRoute(const RouteRow& row, int index) {
        RoutePtr route = buildRoute(row, index);
        if (!route) {
            return kErrorNotEnoughMemory;
        }
        // Routes are marked static. Scope is link for a route with no next hop, which is on-link,
        // and universe for one through a gateway.
        rtnl_route_set_protocol(route.get(), RTPROT_STATIC);
        rtnl_route_set_scope(route.get(), row.nextHop.isZero() ? RT_SCOPE_LINK : RT_SCOPE_UNIVERSE);
        // Appended, not exclusive: the same prefix may already leave over another interface
        // (a bypass moving between interfaces exists twice for a moment).
        return fromNl(rtnl_route_add(sock(), route.get(), NLM_F_APPEND));
    }

    uint32_t removeRoute(const RouteRow& row) {
        // Built the same way as for adding, so destination, prefix, interface, next hop and metric
        // all go with the request; the LUID value serves as the ifindex.
        RoutePtr route = buildRoute(row, static_cast<int>(row.interfaceLuid.value));
        if (!route) {
            return kErrorNotEnoughMemory;
        }
        // Any protocol and scope, as Windows matches a route only by its identity.
        rtnl_route_set_protocol(route.get(), RTPROT_UNSPEC);
        rtnl_route_set_scope(route.get(), RT_SCOPE_NOWHERE);
        return fromNl(rtnl_route_delete(sock(), route.get(), 0));
    }

    // Returns a fully described route, or null on any allocation failure. The next hop is freed
    // here while no route owns it yet, and route and dst are released through their smart
    // pointers.
    static RoutePtr buildRoute(const RouteRow& row, int index) {
        RoutePtr route(rtnl_route_alloc());
        NlAddrPtr dst = buildAddress(row.destination, row.prefixLength);
        rtnl_nexthop* nh = rtnl_route_nh_alloc();
        if (!route || !dst || nh == nullptr) {
            if (nh != nullptr) {
                rtnl_route_nh_free(nh);
            }
            return nullptr;
        }
        rtnl_route_set_family(route.get(), AF_INET);
        rtnl_route_set_table(route.get(), RT_TABLE_MAIN);
        rtnl_route_set_type(route.get(), RTN_UNICAST);
        rtnl_route_set_priority(route.get(), row.metric);
        rtnl_route_set_dst(route.get(), dst.get());
        rtnl_route_nh_set_ifindex(nh, index);
        // A zero next hop means on-link, so no gateway attribute is set.
        if (!row.nextHop.isZero()) {
            NlAddrPtr gateway = buildAddress(row.nextHop, 32);
            if (!gateway) {
                rtnl_route_nh_free(nh);
                return nullptr;
            }
            rtnl_route_nh_set_gateway(nh, gateway.get());
        }
        rtnl_route_add_nexthop(route.get(), nh);  // the route owns it now
        return route;
    }

    // Guards sock_ and dns_; every public call holds it while touching them.
    std::mutex mutex_;
    SockPtr sock_;
    std::function<void(const std::string&)> log_;
    // Recorded DNS servers, keyed by ifindex. They live only in this object and are lost with it.
    std::map<int, std::vector<Ipv4>> dns_;
};

}  // namespace

// Builds and starts one registration. out is set only when start succeeds; otherwise the
// half-built registration is destroyed here. An empty poll falls back to ::poll, so a caller may
// supply its own. retry is how long a failed wait pauses.
uint32_t netlink::watchChanges(int group, const std::string& kind, std::function<void()> handler,
                               std::function<void(const std::string&)> log,
                               std::unique_ptr<ChangeRegistration>& out, PollFunction poll,
                               std::chrono::milliseconds retry) {
    auto registration =
        std::make_unique<LinuxRegistration>(kind, std::move(handler), std::move(log),
                                            poll ? std::move(poll) : PollFunction(::poll), retry);
    if (uint32_t e = registration->start(group)) {
        return e;
    }
    out = std::move(registration);
    return kErrorSuccess;
}

// Each call makes an independent stack with its own socket, lock and DNS record.
std::unique_ptr<IpStack> createNativeIpStack(std::function<void(const std::string&)> log) {
    return std::make_unique<LinuxIpStack>(std::move(log));
}

}  // namespace tarvo::platform
