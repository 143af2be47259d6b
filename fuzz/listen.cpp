// The listen text: what is read prints back as a text that reads the same,
// and a strict IPv4 address prints exactly as it was written.
#include "listen.hpp"

#include <exception>

#include "check.hpp"
#include "error.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto in = corvane::fuzz::as_text(data, size);

  if (auto v4 = corvane::parse_ipv4_strict(in)) FUZZ_CHECK(v4->to_string() == in);

  std::vector<boost::asio::ip::tcp::endpoint> eps;
  try {
    eps = corvane::parse_listen_addrs(in);
  } catch (const corvane::Error&) {
    return 0;  // the one failure it has
  }
  FUZZ_CHECK(!eps.empty());
  std::string printed;
  for (const auto& ep : eps) {
    if (!printed.empty()) printed += ", ";
    printed += corvane::format_socket_addr(ep);
  }
  std::vector<boost::asio::ip::tcp::endpoint> again;
  try {
    again = corvane::parse_listen_addrs(printed);
  } catch (const std::exception&) {
    FUZZ_CHECK(!"a printed listen text reads back");
  }
  FUZZ_CHECK(again == eps);
  return 0;
}
