/*
 * Checks ProcessState, a holder of one object per type that is reached through Current, and
 * SecretsEqual, a comparison of two texts. The state tests follow ownership: which holder is
 * current, when an object is destroyed and who keeps it after a refusal or a replacement. Small
 * types that log their own destruction make that order visible.
 */
#include "frame/process_state.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "frame/secret_compare.hpp"

namespace folio::frame {
namespace {

// Notes its name in `log` when destroyed.
struct Noted {
  Noted(std::vector<std::string>& log, std::string name) : log_(log), name_(std::move(name)) {}
  ~Noted() { log_.push_back(name_); }
  // Held by reference, so the vector must outlive the object; the test declares it outside the
  // block that holds the state.
  std::vector<std::string>& log_;
  std::string name_;
};
// Two distinct types are needed because the type is the key: a second object of the same type
// would replace the first.
struct First : Noted {
  using Noted::Noted;
};
struct Second : Noted {
  using Noted::Noted;
};

TEST(ProcessStateTest, AnOwnerIsCurrentForItsLifeAndTheOneBeforeComesBack) {
  ProcessState& outer = ProcessState::Current();
  outer.Set(std::make_unique<int>(1));
  {
    // Constructing a state makes it the current one, and its destruction brings the earlier one
    // back. The inner state starts empty and doesn't fall back on the outer state's objects.
    ProcessState inner;
    EXPECT_EQ(&ProcessState::Current(), &inner);
    EXPECT_EQ(inner.Get<int>(), nullptr);
    inner.Set(std::make_unique<int>(2));
    EXPECT_EQ(*ProcessState::Current().Get<int>(), 2);
  }
  EXPECT_EQ(&ProcessState::Current(), &outer);
  EXPECT_EQ(*ProcessState::Current().Get<int>(), 1);
  // Setting null removes the object. The type must be spelled out, as nullptr gives nothing to
  // deduce it from.
  outer.Set<int>(nullptr);
  EXPECT_EQ(outer.Get<int>(), nullptr);
}

TEST(ProcessStateTest, ObjectsAreHeldByTypeAndDestroyedLastPlacedFirst) {
  std::vector<std::string> destroyed;
  {
    ProcessState state;
    state.Set(std::make_unique<First>(destroyed, "first"));
    state.Set(std::make_unique<Second>(destroyed, "second"));
    EXPECT_EQ(state.Get<First>()->name_, "first");
    EXPECT_EQ(state.Get<Second>()->name_, "second");
    // Replacing destroys the object replaced, at once.
    state.Set(std::make_unique<First>(destroyed, "first again"));
    EXPECT_EQ(destroyed, std::vector<std::string>{"first"});
  }
  // Replacing counts as placing anew: "first again" is now younger than "second" and so is
  // destroyed ahead of it.
  EXPECT_EQ(destroyed, (std::vector<std::string>{"first", "first again", "second"}));
}

TEST(ProcessStateTest, SetIfAbsentAndGetOrMakeKeepTheFirstObject) {
  ProcessState state;
  auto one = std::make_unique<int>(1);
  // On success the state takes the object over.
  EXPECT_TRUE(state.SetIfAbsent(one));
  auto two = std::make_unique<int>(2);
  EXPECT_FALSE(state.SetIfAbsent(two));
  EXPECT_NE(two, nullptr);  // refused, so still the caller's
  // An int is already held, so the stored 1 comes back and not the 3 of the maker.
  EXPECT_EQ(state.GetOrMake<int>([] { return std::make_unique<int>(3); }), 1);

  // Threads racing to make one object all get the same one.
  constexpr int kThreads = 8;
  std::vector<std::string*> seen(kThreads, nullptr);
  {
    // The jthreads join when the vector is destroyed at the end of the block, so `seen` is
    // complete before it is read. Each thread writes only its own slot, which needs no lock.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        seen[i] = &state.GetOrMake<std::string>([] { return std::make_unique<std::string>("x"); });
      });
    }
  }
  for (std::string* s : seen) EXPECT_EQ(s, seen[0]);
}

TEST(ProcessStateTest, ASharedObjectOutlivesItsReplacement) {
  ProcessState state;
  state.Set(std::make_unique<std::string>("old"));
  // Share hands out joint ownership, so the old string stays alive for this holder after Set has
  // put another in its place.
  auto held = state.Share<std::string>();
  state.Set(std::make_unique<std::string>("new"));
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(*held, "old");
  EXPECT_EQ(*state.Share<std::string>(), "new");
}

// Length counts as well as content, so a prefix is not equal. The strings with a zero byte are
// built with their length of 3, and a comparison that stopped at the zero would wrongly find them
// the same. Both argument orders are tried.
TEST(SecretsEqualTest, EqualOnlyForTheSameText) {
  struct Case {
    const char* name;
    std::string a;
    std::string b;
    bool equal;
  } cases[] = {
      {"same", "let-me-in", "let-me-in", true},
      {"both empty", "", "", true},
      {"one empty", "", "x", false},
      {"prefix", "let-me-i", "let-me-in", false},
      {"last byte", "abc", "abd", false},
      {"embedded zero", std::string("a\0b", 3), std::string("a\0c", 3), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SecretsEqual(c.a, c.b), c.equal);
    EXPECT_EQ(SecretsEqual(c.b, c.a), c.equal);
  }
}

}  // namespace
}  // namespace folio::frame
