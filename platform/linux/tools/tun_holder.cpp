// Test probe: attaches to (or creates) the TUN device NAME and keeps it open, so that it has
// carrier as a tunnel adapter in use does, until standard input closes or a signal ends it.
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    if (argc != 2 || std::strlen(argv[1]) >= IFNAMSIZ) {
        std::fprintf(stderr, "usage: tun_holder NAME\n");
        return 2;
    }
    const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        std::fprintf(stderr, "open /dev/net/tun: %s\n", std::strerror(errno));
        return 1;
    }
    ifreq request{};
    request.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strncpy(request.ifr_name, argv[1], IFNAMSIZ - 1);
    if (::ioctl(fd, TUNSETIFF, &request) < 0) {
        std::fprintf(stderr, "TUNSETIFF %s: %s\n", argv[1], std::strerror(errno));
        return 1;
    }
    std::printf("attached %s\n", request.ifr_name);
    std::fflush(stdout);
    char buffer[256];
    while (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
    }
    ::close(fd);
    return 0;
}
