#include "gateway.hpp"

#include "error.hpp"

namespace corvane {

boost::asio::awaitable<boost::asio::ip::address_v4> detect_gateway(std::string) {
  throw Error(
      "could not auto-detect a LAN gateway (all default routes are tunnels or unparseable); set a "
      "manual gateway in Settings");
  co_return boost::asio::ip::address_v4();
}

}  // namespace corvane
