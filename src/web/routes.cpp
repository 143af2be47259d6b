/*
 * Builds the fixed route table, wrapping each handler in an adapter chosen at compile time from
 * its function type. The adapter reads a query, a JSON body or nothing, and returns the reader's
 * rejection instead of running the handler. Routes::find looks up a path, and Routes::run calls
 * the endpoint on a copy of the state, turning any escaping exception into a 500.
 */
#include "web/routes.hpp"

#include <array>
#include <concepts>
#include <exception>
#include <optional>
#include <type_traits>

#include "error.hpp"
#include "web/api.hpp"
#include "web/assets.hpp"

namespace corvane::web {

namespace asio = boost::asio;

namespace {

// The input a handler takes beside the state, from its type; void for none.
template <class F>
struct InputOf;
// Only handlers taking the state alone, or the state and one input, have a specialization. Any
// other signature leaves InputOf incomplete and fails to compile.
template <>
struct InputOf<asio::awaitable<Reply> (*)(AppState)> {
  using type = void;
};
template <class Input>
struct InputOf<asio::awaitable<Reply> (*)(AppState, Input)> {
  using type = Input;
};

// A payload that a JSON body is read into.
template <class Input>
concept JsonPayload = requires(std::string_view body, Input& out) {
  { read_json(body, out) } -> std::same_as<std::optional<Reply>>;
};

// A non-template overload, so HistoryQuery is always read from the query string, never from the
// body.
std::optional<Reply> read_input(const Incoming& in, HistoryQuery& out) {
  return read_query(in.query, out);
}

template <JsonPayload Payload>
std::optional<Reply> read_input(const Incoming& in, Payload& out) {
  return read_json(in.body, out);
}

// The one adapter: reads the input that the handler's type asks for, then runs it.
template <auto handler>
asio::awaitable<Reply> adapt(AppState state, const Incoming& in) {
  using Input = typename InputOf<decltype(handler)>::type;
  if constexpr (std::is_void_v<Input>) {
    co_return co_await handler(std::move(state));
  } else {
    Input input;
    // On a rejection the reader's reply is returned and the handler is not called.
    if (auto rejected = read_input(in, input)) co_return std::move(*rejected);
    co_return co_await handler(std::move(state), std::move(input));
  }
}

// Whether the endpoint reads a JSON body follows from the handler's type too.
template <auto handler>
constexpr Endpoint endpoint() {
  using Input = typename InputOf<decltype(handler)>::type;
  if constexpr (std::is_void_v<Input>) {
    return {adapt<handler>, false};
  } else {
    // json_body is true only for a JsonPayload input; a HistoryQuery handler reads no body.
    return {adapt<handler>, JsonPayload<Input>};
  }
}

asio::awaitable<Reply> index(AppState) {
  co_return serve_index();
}

// The array size must equal the number of entries. An empty Endpoint means the path does not serve
// that method.
const std::array<Route, 11> ROUTES{{
    {"/", endpoint<index>(), {}},
    {"/api/status", endpoint<get_status>(), {}},
    {"/api/nodes", endpoint<get_nodes>(), {}},
    {"/api/stats", endpoint<get_stats>(), {}},
    {"/api/history", endpoint<get_history>(), {}},
    {"/api/settings", endpoint<get_settings>(), endpoint<post_settings>()},
    {"/api/auto", {}, endpoint<post_auto>()},
    {"/api/switch", {}, endpoint<post_switch>()},
    {"/api/test-node", {}, endpoint<post_test_node>()},
    {"/api/check-now", {}, endpoint<post_check_now>()},
    {"/api/test-ssh", {}, endpoint<post_test_ssh>()},
}};

}  // namespace

std::string_view allow_of(const Route& route) {
  // A get endpoint also answers HEAD, so HEAD always follows GET in Allow.
  if (route.get && route.post) return "GET,HEAD,POST";
  if (route.get) return "GET,HEAD";
  return "POST";
}

// A linear scan over exact paths; the first equal path wins.
const Route* Routes::find(std::string_view path) const {
  for (const Route& r : ROUTES)
    if (r.path == path) return &r;
  return nullptr;
}

asio::awaitable<Reply> Routes::run(Endpoint endpoint, const Incoming& in) const {
  // co_await is not allowed inside a catch handler, so the exception is kept and the 500 reply is
  // built after the try.
  std::exception_ptr failure;
  try {
    co_return co_await endpoint.run(state_, in);
  } catch (...) {
    failure = std::current_exception();
  }
  co_return api_error(500, top_message(failure));
}

// The table is shared read-only; every call gets its own copy of the state through run.
RoutesPtr router(AppState state) {
  return std::make_shared<const Routes>(std::move(state));
}

}  // namespace corvane::web
