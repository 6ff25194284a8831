#include "air_fake.hpp"

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>
#include <utility>  // before Asio: its awaitable header needs std::exchange

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace quorin::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

struct AirFake::Impl {
  asio::io_context ioc;
  ssl::context tls{ssl::context::tls_server};
  tcp::acceptor acceptor{ioc};
  std::thread th;
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  Greeting greeting = Greeting::Hello;
  std::string hello;
  std::vector<std::string> before;
  std::vector<std::string> targets;
  std::vector<Got> got;
  int conns = 0;
  bool ok = false;
  uint16_t port = 0;
  std::string address;

  struct Conn : std::enable_shared_from_this<Conn> {
    Impl& owner;
    int id = 0;
    websocket::stream<ssl::stream<tcp::socket>> ws;
    beast::flat_buffer in;
    http::request<http::string_body> req;
    std::deque<std::pair<bool, std::string>> out;  // (text, data)
    bool writing = false;
    bool open = false;
    bool close_after = false;

    Conn(Impl& o, tcp::socket s) : owner(o), ws(std::move(s), o.tls) {}

    void start() {
      auto self = shared_from_this();
      ws.next_layer().async_handshake(ssl::stream_base::server, [self](beast::error_code ec) {
        if (ec) return;
        http::async_read(self->ws.next_layer(), self->in, self->req, [self](beast::error_code e, size_t) {
          if (e) return;
          self->on_request();
        });
      });
    }

    void on_request() {
      Greeting g;
      std::string hello;
      std::vector<std::string> before;
      {
        std::lock_guard l(owner.mu);
        owner.targets.emplace_back(req.target());
        g = owner.greeting;
        hello = owner.hello;
        before = owner.before;
      }
      auto self = shared_from_this();
      ws.async_accept(req, [self, g, hello, before](beast::error_code ec) {
        if (ec) return;
        {
          std::lock_guard l(self->owner.mu);
          self->id = ++self->owner.conns;
        }
        self->owner.cv.notify_all();
        self->open = true;
        for (auto& b : before) self->out.emplace_back(true, b);
        if (g == Greeting::Hello) self->out.emplace_back(true, hello);
        if (g == Greeting::CloseFirst) self->close_after = true;
        self->read();
        self->pump();
      });
    }

    void read() {
      auto self = shared_from_this();
      ws.async_read(in, [self](beast::error_code ec, size_t) {
        if (ec) {
          self->open = false;
          return;
        }
        Got r{self->id, self->ws.got_text(), beast::buffers_to_string(self->in.data()),
              std::chrono::steady_clock::now()};
        self->in.consume(self->in.size());
        {
          std::lock_guard l(self->owner.mu);
          self->owner.got.push_back(std::move(r));
        }
        self->owner.cv.notify_all();
        self->read();
      });
    }

    void pump() {
      if (!open || writing) return;
      if (out.empty()) {
        if (close_after) {
          close_after = false;
          writing = true;
          auto self = shared_from_this();
          ws.async_close(websocket::close_reason{}, [self](beast::error_code) { self->writing = false; });
        }
        return;
      }
      auto [text, data] = std::move(out.front());
      out.pop_front();
      writing = true;
      auto buf = std::make_shared<std::string>(std::move(data));
      ws.text(text);
      auto self = shared_from_this();
      ws.async_write(asio::buffer(*buf), [self, buf](beast::error_code ec, size_t) {
        self->writing = false;
        if (ec) return;
        self->pump();
      });
    }
  };

  std::vector<std::weak_ptr<Conn>> live;

  std::shared_ptr<Conn> newest() {
    for (auto it = live.rbegin(); it != live.rend(); ++it)
      if (auto c = it->lock(); c && c->open) return c;
    return nullptr;
  }

  void accept() {
    acceptor.async_accept([this](beast::error_code ec, tcp::socket s) {
      if (ec) return;
      auto c = std::make_shared<Conn>(*this, std::move(s));
      live.push_back(c);
      c->start();
      accept();
    });
  }

  template <class F>
  void on_io(F&& f) {
    std::promise<void> done;
    asio::post(ioc, [&] {
      f();
      done.set_value();
    });
    done.get_future().wait();
  }
};

AirFake::AirFake(const std::string& address, const std::string& cert_name) : impl_(std::make_unique<Impl>()) {
  const auto d = dir_.path();
  const std::string san = cert_name == "localhost" ? "subjectAltName=DNS:localhost,IP:127.0.0.1"
                                                   : "subjectAltName=DNS:" + cert_name;
  int rc = -1;
  run_capture({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
               "-days", "2", "-subj", "/CN=" + cert_name, "-addext", san, "-keyout", (d / "key.pem").string(),
               "-out", (d / "cert.pem").string()},
              &rc);
  if (rc != 0) return;
  auto& I = *impl_;
  I.address = address;
  I.hello = R"({"listener":false})";
  beast::error_code ec;
  I.tls.use_certificate_chain_file((d / "cert.pem").string(), ec);
  if (!ec) I.tls.use_private_key_file((d / "key.pem").string(), ssl::context::pem, ec);
  if (ec) return;
  tcp::endpoint ep(asio::ip::make_address(address, ec), 0);
  if (ec) return;
  I.acceptor.open(ep.protocol(), ec);
  if (!ec) I.acceptor.bind(ep, ec);
  if (!ec) I.acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return;
  I.port = I.acceptor.local_endpoint().port();
  I.accept();
  I.th = std::thread([&I] { I.ioc.run(); });
  I.ok = true;
}

AirFake::~AirFake() {
  auto& I = *impl_;
  if (I.th.joinable()) {
    I.on_io([&I] {
      beast::error_code ec;
      I.acceptor.close(ec);
      for (auto& w : I.live)
        if (auto c = w.lock()) beast::get_lowest_layer(c->ws).close(ec);
    });
    I.ioc.stop();
    I.th.join();
  }
}

bool AirFake::ok() const { return impl_->ok; }
uint16_t AirFake::port() const { return impl_->port; }
std::string AirFake::base() const { return "https://" + impl_->address + ":" + std::to_string(impl_->port); }
std::filesystem::path AirFake::cert() const { return dir_.path() / "cert.pem"; }

void AirFake::greet(Greeting g, std::string hello, std::vector<std::string> before) {
  std::lock_guard l(impl_->mu);
  impl_->greeting = g;
  impl_->hello = std::move(hello);
  impl_->before = std::move(before);
}

int AirFake::connections() const {
  std::lock_guard l(impl_->mu);
  return impl_->conns;
}

std::vector<std::string> AirFake::targets() const {
  std::lock_guard l(impl_->mu);
  return impl_->targets;
}

std::vector<AirFake::Got> AirFake::received() const {
  std::lock_guard l(impl_->mu);
  return impl_->got;
}

std::vector<AirFake::Got> AirFake::received_texts() const {
  std::vector<Got> out;
  for (auto& g : received())
    if (g.text) out.push_back(g);
  return out;
}

bool AirFake::await_received(size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock l(impl_->mu);
  return impl_->cv.wait_for(l, limit, [&] { return impl_->got.size() >= n; });
}

bool AirFake::await_connections(int n, std::chrono::milliseconds limit) const {
  std::unique_lock l(impl_->mu);
  return impl_->cv.wait_for(l, limit, [&] { return impl_->conns >= n; });
}

void AirFake::send_text(std::string text) {
  impl_->on_io([&] {
    if (auto c = impl_->newest()) {
      c->out.emplace_back(true, std::move(text));
      c->pump();
    }
  });
}

void AirFake::send_binary(std::string bytes) {
  impl_->on_io([&] {
    if (auto c = impl_->newest()) {
      c->out.emplace_back(false, std::move(bytes));
      c->pump();
    }
  });
}

void AirFake::close_current() {
  impl_->on_io([&] {
    if (auto c = impl_->newest()) {
      c->close_after = true;
      c->pump();
    }
  });
}

void AirFake::drop_current() {
  impl_->on_io([&] {
    if (auto c = impl_->newest()) {
      beast::error_code ec;
      beast::get_lowest_layer(c->ws).close(ec);
      c->open = false;
    }
  });
}

}  // namespace quorin::test
