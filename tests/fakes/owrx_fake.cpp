/*
 * Serves HTTP and WebSocket clients on a single io_context thread, plain or over TLS with a
 * self-signed certificate made at start-up. Each accepted socket becomes a Conn that reads one
 * HTTP request. Targets ending in "/ws/" are upgraded and given the next queued Script,
 * /status.json gets the stored body, and anything else gets a 404. Recorded texts, targets, queued
 * scripts, status and the count sit behind mu, with cv for waiters. Pushes and shutdown are posted
 * to the io thread, the only thread that touches live.
 */
#include "owrx_fake.hpp"

#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>

#include "../test_util.hpp"
#include "websdr/owrx.hpp"
#include "ws_script.hpp"

namespace quorin::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

struct OwrxFake::Impl {
  bool tls = false;
  TempDir dir;
  asio::io_context ioc;
  asio::ssl::context ssl{asio::ssl::context::tls_server};
  tcp::acceptor acceptor{ioc};
  std::thread th;
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<std::string> texts;
  std::vector<std::string> targets;
  std::deque<Script> scripts;
  std::optional<std::string> status;
  int conns = 0;

  // A type-erased view of a connection, so live can hold plain and TLS connections side by side.
  struct ConnBase {
    virtual ~ConnBase() = default;
    virtual void push(std::string frame, bool text) = 0;
    virtual void push_step(Step s) = 0;
    virtual void shut() = 0;
    virtual bool is_open() const = 0;
  };
  // Weak pointers in accept order. They don't keep a connection alive, and a pushed frame goes to
  // the last one that still locks and is open.
  std::vector<std::weak_ptr<ConnBase>> live;

  // Next is the transport under the WebSocket: tcp::socket, or an SSL stream over one. Each
  // asynchronous handler captures a shared_ptr to the Conn, which keeps it alive until its last
  // handler has run.
  template <class Next>
  struct Conn : ConnBase, ScriptedWs<Conn<Next>, Next>, std::enable_shared_from_this<Conn<Next>> {
    using Ws = ScriptedWs<Conn<Next>, Next>;
    Impl& owner;
    beast::flat_buffer in;
    http::request<http::string_body> req;

    template <class... A>
    Conn(Impl& o, A&&... a) : Ws(o.ioc, std::forward<A>(a)...), owner(o) {}

    bool is_open() const override { return Ws::is_open(); }
    void push(std::string frame, bool text) override { Ws::push(std::move(frame), text); }
    void push_step(Step s) override { Ws::push_step(std::move(s)); }
    void shut() override { Ws::shut(); }

    // With TLS the handshake must finish before the HTTP request is read. A failed handshake ends
    // the chain.
    void start() {
      auto self = this->shared_from_this();
      if constexpr (!std::is_same_v<Next, tcp::socket>) {
        this->ws.next_layer().async_handshake(asio::ssl::stream_base::server, [self](beast::error_code ec) {
          if (!ec) self->read_request();
        });
      } else {
        read_request();
      }
    }

    void read_request() {
      auto self = this->shared_from_this();
      // The request is read from the transport rather than the WebSocket, so the same Conn can
      // answer plain HTTP or go on to accept the upgrade with the request in hand.
      http::async_read(this->ws.next_layer(), in, req, [self](beast::error_code ec, size_t) {
        if (!ec) self->on_request();
      });
    }

    void on_request() {
      const std::string target(req.target());
      {
        std::lock_guard g(owner.mu);
        owner.targets.push_back(target);
      }
      owner.cv.notify_all();
      // "/ws/" and "/x/ws/" upgrade, but "/ws" does not.
      const bool ws_target = target.size() >= 4 && target.compare(target.size() - 4, 4, "/ws/") == 0;
      if (websocket::is_upgrade(req) && ws_target) {
        Script script;
        {
          std::lock_guard g(owner.mu);
          // Only upgraded connections are counted and take a script. With the queue empty, the
          // Script stays empty.
          ++owner.conns;
          if (!owner.scripts.empty()) {
            script = std::move(owner.scripts.front());
            owner.scripts.pop_front();
          }
        }
        auto self = this->shared_from_this();
        this->ws.async_accept(req, [self, script = std::move(script)](beast::error_code ec) mutable {
          if (!ec) self->begin(std::move(script));
        });
        return;
      }
      auto res = std::make_shared<http::response<http::string_body>>();
      res->version(11);
      std::optional<std::string> body;
      {
        std::lock_guard g(owner.mu);
        body = owner.status;
      }
      if (req.target() == "/status.json" && body) {
        res->result(http::status::ok);
        res->set(http::field::content_type, "application/json");
        res->body() = *body;
      } else {
        res->result(http::status::not_found);
        res->body() = "<html>not found</html>";
      }
      res->keep_alive(false);
      res->prepare_payload();
      auto self = this->shared_from_this();
      // res is captured so the response outlives the asynchronous write. The connection is shut
      // whether or not the write succeeded.
      http::async_write(this->ws.next_layer(), *res, [self, res](beast::error_code, size_t) { self->shut(); });
    }

    void record(std::string t) {
      {
        std::lock_guard g(owner.mu);
        owner.texts.push_back(std::move(t));
      }
      owner.cv.notify_all();
    }
  };

  // Re-arms itself after each accept. Once the acceptor is closed, the handler gets an error and
  // the loop ends.
  void accept() {
    acceptor.async_accept([this](beast::error_code ec, tcp::socket s) {
      if (ec) return;
      if (tls) {
        auto c = std::make_shared<Conn<asio::ssl::stream<tcp::socket>>>(*this, std::move(s), ssl);
        live.push_back(c);
        c->start();
      } else {
        auto c = std::make_shared<Conn<tcp::socket>>(*this, std::move(s));
        live.push_back(c);
        c->start();
      }
      accept();
    });
  }

  void post_push(std::string frame, bool text) {
    // Runs on the io thread. Walking from the back picks the newest open connection, and with none
    // open the frame is dropped.
    asio::post(ioc, [this, frame = std::move(frame), text]() mutable {
      for (auto it = live.rbegin(); it != live.rend(); ++it)
        if (auto c = it->lock(); c && c->is_open()) {
          c->push(std::move(frame), text);
          return;
        }
    });
  }
};

OwrxFake::OwrxFake(bool tls) : impl_(std::make_unique<Impl>()) {
  impl_->tls = tls;
  if (tls) {
    const auto d = impl_->dir.path();
    int rc = -1;
    run_capture({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=localhost",
                 "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost", "-keyout", (d / "k.pem").string(), "-out",
                 (d / "c.pem").string()},
                &rc);
    // If openssl fails, the constructor returns before binding. port_ stays 0 so ok() is false,
    // and no io thread is started, which the destructor checks through joinable.
    if (rc != 0) return;
    impl_->ssl.use_certificate_chain_file((d / "c.pem").string());
    impl_->ssl.use_private_key_file((d / "k.pem").string(), asio::ssl::context::pem);
  }
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(asio::socket_base::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  port_ = impl_->acceptor.local_endpoint().port();
  impl_->accept();
  impl_->th = std::thread([this] { impl_->ioc.run(); });
}

OwrxFake::~OwrxFake() {
  if (!impl_->th.joinable()) return;
  // The acceptor close and the connection shutdowns run on the io thread, where those objects
  // live. stop then ends run, so join returns even with handlers pending.
  asio::post(impl_->ioc, [this] {
    beast::error_code ec;
    impl_->acceptor.close(ec);
    for (auto& w : impl_->live)
      if (auto c = w.lock()) c->shut();
    impl_->ioc.stop();
  });
  impl_->th.join();
}

std::string OwrxFake::base() const {
  return impl_->tls ? "https://localhost:" + std::to_string(port_) : "http://127.0.0.1:" + std::to_string(port_);
}

std::filesystem::path OwrxFake::cert() const { return impl_->dir.path() / "c.pem"; }

void OwrxFake::status_json(std::optional<std::string> body) {
  std::lock_guard g(impl_->mu);
  impl_->status = std::move(body);
}

void OwrxFake::script(Script s) {
  std::lock_guard g(impl_->mu);
  impl_->scripts.push_back(std::move(s));
}

void OwrxFake::push_text(std::string t) { impl_->post_push(std::move(t), true); }
void OwrxFake::push_binary(std::string b) { impl_->post_push(std::move(b), false); }

void OwrxFake::push_close(std::optional<uint16_t> code, std::string reason) {
  // Uses the same newest-open-connection choice as post_push, but hands the close to the
  // connection as a step through push_step.
  asio::post(impl_->ioc, [this, s = close(code, std::move(reason))]() mutable {
    for (auto it = impl_->live.rbegin(); it != impl_->live.rend(); ++it)
      if (auto c = it->lock(); c && c->is_open()) {
        c->push_step(std::move(s));
        return;
      }
  });
}

std::vector<std::string> OwrxFake::texts() const {
  std::lock_guard g(impl_->mu);
  return impl_->texts;
}

std::vector<std::string> OwrxFake::targets() const {
  std::lock_guard g(impl_->mu);
  return impl_->targets;
}

int OwrxFake::connections() const {
  std::lock_guard g(impl_->mu);
  return impl_->conns;
}

bool OwrxFake::wait(const std::function<bool(const std::vector<std::string>&)>& pred,
                    std::chrono::milliseconds limit) const {
  std::unique_lock lk(impl_->mu);
  // pred runs with mu held, once at the start and each time cv is notified for a text or a target.
  // It must not call anything that locks mu. Returns pred's last result, which is false on
  // timeout.
  return impl_->cv.wait_for(lk, limit, [&] { return pred(impl_->texts); });
}

bool OwrxFake::wait_text(const std::string& text, std::chrono::milliseconds limit) const {
  return wait([&](const std::vector<std::string>& v) { return std::find(v.begin(), v.end(), text) != v.end(); }, limit);
}

std::string OwrxFake::config(double center_freq, double samp_rate, std::string_view sdr, std::string_view profile,
                             std::string_view extra) {
  // Doubled braces are literal JSON braces. A non-empty extra is spliced in after a comma as
  // further members of value.
  return fmt::format(R"({{"type":"config","value":{{"center_freq":{},"samp_rate":{},"sdr_id":"{}","profile_id":"{}"{}{}}}}})",
                     center_freq, samp_rate, sdr, profile, extra.empty() ? "" : ",", extra);
}

std::string OwrxFake::profiles(const std::vector<std::pair<std::string, std::string>>& id_name) {
  // {{"a","A"},{"b","B"}} gives
  // {"type":"profiles","value":[{"id":"a","name":"A"},{"id":"b","name":"B"}]}, and an empty list
  // gives an empty array.
  std::string s = R"({"type":"profiles","value":[)";
  for (size_t i = 0; i < id_name.size(); ++i)
    s += fmt::format(R"({}{{"id":"{}","name":"{}"}})", i ? "," : "", id_name[i].first, id_name[i].second);
  return s + "]}";
}

std::string OwrxFake::adpcm_with_sync(std::span<const int16_t> samples) {
  websdr::ImaAdpcmState st;
  std::string out;
  // Quantises the difference from the predictor into a sign bit (8) and three magnitude bits,
  // tested against step, step/2 and step/4. The nibble then goes to ima_adpcm_nibble to advance
  // st. Example: step 16, diff 21 sets 4 leaving 5, 5 < 8 adds nothing, 5 >= 4 sets 1, giving 5.
  auto nibble = [&](int sample) {
    int diff = sample - st.predictor;
    unsigned n = 0;
    if (diff < 0) {
      n = 8;
      diff = -diff;
    }
    int step = st.step;
    if (diff >= step) {
      n |= 4;
      diff -= step;
    }
    step >>= 1;
    if (diff >= step) {
      n |= 2;
      diff -= step;
    }
    step >>= 1;
    if (diff >= step) n |= 1;
    websdr::ima_adpcm_nibble(st, n);
    return n;
  };
  size_t bytes = 0;
  for (size_t i = 0; i < samples.size(); i += 2) {
    // A header goes before bytes 0, 1000, 2000 and so on: "SYNC", then the step index and the
    // predictor as little-endian 16-bit values. 2500 samples make 1250 data bytes plus two 8-byte
    // headers, 1266 bytes in all.
    if (bytes % 1000 == 0) {
      out += "SYNC";
      const auto idx = static_cast<uint16_t>(st.step_index), pred = static_cast<uint16_t>(st.predictor);
      out.push_back(static_cast<char>(idx & 0xff));
      out.push_back(static_cast<char>(idx >> 8));
      out.push_back(static_cast<char>(pred & 0xff));
      out.push_back(static_cast<char>(pred >> 8));
    }
    const unsigned lo = nibble(samples[i]);
    // With an odd count the last high nibble is 0, and st isn't advanced for it.
    const unsigned hi = i + 1 < samples.size() ? nibble(samples[i + 1]) : 0;
    out.push_back(static_cast<char>(lo | (hi << 4)));
    ++bytes;
  }
  return out;
}

std::string OwrxFake::floats_le(std::span<const float> v) {
  std::string out;
  for (float f : v) {
    uint32_t u;
    // Copies the float's bit pattern and writes it low byte first whatever the host order, so 1.0f
    // becomes 00 00 80 3F.
    std::memcpy(&u, &f, 4);
    for (int k = 0; k < 4; ++k) out.push_back(static_cast<char>((u >> (8 * k)) & 0xff));
  }
  return out;
}

}  // namespace quorin::test
