/*
 * Serves WebSocket on a loopback port the OS picks, with all network work on one thread that runs
 * the io_context from the constructor until the destructor stops it. Each accepted socket may pass
 * a TLS handshake, then has its HTTP request read and its target recorded, and is then refused,
 * redirected or upgraded according to the mode at that moment. Once upgraded, incoming messages go
 * to the inbox, and a send function for that link is published for the test thread. Every field
 * the tests read is guarded by mu, and cv is notified on each change that a waiter can watch.
 */
#include "relay_fake.hpp"

#include <utility>  // before Asio

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace quorin::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// Async handlers hold the Impl through shared_from_this, so it must be created by make_shared, as
// the constructor does.
struct RelayFake::Impl : std::enable_shared_from_this<RelayFake::Impl> {
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::optional<asio::ssl::context> tls;
  std::thread thread;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  // The mode is read once per request, after its HTTP read completes, so a change affects only
  // requests that finish reading afterwards.
  enum class Mode { Upgrade, Refuse, Redirect } mode = Mode::Upgrade;
  std::string location;
  std::vector<std::string> targets;
  bool linked = false;
  std::deque<std::string> inbox;
  // Empty until a link is upgraded and cleared again when its read fails; RelayFake::send treats
  // empty as "no link".
  std::function<void(std::string)> send;

  // Re-arms itself after every successful accept, so one connection can be set up while the next
  // is awaited; an accept error ends the chain.
  void accept() {
    acceptor.async_accept([self = shared_from_this()](boost::system::error_code ec, tcp::socket s) {
      if (ec) return;
      if (self->tls)
        start(self, std::make_shared<websocket::stream<asio::ssl::stream<beast::tcp_stream>>>(std::move(s), *self->tls));
      else
        start(self, std::make_shared<websocket::stream<beast::tcp_stream>>(std::move(s)));
      self->accept();
    });
  }

  template <class WS>
  static void start(std::shared_ptr<Impl> self, std::shared_ptr<WS> ws) {
    // The TLS stream type does a server handshake before reading; the plain type goes straight to
    // the request.
    if constexpr (!std::is_same_v<WS, websocket::stream<beast::tcp_stream>>) {
      ws->next_layer().async_handshake(asio::ssl::stream_base::server, [self, ws](boost::system::error_code ec) {
        if (!ec) read_request(self, ws);
      });
    } else {
      read_request(self, ws);
    }
  }

  template <class WS>
  static void read_request(std::shared_ptr<Impl> self, std::shared_ptr<WS> ws) {
    // The buffer and request live in shared_ptrs captured by the handler, so they outlive this
    // call until the read completes.
    auto buf = std::make_shared<beast::flat_buffer>();
    auto req = std::make_shared<http::request<http::string_body>>();
    http::async_read(ws->next_layer(), *buf, *req, [self, ws, buf, req](boost::system::error_code ec, size_t) {
      if (ec) return;
      Mode mode;
      std::string location;
      {
        std::lock_guard g(self->mu);
        self->targets.emplace_back(req->target());
        mode = self->mode;
        location = self->location;
        self->cv.notify_all();
      }
      if (mode != Mode::Upgrade) {
        // Refuse gives 500 and Redirect gives 302 plus a Location header; 11 is HTTP/1.1.
        auto res = std::make_shared<http::response<http::string_body>>(
            mode == Mode::Refuse ? http::status::internal_server_error : http::status::found, 11);
        if (mode == Mode::Redirect) res->set(http::field::location, location);
        res->body() = "no";
        res->prepare_payload();
        http::async_write(ws->next_layer(), *res, [ws, res](boost::system::error_code, size_t) {
          boost::system::error_code e;
          // The socket is shut down whether or not the write succeeded, so the client sees the
          // connection end.
          beast::get_lowest_layer(*ws).socket().shutdown(tcp::socket::shutdown_both, e);
        });
        return;
      }
      // Accepts with the request already read, so Beast does not read a second one from the
      // stream.
      ws->async_accept(*req, [self, ws](boost::system::error_code ec) {
        if (ec) return;
        {
          std::lock_guard g(self->mu);
          self->linked = true;
          // The inbox is emptied so messages from an earlier link never show up on this one.
          self->inbox.clear();
          // A queue per link serialises writes: a push starts a write only when the queue was
          // empty, and write_next chains the remaining ones. The queue is touched only on the io
          // thread because RelayFake::send posts the call.
          auto queue = std::make_shared<std::deque<std::string>>();
          self->send = [ws, queue](std::string text) {
            queue->push_back(std::move(text));
            if (queue->size() == 1) write_next(ws, queue);
          };
          self->cv.notify_all();
        }
        read_loop(self, ws);
      });
    });
  }

  template <class WS>
  static void write_next(std::shared_ptr<WS> ws, std::shared_ptr<std::deque<std::string>> queue) {
    ws->text(true);
    ws->async_write(asio::buffer(queue->front()), [ws, queue](boost::system::error_code ec, size_t) {
      // The front string stays queued until its write completes, because the buffer points into
      // it.
      queue->pop_front();
      if (!ec && !queue->empty()) write_next(ws, queue);
    });
  }

  template <class WS>
  static void read_loop(std::shared_ptr<Impl> self, std::shared_ptr<WS> ws) {
    auto buf = std::make_shared<beast::flat_buffer>();
    ws->async_read(*buf, [self, ws, buf](boost::system::error_code ec, size_t) {
      std::lock_guard g(self->mu);
      if (ec) {
        self->linked = false;
        self->send = nullptr;
        self->cv.notify_all();
        return;
      }
      self->inbox.push_back(beast::buffers_to_string(buf->data()));
      self->cv.notify_all();
      // The next read is posted, so it starts only after this handler has returned and released
      // mu.
      asio::post(self->ioc, [self, ws] { read_loop(self, ws); });
    });
  }
};

RelayFake::RelayFake(std::optional<Tls> tls) : impl_(std::make_shared<Impl>()) {
  if (tls) {
    impl_->tls.emplace(asio::ssl::context::tls_server);
    impl_->tls->use_certificate_chain_file(tls->cert.string());
    impl_->tls->use_private_key_file(tls->key.string(), asio::ssl::context::pem);
  }
  // Port 0 on loopback lets the OS choose a free port; port() reads it back from the acceptor.
  tcp::endpoint ep(asio::ip::address_v4::loopback(), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(asio::socket_base::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  impl_->accept();
  // run() keeps going because an accept is always pending.
  impl_->thread = std::thread([i = impl_] { i->ioc.run(); });
}

RelayFake::~RelayFake() {
  impl_->ioc.stop();
  impl_->thread.join();
}

uint16_t RelayFake::port() const { return impl_->acceptor.local_endpoint().port(); }

void RelayFake::upgrade() {
  std::lock_guard g(impl_->mu);
  impl_->mode = Impl::Mode::Upgrade;
}
void RelayFake::refuse() {
  std::lock_guard g(impl_->mu);
  impl_->mode = Impl::Mode::Refuse;
}
void RelayFake::redirect(const std::string& location) {
  std::lock_guard g(impl_->mu);
  impl_->mode = Impl::Mode::Redirect;
  impl_->location = location;
}

std::vector<std::string> RelayFake::targets() const {
  std::lock_guard g(impl_->mu);
  return impl_->targets;
}
size_t RelayFake::attempts() const {
  std::lock_guard g(impl_->mu);
  return impl_->targets.size();
}
bool RelayFake::linked() const {
  std::lock_guard g(impl_->mu);
  return impl_->linked;
}
bool RelayFake::wait_linked(std::chrono::milliseconds timeout) const {
  std::unique_lock lk(impl_->mu);
  return impl_->cv.wait_for(lk, timeout, [&] { return impl_->linked; });
}
bool RelayFake::wait_closed(std::chrono::milliseconds timeout) const {
  std::unique_lock lk(impl_->mu);
  return impl_->cv.wait_for(lk, timeout, [&] { return !impl_->linked; });
}

// Returns true once the message is queued on the io thread, not once it is delivered; false when
// no link is open.
bool RelayFake::send(const std::string& text) {
  std::lock_guard g(impl_->mu);
  if (!impl_->send) return false;
  asio::post(impl_->ioc, [f = impl_->send, text] { f(text); });
  return true;
}

// Pops the oldest message, or gives nullopt when none arrives within the timeout.
std::optional<std::string> RelayFake::next(std::chrono::milliseconds timeout) {
  std::unique_lock lk(impl_->mu);
  if (!impl_->cv.wait_for(lk, timeout, [&] { return !impl_->inbox.empty(); })) return std::nullopt;
  auto s = std::move(impl_->inbox.front());
  impl_->inbox.pop_front();
  return s;
}

}  // namespace quorin::test
