#include "kiwi_fake.hpp"

#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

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

  struct Conn : std::enable_shared_from_this<Conn> {
    Impl& owner;
    int id = 0;
    std::string stream;
    websocket::stream<tcp::socket> ws;
    beast::flat_buffer in;
    http::request<http::string_body> req;
    Script script;
    size_t step = 0;
    size_t texts_seen = 0;
    bool writing = false;
    bool open = false;
    bool deaf = false;  // reads nothing more (after raw bytes)
    std::deque<std::string> pushed;
    asio::steady_timer timer;
    std::vector<std::string> my_texts;

    Conn(Impl& o, tcp::socket s) : owner(o), ws(std::move(s)), timer(o.ioc) {}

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
      ws.async_accept(req, [self](beast::error_code ec) {
        if (ec) return;
        self->open = true;
        self->read();
        self->pump();
      });
    }

    void record(std::string text) {
      {
        std::lock_guard g(owner.mu);
        owner.seen.push_back({id, stream, std::move(text)});
      }
      owner.cv.notify_all();
    }

    void read() {
      if (deaf) return;
      auto self = shared_from_this();
      ws.async_read(in, [self](beast::error_code ec, size_t) {
        if (ec == websocket::error::closed) {
          const auto& r = self->ws.reason();
          self->record(r.code == websocket::close_code::none ? std::string("<close>")
                                                             : "<close " + std::to_string(r.code) + ">");
        }
        if (ec) {
          self->open = false;
          return;
        }
        std::string data = beast::buffers_to_string(self->in.data());
        self->in.consume(self->in.size());
        if (self->ws.got_text()) {
          self->my_texts.push_back(data);
          self->record(std::move(data));
        }
        self->pump();
        self->read();
      });
    }

    void write(std::string frame) {
      writing = true;
      auto buf = std::make_shared<std::string>(std::move(frame));
      ws.binary(true);
      auto self = shared_from_this();
      ws.async_write(asio::buffer(*buf), [self, buf](beast::error_code ec, size_t) {
        self->writing = false;
        if (ec) return;
        self->pump();
      });
    }

    bool awaited(const std::string& text) {
      for (size_t i = texts_seen; i < my_texts.size(); ++i)
        if (my_texts[i] == text) {
          texts_seen = i + 1;
          return true;
        }
      return false;
    }

    // Runs the script as far as it can go now.
    void pump() {
      if (!open || writing) return;
      if (!pushed.empty()) {
        auto f = std::move(pushed.front());
        pushed.pop_front();
        write(std::move(f));
        return;
      }
      while (step < script.size()) {
        Step& s = script[step];
        switch (s.kind) {
          case Step::Kind::Send:
            ++step;
            write(std::move(s.data));
            return;
          case Step::Kind::AwaitText:
            if (!awaited(s.data)) return;
            ++step;
            break;
          case Step::Kind::Pause: {
            ++step;
            timer.expires_after(s.pause);
            auto self = shared_from_this();
            writing = true;  // holds the pump until the timer fires
            timer.async_wait([self](beast::error_code) {
              self->writing = false;
              self->pump();
            });
            return;
          }
          case Step::Kind::Close: {
            ++step;
            websocket::close_reason r;
            if (s.code) r = websocket::close_reason(static_cast<websocket::close_code>(*s.code), s.reason);
            writing = true;
            auto self = shared_from_this();
            ws.async_close(r, [self](beast::error_code) { self->writing = false; });
            return;
          }
          case Step::Kind::Raw: {
            ++step;
            deaf = true;
            beast::error_code ec;
            ws.next_layer().cancel(ec);  // ends a pending WebSocket read
            {
              std::lock_guard g(owner.mu);
              owner.deaf.push_back(shared_from_this());
            }
            writing = true;
            auto buf = std::make_shared<std::string>(std::move(s.data));
            auto self = shared_from_this();
            asio::async_write(ws.next_layer(), asio::buffer(*buf), [self, buf](beast::error_code, size_t) {
              self->writing = false;
              self->pump();
            });
            return;
          }
          case Step::Kind::Drop: {
            ++step;
            beast::error_code ec;
            ws.next_layer().close(ec);
            open = false;
            return;
          }
        }
      }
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
      if (auto c = w.lock()) {
        c->timer.cancel();
        c->ws.next_layer().close(ec);
      }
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
      if (auto c = it->lock(); c && c->stream == stream && c->open) {
        c->pushed.push_back(std::move(frame));
        c->pump();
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
