/*
 * Tests for HandleRegistry<T>. insert stores an object and returns its handle number, and lookup
 * returns a reference to the entry whose object is read under that entry's mutex, or nullptr for
 * an unknown handle. remove drops the entry from the registry. The tests pin down four things:
 * numbering starts at 1 and is kept separately per registry type; a removed entry lives on while a
 * reference is held; numbering after a wrap skips 0 and live handles; concurrent inserts get
 * distinct handles.
 */
#include "stack-ffi/registry.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace zerv::ffi {
namespace {

struct Counter {
  int value = 0;
};

// Handle 1 is not reused after its removal: the next insert gets 3, and removing an unknown 42
// changes nothing.
TEST(HandleRegistry, NumbersStartAtOneAndAreNeverReused) {
  HandleRegistry<Counter> reg;
  EXPECT_EQ(reg.insert(), 1u);
  EXPECT_EQ(reg.insert(), 2u);
  reg.remove(1);
  EXPECT_EQ(reg.lookup(1), nullptr);
  EXPECT_EQ(reg.insert(), 3u);
  EXPECT_NE(reg.lookup(2), nullptr);
  reg.remove(42);  // unregistered: ignored
}

TEST(HandleRegistry, TypesNumberIndependently) {
  struct A {};
  struct B {};
  HandleRegistry<A> a;
  HandleRegistry<B> b;
  EXPECT_EQ(a.insert(), 1u);
  EXPECT_EQ(b.insert(), 1u);
}

// The reference from lookup keeps the string alive after remove has made the handle unknown; its
// mutex is held while the object is read.
TEST(HandleRegistry, RemovedObjectLivesWhileReferenced) {
  HandleRegistry<std::string> reg;
  uint32_t h = reg.insert("alive");
  auto ref = reg.lookup(h);
  reg.remove(h);
  EXPECT_EQ(reg.lookup(h), nullptr);
  std::lock_guard lock(ref->mutex);
  EXPECT_EQ(ref->object, "alive");
}

// After the wrap, 0 (which reads as failure) and numbers still live are skipped: a live handle
// never comes to name another object.
TEST(HandleRegistry, CounterWrapSkipsZeroAndLiveNumbers) {
  HandleRegistry<int> reg;
  EXPECT_EQ(reg.insert(1), 1u);
  EXPECT_EQ(reg.insert(2), 2u);
  EXPECT_EQ(reg.insert(3), 3u);
  reg.remove(2);
  // The counter runs as follows. 0xFFFFFFFF goes to 7. Wrapping gives 0, which is skipped, then 1,
  // which is live and skipped, then 2, which is free and goes to 8. For 9, the live 3 is skipped
  // and 4 is used.
  reg.restart_numbering_at(0xFFFFFFFFu);
  EXPECT_EQ(reg.insert(7), 0xFFFFFFFFu);
  EXPECT_EQ(reg.insert(8), 2u);  // 0 and the live 1 skipped; 2 was freed
  EXPECT_EQ(reg.insert(9), 4u);  // the live 3 skipped
  EXPECT_EQ(reg.lookup(0), nullptr);
  EXPECT_EQ(reg.lookup(1)->object, 1);
  EXPECT_EQ(reg.lookup(3)->object, 3);
  EXPECT_EQ(reg.lookup(2)->object, 8);
}

TEST(HandleRegistry, ConcurrentInsertsGetDistinctHandles) {
  HandleRegistry<int> reg;
  constexpr int kThreads = 4, kEach = 500;
  std::vector<std::vector<uint32_t>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) got[t].push_back(reg.insert(i));
    });
  for (auto& th : threads) th.join();
  // Sized one past 2000 so handles 1..2000 index it directly. Distinct in-range values for all
  // 2000 inserts means exactly the numbers 1..2000 were handed out.
  std::vector<bool> seen(kThreads * kEach + 1);
  for (auto& v : got)
    for (uint32_t h : v) {
      ASSERT_TRUE(h >= 1 && h <= kThreads * kEach);
      EXPECT_FALSE(seen[h]);
      seen[h] = true;
    }
}

}  // namespace
}  // namespace zerv::ffi
