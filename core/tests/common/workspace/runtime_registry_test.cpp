#include "common/workspace/runtime_registry.hpp"

#include "threads/runtime_fixture.hpp"

#include <gtest/gtest.h>

namespace hm_thread_test {
namespace {

using common::workspace::runtime_registry::RuntimeRegistry;

class RuntimeRegistryTest : public RuntimeFixture<Threads> {};

TEST_F(RuntimeRegistryTest, TheFirstRuntimeStoredForAThreadWinsUntilRemoved) {
  RuntimeRegistry registry(tasks);
  auto thread = new_thread(model::HostBinding{"claude", std::nullopt});
  EXPECT_EQ(call(registry.get(thread.id)), nullptr);
  EXPECT_TRUE(call(registry.entries()).empty());
  EXPECT_TRUE(call(registry.runtimes()).empty());

  auto first = runtime(thread);
  auto second = runtime(thread);
  EXPECT_EQ(call(registry.get_or_insert(thread.id, first)), first);
  EXPECT_EQ(call(registry.get_or_insert(thread.id, second)), first);
  EXPECT_EQ(call(registry.get(thread.id)), first);
  auto entries = call(registry.entries());
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].first, thread.id);
  EXPECT_EQ(call(registry.runtimes()), (std::vector<std::shared_ptr<tr::ThreadRuntime>>{first}));

  registry.remove(thread.id);
  EXPECT_EQ(call(registry.get(thread.id)), nullptr) << "the queue keeps remove before get";
  registry.remove(thread.id);
}

}  // namespace

}  // namespace hm_thread_test
