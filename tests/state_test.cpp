/*
 * Tests AppState: a new state has an empty status and no SSH target, a target is built from the
 * gateway and settings as they are when it is asked for, and a target read while settings and
 * gateway are being replaced together never mixes the two replacements.
 */
#include "state.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <set>
#include <thread>

#include "support/async.hpp"

namespace corvane {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

TEST(State, StartsEmptyAndHasNoTargetWithoutGateway) {
  asio::io_context io;
  AppState state(open_db(":memory:"), Settings{}, io.get_executor());
  auto st = state.status->get();
  EXPECT_FALSE(st.last_probe || st.passwall_state || st.updated_at || st.note);
  EXPECT_EQ(st.consecutive_failures, 0u);
  EXPECT_FALSE(state.ssh_target());
}

TEST(State, TargetIsASnapshotOfGatewayAndSettings) {
  asio::io_context io;
  AppState state(open_db(":memory:"), Settings{}, io.get_executor());
  AppState copy = state;  // copies share the values
  // The gateway is set through the copy, yet `state` sees it below, which is what shows that
  // copies share the values.
  copy.gateway->set(asio::ip::make_address_v4("192.168.1.1"));

  auto first = state.ssh_target();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->host, "192.168.1.1");
  EXPECT_EQ(first->port, 22);
  EXPECT_EQ(first->user, "root");
  EXPECT_EQ(first->auth_mode, SshAuthMode::SystemKey);
  // With the default settings, password and key path stay empty, and the askpass program is given
  // as an absolute path.
  EXPECT_EQ(first->password, "");
  EXPECT_EQ(first->key_path, "");
  EXPECT_EQ(first->askpass_exe.front(), '/');

  Settings changed;
  changed.ssh_user = "  admin ";
  changed.ssh_port = 2222;
  changed.ssh_auth_mode = SshAuthMode::Password;
  changed.ssh_password = "pw";
  state.settings->set(changed);
  auto second = state.ssh_target();
  // The first target still says "root" after the settings changed, so a target is a snapshot and
  // not a view.
  EXPECT_EQ(first->user, "root");
  // The user is kept exactly as set, surrounding spaces included.
  EXPECT_EQ(second->user, "  admin ");
  EXPECT_EQ(second->port, 2222);
  EXPECT_EQ(second->password, "pw");
  EXPECT_EQ(second->auth_mode, SshAuthMode::Password);
}

// A target never pairs one replacement's login with another's gateway.
TEST(State, TargetsTakeTheSettingsAndTheGatewayOfOneReplacement) {
  asio::io_context io;
  AppState state(open_db(":memory:"), Settings{}, io.get_executor());
  Settings here;
  here.ssh_auth_mode = SshAuthMode::Password;
  here.ssh_password = "pw";
  Settings away;
  away.ssh_auth_mode = SshAuthMode::KeyPath;
  const auto own = asio::ip::make_address_v4("10.0.0.1");
  const auto other = asio::ip::make_address_v4("10.0.0.2");
  state.replace_settings_and_gateway(here, own);

  std::atomic<bool> stop{false};
  // The writer alternates between two whole pairs until told to stop, so the reader below meets
  // replacements in flight.
  std::thread writer([&] {
    for (int i = 0; !stop; ++i) {
      if (i % 2 == 0)
        state.replace_settings_and_gateway(away, other);
      else
        state.replace_settings_and_gateway(here, own);
    }
  });
  std::set<std::string> seen;
  for (int i = 0; i < 20000; ++i) {
    auto t = state.ssh_target();
    ASSERT_TRUE(t);
    // Host and password together show which replacement a target came from; `away` leaves the
    // password empty.
    seen.insert(t->host + " " + t->password);
  }
  stop = true;
  writer.join();
  for (const auto& s : seen) EXPECT_TRUE(s == "10.0.0.1 pw" || s == "10.0.0.2 ") << s;

  // Replacing with no gateway removes the target but still stores the settings.
  state.replace_settings_and_gateway(here, std::nullopt);
  EXPECT_FALSE(state.ssh_target());
  EXPECT_EQ(state.settings->get(), here);
}

}  // namespace
}  // namespace corvane
