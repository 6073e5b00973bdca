/*
 * Checks that a secret empties the string it is made from, and that a wait on a group ends at a
 * count of zero or with its context.
 */
#include "base/secret.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/wait_group.h"

namespace morwick::base {
namespace {

using namespace std::chrono_literals;

TEST(SecretTest, TakingAndMovingLeaveNoCopyBehind) {
  // Too long for a string's inline buffer, so caller_buffer points at heap storage, where zeros
  // are expected once the secret has been taken.
  std::string pin = "a PIN that is longer than the short-string buffer";
  const char* caller_buffer = pin.data();
  const size_t size = pin.size();
  Secret secret(pin);
  EXPECT_TRUE(pin.empty());
  EXPECT_EQ(std::string(caller_buffer, size), std::string(size, '\0'));
  EXPECT_EQ(secret.view(), "a PIN that is longer than the short-string buffer");

  Secret moved(std::move(secret));
  EXPECT_TRUE(secret.empty());
  EXPECT_EQ(moved.view(), "a PIN that is longer than the short-string buffer");
  moved.Wipe();
  EXPECT_TRUE(moved.empty());
}

TEST(WaitGroupTest, WaitEndsAtZeroOrWithTheContext) {
  WaitGroup group;
  EXPECT_TRUE(group.Wait(Context::Background()).has_value());
  group.Add(2);
  WaitGroup copy = group;  // copies share the count
  std::thread worker([copy]() mutable {
    copy.Done();
    copy.Done();
  });
  EXPECT_TRUE(group.Wait(Context::Background()).has_value());
  worker.join();

  // Nothing takes this count back, so only the 20 ms timeout can end the wait, and giving up must
  // leave the count at 1.
  group.Add();
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
  auto waited = group.Wait(ctx);
  cancel();
  ASSERT_FALSE(waited.has_value());
  EXPECT_TRUE(waited.error().Is(DeadlineExceeded()));
  EXPECT_EQ(group.Count(), 1);
}

}  // namespace
}  // namespace morwick::base
