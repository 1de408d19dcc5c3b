// The connection registry alone: which connections it closes to make room.

#include "net/connection_limit.h"
#include "runtime/runtime.h"
#include "runtime/task.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace tvm::net {
namespace {

using namespace std::chrono_literals;

boost::asio::awaitable<void> hold() {
  co_await runtime::sleep_for(std::chrono::hours(1));
}

ConnectionRegistry::Address address(const char* text) {
  return boost::asio::ip::make_address(text);
}

TEST(ConnectionRegistryTest, ClosesTheUnidentifiedFirstThenTheLongestIdleNeverTheBusy) {
  auto runtime = runtime::build_runtime();
  // One address may take the whole cap here.
  auto registry = std::make_shared<ConnectionRegistry>(4, 4);
  const auto here = address("127.0.0.1");
  struct Held {
    std::string name;
    PeerState state;
    ConnectionSlot slot;
    runtime::TaskHandle<void> task;
  };
  // Registered in this order; the idle ones become idle in this order too.
  std::vector<Held> held;
  for (auto [name, state] :
       {std::pair{"busy", PeerState::kBusy}, std::pair{"idle-old", PeerState::kIdle},
        std::pair{"silent", PeerState::kUnidentified}, std::pair{"idle-new", PeerState::kIdle}}) {
    auto slot = registry->add(here);
    ASSERT_TRUE(slot);
    slot->set_state(state);
    auto task = runtime::spawn(*runtime, hold());
    registry->attach(slot->id(), task);
    held.push_back(Held{name, state, *slot, std::move(task)});
  }
  ASSERT_EQ(registry->size(), 4u);

  // Only the tasks cancelled so far have ended: the others sleep an hour.
  const auto ended = [&] {
    std::string out;
    for (const Held& h : held) out += h.task.is_finished() ? h.name + " " : "";
    return out;
  };
  const auto wait_end = [&](std::size_t i) {
    auto task = held[i].task;
    (void)runtime::block_on(*runtime, task.join());
    registry->forget(held[i].slot.id());
  };

  // At the cap, a newcomer closes the silent one.
  auto fifth = registry->add(here);
  ASSERT_TRUE(fifth);
  fifth->set_state(PeerState::kBusy);
  wait_end(2);
  EXPECT_EQ(ended(), "silent ");
  // Then the idle ones, the longest idle first; a touched connection is fresh.
  held[1].slot.touch();
  EXPECT_EQ(registry->make_room(1), 1u);
  wait_end(3);
  EXPECT_EQ(ended(), "silent idle-new ");
  EXPECT_EQ(registry->make_room(1), 1u);
  wait_end(1);
  EXPECT_EQ(ended(), "idle-old silent idle-new ");
  // Busy connections are never closed for room.
  EXPECT_EQ(registry->make_room(5), 0u);
  EXPECT_FALSE(held[0].task.is_finished());
  registry->forget(fifth->id());
  // Every connection busy: no room can be made.
  for (int i = 0; i < 3; ++i) {
    auto slot = registry->add(here);
    ASSERT_TRUE(slot);
    slot->set_state(PeerState::kBusy);
  }
  EXPECT_FALSE(registry->add(here));
  registry->close_all();
  auto busy = held[0].task;
  (void)runtime::block_on(*runtime, busy.join());
  EXPECT_EQ(busy.end(), runtime::TaskEnd::kCancelled);
}

TEST(ConnectionRegistryTest, AnAddressPastItsShareMakesRoomOnlyAmongItsOwnConnections) {
  auto registry = std::make_shared<ConnectionRegistry>(8, 2);
  struct Arrival {
    const char* peer;
    bool added;
  };
  // Every connection added stays busy: none can be closed for room.
  const Arrival arrivals[] = {
      {"10.0.0.1", true},        {"10.0.0.1", true},
      {"10.0.0.1", false},  // its share is taken, though the cap has room
      {"10.0.0.2", true},        {"2001:db8::1", true},
      {"2001:db8::ffff", true},  {"2001:db8::2", false},  // one /64 is one machine
      {"2001:db8:0:1::1", true},
  };
  std::vector<ConnectionSlot> busy;
  for (const Arrival& a : arrivals) {
    SCOPED_TRACE(a.peer);
    auto slot = registry->add(address(a.peer));
    EXPECT_EQ(slot.has_value(), a.added);
    if (slot) {
      slot->set_state(PeerState::kBusy);
      busy.push_back(*slot);
    }
  }
  EXPECT_EQ(registry->size(), 6u);
  EXPECT_EQ(registry->closed_for_room(), 0u);

  // 10.0.0.2 fills its share with an idle connection, and another address
  // a silent one; past its share 10.0.0.2 closes its own idle connection,
  // never the silent one of the other address.
  auto idle = registry->add(address("10.0.0.2"));
  ASSERT_TRUE(idle);
  idle->set_state(PeerState::kIdle);
  ASSERT_TRUE(registry->add(address("10.0.0.3")));
  EXPECT_TRUE(registry->add(address("10.0.0.2")));
  EXPECT_EQ(registry->closed_for_room(), 1u);
  EXPECT_EQ(registry->size(), 8u);
  // A connection that ends gives its address's place back.
  registry->forget(busy.front().id());
  EXPECT_TRUE(registry->add(address("10.0.0.1")));
}

TEST(ConnectionRegistryTest, AddressesThatTogetherFillTheCapCloseTheirOwnFirst) {
  auto runtime = runtime::build_runtime();
  // Two flooding addresses each within their share of 3 fill the cap of 6
  // together, after a stream of another machine that has been idle longest.
  auto registry = std::make_shared<ConnectionRegistry>(6, 3);
  struct Held {
    std::string name;
    ConnectionSlot slot;
    runtime::TaskHandle<void> task;
  };
  std::vector<Held> held;
  for (auto [name, peer] :
       {std::pair{"stream", "10.0.0.9"}, std::pair{"a1", "10.0.0.1"}, std::pair{"a2", "10.0.0.1"},
        std::pair{"a3", "10.0.0.1"}, std::pair{"b1", "10.0.0.2"}, std::pair{"b2", "10.0.0.2"}}) {
    auto slot = registry->add(address(peer));
    ASSERT_TRUE(slot) << name;
    slot->set_state(PeerState::kIdle);
    auto task = runtime::spawn(*runtime, hold());
    registry->attach(slot->id(), task);
    held.push_back(Held{name, *slot, std::move(task)});
  }
  const auto ended = [&] {
    std::string out;
    for (const Held& h : held) out += h.task.is_finished() ? h.name + " " : "";
    return out;
  };
  const auto wait_end = [&](std::size_t i) {
    auto task = held[i].task;
    (void)runtime::block_on(*runtime, task.join());
  };

  // Newcomers of other machines: the address holding the most goes first,
  // then, among equals, the longest idle; never the stream.
  auto c = registry->add(address("10.0.0.3"));
  ASSERT_TRUE(c);
  c->set_state(PeerState::kBusy);
  wait_end(1);
  EXPECT_EQ(ended(), "a1 ");
  auto d = registry->add(address("10.0.0.4"));
  ASSERT_TRUE(d);
  d->set_state(PeerState::kBusy);
  wait_end(2);
  EXPECT_EQ(ended(), "a1 a2 ");
  EXPECT_EQ(registry->make_room(1), 1u);
  wait_end(4);
  EXPECT_EQ(ended(), "a1 a2 b1 ");
  EXPECT_FALSE(held[0].task.is_finished());
  registry->close_all();
  for (std::size_t i = 0; i < held.size(); ++i) wait_end(i);
}

}  // namespace
}  // namespace tvm::net
