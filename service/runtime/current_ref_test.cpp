/*
 * Checks CurrentRef's two promises with a fake server that reports through a shared flag whether
 * it is still alive. In the first test, a poster thread calling with() never reaches the server
 * after take() returns. In the second, reset() destroys the component it replaces.
 */
#include "service/runtime/current_ref.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace tarvo::tunnel {
namespace {

// Stands for the control-channel server: posting must never meet a destroyed one.
struct FakeServer {
    // The constructor raises the flag and the destructor lowers it, so the test can read liveness
    // through the flag from outside the object.
    explicit FakeServer(std::atomic<bool>& alive) : alive(alive) { alive = true; }
    ~FakeServer() { alive = false; }

    void postEvent() {
        // Widen the window in which a racing teardown would be caught.
        for (int i = 0; i < 50; ++i) {
            // Each of the 50 reads made while the flag says destroyed adds one to the counter. The
            // counter is static, so it outlives every server across all rounds.
            if (!alive.load()) {
                ++postsToDeadServer;
            }
        }
        ++posts;
    }

    std::atomic<bool>& alive;
    std::atomic<int> posts{0};
    static inline std::atomic<int> postsToDeadServer{0};
};

TEST(CurrentRef, ACallbackNeverMeetsAComponentBeingTornDown) {
    for (int round = 0; round < 50; ++round) {
        CurrentRef<FakeServer> ref;
        std::atomic<bool> alive{false};
        ref.reset(std::make_unique<FakeServer>(alive));
        std::atomic<bool> done{false};
        std::atomic<int> delivered{0};
        std::thread poster([&] {
            while (!done) {
                if (ref.with([](FakeServer& s) { s.postEvent(); })) {
                    ++delivered;
                }
            }
        });
        // Waiting for at least 10 delivered posts makes take() race a poster that is actively
        // posting, not one that has not started yet.
        while (delivered.load() < 10) {
            std::this_thread::yield();
        }
        // What the runtime's stop does: take the reference, then stop and destroy outside it.
        auto server = ref.take();
        const int postsAtTake = server->posts.load();
        // 200 microseconds gives the poster time to post again if take() had not shut it out, so
        // the post count must stay where it was.
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        EXPECT_EQ(server->posts.load(), postsAtTake) << "a post arrived after take";
        // The server is destroyed while the poster still loops; from here on, its with() calls
        // find no component and return false.
        server.reset();
        done = true;
        poster.join();
    }
    EXPECT_EQ(FakeServer::postsToDeadServer.load(), 0);
}

TEST(CurrentRef, ResetReplacesAndDestroysThePrevious) {
    CurrentRef<FakeServer> ref;
    std::atomic<bool> first{false};
    std::atomic<bool> second{false};
    ref.reset(std::make_unique<FakeServer>(first));
    ref.reset(std::make_unique<FakeServer>(second));
    EXPECT_FALSE(first);
    EXPECT_TRUE(second);
    EXPECT_TRUE(ref.with([](FakeServer&) {}));
    // The result of take() is discarded, so the server is destroyed at the end of this statement,
    // which is why the second flag reads false next.
    ref.take();
    EXPECT_FALSE(second);
    EXPECT_FALSE(ref.with([](FakeServer&) {}));
}

}  // namespace
}  // namespace tarvo::tunnel
