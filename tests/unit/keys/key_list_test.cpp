#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "keys/key_list.h"
#include "key_test_support.h"

namespace qx::test {
namespace {

// Contexts without a key behind them; a path containing "broken" gets no context at all.
std::shared_ptr<CKeyContext> BuildLoose(const char* path) {
  if (std::strstr(path, "broken") != nullptr) return nullptr;
  return CKeyContext::Build(path);
}

class KeyListTest : public ::testing::Test {
 protected:
  KeyListTest() : clockScope_(&clock_), list_(BuildLoose) { PrepareProcessEnvironment(); }
  ThreadSafeFakeClock clock_;
  ScopedClock clockScope_;
  CKeyList list_;
};

TEST_F(KeyListTest, AddingAPathAgainReplacesTheOldEntryAtTheEnd) {
  auto a = list_.AddKey("path-a");
  auto b = list_.AddKey("path-b");
  std::weak_ptr<CKeyContext> oldA = a;
  a.reset();
  auto a2 = list_.AddKey("PATH-A");
  EXPECT_TRUE(oldA.expired());
  ASSERT_EQ(list_.Count(), 2u);
  EXPECT_EQ(list_.FirstEntry(), b);
  EXPECT_EQ(list_.Find("path-a"), a2);
}

TEST_F(KeyListTest, RemoveKeyIgnoresCaseAndRemoveEntryTakesOnlyListedEntries) {
  list_.AddKey("x");
  list_.AddKey("y");
  auto entries = list_.Entries();
  ASSERT_EQ(entries.size(), 2u);
  list_.RemoveKey("X");
  ASSERT_EQ(list_.Count(), 1u);
  EXPECT_EQ(list_.Find("x"), nullptr);
  EXPECT_NE(list_.Find("y"), nullptr);
  EXPECT_FALSE(list_.RemoveEntry(entries[0].id));
  EXPECT_TRUE(list_.RemoveEntry(entries[1].id));
  EXPECT_EQ(list_.Count(), 0u);
}

TEST_F(KeyListTest, MissingPathsDoNothing) {
  EXPECT_EQ(list_.AddKey(nullptr), nullptr);
  list_.RemoveKey(nullptr);
  EXPECT_EQ(list_.Find(nullptr), nullptr);
  EXPECT_EQ(list_.Count(), 0u);
  EXPECT_EQ(list_.FirstEntry(), nullptr);
}

TEST_F(KeyListTest, WalkCopiesTextsOfThePositionAndReportsEntriesWithoutContext) {
  list_.AddKey("first");
  EXPECT_EQ(list_.AddKey("broken"), nullptr);
  list_.AddKey("third");
  ASSERT_EQ(list_.Count(), 3u);
  EXPECT_EQ(list_.Find("broken"), nullptr);

  struct Case {
    uint32_t n;
    bool texts;
    Status status;
    uint32_t nAfter;
    const char* path;
  } cases[] = {
      {0, true, kOk, 0, "first"},
      {2, true, kOk, 2, "third"},
      {1, true, kScardNoKeyAtPosition, 1, ""},
      {1, false, kScardNoKeyAtPosition, 1, ""},
      {0, false, kOk, 3, ""},  // a walk without texts counts the keys
      {3, true, kOk, 3, ""},   // beyond the end: nothing copied, n is the count
  };
  for (const Case& c : cases) {
    uint32_t n = c.n;
    char path[kTextField] = {}, label[kTextField] = {}, serial[kTextField] = {};
    EXPECT_EQ(list_.Walk(&n, c.texts, path, label, serial), c.status) << c.n << c.texts;
    EXPECT_EQ(n, c.nAfter) << c.n << c.texts;
    EXPECT_STREQ(path, c.path) << c.n << c.texts;
  }
  list_.RemoveKey("broken");
  uint32_t n = 0;
  EXPECT_EQ(list_.Walk(&n, false, nullptr, nullptr, nullptr), kOk);
  EXPECT_EQ(n, 2u);
}

TEST_F(KeyListTest, ContextsAreBuiltAndLetGoOutsideTheListsLock) {
  // Building and tearing down a context wait for the key's card mutex, which a request may hold at
  // the keypad: meanwhile every other request must still find its key in the list.
  CKeyList* list = nullptr;
  auto lockFree = [&] {
    bool free = false;
    std::thread([&] {
      if (list->Lock().try_lock()) {
        free = true;
        list->Lock().unlock();
      }
    }).join();
    return free;
  };
  std::vector<std::string> events;
  auto builder = [&](const char* path) {
    events.push_back(std::string("build ") + path + (lockFree() ? "" : " locked"));
    return std::shared_ptr<CKeyContext>(new CKeyContext, [&, p = std::string(path)](CKeyContext* ctx) {
      events.push_back("teardown " + p + (lockFree() ? "" : " locked"));
      delete ctx;
    });
  };
  {
    CKeyList keys(builder);
    list = &keys;
    keys.AddKey("a");
    keys.AddKey("b");
    keys.AddKey("c");
    keys.AddKey("A");  // replaces a
    keys.RemoveKey("b");
    const uint64_t c = keys.Entries().front().id;
    keys.RemoveEntry(c);
  }
  EXPECT_EQ(events, (std::vector<std::string>{"build a", "build b", "build c", "build A", "teardown a", "teardown b",
                                               "teardown c", "teardown A"}));
}

TEST_F(KeyListTest, OwnerMayHoldTheLockAcrossOperations) {
  std::lock_guard g(list_.Lock());
  list_.AddKey("a");
  EXPECT_EQ(list_.Count(), 1u);
  list_.RemoveKey("a");
  EXPECT_EQ(list_.Count(), 0u);
}

}  // namespace
}  // namespace qx::test
