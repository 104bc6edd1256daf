// The launcher's one HTTP client setup, on libcurl's multi interface.
//
// One reactor thread, started on first use and never stopped, drives every
// transfer of the process with curl_multi_poll. A task that sends a request
// or reads a body suspends; the reactor puts it back on the runtime's workers
// when the answer's head or the next piece of body has arrived, so waiting on
// the network never holds a worker.
//
// Each client owns its own connection pool, so commands share no connection.
// The client relies on these defaults: redirects are followed, at most 10 in a
// row; an Authorization header does not follow a redirect to another host (or
// port or scheme); "*/*" is sent when a request sets no Accept; HTTP/1.1; the
// usual proxy environment variables; server certificates verified against the
// system's public roots; no compression negotiated; no retries.
//
// Time limits keep a dead, silent or trickling server from holding a
// command for ever: a connection must be made within 30 s, a request fails
// once no complete header line, or no byte of body, has arrived for 60 s
// (while the reader keeps up), and an answer read whole (the JSON answers)
// must have come to its last byte 120 s after the request. A slow download
// that keeps moving is never cut. Whole bodies are at most 32 MiB.
//
// Bodies stream: the answer's status, headers and length come first, then the
// body piece by piece. At most about a megabyte waits unread per transfer; the
// reactor pauses a transfer whose reader falls behind.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "json/record.h"
#include "runtime/runtime.h"

namespace kelvra::net {

// The most a body read whole (bytes(), text(), json_body) may hold.
inline constexpr std::uint64_t k_answer_limit = std::uint64_t{32} << 20;

// How much body may wait unread before the transfer is paused.
inline constexpr std::size_t k_unread_limit = std::size_t{1} << 20;
// How much curl reads from the connection at a time for a streamed body (a
// download): fewer, larger pieces cost fewer wake-ups on both threads. curl
// holds a buffer of this size for every transfer while it runs, so answers
// read whole (small JSON, a thousand of them at once when the library
// refreshes) keep curl's own 16 KiB. Body waiting unread never exceeds the
// unread limit by more than one such read.
inline constexpr std::size_t k_stream_receive_buffer = 256 * 1024;

// The client's time limits. Only tests choose other values.
struct ClientLimits {
  // Connecting, including the name lookup and the TLS handshake.
  std::chrono::milliseconds connect{30'000};
  // The longest time without a complete header line or a byte of body
  // from the server, from the moment the connection stands until the body
  // ends.
  std::chrono::milliseconds stall{60'000};
  // The longest time from sending a request whose answer is read whole to
  // that answer's last byte (see Request::stream_body).
  std::chrono::milliseconds answer{120'000};
};

enum class Method { get, post };

struct Header {
  std::string name;
  std::string value;
  friend bool operator==(const Header&, const Header&) = default;
};

// A request being built. Header values are checked when it is sent: one that
// cannot stand in a header (a line break, a NUL) fails the send, unsent.
class Request {
 public:
  Request(Method method, std::string url) : method_(method), url_(std::move(url)) {}
  static Request get(std::string url) { return Request(Method::get, std::move(url)); }
  static Request post(std::string url) { return Request(Method::post, std::move(url)); }

  // Sets a header, replacing one of the same name (names compare ignoring case).
  Request& set_header(std::string name, std::string value);
  // The body of a POST; a GET sends none.
  Request& set_body(std::string body);
  // The answer's body is read piece by piece (a download) rather than
  // whole, so no time limit but the stall limit applies to it.
  Request& stream_body() {
    streams_body_ = true;
    return *this;
  }

  [[nodiscard]] Method method() const { return method_; }
  [[nodiscard]] const std::string& url() const { return url_; }
  [[nodiscard]] const std::vector<Header>& headers() const { return headers_; }
  [[nodiscard]] std::optional<std::string_view> header(std::string_view name) const;
  [[nodiscard]] const std::optional<std::string>& body() const { return body_; }
  [[nodiscard]] bool streams_body() const { return streams_body_; }

 private:
  Method method_;
  std::string url_;
  std::vector<Header> headers_;
  std::optional<std::string> body_;
  bool streams_body_ = false;
};

namespace detail {
struct Transfer;
struct ClientState;
}  // namespace detail

// An answer whose head has arrived; its body follows through chunk(), bytes()
// or text(). Dropping it before the body ends aborts the transfer.
class Response {
 public:
  Response(Response&&) noexcept;
  Response& operator=(Response&&) noexcept;
  ~Response();

  [[nodiscard]] int status() const { return status_; }
  [[nodiscard]] bool is_success() const { return status_ >= 200 && status_ <= 299; }
  // The address that answered, after redirects.
  [[nodiscard]] const std::string& url() const { return url_; }
  // The final answer's headers in the order received.
  [[nodiscard]] const std::vector<Header>& headers() const { return headers_; }
  // The first header of that name (ignoring case).
  [[nodiscard]] std::optional<std::string_view> header(std::string_view name) const;
  // The body length the answer states, when it states one.
  [[nodiscard]] std::optional<std::uint64_t> content_length() const { return content_length_; }

  // The next piece of the body as it arrives; none at its end. A transfer
  // that breaks off or stalls fails with "error reading response body" and
  // the cause.
  runtime::Task<Result<std::optional<std::string>>> chunk();
  // Waits until at least `at_least` bytes of body have arrived (fewer when
  // the body ends first, or when that many would not fit the unread
  // limit), then moves them onto the end of `out`; false at the end of the
  // body. Fails as chunk() does, after every byte that arrived was given.
  // Readers of large bodies pass batches this way and reuse their buffer.
  runtime::Task<Result<bool>> read_into(std::string& out, std::size_t at_least);
  // The rest of the body, whole. One that grows past k_answer_limit fails
  // as it arrives with "error decoding response body", caused by the limit;
  // one that has not ended when the answer limit has passed since the
  // request (also for a request that streams its body) fails with "error
  // reading response body", caused by "the answer did not end within {}".
  runtime::Task<Result<std::string>> bytes();
  // The rest of the body as UTF-8 text; invalid sequences become U+FFFD.
  runtime::Task<Result<std::string>> text();

 private:
  friend class HttpClient;
  explicit Response(std::shared_ptr<detail::Transfer> transfer);

  std::shared_ptr<detail::Transfer> transfer_;
  int status_ = 0;
  std::string url_;
  std::vector<Header> headers_;
  std::optional<std::uint64_t> content_length_;
};

// A client with its connection pool. Cheap to copy; copies share the pool.
class HttpClient {
 public:
  // Sends the request and waits for the answer's head. Fails without an
  // answer with "builder error" (a request that cannot be built, such as an
  // address that is no http or https address, or a bad header value) or
  // "error sending request for url ({})" (connection, TLS, too many
  // redirects, a connection closed before the head, a time limit, an answer
  // that states two different lengths), each with the cause.
  [[nodiscard]] runtime::Task<Result<Response>> send(Request request) const;

 private:
  friend Result<HttpClient> http_client(ClientLimits limits);
  explicit HttpClient(std::shared_ptr<detail::ClientState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::ClientState> state_;
};

// The TLS options of every transfer (CURLOPT_SSL_OPTIONS): revocation
// checked as far as its servers answer where the platform asks for it.
[[nodiscard]] long tls_ssl_options();

// The one client setup of the launcher: the defaults above and the user agent.
[[nodiscard]] Result<HttpClient> http_client();
// The same with other time limits, so tests need not wait a minute.
[[nodiscard]] Result<HttpClient> http_client(ClientLimits limits);

// A time limit as error texts give it: "30 s", or "250 ms" for a limit that
// is no whole number of seconds.
[[nodiscard]] std::string duration_text(std::chrono::milliseconds limit);

// The client's decode error: "error decoding response body", caused by the
// failure of reading the body as its record.
[[nodiscard]] Error decode_error(const Error& read_failure);

// The rest of the body read as a T by the JSON record rules. A body that
// does not read as a T fails with decode_error; one that cannot be received
// fails with the transfer's own error.
template <class T>
runtime::Task<Result<T>> json_body(Response& response) {
  auto body = co_await response.bytes();
  if (!body) co_return fail(body.error());
  auto value = json::from_text<T>(*body);
  if (!value) co_return fail(decode_error(value.error()));
  co_return std::move(*value);
}

}  // namespace kelvra::net
