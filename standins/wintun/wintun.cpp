// The Wintun library's eleven exports over a Linux TUN device (IFF_TUN | IFF_NO_PI), so that
// the service loads and drives it as it drives wintun.dll and packets really flow.
//
// An adapter is a TUN interface named after the adapter (printable ASCII, at most 15 bytes), held
// for as long as the adapter is open and gone when it is closed; its LUID is the interface index,
// as the Linux IP stack reads LUIDs. A session brings the interface up. Its receive ring takes
// packets from the TUN file descriptor as they are asked for, and the read-wait handle is that
// descriptor, readable whenever the system has queued a packet for the adapter. Its send ring
// hands packets to the TUN device in the order they were allocated. Failures leave the Windows
// error code in errno, the thread's last error on Linux.
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "packet_ring.h"

namespace {

using tarvo::standins::wintun::PacketRing;

constexpr int kErrorFileNotFound = 2;
constexpr int kErrorAccessDenied = 5;
constexpr int kErrorInvalidHandle = 6;
constexpr int kErrorNotEnoughMemory = 8;
constexpr int kErrorHandleEof = 38;
constexpr int kErrorInvalidParameter = 87;
constexpr int kErrorBufferOverflow = 111;
constexpr int kErrorAlreadyExists = 183;
constexpr int kErrorNoMoreItems = 259;
constexpr int kErrorIoDevice = 1117;

constexpr uint32_t kMinRingCapacity = 0x20000;
constexpr uint32_t kMaxRingCapacity = 0x4000000;
// Reported as version 0.14, the library version this stand-in follows.
constexpr uint32_t kDriverVersion = 0x0000000e;

int windowsCode(int error) {
    switch (error) {
        case ENOENT:
        case ENODEV:
            return kErrorFileNotFound;
        case EPERM:
        case EACCES:
            return kErrorAccessDenied;
        case EBADF:
        case EBADFD:
            return kErrorInvalidHandle;
        case ENOMEM:
        case ENOBUFS:
            return kErrorNotEnoughMemory;
        case EINVAL:
            return kErrorInvalidParameter;
        case EBUSY:
        case EEXIST:
            return kErrorAlreadyExists;
        case EIO:
            return kErrorIoDevice;
        default:
            return error;
    }
}

// Sets the thread's last error and gives the call's failure value.
template <typename T>
T fail(int code, T value) {
    errno = code;
    return value;
}

struct Guid {
    uint32_t data1;
    uint16_t data2;
    uint16_t data3;
    uint8_t data4[8];
};

struct Adapter {
    int fd = -1;
    std::string name;
    unsigned index = 0;
};

struct Session {
    explicit Session(Adapter* owner, uint32_t capacity)
        : adapter(owner), receiveRing(capacity), sendRing(capacity) {}
    Adapter* adapter;
    std::mutex receiveLock;
    PacketRing receiveRing;
    std::mutex sendLock;
    PacketRing sendRing;
};

// Names here are printable ASCII without "/" or ":", of at most 15 bytes, as the kernel
// takes them; any other is refused.
bool interfaceName(const char16_t* name, std::string& out) {
    out.clear();
    for (const char16_t* c = name; c != nullptr && *c != 0; ++c) {
        if (*c <= u' ' || *c == u'/' || *c == u':' || *c >= 0x7F) {
            return false;
        }
        out.push_back(static_cast<char>(*c));
    }
    return !out.empty() && out.size() < IFNAMSIZ;
}

int setLinkUp(const std::string& name) {
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        return errno;
    }
    ifreq request{};
    std::memcpy(request.ifr_name, name.c_str(), name.size());
    int error = 0;
    if (ioctl(s, SIOCGIFFLAGS, &request) != 0) {
        error = errno;
    } else if ((request.ifr_flags & IFF_UP) == 0) {
        request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
        if (ioctl(s, SIOCSIFFLAGS, &request) != 0) {
            error = errno;
        }
    }
    ::close(s);
    return error;
}

}  // namespace

#define WINTUN_EXPORT extern "C" __attribute__((visibility("default")))

WINTUN_EXPORT void* WintunCreateAdapter(const char16_t* name, const char16_t* tunnelType,
                                        const Guid* requestedGuid) {
    (void)tunnelType;     // Linux has no adapter types
    (void)requestedGuid;  // nor interface GUIDs
    std::string ifname;
    if (!interfaceName(name, ifname)) {
        return fail<void*>(kErrorInvalidParameter, nullptr);
    }
    const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return fail<void*>(windowsCode(errno), nullptr);
    }
    ifreq request{};
    request.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::memcpy(request.ifr_name, ifname.c_str(), ifname.size());
    if (ioctl(fd, TUNSETIFF, &request) != 0) {
        const int error = errno;
        ::close(fd);
        return fail<void*>(windowsCode(error), nullptr);
    }
    auto* adapter = new (std::nothrow) Adapter;
    if (adapter == nullptr) {
        ::close(fd);
        return fail<void*>(kErrorNotEnoughMemory, nullptr);
    }
    adapter->fd = fd;
    adapter->name = request.ifr_name;
    adapter->index = if_nametoindex(request.ifr_name);
    return adapter;
}

WINTUN_EXPORT void WintunCloseAdapter(void* handle) {
    auto* adapter = static_cast<Adapter*>(handle);
    if (adapter == nullptr) {
        return;
    }
    // The last descriptor of a non-persistent TUN device removes the interface.
    ::close(adapter->fd);
    delete adapter;
}

WINTUN_EXPORT void WintunGetAdapterLUID(void* handle, uint64_t* luid) {
    *luid = static_cast<Adapter*>(handle)->index;
}

WINTUN_EXPORT uint32_t WintunGetRunningDriverVersion() {
    if (access("/dev/net/tun", R_OK | W_OK) != 0) {
        return fail<uint32_t>(kErrorFileNotFound, 0);
    }
    return kDriverVersion;
}

WINTUN_EXPORT void* WintunStartSession(void* handle, uint32_t capacity) {
    auto* adapter = static_cast<Adapter*>(handle);
    if (adapter == nullptr) {
        return fail<void*>(kErrorInvalidHandle, nullptr);
    }
    if (capacity < kMinRingCapacity || capacity > kMaxRingCapacity ||
        (capacity & (capacity - 1)) != 0) {
        return fail<void*>(kErrorInvalidParameter, nullptr);
    }
    if (const int error = setLinkUp(adapter->name)) {
        return fail<void*>(windowsCode(error), nullptr);
    }
    auto* session = new (std::nothrow) Session(adapter, capacity);
    if (session == nullptr) {
        return fail<void*>(kErrorNotEnoughMemory, nullptr);
    }
    return session;
}

WINTUN_EXPORT void WintunEndSession(void* handle) {
    delete static_cast<Session*>(handle);
}

WINTUN_EXPORT void* WintunGetReadWaitEvent(void* handle) {
    return reinterpret_cast<void*>(
        static_cast<intptr_t>(static_cast<Session*>(handle)->adapter->fd));
}

WINTUN_EXPORT uint8_t* WintunReceivePacket(void* handle, uint32_t* packetSize) {
    auto* session = static_cast<Session*>(handle);
    std::lock_guard lock(session->receiveLock);
    uint8_t* slot = session->receiveRing.allocate(PacketRing::kMaxPacket);
    if (slot == nullptr) {
        // The ring is full of packets not yet released: the driver drops what arrives.
        uint8_t scratch[PacketRing::kMaxPacket];
        while (read(session->adapter->fd, scratch, sizeof scratch) > 0) {
        }
        return fail<uint8_t*>(kErrorNoMoreItems, nullptr);
    }
    const ssize_t length = read(session->adapter->fd, slot, PacketRing::kMaxPacket);
    if (length <= 0) {
        const int error = length == 0 ? EAGAIN : errno;
        session->receiveRing.cancelLast(slot);
        if (error == EAGAIN || error == EINTR) {
            return fail<uint8_t*>(kErrorNoMoreItems, nullptr);
        }
        return fail<uint8_t*>(error == EBADF ? kErrorHandleEof : windowsCode(error), nullptr);
    }
    session->receiveRing.shrinkLast(slot, static_cast<uint32_t>(length));
    *packetSize = static_cast<uint32_t>(length);
    return slot;
}

WINTUN_EXPORT void WintunReleaseReceivePacket(void* handle, const uint8_t* packet) {
    auto* session = static_cast<Session*>(handle);
    std::lock_guard lock(session->receiveLock);
    if (session->receiveRing.markDone(packet)) {
        session->receiveRing.reclaim({});
    }
}

WINTUN_EXPORT uint8_t* WintunAllocateSendPacket(void* handle, uint32_t packetSize) {
    auto* session = static_cast<Session*>(handle);
    if (packetSize > PacketRing::kMaxPacket) {
        return fail<uint8_t*>(kErrorInvalidParameter, nullptr);
    }
    std::lock_guard lock(session->sendLock);
    uint8_t* packet = session->sendRing.allocate(packetSize);
    if (packet == nullptr) {
        return fail<uint8_t*>(kErrorBufferOverflow, nullptr);
    }
    return packet;
}

WINTUN_EXPORT void WintunSendPacket(void* handle, const uint8_t* packet) {
    auto* session = static_cast<Session*>(handle);
    std::lock_guard lock(session->sendLock);
    if (!session->sendRing.markDone(packet)) {
        return;
    }
    // Packets leave in the order they were allocated; one the device refuses is lost, as a
    // packet the system drops.
    const int fd = session->adapter->fd;
    session->sendRing.reclaim([fd](const uint8_t* data, uint32_t size) {
        const ssize_t written = write(fd, data, size);
        (void)written;
    });
}
