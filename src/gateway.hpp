#pragma once
// Finds the LAN gateway's IPv4 address.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <string>

namespace corvane {

// The override when set, else the best non-tunnel default route.
// Throws Error with one of the two detection messages.
boost::asio::awaitable<boost::asio::ip::address_v4> detect_gateway(std::string override_text);

}  // namespace corvane
