// The Unix-socket control channel for real: runs as root, in a private temporary directory.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>
#include <thread>
#include <vector>

#include "tarvo/platform/control_channel.h"
#include "tarvo/platform/error_codes.h"

namespace tarvo::platform {
namespace {

constexpr uid_t kNobody = 65534;

class ChannelLinux : public ::testing::Test {
  protected:
    void SetUp() override {
        if (geteuid() != 0) {
            GTEST_SKIP() << "needs root";
        }
        char tmpl[] = "/tmp/tarvo-channel-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        path_ = dir_ + "/svc.sock";
    }
    void TearDown() override {
        if (!dir_.empty()) {
            ::unlink(path_.c_str());
            ::unlink((path_ + ".lock").c_str());
            ::rmdir(dir_.c_str());
        }
    }

    // In a forked child: drops to nobody and makes a socket for path_ (exits 2 on failure).
    int nobodySocket(sockaddr_un& addr) const {
        if (setgid(kNobody) != 0 || setuid(kNobody) != 0) {
            _exit(2);
        }
        addr = sockaddr_un{};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, path_.c_str());
        return socket(AF_UNIX, SOCK_STREAM, 0);
    }

    // Connects from a child process running as nobody; returns the child's exit status:
    // 0 when the server closed the connection without a byte, 1 on connect failure.
    int connectAsNobody() {
        const pid_t pid = fork();
        if (pid == 0) {
            sockaddr_un addr;
            const int fd = nobodySocket(addr);
            if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
                _exit(1);
            }
            char c = 0;
            _exit(read(fd, &c, 1) == 0 ? 0 : 3);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    std::string dir_;
    std::string path_;
};

TEST_F(ChannelLinux, ServesOneRootClientAndRefusesASecondAtOnce) {
    auto endpoint = nativeChannelEndpoint(path_);
    uint32_t error = 0;
    ASSERT_TRUE(endpoint->prepareSecurity(error));
    auto instance = endpoint->createInstance(error);
    ASSERT_TRUE(instance) << error;
    struct stat st {};
    ASSERT_EQ(stat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    auto accepted = std::async(std::launch::async, [&] {
        uint32_t e = 0;
        return instance->connect(e);
    });
    std::string detail;
    auto client = connectChannel(path_, error, detail);
    ASSERT_TRUE(client) << detail;
    ASSERT_TRUE(accepted.get());

    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(connectChannel(path_, error, detail));
    EXPECT_EQ(error, kErrorPipeBusy);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));

    const uint8_t ping[3] = {1, 2, 3};
    ASSERT_TRUE(client->writeAll(ping, 3, error));
    uint8_t got[3] = {};
    ASSERT_TRUE(instance->readExact(got, 3));
    EXPECT_EQ(std::memcmp(got, ping, 3), 0);
    ASSERT_TRUE(instance->writeAll(ping, 3, error));
    ASSERT_TRUE(client->readExact(got, 3, 1000, error));
    EXPECT_EQ(client->readExact(got, 1, 50, error), false);
    EXPECT_EQ(error, kErrorTimeout);
}

// A service that was killed leaves its socket and the lock file beside it behind; nobody
// listens there, as nobody does while a live service serves its one client. Only the lock
// tells them apart, and a client must say which it is.
TEST_F(ChannelLinux, ADeadServiceIsNotRunningWhereALiveOneIsBusy) {
    uint32_t error = 0;
    std::string detail;
    EXPECT_FALSE(connectChannel(path_, error, detail));
    EXPECT_EQ(error, kErrorFileNotFound);
    EXPECT_EQ(detail, "the service is not running");

    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        auto endpoint = nativeChannelEndpoint(path_);
        uint32_t e = 0;
        auto instance = endpoint->createInstance(e);
        const char c = instance ? 1 : 0;
        (void)!write(ready[1], &c, 1);
        pause();
        _exit(0);
    }
    close(ready[1]);
    char listening = 0;
    ASSERT_EQ(read(ready[0], &listening, 1), 1);
    close(ready[0]);
    ASSERT_EQ(listening, 1);
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    struct stat st {};
    ASSERT_EQ(stat(path_.c_str(), &st), 0) << "the killed service's socket is gone";
    ASSERT_EQ(stat((path_ + ".lock").c_str(), &st), 0);

    EXPECT_FALSE(connectChannel(path_, error, detail));
    EXPECT_EQ(error, kErrorFileNotFound);
    EXPECT_EQ(detail, "the service is not running");

    // The next service takes the address over; while it serves a client it is busy again.
    auto endpoint = nativeChannelEndpoint(path_);
    auto instance = endpoint->createInstance(error);
    ASSERT_TRUE(instance) << error;
    auto accepted = std::async(std::launch::async, [&] {
        uint32_t e = 0;
        return instance->connect(e);
    });
    auto client = connectChannel(path_, error, detail);
    ASSERT_TRUE(client) << detail;
    ASSERT_TRUE(accepted.get());
    EXPECT_FALSE(connectChannel(path_, error, detail));
    EXPECT_EQ(error, kErrorPipeBusy);
    EXPECT_EQ(detail, "busy: another client is connected");
}

TEST_F(ChannelLinux, RefusesNonRootPeersEvenWhenTheFileWouldAdmitThem) {
    auto endpoint = nativeChannelEndpoint(path_);
    uint32_t error = 0;
    auto instance = endpoint->createInstance(error);
    ASSERT_TRUE(instance);
    EXPECT_EQ(connectAsNobody(), 1);  // the 0600 file keeps them out
    // Open the file and the directory up: the credential check must still refuse.
    ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
    ASSERT_EQ(chmod(path_.c_str(), 0666), 0);
    auto accepted = std::async(std::launch::async, [&] {
        uint32_t e = 0;
        const bool ok = instance->connect(e);
        return std::make_pair(ok, e);
    });
    EXPECT_EQ(connectAsNobody(), 0);
    const auto [ok, code] = accepted.get();
    EXPECT_FALSE(ok);
    EXPECT_EQ(code, kErrorAccessDenied);
}

TEST_F(ChannelLinux, CancelEndsAPendingOrLaterConnect) {
    auto endpoint = nativeChannelEndpoint(path_);
    uint32_t error = 0;
    auto instance = endpoint->createInstance(error);
    ASSERT_TRUE(instance);
    auto pending = std::async(std::launch::async, [&] {
        uint32_t e = 0;
        instance->connect(e);
        return e;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    instance->cancel();
    ASSERT_EQ(pending.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(pending.get(), kErrorOperationAborted);
    // A cancel that came first ends the next wait at once too.
    EXPECT_FALSE(instance->connect(error));
    EXPECT_EQ(error, kErrorOperationAborted);
}

TEST_F(ChannelLinux, StopReadingEndsAReadAndLetsWritesThrough) {
    auto endpoint = nativeChannelEndpoint(path_);
    uint32_t error = 0;
    auto instance = endpoint->createInstance(error);
    ASSERT_TRUE(instance);
    auto accepted = std::async(std::launch::async, [&] {
        uint32_t e = 0;
        return instance->connect(e);
    });
    std::string detail;
    auto client = connectChannel(path_, error, detail);
    ASSERT_TRUE(client) << detail;
    ASSERT_TRUE(accepted.get());
    auto read = std::async(std::launch::async, [&] {
        uint8_t b = 0;
        return instance->readExact(&b, 1);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    instance->stopReading();
    ASSERT_EQ(read.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_FALSE(read.get());
    // A request that arrives now is not read, but an answer still goes out and survives the
    // close.
    const uint8_t bytes[3] = {7, 8, 9};
    ASSERT_TRUE(client->writeAll(bytes, 3, error));
    uint8_t got[3] = {};
    EXPECT_FALSE(instance->readExact(got, 3));
    ASSERT_TRUE(instance->writeAll(bytes, 3, error));
    EXPECT_TRUE(instance->flush());
    instance.reset();
    ASSERT_TRUE(client->readExact(got, 3, 1000, error)) << error;
    EXPECT_EQ(got[2], 9);
}

// Like the single-instance pipe, the address belongs to one endpoint at a time: a second copy
// of the service fails (and retries) instead of taking the socket away from the first.
TEST_F(ChannelLinux, ASecondEndpointCannotTakeTheAddressOfALiveOne) {
    auto first = nativeChannelEndpoint(path_);
    uint32_t error = 0;
    auto instance = first->createInstance(error);
    ASSERT_TRUE(instance);

    auto second = nativeChannelEndpoint(path_);
    EXPECT_EQ(second->createInstance(error), nullptr);
    EXPECT_EQ(error, kErrorAccessDenied);

    // The first still owns the address and serves on it.
    auto accepted = std::async(std::launch::async, [&] {
        uint32_t e = 0;
        return instance->connect(e);
    });
    std::string detail;
    auto client = connectChannel(path_, error, detail);
    ASSERT_TRUE(client) << detail;
    EXPECT_TRUE(accepted.get());
    client.reset();

    // Once the first is gone, the second gets the address.
    instance.reset();
    first.reset();
    struct stat st {};
    EXPECT_NE(stat(path_.c_str(), &st), 0);
    auto taken = second->createInstance(error);
    ASSERT_TRUE(taken) << error;
    EXPECT_EQ(stat(path_.c_str(), &st), 0);
}

TEST_F(ChannelLinux, TheEndpointRemovesOnlyTheSocketItBound) {
    auto endpoint = nativeChannelEndpoint(path_);
    uint32_t error = 0;
    ASSERT_TRUE(endpoint->createInstance(error));
    // Someone else's socket now stands at the path.
    ASSERT_EQ(unlink(path_.c_str()), 0);
    const int other = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path_.c_str());
    ASSERT_EQ(bind(other, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    struct stat before {};
    ASSERT_EQ(stat(path_.c_str(), &before), 0);
    endpoint.reset();
    struct stat after {};
    EXPECT_EQ(stat(path_.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    close(other);
}

// The socket appears at its path only by a rename, ready to accept with its final mode: a
// client never meets it bound but not yet listening (refused, which reads as "busy").
TEST_F(ChannelLinux, TheSocketAppearsAtItsPathOnlyWhenItListens) {
    const int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, dir_.c_str(), IN_CREATE | IN_MOVED_TO | IN_ATTRIB), 0);
    const std::string name = path_.substr(dir_.size() + 1);
    auto endpoint = nativeChannelEndpoint(path_);
    for (int round = 0; round < 3; ++round) {  // the first instance and two replacements
        uint32_t error = 0;
        auto instance = endpoint->createInstance(error);
        ASSERT_TRUE(instance) << error;
        alignas(inotify_event) char buffer[4096];
        std::vector<uint32_t> masks;
        for (ssize_t n; (n = read(watch, buffer, sizeof buffer)) > 0;) {
            for (char* p = buffer; p < buffer + n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(p);
                if (event->len > 0 && name == event->name) {
                    masks.push_back(event->mask);
                }
                p += sizeof(inotify_event) + event->len;
            }
        }
        EXPECT_EQ(masks, std::vector<uint32_t>{IN_MOVED_TO}) << "round " << round;
        struct stat st {};
        ASSERT_EQ(stat(path_.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
    close(watch);
}

TEST_F(ChannelLinux, TheClientRefusesAServerThatIsNotRoot) {
    ASSERT_EQ(chmod(dir_.c_str(), 0777), 0);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        sockaddr_un addr;
        const int fd = nobodySocket(addr);
        if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 1) != 0) {
            _exit(1);
        }
        [[maybe_unused]] auto n = write(ready[1], "x", 1);
        const int conn = accept(fd, nullptr, nullptr);
        char c = 0;
        _exit(conn >= 0 && read(conn, &c, 1) == 0 ? 0 : 3);  // never receives a byte
    }
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    uint32_t error = 0;
    std::string detail;
    EXPECT_FALSE(connectChannel(path_, error, detail));
    EXPECT_EQ(error, kErrorAccessDenied);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    close(ready[0]);
    close(ready[1]);
}

// The observer endpoint: one listener for its life, so several root clients are served at
// once, with the same admission as the control channel.
TEST_F(ChannelLinux, TheObserverEndpointServesSeveralClientsAtOnce) {
    auto endpoint = nativeObserverEndpoint(path_, 9);
    uint32_t error = 0;
    ASSERT_TRUE(endpoint->prepareSecurity(error));
    std::vector<std::unique_ptr<ChannelInstance>> served;
    std::vector<std::unique_ptr<ChannelClient>> clients;
    for (int i = 0; i < 3; ++i) {
        auto instance = endpoint->createInstance(error);
        ASSERT_TRUE(instance) << error;
        auto accepted = std::async(std::launch::async, [&] {
            uint32_t e = 0;
            return instance->connect(e);
        });
        std::string detail;
        auto client = connectChannel(path_, error, detail);
        ASSERT_TRUE(client) << detail;
        ASSERT_TRUE(accepted.get());
        served.push_back(std::move(instance));
        clients.push_back(std::move(client));
    }
    struct stat st {};
    ASSERT_EQ(stat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Each carries its own stream.
    for (uint8_t i = 0; i < 3; ++i) {
        ASSERT_TRUE(served[i]->writeAll(&i, 1, error));
    }
    for (uint8_t i = 0; i < 3; ++i) {
        uint8_t got = 0xFF;
        ASSERT_TRUE(clients[i]->readExact(&got, 1, 2000, error)) << error;
        EXPECT_EQ(got, i);
    }
    // A second copy of the service cannot take the address.
    auto rival = nativeObserverEndpoint(path_, 9);
    EXPECT_EQ(rival->createInstance(error), nullptr);
    EXPECT_EQ(error, kErrorAccessDenied);
    // Non-root peers are refused, by the file and by their credentials.
    auto next = endpoint->createInstance(error);
    ASSERT_TRUE(next);
    EXPECT_EQ(connectAsNobody(), 1);
    ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
    ASSERT_EQ(chmod(path_.c_str(), 0666), 0);
    auto refused = std::async(std::launch::async, [&] {
        uint32_t e = 0;
        const bool ok = next->connect(e);
        return std::make_pair(ok, e);
    });
    EXPECT_EQ(connectAsNobody(), 0);
    EXPECT_EQ(refused.get(), std::make_pair(false, kErrorAccessDenied));
    // The clients already served are not disturbed.
    const uint8_t more = 7;
    ASSERT_TRUE(served[1]->writeAll(&more, 1, error));
    uint8_t got = 0;
    ASSERT_TRUE(clients[1]->readExact(&got, 1, 2000, error));
    EXPECT_EQ(got, 7);
}

TEST_F(ChannelLinux, AHungUpInstanceLeavesWhatItWroteForTheClient) {
    auto endpoint = nativeObserverEndpoint(path_, 9);
    uint32_t error = 0;
    auto instance = endpoint->createInstance(error);
    ASSERT_TRUE(instance);
    auto accepted = std::async(std::launch::async, [&] {
        uint32_t e = 0;
        return instance->connect(e);
    });
    std::string detail;
    auto client = connectChannel(path_, error, detail);
    ASSERT_TRUE(client && accepted.get());
    // The client has sent something the server never reads, as a refused observer does.
    const uint8_t request[3] = {1, 2, 3};
    ASSERT_TRUE(client->writeAll(request, sizeof request, error));
    const uint8_t answer[5] = {'h', 'e', 'l', 'l', 'o'};
    ASSERT_TRUE(instance->writeAll(answer, sizeof answer, error));
    instance->hangUp();
    instance.reset();
    uint8_t got[5] = {};
    ASSERT_TRUE(client->readExact(got, sizeof got, 2000, error)) << error;
    EXPECT_EQ(std::vector<uint8_t>(got, got + 5), std::vector<uint8_t>(answer, answer + 5));
    EXPECT_FALSE(client->readExact(got, 1, 2000, error));
}

}  // namespace
}  // namespace tarvo::platform
