#include "net/http.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <coroutine>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

#include "base/text.h"
#include "config/app_config.h"
#include "platform/platform.h"

namespace kelvra::net {
namespace {

bool iequals(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return (x >= 'A' && x <= 'Z' ? x + 32 : x) == (y >= 'A' && y <= 'Z' ? y + 32 : y);
  });
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                           text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

std::optional<std::string_view> find_header(const std::vector<Header>& headers,
                                            std::string_view name) {
  for (const Header& header : headers) {
    if (iequals(header.name, name)) return header.value;
  }
  return std::nullopt;
}

}  // namespace

namespace detail {

struct ClientState {
  CURLSH* share = nullptr;
  ClientLimits limits;
  ~ClientState();
};

// One request in flight. The reactor owns the easy handle; the sending task
// and then the Response share the rest, guarded by `mutex`.
struct Transfer {
  ~Transfer() { curl_slist_free_all(header_list); }

  // Set before the reactor sees the transfer, then only read or used by it.
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  std::shared_ptr<ClientState> client;
  std::string post_body;
  std::string display_url;
  char error_buffer[CURL_ERROR_SIZE] = {};
  ClientLimits limits;

  // The reactor's own: whether the connection stands, and when the last
  // byte of the answer came (or the reader caught up again).
  bool connected = false;
  std::chrono::steady_clock::time_point last_byte{};
  std::chrono::steady_clock::time_point sent_at{};
  // When an answer read whole must have ended; the reader sets it for a
  // streamed one it reads whole after all.
  std::atomic<std::chrono::steady_clock::rep> answer_deadline{
      std::chrono::steady_clock::time_point::max().time_since_epoch().count()};
  std::string head_fault;  // why an answer's head was refused

  std::mutex mutex;
  int status = 0;
  std::vector<Header> headers;  // of the answer being received
  bool block_has_location = false;
  bool head_ready = false;
  std::string effective_url;
  std::string unread;
  std::size_t wake_at = 1;  // how much unread body wakes the waiting reader
  bool paused = false;
  bool resume_asked = false;
  bool done = false;
  CURLcode result = CURLE_OK;
  std::string failure;
  std::coroutine_handle<> waiter;

  // Call with `mutex` held; schedule the returned handle after unlocking.
  std::coroutine_handle<> take_waiter() { return std::exchange(waiter, {}); }
  void mark_head_ready() {
    head_ready = true;
    char* url = nullptr;
    if (easy && curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url) {
      effective_url = url;
    }
  }
};

}  // namespace detail

std::string duration_text(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return fmt::format("{} s", limit.count() / 1000);
  return fmt::format("{} ms", limit.count());
}

namespace {

using detail::Transfer;

void wake(std::coroutine_handle<> waiter) {
  if (waiter) runtime::schedule(waiter);
}

using Clock = std::chrono::steady_clock;

// The one thread that runs every transfer of the process.
class Reactor {
 public:
  static Reactor& get() {
    static auto* instance = new Reactor();
    return *instance;
  }

  [[nodiscard]] bool ok() const { return multi_ != nullptr; }

  void add(std::shared_ptr<Transfer> transfer) { post({Kind::add, std::move(transfer), nullptr}); }
  void resume_reading(std::shared_ptr<Transfer> transfer) {
    post({Kind::resume, std::move(transfer), nullptr});
  }
  void abandon(std::shared_ptr<Transfer> transfer) {
    post({Kind::abandon, std::move(transfer), nullptr});
  }
  void release_share(CURLSH* share) { post({Kind::release_share, nullptr, share}); }

 private:
  enum class Kind { add, resume, abandon, release_share };
  struct Command {
    Kind kind;
    std::shared_ptr<Transfer> transfer;
    CURLSH* share;
  };

  Reactor() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    multi_ = curl_multi_init();
    if (multi_) std::thread([this] { run(); }).detach();
  }

  void post(Command command) {
    {
      std::lock_guard lock(mutex_);
      commands_.push_back(std::move(command));
    }
    curl_multi_wakeup(multi_);
  }

  void run() {
    for (;;) {
      std::vector<Command> batch;
      {
        std::lock_guard lock(mutex_);
        batch.swap(commands_);
      }
      for (Command& command : batch) carry_out(command);
      batch.clear();

      int running = 0;
      curl_multi_perform(multi_, &running);
      int left = 0;
      while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
        if (message->msg != CURLMSG_DONE) continue;
        auto found = active_.find(message->easy_handle);
        if (found != active_.end()) finish(found->second, message->data.result);
      }
      const Clock::time_point next_deadline = end_stalled();
      const auto wait =
          std::chrono::duration_cast<std::chrono::milliseconds>(next_deadline - Clock::now());
      curl_multi_poll(multi_, nullptr, 0,
                      static_cast<int>(std::clamp<std::int64_t>(wait.count() + 1, 0, 1000)),
                      nullptr);
    }
  }

  // Ends every transfer whose server has sent no complete header line or
  // no byte of body for its stall limit, and every answer read whole that
  // has not ended by its deadline. Time spent connecting is curl's own
  // limit, and time the reader spends behind (the transfer paused) is not
  // the server's fault. Gives when the next transfer would stall.
  Clock::time_point end_stalled() {
    const Clock::time_point now = Clock::now();
    Clock::time_point next = now + std::chrono::seconds(1);
    std::vector<std::pair<std::shared_ptr<Transfer>, std::string>> ended;
    for (auto& [easy, transfer] : active_) {
      Transfer& t = *transfer;
      const Clock::time_point answer_deadline{
          Clock::duration(t.answer_deadline.load(std::memory_order_relaxed))};
      if (answer_deadline <= now) {
        ended.emplace_back(transfer, fmt::format("the answer did not end within {}",
                                                 duration_text(t.limits.answer)));
        continue;
      }
      next = std::min(next, answer_deadline);
      if (!t.connected) continue;
      bool head_ready = false;
      {
        std::lock_guard lock(t.mutex);
        if (t.paused) continue;
        head_ready = t.head_ready;
      }
      const Clock::time_point deadline = t.last_byte + t.limits.stall;
      if (deadline <= now) {
        // curl hands the head over line by line, so a server that trickles
        // a line byte by byte is seen only by the lines it never ends.
        ended.emplace_back(transfer,
                           fmt::format("the server sent {} for {}",
                                       head_ready ? "no body data" : "no complete header line",
                                       duration_text(t.limits.stall)));
      } else {
        next = std::min(next, deadline);
      }
    }
    for (auto& [transfer, failure] : ended) {
      end_with(std::move(transfer), CURLE_OPERATION_TIMEDOUT, std::move(failure));
    }
    return next;
  }

  void carry_out(Command& command) {
    switch (command.kind) {
      case Kind::add: {
        Transfer& t = *command.transfer;
        curl_easy_setopt(t.easy, CURLOPT_SHARE, t.client->share);
        if (curl_multi_add_handle(multi_, t.easy) != CURLM_OK) {
          std::coroutine_handle<> waiter;
          {
            std::lock_guard lock(t.mutex);
            t.done = true;
            t.result = CURLE_FAILED_INIT;
            t.failure = "the transfer could not be started";
            waiter = t.take_waiter();
          }
          release(t);
          wake(waiter);
          return;
        }
        t.last_byte = Clock::now();
        active_.emplace(t.easy, std::move(command.transfer));
        return;
      }
      case Kind::resume: {
        Transfer& t = *command.transfer;
        if (!active_.contains(t.easy)) return;
        {
          std::lock_guard lock(t.mutex);
          t.paused = false;
          t.resume_asked = false;
        }
        t.last_byte = Clock::now();
        curl_easy_pause(t.easy, CURLPAUSE_CONT);
        return;
      }
      case Kind::abandon: {
        Transfer& t = *command.transfer;
        if (!t.easy || !active_.contains(t.easy)) return;
        {
          std::lock_guard lock(t.mutex);
          t.done = true;
          t.result = CURLE_ABORTED_BY_CALLBACK;
        }
        CURL* easy = t.easy;
        curl_multi_remove_handle(multi_, easy);
        release(t);
        active_.erase(easy);
        return;
      }
      case Kind::release_share:
        curl_share_cleanup(command.share);
        return;
    }
  }

  void finish(std::shared_ptr<Transfer> transfer, CURLcode code) {
    std::string failure;
    if (!transfer->head_fault.empty()) {
      failure = transfer->head_fault;
    } else if (code == CURLE_OPERATION_TIMEDOUT && !transfer->connected) {
      // The only time limit curl keeps is the one on connecting.
      failure = fmt::format("the connection was not made within {}",
                            duration_text(transfer->limits.connect));
    } else if (code != CURLE_OK) {
      failure = transfer->error_buffer[0] ? transfer->error_buffer : curl_easy_strerror(code);
    }
    end_with(std::move(transfer), code, std::move(failure));
  }

  // The transfer is held by value: it stays alive past its erasure from active_.
  // NOLINTNEXTLINE(performance-unnecessary-value-param)
  void end_with(std::shared_ptr<Transfer> transfer, CURLcode code, std::string failure) {
    Transfer& t = *transfer;
    CURL* easy = t.easy;
    curl_multi_remove_handle(multi_, easy);
    std::coroutine_handle<> waiter;
    {
      std::lock_guard lock(t.mutex);
      t.done = true;
      t.result = code;
      if (code != CURLE_OK) {
        t.failure = std::move(failure);
      } else if (!t.head_ready) {
        t.mark_head_ready();
      }
      waiter = t.take_waiter();
    }
    release(t);
    active_.erase(easy);
    wake(waiter);
  }

  // The easy handle goes before the transfer's share can.
  static void release(Transfer& t) {
    curl_easy_cleanup(t.easy);
    t.easy = nullptr;
  }

  CURLM* multi_ = nullptr;
  std::mutex mutex_;
  std::vector<Command> commands_;
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> active_;  // reactor thread only
};

// The lengths that a head's Content-Length headers state (each header may
// hold a list) agree, or there is no telling where the body ends.
bool lengths_agree(const std::vector<Header>& headers) {
  std::optional<std::string_view> first;
  for (const Header& header : headers) {
    if (!iequals(header.name, "content-length")) continue;
    std::string_view rest = header.value;
    while (true) {
      const std::size_t comma = rest.find(',');
      const std::string_view item = trim(rest.substr(0, comma));
      if (!first) first = item;
      if (item != *first) return false;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return true;
}

// Status line, header lines and the blank line that ends each answer's head.
// Heads of 1xx answers and of redirects that curl follows are passed over.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  t.last_byte = Clock::now();
  std::coroutine_handle<> waiter;
  {
    std::lock_guard lock(t.mutex);
    if (line.starts_with("HTTP/")) {
      const auto space = line.find(' ');
      int status = 0;
      if (space != std::string_view::npos && line.size() >= space + 4) {
        std::from_chars(line.data() + space + 1, line.data() + space + 4, status);
      }
      t.status = status;
      t.headers.clear();
      t.block_has_location = false;
    } else if (trim(line).empty()) {
      const bool interim = t.status >= 100 && t.status <= 199;
      const bool followed = t.status >= 300 && t.status <= 399 && t.block_has_location;
      if (!interim && !followed && !t.head_ready) {
        if (!lengths_agree(t.headers)) {
          t.head_fault = "the answer states two different lengths";
          return 0;
        }
        t.mark_head_ready();
        waiter = t.take_waiter();
      }
    } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
      Header header{std::string(trim(line.substr(0, colon))),
                    std::string(trim(line.substr(colon + 1)))};
      if (iequals(header.name, "location")) t.block_has_location = true;
      t.headers.push_back(std::move(header));
    }
  }
  wake(waiter);
  return size * count;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  t.last_byte = Clock::now();
  std::coroutine_handle<> waiter;
  {
    std::lock_guard lock(t.mutex);
    if (!t.head_ready) t.mark_head_ready();
    if (t.unread.size() >= k_unread_limit) {
      // curl hands the same bytes again once resumed.
      t.paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    t.unread.append(data, size * count);
    // A reader that waits for a batch sleeps on until the batch is in.
    if (t.unread.size() >= t.wake_at) waiter = t.take_waiter();
  }
  wake(waiter);
  return size * count;
}

// The connection stands (after any proxy tunnel and TLS): from here on the
// stall limit counts.
int on_connected(void* user, char*, char*, int, int) {
  auto& t = *static_cast<Transfer*>(user);
  t.connected = true;
  t.last_byte = Clock::now();
  return CURL_PREREQFUNC_OK;
}

// "builder error" and "error sending request for url ({})" are fixed texts
// that error messages shown to users and their tests carry word for word.
Error builder_error(std::string cause) {
  return make_error("builder error", make_error(std::move(cause)));
}

bool is_token_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Header names and values must not be able to end the line they stand on.
Result<void> check_header(const Header& header) {
  if (header.name.empty() || !std::all_of(header.name.begin(), header.name.end(), is_token_char)) {
    return fail(builder_error("invalid header name"));
  }
  for (const char c : header.value) {
    if (c == '\r' || c == '\n' || c == '\0') {
      return fail(builder_error(fmt::format("invalid value for header {}", header.name)));
    }
  }
  return {};
}

// The address must be an absolute http or https address. Gives the address as
// errors show it: without any user name or password.
Result<std::string> check_url(const std::string& url) {
  CURLU* parsed = curl_url();
  if (!parsed) return fail(builder_error("out of memory"));
  // curl reads the address only up to a NUL, and refuses every other
  // control character: a NUL is checked as one of them, so that it refuses
  // the address rather than cutting it short.
  std::string checked = url;
  std::replace(checked.begin(), checked.end(), '\0', '\x01');
  std::string shown;
  Result<std::string> outcome = [&]() -> Result<std::string> {
    if (const CURLUcode rc =
            curl_url_set(parsed, CURLUPART_URL, checked.c_str(), CURLU_NON_SUPPORT_SCHEME);
        rc != CURLUE_OK) {
      return fail(builder_error(curl_url_strerror(rc)));
    }
    char* scheme = nullptr;
    curl_url_get(parsed, CURLUPART_SCHEME, &scheme, 0);
    const bool web =
        scheme && (std::string_view(scheme) == "http" || std::string_view(scheme) == "https");
    curl_free(scheme);
    if (!web) return fail(builder_error("URL scheme is not http or https"));
    curl_url_set(parsed, CURLUPART_USER, nullptr, 0);
    curl_url_set(parsed, CURLUPART_PASSWORD, nullptr, 0);
    char* text = nullptr;
    if (curl_url_get(parsed, CURLUPART_URL, &text, 0) == CURLUE_OK && text) shown = text;
    curl_free(text);
    return shown;
  }();
  curl_url_cleanup(parsed);
  return outcome;
}

Result<std::shared_ptr<Transfer>> prepare(const Request& request,
                                          std::shared_ptr<detail::ClientState> client) {
  auto shown = check_url(request.url());
  if (!shown) return fail(shown.error());
  for (const Header& header : request.headers()) {
    if (auto checked = check_header(header); !checked) return fail(checked.error());
  }

  auto t = std::make_shared<Transfer>();
  t->limits = client->limits;
  t->sent_at = Clock::now();
  if (!request.streams_body()) {
    t->answer_deadline = (t->sent_at + t->limits.answer).time_since_epoch().count();
  }
  t->client = std::move(client);
  t->display_url = std::move(*shown);
  t->easy = curl_easy_init();
  if (!t->easy) return fail(builder_error("out of memory"));

  for (const Header& header : request.headers()) {
    // "Name;" is curl's way to send a header with an empty value.
    const std::string line =
        header.value.empty() ? header.name + ";" : header.name + ": " + header.value;
    t->header_list = curl_slist_append(t->header_list, line.c_str());
  }
  if (request.method() == Method::post) {
    // No "Expect: 100-continue" round trip, and no form content type that the
    // caller did not ask for.
    t->header_list = curl_slist_append(t->header_list, "Expect:");
    if (!request.header("Content-Type")) {
      t->header_list = curl_slist_append(t->header_list, "Content-Type:");
    }
  }

  CURL* easy = t->easy;
  curl_easy_setopt(easy, CURLOPT_URL, request.url().c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
  // Credentials stay with the host they were meant for.
  curl_easy_setopt(easy, CURLOPT_UNRESTRICTED_AUTH, 0L);
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(easy, CURLOPT_USERAGENT, std::string(config::k_user_agent).c_str());
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(t->limits.connect.count()));
  curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, on_connected);
  curl_easy_setopt(easy, CURLOPT_PREREQDATA, t.get());
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, t->error_buffer);
  if (request.streams_body())
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, static_cast<long>(k_stream_receive_buffer));
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, t.get());
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, t->header_list);
  // HTTPS trusts the platform's built-in roots where it has a set of its own.
  curl_easy_setopt(easy, CURLOPT_SSL_OPTIONS, tls_ssl_options());
  if (const std::string_view roots = platform::tls_root_certificates(); !roots.empty()) {
    curl_blob blob{const_cast<char*>(roots.data()), roots.size(), CURL_BLOB_NOCOPY};
    curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &blob);
  }
  if (request.method() == Method::post) {
    t->post_body = request.body().value_or("");
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(t->post_body.size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, t->post_body.data());
  }
  return t;
}

// Suspends the sender until the answer's head is in or the transfer failed.
// Awaiters here hold references only: g++ 12 mishandles the lifetime of
// temporaries with destructors inside co_await expressions.
struct HeadAwaiter {
  const std::shared_ptr<Transfer>& transfer;
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> awaiting) {
    {
      std::lock_guard lock(transfer->mutex);
      transfer->waiter = awaiting;
    }
    Reactor::get().add(transfer);
  }
  void await_resume() const noexcept {}
};

// Suspends a reader until `at_least` bytes of body are waiting (or the
// transfer is paused with less, or it ended).
struct BodyAwaiter {
  Transfer& transfer;
  std::size_t at_least;
  [[nodiscard]] bool enough() const {
    return transfer.unread.size() >= at_least || (transfer.paused && !transfer.unread.empty()) ||
           transfer.done;
  }
  bool await_ready() {
    std::lock_guard lock(transfer.mutex);
    return enough();
  }
  bool await_suspend(std::coroutine_handle<> awaiting) {
    std::lock_guard lock(transfer.mutex);
    if (enough()) return false;
    transfer.waiter = awaiting;
    transfer.wake_at = at_least;
    return true;
  }
  void await_resume() const noexcept {}
};

std::optional<std::uint64_t> parse_length(const std::vector<Header>& headers) {
  if (find_header(headers, "transfer-encoding")) return std::nullopt;
  auto value = find_header(headers, "content-length");
  if (!value || value->empty()) return std::nullopt;
  std::uint64_t length = 0;
  const auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), length);
  if (ec != std::errc() || end != value->data() + value->size()) return std::nullopt;
  return length;
}

}  // namespace

long tls_ssl_options() {
  return platform::tls_revocation_best_effort() ? CURLSSLOPT_REVOKE_BEST_EFFORT : 0L;
}

detail::ClientState::~ClientState() {
  if (share) Reactor::get().release_share(share);
}

// ---- Request ------------------------------------------------------------------

Request& Request::set_header(std::string name, std::string value) {
  for (Header& header : headers_) {
    if (iequals(header.name, name)) {
      header = Header{std::move(name), std::move(value)};
      return *this;
    }
  }
  headers_.push_back(Header{std::move(name), std::move(value)});
  return *this;
}

Request& Request::set_body(std::string body) {
  body_ = std::move(body);
  return *this;
}

std::optional<std::string_view> Request::header(std::string_view name) const {
  return find_header(headers_, name);
}

// ---- Response -----------------------------------------------------------------

Response::Response(std::shared_ptr<detail::Transfer> transfer) : transfer_(std::move(transfer)) {
  std::lock_guard lock(transfer_->mutex);
  status_ = transfer_->status;
  url_ = transfer_->effective_url;
  headers_ = transfer_->headers;
  content_length_ = parse_length(headers_);
}

Response::Response(Response&&) noexcept = default;

Response& Response::operator=(Response&& other) noexcept {
  if (this != &other) {
    Response dropped(std::move(*this));
    transfer_ = std::move(other.transfer_);
    status_ = other.status_;
    url_ = std::move(other.url_);
    headers_ = std::move(other.headers_);
    content_length_ = other.content_length_;
  }
  return *this;
}

Response::~Response() {
  if (!transfer_) return;
  bool done = false;
  {
    std::lock_guard lock(transfer_->mutex);
    done = transfer_->done;
  }
  if (!done) Reactor::get().abandon(std::move(transfer_));
}

std::optional<std::string_view> Response::header(std::string_view name) const {
  return find_header(headers_, name);
}

runtime::Task<Result<std::optional<std::string>>> Response::chunk() {
  std::string piece;
  auto more = co_await read_into(piece, 1);
  if (!more) co_return fail(more.error());
  if (!*more) co_return std::optional<std::string>();
  co_return std::optional<std::string>(std::move(piece));
}

runtime::Task<Result<bool>> Response::read_into(std::string& out, std::size_t at_least) {
  if (!transfer_) co_return false;
  BodyAwaiter body{*transfer_, std::clamp<std::size_t>(at_least, 1, k_unread_limit)};
  co_await body;
  Transfer& t = *transfer_;
  std::unique_lock lock(t.mutex);
  if (!t.unread.empty()) {
    // Swapping hands the reactor the caller's buffer for the next bytes, so
    // a long body reuses a few buffers instead of making one per piece.
    if (out.empty()) {
      std::swap(out, t.unread);
    } else {
      out.append(t.unread);
    }
    t.unread.clear();
    const bool resume = t.paused && !t.resume_asked;
    if (resume) t.resume_asked = true;
    lock.unlock();
    if (resume) Reactor::get().resume_reading(transfer_);
    co_return true;
  }
  if (t.result == CURLE_OK) co_return false;
  co_return fail(make_error("error reading response body", make_error(t.failure)));
}

runtime::Task<Result<std::string>> Response::bytes() {
  if (transfer_) {
    // A streamed answer read whole after all (the error text of a failed
    // download) gets the same deadline; the reactor sees it within a second.
    Transfer& t = *transfer_;
    const auto deadline = (t.sent_at + t.limits.answer).time_since_epoch().count();
    if (t.answer_deadline.load(std::memory_order_relaxed) > deadline) {
      t.answer_deadline.store(deadline, std::memory_order_relaxed);
    }
  }
  std::string body;
  for (;;) {
    auto more = co_await read_into(body, 1);
    if (!more) co_return fail(more.error());
    if (!*more) co_return body;
    if (body.size() > k_answer_limit) {
      // Dropping the answer on return ends the transfer.
      co_return fail(decode_error(
          make_error(fmt::format("the answer is larger than {} MiB", k_answer_limit >> 20))));
    }
  }
}

runtime::Task<Result<std::string>> Response::text() {
  auto body = co_await bytes();
  if (!body) co_return fail(body.error());
  co_return lossy_utf8(*body);
}

// ---- HttpClient ---------------------------------------------------------------

runtime::Task<Result<Response>> HttpClient::send(Request request) const {
  auto prepared = prepare(request, state_);
  if (!prepared) co_return fail(prepared.error());
  std::shared_ptr<Transfer> transfer = std::move(*prepared);
  HeadAwaiter head{transfer};
  co_await head;
  std::optional<std::string> failure;
  {
    std::lock_guard lock(transfer->mutex);
    if (!transfer->head_ready) failure = transfer->failure;
  }
  if (failure) {
    co_return fail(
        make_error(fmt::format("error sending request for url ({})", transfer->display_url),
                   make_error(*failure)));
  }
  co_return Response(std::move(transfer));
}

Error decode_error(const Error& read_failure) {
  return make_error("error decoding response body", read_failure);
}

Result<HttpClient> http_client() { return http_client(ClientLimits{}); }

Result<HttpClient> http_client(ClientLimits limits) {
  if (!Reactor::get().ok()) return fail(builder_error("the HTTP engine could not be started"));
  auto state = std::make_shared<detail::ClientState>();
  state->limits = limits;
  state->share = curl_share_init();
  if (!state->share ||
      curl_share_setopt(state->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT) != CURLSHE_OK) {
    return fail(builder_error("the connection pool could not be made"));
  }
  return HttpClient(std::move(state));
}

}  // namespace kelvra::net
