#pragma once
// Listen addresses: the comma-separated listen text, how an address is
// shown, and the listener bound to one.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

// Throws Error "invalid listen address: {piece}" over "invalid socket address
// syntax", or "listen_addr has no valid addresses: {text}".
std::vector<boost::asio::ip::tcp::endpoint> parse_listen_addrs(std::string_view text);

// "a.b.c.d:port" or "[v6]:port".
std::string format_socket_addr(const boost::asio::ip::tcp::endpoint& ep);

// Strict dotted IPv4: four numbers 0-255, no leading zeros, nothing else.
std::optional<boost::asio::ip::address_v4> parse_ipv4_strict(std::string_view text);

// The operating system's description and number, as in "... (os error 98)".
std::string bind_error_text(const boost::system::error_code& ec);

// A non-blocking listener bound to `addr`, close-on-exec from its creation;
// address reuse on, IPv6 only for an IPv6 address. Throws
// boost::system::system_error with the system's error code.
boost::asio::ip::tcp::acceptor open_listener(const boost::asio::any_io_executor& ex,
                                             const boost::asio::ip::tcp::endpoint& addr);

}  // namespace corvane
