// HTTP/1.1 for the control API on one event loop. The loop's thread
// accepts, reads, routes and writes for every connection; handlers that may
// block run on a small worker pool and post their answer back. Nothing a
// peer does can make the client hold more than a bounded amount: the
// number of connections (the oldest idle one makes room for a new one),
// the header's size, field count and arrival time, the body, the time an
// idle connection stays. An idle connection holds no buffer beyond a small
// one inside it, and wakes nothing until its idle time is up.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/status.hpp>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <list>
#include <unordered_set>

#include "base/fd.h"
#include "base/number.h"
#include "base/secret.h"
#include "base/system.h"
#include "server/conn_heap.h"
#include "server/server.h"

namespace vesk::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// A page keeps a handful of connections; a thousand is far beyond any
// honest use and small enough to hold in a few MiB.
constexpr std::size_t kMaxConnections = 1024;
// Descriptors kept free for everything else the client opens.
constexpr std::size_t kSpareDescriptors = 64;
constexpr std::size_t kHeaderLimit = 16 * 1024;
constexpr std::size_t kMaxFields = 100;
// A longer body is refused whole (413); of a shorter one the handlers see
// the first kBodyLimit bytes and the rest is read and dropped.
constexpr std::uint64_t kMaxBody = 4 << 20;
constexpr auto kIdleTimeout = 60s;
constexpr auto kHeaderTimeout = 10s;
constexpr auto kBodyTimeout = 30s;
constexpr auto kWriteTimeout = 30s;
// After a last answer, what the peer still sends is read and dropped for a
// moment, so that closing does not reset the connection before the peer
// has read that answer.
constexpr auto kLingerTimeout = 2s;
constexpr std::size_t kLingerBytes = 64 * 1024;
constexpr std::size_t kReadChunk = 2048;
constexpr int kPoolThreads = 3;
// A page keeps one status stream; the bound leaves room for many pages (a
// browser's tabs, reloads whose old stream has not gone yet). A new one
// beyond it closes the oldest.
constexpr std::size_t kMaxStreams = 32;

// %XX escapes become their byte; a malformed escape stays as it is.
std::string decodePercent(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = number::hexValue(s[i + 1]), lo = number::hexValue(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += plusIsSpace && s[i] == '+' ? ' ' : s[i];
  }
  return out;
}

void splitTarget(std::string_view target, Request& req) {
  // The absolute form "http://host/path" names the same resource.
  if (target.starts_with("http://") || target.starts_with("https://")) {
    auto slash = target.find('/', target.find("//") + 2);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  auto q = target.find('?');
  req.path = decodePercent(target.substr(0, q), false);
  if (q == std::string_view::npos) return;
  std::string_view query = target.substr(q + 1);
  while (!query.empty()) {
    std::string_view pair = query.substr(0, query.find('&'));
    query.remove_prefix(std::min(query.size(), pair.size() + 1));
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    req.params.emplace(decodePercent(pair.substr(0, eq), true),
                       eq == std::string_view::npos ? std::string() : decodePercent(pair.substr(eq + 1), true));
  }
}

// Parses straight into a Request: the header's fields are counted as they
// arrive and the body is kept only up to kBodyLimit.
class RequestParser : public bhttp::basic_parser<true> {
 public:
  explicit RequestParser(Request& req) : req_(req) {
    header_limit(kHeaderLimit);
    body_limit(kMaxBody);
    eager(true);
  }

 private:
  void on_request_impl(bhttp::verb, beast::string_view method, beast::string_view target, int version,
                       beast::error_code&) override {
    req_.method.assign(method.data(), method.size());
    req_.target.assign(target.data(), target.size());
    req_.version = version;
    splitTarget(req_.target, req_);
  }
  void on_response_impl(int, beast::string_view, int, beast::error_code&) override {}
  void on_field_impl(bhttp::field, beast::string_view name, beast::string_view value, beast::error_code& ec) override {
    if (req_.headers.size() >= kMaxFields) {
      ec = bhttp::error::header_limit;
      return;
    }
    req_.headers.emplace(std::string(name.data(), name.size()), std::string(value.data(), value.size()));
  }
  void on_header_impl(beast::error_code&) override {}
  // The body may carry a secret: its string never grows (a move would
  // leave the earlier bytes behind in freed memory).
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, beast::error_code&) override {
    req_.body.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(length.value_or(kBodyLimit), kBodyLimit)));
  }
  std::size_t on_body_impl(beast::string_view body, beast::error_code&) override { return keep(body); }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, beast::error_code&) override {
    return keep(body);
  }
  void on_finish_impl(beast::error_code&) override {}

  std::size_t keep(beast::string_view b) {
    std::size_t room = kBodyLimit - std::min(kBodyLimit, req_.body.size());
    req_.body.append(b.data(), std::min(room, b.size()));
    return b.size();
  }

  Request& req_;
};

bool iequals(std::string_view a, std::string_view b) { return !CaseLess{}(a, b) && !CaseLess{}(b, a); }

std::string_view reason(int status) {
  auto s = bhttp::int_to_status(static_cast<unsigned>(status));
  if (s == bhttp::status::unknown) return "";
  auto r = bhttp::obsolete_reason(s);
  return {r.data(), r.size()};
}

// For the buffers that hold what a peer sent, request bodies and their
// secrets among it: memory they give back (when they grow or shrink) is
// wiped first.
template <class T>
struct WipingAllocator : connHeap::Allocator<T> {
  using value_type = T;
  template <class U>
  struct rebind {
    using other = WipingAllocator<U>;
  };
  WipingAllocator() noexcept = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}
  void deallocate(T* p, std::size_t n) noexcept {
    wipe(p, n * sizeof(T));
    connHeap::Allocator<T>::deallocate(p, n);
  }
};

class Connection;
// The connections that may be closed to make room, oldest first.
using IdleList = std::list<Connection*, connHeap::Allocator<Connection*>>;

}  // namespace

class Server::Http {
 public:
  Http(Server& srv, asio::io_context& loop) : srv(srv), loop(loop), acceptor_(loop), retry_(loop), pool(kPoolThreads) {}
  ~Http() {
    pool.join();
    if (spareFd_ >= 0) ::close(spareFd_);
  }

  Result<std::string> listen();
  // Runs f on the loop's thread and waits for it.
  void runOnLoop(const std::function<void()>& f);
  void closeAll();

  // The connection registry; touched only on the loop's thread.
  void adopt(Connection* c);
  void forget(Connection* c);
  void markIdle(Connection* c);
  void markBusy(Connection* c);

  // The status streams; touched only on the loop's thread.
  void addStream(Connection* c);
  // Sends the current snapshot to every stream that has not seen it.
  void broadcast();
  // Called by the session record on any thread: a broadcast is queued on
  // the loop, once however many changes come before it runs.
  void sessionChanged();

  Server& srv;
  asio::io_context& loop;
  bool stopping = false;

  // Whether the loop has begun to run this server's handlers; until then
  // (and once it has stopped) the server is closed on the caller's thread.
  struct Gate {
    std::mutex mu;
    bool started = false;
    bool closed = false;
    bool isClosed() {
      std::lock_guard lk(mu);
      return closed;
    }
  };
  std::shared_ptr<Gate> gate = std::make_shared<Gate>();

  // A server's own handler, run only while the server is open. One the
  // loop had queued before the close may run after the server is gone
  // (the loop thread hands on what a handler queued only once that handler
  // returns, so stop()'s drain can run first): the gate outlives the server.
  template <class F>
  auto whileOpen(F f) {
    return [gate = gate, f = std::move(f)](auto&&... args) mutable {
      if (!gate->isClosed()) f(std::forward<decltype(args)>(args)...);
    };
  }

 private:
  void accept();
  void onAccept(const beast::error_code& ec, tcp::socket sock);
  void onAcceptError(const beast::error_code& ec);
  bool evictOldest();

  tcp::acceptor acceptor_;
  asio::steady_timer retry_;
  int spareFd_ = -1;
  std::size_t cap_ = kMaxConnections;
  std::size_t open_ = 0;
  std::size_t highWater_ = 0;
  std::unordered_set<Connection*, std::hash<Connection*>, std::equal_to<Connection*>, connHeap::Allocator<Connection*>> all_;
  IdleList idle_;
  std::vector<Connection*> streams_;
  std::atomic<std::size_t> streamCount_{0};
  std::atomic<bool> broadcastQueued_{false};

 public:
  asio::thread_pool pool;
};

namespace {

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Server::Http& http, tcp::socket sock) : http_(http), sock_(std::move(sock)), timer_(http.loop) {}
  ~Connection() {
    wipe(req_.body);
    if (!closed_) http_.forget(this);
  }

  void start() {
    beast::error_code ec;
    sock_.non_blocking(true, ec);
    // An answer is one write; Nagle would hold the next one until the
    // peer's delayed acknowledgement.
    sock_.set_option(tcp::no_delay(true), ec);
    http_.adopt(this);
    awaitRequest();
  }

  void close() {
    if (closed_) return;
    closed_ = true;
    http_.forget(this);
    beast::error_code ec;
    sock_.close(ec);
    timer_.cancel();
  }

  // Sends the snapshot's JSON as the next event unless it is the one sent
  // last; while a write is under way only the newest waits behind it.
  void push(const std::string& json) {
    if (closed_ || json == lastSent_) return;
    lastSent_ = json;
    std::string event = Server::statusEvent(json);
    if (writing_) {
      pending_.assign(event.begin(), event.end());
      return;
    }
    out_.assign(event.begin(), event.end());
    writing_ = true;
    send(Next::stream);
  }

  IdleList::iterator idlePos;
  bool inIdle = false;
  bool streaming = false;

 private:
  enum class Next { parse, answered, stream };

  void awaitRequest() {
    // What the last request carried goes from every buffer that held it:
    // its body, and the read buffer, which is given back (wiped) or, with
    // a pipelined request in it, moved to fresh memory.
    wipe(req_.body);
    req_ = Request{};
    res_ = Response{};
    parser_.reset();
    if (out_.capacity() > kReadChunk) decltype(out_)().swap(out_);
    if (buf_.size() > 0) {
      buf_.shrink_to_fit();
      // Pipelined: the next request is already here. Posted, so that a
      // long pipeline never deepens the stack.
      asio::post(http_.loop, [self = shared_from_this()] { self->beginRequest(); });
      return;
    }
    buf_.clear();
    buf_.shrink_to_fit();
    setDeadline(Clock::now() + kIdleTimeout);
    // A read rather than a readiness wait: the socket is tried at once, and
    // waiting costs no change to its poll registration.
    sock_.async_read_some(asio::buffer(first_),
                          connHeap::onHeap([self = shared_from_this()](const beast::error_code& ec, std::size_t n) {
                            if (ec || self->closed_) return self->close();
                            self->buf_.commit(asio::buffer_copy(self->buf_.prepare(n), asio::buffer(self->first_, n)));
                            wipe(self->first_, n);
                            self->beginRequest();
                          }));
  }

  void beginRequest() {
    if (closed_) return;
    started_ = Clock::now();
    parser_.emplace(req_);
    if (buf_.size() > 0) return parse();
    readMore();
  }

  void readMore() {
    if (closed_) return;
    beast::error_code ec;
    std::size_t n = sock_.read_some(buf_.prepare(kReadChunk), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      setDeadline(parser_->is_header_done() ? bodyStart_ + kBodyTimeout : started_ + kHeaderTimeout);
      sock_.async_wait(tcp::socket::wait_read, connHeap::onHeap([self = shared_from_this()](const beast::error_code& ec) {
        if (ec || self->closed_) return self->close();
        self->readMore();
      }));
      return;
    }
    // The end of the stream, or a failure, before a whole request: nothing
    // to answer.
    if (ec) return close();
    buf_.commit(n);
    parse();
  }

  void parse() {
    if (closed_) return;
    while (buf_.size() > 0 && !parser_->is_done()) {
      bool hadHeader = parser_->is_header_done();
      beast::error_code ec;
      std::size_t n = parser_->put(buf_.data(), ec);
      buf_.consume(n);
      if (ec == bhttp::error::need_more) break;
      if (ec) return reject(ec);
      if (!hadHeader && parser_->is_header_done() && !onHeader()) return;
      if (n == 0) break;
    }
    if (parser_->is_done()) return dispatch();
    readMore();
  }

  // Answers whether to go on parsing now.
  bool onHeader() {
    bodyStart_ = Clock::now();
    route_ = http_.srv.find(req_.path);
    // The header is complete, so its token can be judged once for both
    // uses; only a request that carries it is kept from eviction.
    allowed_ = route_ && (!route_->guarded || http_.srv.authorized(req_));
    if (allowed_) http_.markBusy(this);
    if (!parser_->is_done() && req_.version >= 11 && iequals(req_.get_header_value("Expect"), "100-continue")) {
      out_ = "HTTP/1.1 100 Continue\r\n\r\n";
      send(Next::parse);
      return false;
    }
    return true;
  }

  void reject(const beast::error_code& ec) {
    res_ = Response{};
    res_.status = ec == bhttp::error::header_limit ? 431 : ec == bhttp::error::body_limit ? 413 : 400;
    keepAlive_ = false;
    head_ = false;
    respond();
  }

  void dispatch() {
    keepAlive_ = parser_->keep_alive() && !http_.stopping;
    head_ = req_.method == "HEAD";
    parser_.reset();
    const Server::Route* r = route_;
    if (!r) {
      http_.srv.serveStatic(req_, res_);
      return respond();
    }
    if (!allowed_) {
      writeErr(res_, ApiError::unauthorized, "unauthorized");
      return respond();
    }
    if (r->streams && Server::wantsStream(req_)) return startStream();
    if (r->runs == Runs::onLoop) {
      run(*r);
      return respond();
    }
    // No deadline while the handler runs: it answers in its own time.
    setDeadline(Clock::time_point::max());
    asio::post(http_.pool, [self = shared_from_this(), r]() mutable {
      self->run(*r);
      asio::io_context& loop = self->http_.loop;
      asio::post(loop, [self = std::move(self)] { self->respond(); });
    });
  }

  // The status as an event stream: the header and the current snapshot at
  // once, then one event per change, for as long as the peer keeps the
  // connection. The body ends when the connection does. Nothing here wakes
  // while the session stands still.
  void startStream() {
    keepAlive_ = false;
    streaming = true;
    http_.addStream(this);
    setDeadline(Clock::time_point::max());
    lastSent_ = http_.srv.mgr->Snapshot().toJSON();
    const std::string event = Server::statusEvent(lastSent_);
    out_.clear();
    out_.append("HTTP/1.1 200 OK\r\nCache-Control: no-store\r\nConnection: close\r\n"
                "Content-Type: text/event-stream; charset=utf-8\r\n\r\n");
    out_.append(event);
    writing_ = true;
    send(Next::stream);
    watchPeer();
  }

  // A stream's peer says nothing more; its close (or anything it sends
  // beyond a bound) ends the stream.
  void watchPeer() {
    sock_.async_wait(tcp::socket::wait_read, connHeap::onHeap([self = shared_from_this()](const beast::error_code& ec) {
      if (ec || self->closed_) return self->close();
      char scrap[1024];
      beast::error_code rec;
      std::size_t n = self->sock_.read_some(asio::buffer(scrap), rec);
      if (rec == asio::error::would_block || rec == asio::error::try_again) return self->watchPeer();
      self->drained_ += n;
      if (rec || self->drained_ > kLingerBytes) return self->close();
      self->watchPeer();
    }));
  }

  void run(const Server::Route& r) {
    try {
      r.handler(req_, res_);
    } catch (...) {
      res_ = Response{};
      writeErr(res_, ApiError::internal, "internal error");
    }
  }

  void respond() {
    if (closed_) return;
    if (iequals(res_.get_header_value("Connection"), "close")) keepAlive_ = false;
    bool bodyless = res_.status < 200 || res_.status == 204 || res_.status == 304;
    if (!bodyless) {
      if (!res_.body.empty() && !res_.has_header("Content-Type")) res_.set_header("Content-Type", "text/plain");
      res_.set_header("Content-Length", std::to_string(res_.body.size()));
    }
    if (!keepAlive_) res_.set_header("Connection", "close");
    out_.clear();
    out_.append("HTTP/1.1 ").append(std::to_string(res_.status)).append(" ").append(reason(res_.status)).append("\r\n");
    for (const auto& [k, v] : res_.headers) out_.append(k).append(": ").append(v).append("\r\n");
    out_.append("\r\n");
    if (!head_ && !bodyless) out_.append(res_.body);
    send(Next::answered);
  }

  void send(Next next) {
    written_ = 0;
    sendRest(next);
  }

  // Writes what is left of out_ now; what the socket cannot take waits for
  // it under the write deadline.
  void sendRest(Next next) {
    if (closed_) return;
    while (written_ < out_.size()) {
      beast::error_code ec;
      std::size_t n = sock_.write_some(asio::buffer(out_.data() + written_, out_.size() - written_), ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) {
        setDeadline(Clock::now() + kWriteTimeout);
        sock_.async_wait(tcp::socket::wait_write,
                         connHeap::onHeap([self = shared_from_this(), next](const beast::error_code& ec) {
                           if (ec || self->closed_) return self->close();
                           self->sendRest(next);
                         }));
        return;
      }
      if (ec) return close();
      written_ += n;
    }
    out_.clear();
    if (next == Next::stream) {
      writing_ = false;
      setDeadline(Clock::time_point::max());
      if (pending_.empty()) return;
      out_.swap(pending_);
      pending_.clear();
      writing_ = true;
      return send(Next::stream);
    }
    if (next == Next::parse) {
      setDeadline(started_ + kHeaderTimeout);
      return parse();
    }
    http_.markIdle(this);
    if (!keepAlive_) return linger();
    awaitRequest();
  }

  void linger() {
    // The last request is answered: nothing it carried stays for the
    // linger (the read buffer, given back, is wiped).
    wipe(req_.body);
    buf_.clear();
    buf_.shrink_to_fit();
    beast::error_code ec;
    sock_.shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return close();
    setDeadline(Clock::now() + kLingerTimeout);
    drain();
  }

  void drain() {
    if (closed_) return;
    char scrap[1024];
    for (;;) {
      beast::error_code ec;
      std::size_t n = sock_.read_some(asio::buffer(scrap), ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) break;
      drained_ += n;
      if (ec || drained_ > kLingerBytes) return close();
    }
    sock_.async_wait(tcp::socket::wait_read, connHeap::onHeap([self = shared_from_this()](const beast::error_code& ec) {
      if (ec || self->closed_) return self->close();
      self->drain();
    }));
  }

  // One timer per connection holds its current deadline. Moving the
  // deadline later only notes it, and the timer waits on when it fires;
  // moving it earlier re-arms it. So a busy keep-alive connection costs one
  // wake-up per idle period, not one per request.
  void setDeadline(Clock::time_point tp) {
    deadline_ = tp;
    if (tp == Clock::time_point::max()) return;
    if (timerArmed_ && timer_.expiry() <= tp) return;
    timerArmed_ = true;
    timer_.expires_at(tp);
    timer_.async_wait(connHeap::onHeap([self = shared_from_this()](const beast::error_code& ec) { self->onTimer(ec); }));
  }

  void onTimer(const beast::error_code& ec) {
    if (ec || closed_) return;
    auto now = Clock::now();
    // Re-armed after this wait had already fired: the newer wait stands.
    if (timer_.expiry() > now) return;
    timerArmed_ = false;
    if (deadline_ == Clock::time_point::max()) return;
    if (now < deadline_) return setDeadline(deadline_);
    close();
  }

  Server::Http& http_;
  tcp::socket sock_;
  // The first bytes of a request on a kept-alive connection; a whole
  // request usually fits.
  char first_[512];
  asio::steady_timer timer_;
  beast::basic_flat_buffer<WipingAllocator<char>> buf_;  // bytes read and not yet parsed
  std::optional<RequestParser> parser_;
  Request req_;
  Response res_;
  std::basic_string<char, std::char_traits<char>, connHeap::Allocator<char>> out_;
  // A stream's next event while one is being written, and the snapshot
  // sent last.
  std::basic_string<char, std::char_traits<char>, connHeap::Allocator<char>> pending_;
  std::string lastSent_;
  bool writing_ = false;
  std::size_t written_ = 0;
  std::size_t drained_ = 0;
  Clock::time_point started_{}, bodyStart_{}, deadline_{};
  // Judged when the header is complete (onHeader), used by dispatch.
  const Server::Route* route_ = nullptr;
  bool allowed_ = false;
  bool timerArmed_ = false;
  bool keepAlive_ = true;
  bool head_ = false;
  bool closed_ = false;
};

}  // namespace

Result<std::string> Server::Http::listen() {
  beast::error_code ec;
  tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), 0);
  if (acceptor_.open(ep.protocol(), ec); !ec) acceptor_.bind(ep, ec);
  // A burst of connects must never wait for SYN retries.
  if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen tcp 127.0.0.1:0: " + ec.message());
  int port = acceptor_.local_endpoint(ec).port();
  if (ec) return fail("listen tcp 127.0.0.1:0: " + ec.message());

  // Room for the connections within the descriptor limit, and one
  // descriptor in reserve to turn away a connection when none is left.
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY)
    cap_ = std::clamp<std::size_t>(rl.rlim_cur > kSpareDescriptors * 2 ? rl.rlim_cur - kSpareDescriptors : rl.rlim_cur / 2,
                                   8, kMaxConnections);
  spareFd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  // The gate outlives the server: a loop that first runs after the server
  // was closed and destroyed finds it closed and touches nothing else.
  asio::post(loop, [this, gate = gate] {
    std::lock_guard lk(gate->mu);
    if (gate->closed) return;
    gate->started = true;
    accept();
  });
  return "127.0.0.1:" + std::to_string(port);
}

void Server::Http::accept() {
  if (stopping) return;
  acceptor_.async_accept(whileOpen([this](const beast::error_code& ec, tcp::socket sock) { onAccept(ec, std::move(sock)); }));
}

void Server::Http::onAccept(const beast::error_code& ec, tcp::socket sock) {
  if (stopping || ec == asio::error::operation_aborted) return;
  if (ec) return onAcceptError(ec);
  try {
    if (open_ < cap_ || evictOldest()) {
      std::allocate_shared<Connection>(connHeap::Allocator<Connection>(), *this, std::move(sock))->start();
    }
    // Otherwise every connection carries an authorised request: this one
    // is closed as the socket goes.
  } catch (const std::exception&) {
    // Out of memory for this connection: it is closed, the others go on.
  }
  accept();
}

void Server::Http::onAcceptError(const beast::error_code& ec) {
  int e = ec.value();
  if (e == EMFILE || e == ENFILE) {
    if (evictOldest()) return accept();
    if (spareFd_ >= 0) {
      // The waiting connection is taken with the reserved descriptor and
      // closed, rather than left to make accept fail again at once.
      ::close(spareFd_);
      const bool took = static_cast<bool>(acceptConnection(acceptor_.native_handle()));
      spareFd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (took) return accept();
    }
  } else if (e == ECONNABORTED || e == EINTR || e == EAGAIN || e == EPROTO) {
    return accept();
  }
  // Short of memory or descriptors with nothing to give back: try again
  // in a moment rather than spin.
  retry_.expires_after(100ms);
  retry_.async_wait(whileOpen([this](const beast::error_code& ec) {
    if (!ec) accept();
  }));
}

bool Server::Http::evictOldest() {
  if (idle_.empty()) return false;
  idle_.front()->close();
  return true;
}

void Server::Http::adopt(Connection* c) {
  all_.insert(c);
  ++open_;
  highWater_ = std::max(highWater_, open_);
  markIdle(c);
}

void Server::Http::forget(Connection* c) {
  if (c->inIdle) idle_.erase(c->idlePos);
  c->inIdle = false;
  if (c->streaming) {
    c->streaming = false;
    std::erase(streams_, c);
    streamCount_ = streams_.size();
  }
  if (all_.erase(c) == 0) return;
  --open_;
  // After a flood the heap is mostly free pages; give them back once the
  // connections have gone.
  if (highWater_ >= 64 && open_ <= highWater_ / 4) {
    highWater_ = open_;
    asio::post(loop, [] { sys::trimHeap(); });
  }
}

void Server::Http::markIdle(Connection* c) {
  if (c->inIdle)
    idle_.splice(idle_.end(), idle_, c->idlePos);
  else
    c->idlePos = idle_.insert(idle_.end(), c);
  c->inIdle = true;
}

void Server::Http::addStream(Connection* c) {
  if (streams_.size() >= kMaxStreams) streams_.front()->close();
  streams_.push_back(c);
  streamCount_ = streams_.size();
}

void Server::Http::broadcast() {
  broadcastQueued_ = false;
  if (streams_.empty()) return;
  const std::string json = srv.mgr->Snapshot().toJSON();
  // A write that fails closes its connection, which leaves the list.
  const std::vector<Connection*> now = streams_;
  for (Connection* c : now)
    if (std::find(streams_.begin(), streams_.end(), c) != streams_.end()) c->push(json);
}

void Server::Http::sessionChanged() {
  if (streamCount_ == 0 || broadcastQueued_.exchange(true)) return;
  asio::post(loop, whileOpen([this] { broadcast(); }));
}

void Server::Http::markBusy(Connection* c) {
  if (c->inIdle) idle_.erase(c->idlePos);
  c->inIdle = false;
}

void Server::Http::closeAll() {
  stopping = true;
  beast::error_code ec;
  acceptor_.close(ec);
  retry_.cancel();
  std::vector<Connection*> open(all_.begin(), all_.end());
  for (Connection* c : open) c->close();
}

void Server::Http::runOnLoop(const std::function<void()>& f) {
  if (loop.get_executor().running_in_this_thread()) return f();
  {
    // Held while f runs, so the loop cannot begin meanwhile.
    std::lock_guard lk(gate->mu);
    if (!gate->started || loop.stopped()) return f();
  }
  std::promise<void> done;
  asio::post(loop, [&] {
    f();
    done.set_value();
  });
  done.get_future().wait();
}

Server::Server() = default;

Server::~Server() {
  if (mgr) mgr->setChangeHook(nullptr);
  // Without a stop() the loop may still hold handlers of the acceptor, of
  // the connections and of answers on their way back from the pool: they
  // are closed and drained as stop() does, so none of them later finds a
  // freed server.
  stop();
  http_.reset();
  ownLoop_.reset();
}

Result<std::string> Server::listen(asio::io_context& loop) {
  if (http_) return fail("the server is already listening");
  http_ = std::make_unique<Http>(*this, loop);
  auto addr = http_->listen();
  if (!addr) {
    http_.reset();
    return addr;
  }
  if (mgr) mgr->setChangeHook([http = http_.get()] { http->sessionChanged(); });
  return addr;
}

Result<std::string> Server::listen() {
  if (!ownLoop_) ownLoop_ = std::make_unique<asio::io_context>(1);
  return listen(*ownLoop_);
}

void runLoop(asio::io_context& loop) {
  for (;;) {
    try {
      loop.run();
      return;
    } catch (const std::exception&) {
    }
  }
}

Error Server::serve() {
  if (!ownLoop_) return Error("the server is not listening");
  auto work = asio::make_work_guard(*ownLoop_);
  runLoop(*ownLoop_);
  return Error("the loopback listener was closed");
}

void Server::stop() {
  if (!http_ || stopped_) return;
  stopped_ = true;
  // No news may reach the connections once they are being closed.
  if (mgr) mgr->setChangeHook(nullptr);
  http_->runOnLoop([this] {
    http_->closeAll();
    http_->gate->closed = true;
  });
  // Handlers still running finish; their answers find their connections
  // closed.
  http_->pool.join();
  http_->runOnLoop([] {});
  if (ownLoop_) ownLoop_->stop();
}

}  // namespace vesk::server
