/*
 * Checks run loops and dispatch queues by posting small tasks and looking at the order they ran
 * in, the thread they ran on and whether they ran at all. Tasks report through captured locals,
 * promises and an atomic, so a test has to wait for them, by a join, a sync or a future, before it
 * reads the result or lets those locals go.
 */
#include <atomic>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "Platform/Dispatch/Dispatch.hpp"

namespace tesk::platform {
namespace {

using namespace std::chrono_literals;

TEST(RunLoop, RunsPostedTasksInOrderOnTheRunningThreadUntilStopped) {
    RunLoop loop;
    std::vector<int> order;
    std::thread::id ranOn;
    std::thread poster([&] {
        for (int i = 0; i < 5; ++i) loop.post([&, i] { order.push_back(i); });
        loop.post([&] {
            ranOn = std::this_thread::get_id();
            loop.stop();
        });
        loop.post([&] { order.push_back(99); });  // after stop: waits for the next run
    });
    loop.run();
    // run() can return before the poster has posted 99. The join makes sure that task is queued
    // before the runs below, which count on finding it there.
    poster.join();
    EXPECT_EQ(ranOn, std::this_thread::get_id());
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_FALSE(loop.isRunning());

    loop.stop();  // a stop before run() is kept: this run returns at once
    loop.run();
    // 99 is still waiting, so the last entry stays 4. The next run takes 99 first and only then
    // the stop posted after it.
    EXPECT_EQ(order.back(), 4);
    loop.post([&] { loop.stop(); });
    loop.run();
    EXPECT_EQ(order.back(), 99);
}

TEST(RunLoop, RunForReturnsWhenTheLimitPasses) {
    RunLoop loop;
    // Nobody stops the loop here, so the limit ends the run and the result is false. Below, the
    // queued stop ends it and 10s is only an upper bound.
    EXPECT_FALSE(loop.runFor(20ms));
    loop.post([&] { loop.stop(); });
    EXPECT_TRUE(loop.runFor(10s));
}

TEST(DispatchQueue, SerialQueueKeepsOrderOnOneThread) {
    DispatchQueue queue("serial");
    std::vector<int> order;
    std::set<std::thread::id> threads;
    for (int i = 0; i < 100; ++i) {
        queue.async([&, i] {
            order.push_back(i);
            threads.insert(std::this_thread::get_id());
        });
    }
    // Neither container has a lock. The empty sync gets its turn after the 100 tasks queued before
    // it, so reading them from this thread afterwards is no race.
    queue.sync([] {});
    ASSERT_EQ(order.size(), 100u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
    EXPECT_EQ(threads.size(), 1u);
}

TEST(DispatchQueue, GlobalQueueRunsTasksConcurrently) {
    // Two tasks that each wait for the other only finish when run at once.
    std::promise<void> a, b;
    auto fa = a.get_future().share();
    auto fb = b.get_future().share();
    std::promise<bool> done1, done2;
    DispatchQueue::global().async([&] {
        a.set_value();
        // The limit turns a queue that runs one task at a time into a false result instead of a
        // hang.
        done1.set_value(fb.wait_for(10s) == std::future_status::ready);
    });
    DispatchQueue::global().async([&] {
        b.set_value();
        done2.set_value(fa.wait_for(10s) == std::future_status::ready);
    });
    EXPECT_TRUE(done1.get_future().get());
    EXPECT_TRUE(done2.get_future().get());
}

TEST(DispatchQueue, DelayedTaskRunsLaterOrNotAtAllOnceTheQueueIsGone) {
    std::promise<std::thread::id> ran;
    std::atomic<bool> ranOnGoneQueue{false};
    {
        DispatchQueue queue("delayed");
        queue.asyncAfter(1ms, [&] { ran.set_value(std::this_thread::get_id()); });
        auto id = ran.get_future();
        ASSERT_EQ(id.wait_for(10s), std::future_status::ready);
        EXPECT_NE(id.get(), std::this_thread::get_id());
    }
    std::promise<void> later;
    {
        // The queue goes at the end of this block, long before the 50ms are over.
        DispatchQueue gone("gone");
        gone.asyncAfter(50ms, [&] { ranOnGoneQueue = true; });
    }
    // The same delay on a live queue marks when the dropped task would have run.
    DispatchQueue::global().asyncAfter(100ms, [&] { later.set_value(); });
    ASSERT_EQ(later.get_future().wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(ranOnGoneQueue);
}

TEST(DispatchQueue, MainQueuePostsToTheMainRunLoop) {
    std::thread::id ranOn;
    std::thread other([&] {
        DispatchQueue::main().async([&] {
            ranOn = std::this_thread::get_id();
            RunLoop::main().stop();
        });
    });
    RunLoop::main().run();
    other.join();
    EXPECT_EQ(ranOn, std::this_thread::get_id());
}

}  // namespace
}  // namespace tesk::platform
