#include "settings.hpp"

#include <gtest/gtest.h>

namespace corvane {
namespace {

TEST(Settings, DefaultsAreWhatTheDefaultTextsLoadAs) {
  Settings loaded = settings_from_texts([](std::string_view key) {
    for (auto [k, v] : CONFIG_DEFAULTS)
      if (k == key) return std::string(v);
    return std::string();
  });
  EXPECT_EQ(loaded, Settings{});
}

}  // namespace
}  // namespace corvane
