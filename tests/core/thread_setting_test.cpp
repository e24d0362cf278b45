#include "core/thread_setting.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "expect_throw.h"
#include "platform/process.h"

namespace olvadin::core {
namespace {

// The window's setting: unset or empty leaves the choice to the engine, anything else must be
// a count the command line's --threads would take too.
TEST(ThreadSetting, ComesFromTheEnvironment) {
    const std::optional<std::string> saved = platform::environment(kThreadsVariable);
    ASSERT_TRUE(platform::set_environment(kThreadsVariable, std::nullopt));
    EXPECT_EQ(threads_from_environment(), 0);
    ASSERT_TRUE(platform::set_environment(kThreadsVariable, ""));
    EXPECT_EQ(threads_from_environment(), 0);
    ASSERT_TRUE(platform::set_environment(kThreadsVariable, "6"));
    EXPECT_EQ(threads_from_environment(), 6);
    ASSERT_TRUE(platform::set_environment(kThreadsVariable, "-1"));
    EXPECT_THROW_WITH_MESSAGE(threads_from_environment(), SettingError,
                              "環境変数 OLVADIN_THREADS のスレッド数「-1」は使えません (1 から 1024 "
                              "までの整数を指定してください)。");
    platform::set_environment(kThreadsVariable, saved);
}

}  // namespace
}  // namespace olvadin::core
