/*
 * Turns the comma-separated listen text into TCP endpoints, formats endpoints back, and opens the
 * listener for one. Each piece splits at its last colon into a host and a port, and the host is
 * either a bracketed IPv6 address or a strict dotted IPv4 one. An unreadable piece throws Error
 * naming that piece. A failed socket or bind throws system_error, whose code bind_error_text turns
 * into text.
 */
#include "listen.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <sys/socket.h>

#include <boost/asio/ip/v6_only.hpp>
#include <cerrno>
#include <cstring>

#include "error.hpp"
#include "sockets.hpp"
#include "text.hpp"

namespace corvane {

namespace {

std::optional<boost::asio::ip::tcp::endpoint> parse_socket_addr(std::string_view s) {
  // Split at the last colon because an IPv6 host has colons of its own: "[::1]:8080" gives "[::1]"
  // and "8080".
  auto colon = s.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto host = s.substr(0, colon);
  // Digits only: a port takes no sign.
  auto port = parse_int<std::uint16_t>(s.substr(colon + 1), Plus::Refused);
  if (!port) return std::nullopt;
  // IPv6 needs brackets: "::1:80" splits into host "::1", which then fails as IPv4.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    std::string inner(host.substr(1, host.size() - 2));
    in6_addr a6{};
    if (inet_pton(AF_INET6, inner.c_str(), &a6) != 1) return std::nullopt;
    boost::asio::ip::address_v6::bytes_type bytes;
    // inet_pton writes the 16 address bytes in network order, the order bytes_type holds.
    std::memcpy(bytes.data(), &a6, 16);
    return boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v6(bytes), *port);
  }
  auto v4 = parse_ipv4_strict(host);
  if (!v4) return std::nullopt;
  return boost::asio::ip::tcp::endpoint(*v4, *port);
}

}  // namespace

std::optional<boost::asio::ip::address_v4> parse_ipv4_strict(std::string_view text) {
  boost::asio::ip::address_v4::bytes_type bytes{};
  std::size_t part = 0;
  std::size_t start = 0;
  for (;;) {
    auto dot = text.find('.', start);
    auto piece = text.substr(start, dot == std::string_view::npos ? text.npos : dot - start);
    // Checked before parsing: a fifth piece, an empty piece as in "1..2.3" or "1.2.3.4.", or a
    // piece of four or more digits fails.
    if (part >= 4 || piece.empty() || piece.size() > 3) return std::nullopt;
    // "0" alone passes; "01" or "007" fails.
    if (piece.size() > 1 && piece.front() == '0') return std::nullopt;
    // The uint8_t range turns away "256".
    auto v = parse_int<std::uint8_t>(piece, Plus::Refused);
    if (!v) return std::nullopt;
    bytes[part++] = *v;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // Too few pieces, as in "1.2.3", fail here.
  if (part != 4) return std::nullopt;
  return boost::asio::ip::address_v4(bytes);
}

std::vector<boost::asio::ip::tcp::endpoint> parse_listen_addrs(std::string_view text) {
  std::vector<boost::asio::ip::tcp::endpoint> out;
  for (auto piece : split_trimmed(text, ',')) {
    auto ep = parse_socket_addr(piece);
    if (!ep) {
      // Thrown and caught at once so that rethrow_with puts the message naming the piece over the
      // syntax error.
      try {
        throw Error("invalid socket address syntax");
      } catch (...) {
        rethrow_with(fmt::format("invalid listen address: {}", piece));
      }
    }
    out.push_back(*ep);
  }
  // Reached only when split_trimmed yields no piece, since every unreadable piece has already
  // thrown.
  if (out.empty()) throw Error(fmt::format("listen_addr has no valid addresses: {}", text));
  return out;
}

std::string format_socket_addr(const boost::asio::ip::tcp::endpoint& ep) {
  if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
  return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

std::string bind_error_text(const boost::system::error_code& ec) {
  // For system errors the value is an errno, so strerror gives the operating system's own wording.
  if (ec.category() == boost::system::system_category()) {
    return fmt::format("{} (os error {})", std::strerror(ec.value()), ec.value());
  }
  return ec.message();
}

boost::asio::ip::tcp::acceptor open_listener(const boost::asio::any_io_executor& ex,
                                             const boost::asio::ip::tcp::endpoint& addr) {
  using boost::asio::socket_base;
  // Created close-on-exec, then handed to the acceptor with assign rather than opened by it, so
  // the flag is there from the start.
  const int fd = cloexec_socket(addr.protocol().family(), SOCK_STREAM, 0);
  if (fd < 0) {
    throw boost::system::system_error(
        boost::system::error_code(errno, boost::system::system_category()));
  }
  boost::asio::ip::tcp::acceptor acceptor(ex);
  acceptor.assign(addr.protocol(), fd);
  acceptor.set_option(socket_base::reuse_address(true));
  // Without v6_only, an IPv6 wildcard listener would also take IPv4, and a separate IPv4 bind on
  // the same port could fail.
  if (addr.address().is_v6()) acceptor.set_option(boost::asio::ip::v6_only(true));
  acceptor.bind(addr);
  acceptor.listen(socket_base::max_listen_connections);
  acceptor.native_non_blocking(true);
  return acceptor;
}

}  // namespace corvane
