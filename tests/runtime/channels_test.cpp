// Channels of the run time: broadcast, watched value and change notice,
// unbounded queue, one-shot reply, semaphore.

#include "runtime/broadcast.h"
#include "runtime/oneshot.h"
#include "runtime/runtime_test_util.h"
#include "runtime/semaphore.h"
#include "runtime/unbounded_queue.h"
#include "runtime/watch.h"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <optional>
#include <string>
#include <vector>

namespace tvm::runtime {
namespace {

using testing::RuntimeTest;
using testing::until;
namespace asio = boost::asio;

// ---------------------------------------------------------------- broadcast

TEST_F(RuntimeTest, BroadcastReceiverThatFellBehindIsToldOnceThenGoesOnFromOldest) {
  // Capacity 16 with 17 sends means message "0" is overwritten before the receiver reads anything;
  // each send reports the single subscriber it reached.
  Broadcast<std::string> feed(16);
  auto rx = feed.subscribe();
  for (int i = 0; i < 17; ++i) {
    auto sent = feed.send(std::to_string(i));
    ASSERT_TRUE(sent.ok());
    EXPECT_EQ(*sent, 1u);
  }
  // The first receive reports the lag and how many messages were lost, instead of a value; the
  // next 16 receives deliver "1" through "16" in order.
  run([&]() -> asio::awaitable<void> {
    BroadcastRecv<std::string> first = co_await rx.recv();
    EXPECT_TRUE(first.is_lagged());
    EXPECT_EQ(first.skipped, 1u);
    for (int i = 1; i <= 16; ++i) {
      BroadcastRecv<std::string> got = co_await rx.recv();
      EXPECT_TRUE(got.is_message());
      if (got.is_message()) {
        EXPECT_EQ(*got.message, std::to_string(i));
      }
    }
  }());
  EXPECT_FALSE(rx.try_recv().has_value());  // caught up, nothing more
}

TEST_F(RuntimeTest, BroadcastHandsEveryReceiverTheSameBuffer) {
  Broadcast<std::string> feed(16);
  auto a = feed.subscribe();
  auto b = feed.subscribe();
  // Sent as a shared pointer to const; the pointer comparisons below check that both receivers got
  // this same object.
  auto text = std::make_shared<const std::string>(std::string(4096, 'x'));
  auto sent = feed.send(text);
  ASSERT_TRUE(sent.ok());
  // send returns how many receivers it reached, here both subscribers.
  EXPECT_EQ(*sent, 2u);
  auto got_a = a.try_recv();
  auto got_b = b.try_recv();
  ASSERT_TRUE(got_a && got_a->is_message());
  ASSERT_TRUE(got_b && got_b->is_message());
  EXPECT_EQ(got_a->message.get(), text.get());
  EXPECT_EQ(got_b->message.get(), text.get());
}

TEST_F(RuntimeTest, BroadcastWithoutReceiversFailsAndKeepsNothing) {
  Broadcast<std::string> feed(16);
  // With no receiver the send fails and the message is kept nowhere, so a later subscriber cannot
  // see it.
  EXPECT_FALSE(feed.send(std::string("antes")).ok());
  {
    auto gone = feed.subscribe();
    EXPECT_EQ(feed.receiver_count(), 1u);
  }
  // Destroying a receiver unsubscribes it at once.
  EXPECT_EQ(feed.receiver_count(), 0u);
  EXPECT_FALSE(feed.send(std::string("depois")).ok());
  auto late = feed.subscribe();  // starts at the next message only
  EXPECT_FALSE(late.try_recv().has_value());
}

TEST_F(RuntimeTest, BroadcastWakesWaitingReceiverAndReportsCloseAfterTheRest) {
  // Held by unique_ptr so the test can destroy the sender while the receiver task is still
  // waiting.
  auto feed = std::make_unique<Broadcast<int>>(4);
  auto rx = feed->subscribe();
  // The receiver is passed by reference; it outlives the task because the task is joined before
  // the test body ends.
  auto waiting = spawn(*runtime_, [](Broadcast<int>::Receiver& r) -> asio::awaitable<std::vector<int>> {
    std::vector<int> seen;
    for (;;) {
      BroadcastRecv<int> got = co_await r.recv();
      if (got.is_closed()) break;
      if (got.is_message()) seen.push_back(*got.message);
    }
    co_return seen;
  }(rx));
  // Sending only after the task is parked makes the test cover the wake-up path, not messages that
  // were already queued.
  run(until([&] { return feed->waiting() == 1; }));
  ASSERT_TRUE(feed->send(7).ok());
  ASSERT_TRUE(feed->send(8).ok());
  feed.reset();  // sender gone: closed once both are received
  auto seen = run(waiting.join());
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(*seen, (std::vector<int>{7, 8}));
}

// ------------------------------------------------ watched value and notice

TEST_F(RuntimeTest, ChangeNoticeCoalescesNoticesMadeBeforeTheWait) {
  // The notice counts every notify, while each receiver only tracks whether something changed
  // since it last looked.
  ChangeNotice notice;
  notice.notify();  // before subscribing: not seen by the receiver
  auto rx = notice.subscribe();
  EXPECT_FALSE(rx.has_changed());
  notice.notify();
  notice.notify();
  notice.notify();
  // The count includes the notice made before subscribing: 1 + 3 = 4.
  EXPECT_EQ(notice.count(), 4u);
  // changed returns at once because notices are pending, and it consumes all of them.
  run([&]() -> asio::awaitable<void> { EXPECT_TRUE(co_await rx.changed()); }());
  EXPECT_FALSE(rx.has_changed());  // the three notices gave one wake-up
}

TEST_F(RuntimeTest, ChangeNoticeWakesEveryWaiterAndReportsItsEnd) {
  auto notice = std::make_unique<ChangeNotice>();
  auto rx1 = notice->subscribe();
  auto rx2 = notice->subscribe();
  // Returns whether a change came; false means the notice itself was destroyed.
  auto wait = [](ChangeNotice::Receiver& rx) -> asio::awaitable<bool> { co_return co_await rx.changed(); };
  auto t1 = spawn(*runtime_, wait(rx1));
  auto t2 = spawn(*runtime_, wait(rx2));
  // Both tasks must be parked before notify, so this one notify is shown to wake each of them.
  run(until([&] { return notice->waiting() == 2; }));
  notice->notify();
  EXPECT_EQ(run(t1.join()), std::optional<bool>(true));
  EXPECT_EQ(run(t2.join()), std::optional<bool>(true));
  // Once the notice is destroyed, changed returns false instead of waiting.
  notice.reset();
  run([&]() -> asio::awaitable<void> { EXPECT_FALSE(co_await rx1.changed()); }());
}

TEST_F(RuntimeTest, WatchReportsTheLatestValueOnce) {
  // The version goes up with each send or modify, so two sends and one modify give 3.
  Watch<std::string> mode("real");
  auto rx = mode.subscribe();
  EXPECT_EQ(rx.borrow(), "real");
  mode.send("demo");
  mode.send("real");
  mode.modify([](std::string& v) { v += "!"; });
  EXPECT_EQ(mode.version(), 3u);
  run([&]() -> asio::awaitable<void> {
    // Only the latest value is seen and the intermediate "demo" is skipped; borrow_and_update
    // marks it as seen, so has_changed turns false.
    EXPECT_TRUE(co_await rx.changed());
    EXPECT_EQ(rx.borrow_and_update(), "real!");
    EXPECT_FALSE(rx.has_changed());
  }());
}

// ----------------------------------------------------------------- queue

TEST_F(RuntimeTest, QueueKeepsOrderAndEndsWhenEverySenderIsGone) {
  // Senders can be copied, and the queue stays open while any copy is alive.
  auto [tx, rx] = make_unbounded_queue<std::string>();
  auto tx2 = tx;
  EXPECT_TRUE(tx.send("a"));
  EXPECT_TRUE(tx2.send("b"));
  EXPECT_TRUE(tx.send("c"));
  {
    // Moving both senders into this scope drops them and closes the sending side; values already
    // queued can still be received.
    auto dropped = std::move(tx);
    auto dropped2 = std::move(tx2);
  }
  run([&]() -> asio::awaitable<void> {
    std::vector<std::string> got;
    while (std::optional<std::string> s = co_await rx.recv()) got.push_back(*s);
    EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "c"}));
  }());
}

TEST_F(RuntimeTest, QueueRefusesSendsOnceReceiverClosedOrGone) {
  auto [tx, rx] = make_unbounded_queue<int>();
  EXPECT_TRUE(tx.send(1));
  // close stops new sends but keeps what is already queued.
  rx.close();
  EXPECT_FALSE(tx.send(2));
  EXPECT_TRUE(tx.is_closed());
  EXPECT_EQ(rx.try_recv(), std::optional<int>(1));  // queued before the close
  // Once the queued value is taken, recv on a closed queue gives nullopt instead of waiting.
  run([&]() -> asio::awaitable<void> { EXPECT_EQ(co_await rx.recv(), std::nullopt); }());

  auto [tx3, rx3] = make_unbounded_queue<int>();
  { auto gone = std::move(rx3); }
  // A dropped receiver also makes every send fail.
  EXPECT_FALSE(tx3.send(3));
}

TEST_F(RuntimeTest, QueueWakesReceiverFromAnotherTask) {
  auto [tx, rx] = make_unbounded_queue<int>();
  // Adds values until recv gives nullopt, which happens only after the writer task ends and its
  // moved-in sender is destroyed.
  auto reader = spawn(*runtime_, [](UnboundedQueue<int>::Receiver& r) -> asio::awaitable<int> {
    int sum = 0;
    while (auto v = co_await r.recv()) sum += *v;
    co_return sum;
  }(rx));
  auto writer = spawn(*runtime_, [](UnboundedQueue<int>::Sender s) -> asio::awaitable<void> {
    for (int i = 1; i <= 100; ++i) s.send(i);
    co_return;
  }(std::move(tx)));
  // 1 + 2 + ... + 100 = 5050, so every value arrived exactly once.
  EXPECT_EQ(run(reader.join()), std::optional<int>(5050));
  // For a void task join gives a bool, true here because the writer completed.
  EXPECT_TRUE(run(writer.join()));
}

// -------------------------------------------------------------- one-shot

TEST_F(RuntimeTest, OneShotDeliversValueOrClosesWhenSenderDropped) {
  // A one-shot carries a single value; recv gives nullopt if the sender goes away without sending.
  auto [tx, rx] = make_oneshot<std::string>();
  auto waiter =
      spawn(*runtime_, [](OneShot<std::string>::Receiver r) -> asio::awaitable<std::optional<std::string>> {
        co_return co_await r.recv();
      }(std::move(rx)));
  EXPECT_TRUE(tx.send("resposta"));
  // Nested optional: the outer one comes from join of a completed task, the inner one from recv.
  EXPECT_EQ(run(waiter.join()), std::optional<std::optional<std::string>>("resposta"));

  auto [tx2, rx2] = make_oneshot<std::string>();
  { auto dropped = std::move(tx2); }
  run([&]() -> asio::awaitable<void> { EXPECT_EQ(co_await rx2.recv(), std::nullopt); }());

  auto [tx3, rx3] = make_oneshot<int>();
  { auto gone = std::move(rx3); }
  // Once the receiver is gone, the sender reports closed and send returns false.
  EXPECT_TRUE(tx3.is_closed());
  EXPECT_FALSE(tx3.send(1));
}

// ------------------------------------------------------------- semaphore

TEST_F(RuntimeTest, SemaphoreServesWaitersInArrivalOrder) {
  // One permit, which the test body takes, so every spawned waiter has to queue.
  Semaphore sem(1);
  std::vector<int> order;
  run([&]() -> asio::awaitable<void> {
    auto held = sem.try_acquire();
    EXPECT_TRUE(held.has_value());
    auto ex = co_await asio::this_coro::executor;
    // Each waiter is in line before the next one starts.
    for (std::size_t i = 1; i <= 3; ++i) {
      asio::co_spawn(
          ex,
          [](Semaphore& s, std::vector<int>& out, int id) -> asio::awaitable<void> {
            auto permit = co_await s.acquire();
            // An empty permit means the semaphore was closed, and then nothing is recorded.
            if (permit) out.push_back(id);
          }(sem, order, static_cast<int>(i)),
          asio::detached);
      // Waiting until i tasks are queued fixes the arrival order before the next waiter is
      // spawned.
      co_await until([&] { return sem.waiting() == i; });
    }
    EXPECT_FALSE(sem.try_acquire().has_value());  // no overtaking the line
    held.reset();                                 // 1, then 2, then 3
    co_await until([&] { return order.size() == 3; });
  }());
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  // Each waiter's permit goes back to the semaphore when its coroutine ends, so the single permit
  // is free again.
  EXPECT_EQ(sem.available_permits(), 1u);
}

TEST_F(RuntimeTest, SemaphorePermitReturnsWhenItsTaskIsCancelled) {
  auto sem = std::make_shared<Semaphore>(2);
  auto [started_tx, started_rx] = make_oneshot<bool>();
  auto holder = spawn(
      *runtime_, [](std::shared_ptr<Semaphore> s, OneShot<bool>::Sender started) -> asio::awaitable<void> {
        auto permit = co_await s->acquire();
        started.send(permit.has_value());
        co_await sleep_for(std::chrono::hours(1));
      }(sem, std::move(started_tx)));
  // The one-shot tells the test that the permit is held before the cancel, so checking for 1 free
  // permit does not race the task.
  EXPECT_EQ(run(started_rx.recv()), std::optional<bool>(true));
  EXPECT_EQ(sem->available_permits(), 1u);
  holder.cancel();
  EXPECT_FALSE(run(holder.join()));
  // Cancelling interrupts the hour-long sleep, and unwinding the coroutine gives its permit back,
  // so the count returns to 2.
  EXPECT_EQ(holder.end(), TaskEnd::kCancelled);
  EXPECT_EQ(sem->available_permits(), 2u);
}

TEST_F(RuntimeTest, SemaphoreCloseWakesWaitersWithNothing) {
  // No permits, so the waiter has to park.
  auto sem = std::make_shared<Semaphore>(0);
  auto waiter = spawn(*runtime_, [](std::shared_ptr<Semaphore> s) -> asio::awaitable<bool> {
    co_return (co_await s->acquire()).has_value();
  }(sem));
  run(until([&] { return sem->waiting() == 1; }));
  sem->close();
  // A waiter woken by close gets an empty permit, so the task returns false.
  EXPECT_EQ(run(waiter.join()), std::optional<bool>(false));
  // After close, added permits still cannot be taken.
  sem->add_permits(1);
  EXPECT_FALSE(sem->try_acquire().has_value());
}

}  // namespace
}  // namespace tvm::runtime
