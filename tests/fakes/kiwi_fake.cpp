#include "kiwi_fake.hpp"

#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "ws_script.hpp"

namespace quorin::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

struct KiwiFake::Impl {
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::thread th;
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<Seen> seen;
  std::vector<std::string> targets;
  std::map<std::string, std::deque<Script>> scripts;
  int conns = 0;
  // Connections that stopped reading after raw bytes; kept open until the end.
  std::vector<std::shared_ptr<void>> deaf;

  struct Conn : ScriptedWs<Conn, tcp::socket>, std::enable_shared_from_this<Conn> {
    Impl& owner;
    int id = 0;
    std::string stream;
    beast::flat_buffer in;
    http::request<http::string_body> req;

    Conn(Impl& o, tcp::socket s) : ScriptedWs(o.ioc, std::move(s)), owner(o) {}

    void start() {
      auto self = shared_from_this();
      http::async_read(ws.next_layer(), in, req, [self](beast::error_code ec, size_t) {
        if (ec) return;
        self->on_request();
      });
    }

    void on_request() {
      const std::string target(req.target());
      std::string s = target.size() >= 3 ? target.substr(target.size() - 3) : target;
      Script script;
      {
        std::lock_guard g(owner.mu);
        owner.targets.push_back(target);
        id = ++owner.conns;
        stream = s;
        auto& q = owner.scripts[stream];
        if (!q.empty()) {
          script = std::move(q.front());
          q.pop_front();
        }
      }
      owner.cv.notify_all();
      auto self = shared_from_this();
      ws.async_accept(req, [self, script = std::move(script)](beast::error_code ec) mutable {
        if (!ec) self->begin(std::move(script));
      });
    }

    void record(std::string text) {
      {
        std::lock_guard g(owner.mu);
        owner.seen.push_back({id, stream, std::move(text)});
      }
      owner.cv.notify_all();
    }

    // After raw bytes the connection reads nothing; it stays open until the end.
    void keep_open() {
      std::lock_guard g(owner.mu);
      owner.deaf.push_back(shared_from_this());
    }
  };

  std::vector<std::weak_ptr<Conn>> live;

  void accept() {
    acceptor.async_accept([this](beast::error_code ec, tcp::socket s) {
      if (ec) return;
      auto c = std::make_shared<Conn>(*this, std::move(s));
      live.push_back(c);
      c->start();
      accept();
    });
  }
};

KiwiFake::KiwiFake() : impl_(std::make_unique<Impl>()) {
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(asio::socket_base::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  port_ = impl_->acceptor.local_endpoint().port();
  impl_->accept();
  impl_->th = std::thread([this] { impl_->ioc.run(); });
}

KiwiFake::~KiwiFake() {
  asio::post(impl_->ioc, [this] {
    beast::error_code ec;
    impl_->acceptor.close(ec);
    for (auto& w : impl_->live)
      if (auto c = w.lock()) c->shut();
    impl_->ioc.stop();
  });
  impl_->th.join();
}

void KiwiFake::script(const std::string& stream, Script s) {
  std::lock_guard g(impl_->mu);
  impl_->scripts[stream].push_back(std::move(s));
}

void KiwiFake::push(const std::string& stream, std::string frame) {
  asio::post(impl_->ioc, [this, stream, frame = std::move(frame)]() mutable {
    for (auto it = impl_->live.rbegin(); it != impl_->live.rend(); ++it)
      if (auto c = it->lock(); c && c->stream == stream && c->is_open()) {
        c->push(std::move(frame), false);
        return;
      }
  });
}

std::vector<KiwiFake::Seen> KiwiFake::seen() const {
  std::lock_guard g(impl_->mu);
  return impl_->seen;
}

std::vector<std::string> KiwiFake::texts(const std::string& stream) const {
  std::lock_guard g(impl_->mu);
  std::vector<std::string> out;
  for (const auto& s : impl_->seen)
    if (s.stream == stream) out.push_back(s.text);
  return out;
}

std::vector<std::string> KiwiFake::targets() const {
  std::lock_guard g(impl_->mu);
  return impl_->targets;
}

int KiwiFake::connections() const {
  std::lock_guard g(impl_->mu);
  return impl_->conns;
}

bool KiwiFake::wait(const std::function<bool(const std::vector<Seen>&)>& pred, std::chrono::milliseconds limit) const {
  std::unique_lock lk(impl_->mu);
  return impl_->cv.wait_for(lk, limit, [&] { return pred(impl_->seen); });
}

bool KiwiFake::wait_text(const std::string& stream, const std::string& text, std::chrono::milliseconds limit) const {
  return wait(
      [&](const std::vector<Seen>& v) {
        for (const auto& s : v)
          if (s.stream == stream && s.text == text) return true;
        return false;
      },
      limit);
}

std::string KiwiFake::msg_frame(std::string_view text) { return "MSG " + std::string(text); }

std::string KiwiFake::snd_frame(uint32_t seq, uint16_t smeter, std::span<const int16_t> samples, uint8_t flags) {
  std::string f = "SND";
  f.push_back(static_cast<char>(flags));
  for (int i = 0; i < 4; ++i) f.push_back(static_cast<char>((seq >> (8 * i)) & 0xff));
  f.push_back(static_cast<char>(smeter >> 8));
  f.push_back(static_cast<char>(smeter & 0xff));
  for (int16_t s : samples) {
    const auto u = static_cast<uint16_t>(s);
    f.push_back(static_cast<char>(u >> 8));
    f.push_back(static_cast<char>(u & 0xff));
  }
  return f;
}

std::string KiwiFake::wf_frame(std::string_view bins) { return "W/F" + std::string(12, '\0') + std::string(bins); }

std::vector<std::string> without_keepalives(const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  for (const auto& t : texts)
    if (t != "SET keepalive") out.push_back(t);
  return out;
}

}  // namespace quorin::test
