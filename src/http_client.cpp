#include "http_client.hpp"

#include <curl/curl.h>
#include <sys/socket.h>

#include <boost/beast/http/status.hpp>
#include <cstdlib>
#include <mutex>
#include <ostream>  // Beast's status header uses it without including it
#include <string_view>

#include "blocking.hpp"
#include "shutdown.hpp"
#include "sockets.hpp"
#include "text.hpp"

namespace corvane::embedded {
extern const std::string_view ca_bundle;
}

namespace corvane {

namespace asio = boost::asio;

namespace {

namespace http = boost::beast::http;

void curl_global_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::optional<std::string> env_value(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

std::optional<std::string> env_either(const char* upper, const char* lower) {
  if (auto v = env_value(upper)) return v;
  return env_value(lower);
}

// libcurl reads only some of these itself (never upper-case HTTP_PROXY), so
// the client reads them all once and hands libcurl the result.
struct ProxyConfig {
  std::optional<std::string> http;
  std::optional<std::string> https;
  std::optional<std::string> all;
  std::optional<std::string> no;
};

ProxyConfig proxies_from_env() {
  return ProxyConfig{env_either("HTTP_PROXY", "http_proxy"),
                     env_either("HTTPS_PROXY", "https_proxy"), env_either("ALL_PROXY", "all_proxy"),
                     env_either("NO_PROXY", "no_proxy")};
}

// Beast's phrases, as the server's own answers show them, with the client's
// older choices kept: 418 has its well-known phrase, and 444, 499 and 599,
// which only some servers use, show the server's own.
std::string_view standard_reason(long code) {
  switch (code) {
    case 418:
      return "I'm a teapot";
    case 444:
    case 499:
    case 599:
      return {};
  }
  const auto status = http::int_to_status(static_cast<unsigned>(code));
  if (status == http::status::unknown) return {};
  const auto phrase = http::obsolete_reason(status);
  return {phrase.data(), phrase.size()};
}

struct HeaderState {
  long status = 0;
  std::string reason;
  bool complete = false;
};

std::string_view strip_eol(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Ends the transfer on the blank line after the final headers: the status
// stays readable and no byte of the body is taken in.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* st = static_cast<HeaderState*>(user);
  const std::size_t len = size * count;
  std::string_view line = strip_eol(std::string_view(data, len));
  if (line.starts_with("HTTP/")) {
    auto sp = line.find(' ');
    st->status = 0;
    st->reason.clear();
    if (sp != std::string_view::npos) {
      auto rest = line.substr(sp + 1);
      // Exactly three digits; what follows is the phrase ("2004 X": 200, "4 X").
      auto code = rest.size() >= 3 ? parse_int<std::uint16_t>(rest.substr(0, 3), Plus::Refused)
                                   : std::nullopt;
      if (code) {
        st->status = *code;
        auto phrase = rest.substr(3);
        while (!phrase.empty() && phrase.front() == ' ') phrase.remove_prefix(1);
        while (!phrase.empty() && phrase.back() == ' ') phrase.remove_suffix(1);
        st->reason = std::string(phrase);
      }
    }
    return len;
  }
  if (line.empty()) {
    // An interim (1xx) answer is followed by the real one.
    if (st->status >= 100 && st->status < 200) {
      st->status = 0;
      return len;
    }
    if (st->status != 0) st->complete = true;
    return 0;
  }
  return len;
}

std::size_t on_body(char*, std::size_t, std::size_t, void*) {
  return 0;
}

// libcurl opens its sockets without close-on-exec; a child started meanwhile
// would keep the connection open.
curl_socket_t open_socket(void*, curlsocktype, curl_sockaddr* a) {
  return cloexec_socket(a->family, a->socktype, a->protocol);
}

struct CurlList {
  curl_slist* list = nullptr;
  ~CurlList() { curl_slist_free_all(list); }
  void add(const char* h) {
    if (curl_slist* l = curl_slist_append(list, h)) list = l;
  }
};

struct UrlHandle {
  CURLU* h = curl_url();
  ~UrlHandle() { curl_url_cleanup(h); }
};

// A refused option would leave the request other than asked for.
template <class Value>
void set_option(CURL* h, CURLoption option, Value value) {
  if (CURLcode rc = curl_easy_setopt(h, option, value); rc != CURLE_OK) {
    throw HttpError(curl_easy_strerror(rc));
  }
}

// Puts the handle back to its defaults, open connections kept, when a request
// ends, however it ends: no option outlives the buffer, list or URL it names.
struct ResetOnExit {
  CURL* h;
  ~ResetOnExit() { curl_easy_reset(h); }
};

struct Request {
  std::string url;
  bool post = false;
  std::string body;
  std::string content_type;
};

}  // namespace

std::string HttpAnswer::status_text() const {
  std::string out = std::to_string(status);
  if (!reason.empty()) {
    out += ' ';
    out += reason;
  }
  return out;
}

struct HttpClient::Impl {
  HttpClientOptions options;
  ProxyConfig proxies;
  std::mutex mutex;  // one request at a time on the handle
  CURL* handle = nullptr;
  // Runs the transfers in place of curl_easy_perform, whose wait cannot be
  // cut short: the daemon's shutdown wakes this one. It keeps the open
  // connections.
  CURLM* multi = nullptr;

  ~Impl() {
    if (handle != nullptr) curl_easy_cleanup(handle);
    if (multi != nullptr) curl_multi_cleanup(multi);
  }

  // The transfer's own result; a shutdown that begins meanwhile abandons it
  // at once.
  CURLcode transfer(CURL* h) {
    ShutdownWatch wake_on_shutdown([m = multi] { curl_multi_wakeup(m); });
    if (shutting_down()) return CURLE_ABORTED_BY_CALLBACK;
    if (CURLMcode mc = curl_multi_add_handle(multi, h); mc != CURLM_OK) {
      throw HttpError(curl_multi_strerror(mc));
    }
    struct Detach {
      CURLM* m;
      CURL* h;
      ~Detach() { curl_multi_remove_handle(m, h); }
    } detach{multi, h};
    for (;;) {
      int running = 0;
      if (CURLMcode mc = curl_multi_perform(multi, &running); mc != CURLM_OK) {
        throw HttpError(curl_multi_strerror(mc));
      }
      if (running == 0) break;
      if (shutting_down()) return CURLE_ABORTED_BY_CALLBACK;
      if (CURLMcode mc = curl_multi_poll(multi, nullptr, 0, 1000, nullptr); mc != CURLM_OK) {
        throw HttpError(curl_multi_strerror(mc));
      }
    }
    CURLcode rc = CURLE_OK;
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) rc = msg->data.result;
    }
    return rc;
  }

  HttpAnswer perform(const Request& req) {
    std::lock_guard lock(mutex);
    CURL* h = handle;

    UrlHandle url;
    if (url.h == nullptr) throw HttpError("out of memory");
    if (CURLUcode uc = curl_url_set(url.h, CURLUPART_URL, req.url.c_str(), 0); uc != CURLUE_OK) {
      throw HttpError(std::string("invalid URL: ") + curl_url_strerror(uc));
    }
    char* scheme_raw = nullptr;
    std::string scheme;
    if (curl_url_get(url.h, CURLUPART_SCHEME, &scheme_raw, 0) == CURLUE_OK) scheme = scheme_raw;
    curl_free(scheme_raw);
    if (scheme != "http" && scheme != "https") {
      throw HttpError("invalid URL: unsupported scheme " + scheme);
    }
    const auto& proxy = scheme == "https" ? proxies.https : proxies.http;
    const std::string proxy_url = proxy ? *proxy : proxies.all.value_or("");

    char errbuf[CURL_ERROR_SIZE] = {};
    HeaderState st;
    CurlList headers;
    ResetOnExit reset{h};
    headers.add("Accept: */*");
    set_option(h, CURLOPT_CURLU, url.h);
    set_option(h, CURLOPT_NOSIGNAL, 1L);
    set_option(h, CURLOPT_PROTOCOLS_STR, "http,https");
    set_option(h, CURLOPT_FOLLOWLOCATION, 0L);
    set_option(h, CURLOPT_ERRORBUFFER, errbuf);
    set_option(h, CURLOPT_HEADERFUNCTION, on_header);
    set_option(h, CURLOPT_HEADERDATA, &st);
    set_option(h, CURLOPT_WRITEFUNCTION, on_body);
    set_option(h, CURLOPT_OPENSOCKETFUNCTION, open_socket);
    // A proxy's CONNECT answer must not count as the answer.
    set_option(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    // An empty proxy turns off libcurl's own reading of the environment.
    set_option(h, CURLOPT_PROXY, proxy_url.c_str());
    set_option(h, CURLOPT_NOPROXY, proxies.no.value_or("").c_str());
    if (!options.user_agent.empty()) {
      set_option(h, CURLOPT_USERAGENT, options.user_agent.c_str());
    }
    if (options.timeout) {
      set_option(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout->count()));
    }
    if (options.connect_timeout) {
      set_option(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout->count()));
    }
    // The built-in bundle is the only trust: no folder, no system file.
    curl_blob ca{const_cast<char*>(embedded::ca_bundle.data()), embedded::ca_bundle.size(),
                 CURL_BLOB_NOCOPY};
    set_option(h, CURLOPT_CAINFO, nullptr);
    set_option(h, CURLOPT_CAPATH, nullptr);
    set_option(h, CURLOPT_CAINFO_BLOB, &ca);
    set_option(h, CURLOPT_PROXY_CAINFO, nullptr);
    set_option(h, CURLOPT_PROXY_CAPATH, nullptr);
    set_option(h, CURLOPT_PROXY_CAINFO_BLOB, &ca);
    std::string content_type;
    if (req.post) {
      content_type = "Content-Type: " + req.content_type;
      headers.add(content_type.c_str());
      headers.add("Expect:");
      set_option(h, CURLOPT_POST, 1L);
      set_option(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
      set_option(h, CURLOPT_POSTFIELDS, req.body.data());
    } else {
      set_option(h, CURLOPT_HTTPGET, 1L);
    }
    set_option(h, CURLOPT_HTTPHEADER, headers.list);

    CURLcode rc = transfer(h);
    if (st.complete) {
      std::string_view phrase = standard_reason(st.status);
      return HttpAnswer{st.status, phrase.empty() ? st.reason : std::string(phrase)};
    }
    std::string msg = rc == CURLE_OK ? "no answer" : curl_easy_strerror(rc);
    if (errbuf[0] != '\0') {
      msg += ": ";
      msg += errbuf;
    }
    throw HttpError(msg);
  }
};

HttpClient::HttpClient(HttpClientOptions options) : impl_(std::make_shared<Impl>()) {
  curl_global_once();
  impl_->options = std::move(options);
  impl_->proxies = proxies_from_env();
  impl_->handle = curl_easy_init();
  impl_->multi = curl_multi_init();
  if (impl_->handle == nullptr || impl_->multi == nullptr) throw Error("libcurl gave no handle");
}

HttpClient::~HttpClient() = default;

asio::awaitable<HttpAnswer> HttpClient::get(std::string url) {
  Request req;
  req.url = std::move(url);
  auto work = [impl = impl_, req = std::move(req)] { return impl->perform(req); };
  co_return co_await run_blocking(std::move(work));
}

asio::awaitable<HttpAnswer> HttpClient::post(std::string url, std::string body,
                                             std::string content_type) {
  Request req;
  req.url = std::move(url);
  req.post = true;
  req.body = std::move(body);
  req.content_type = std::move(content_type);
  auto work = [impl = impl_, req = std::move(req)] { return impl->perform(req); };
  co_return co_await run_blocking(std::move(work));
}

}  // namespace corvane
