#include "services/logup.hpp"

#include <atomic>

#include "core/clock.hpp"
#include "core/env.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"
#include "logbook/adif.hpp"
#include "logbook/qso_store.hpp"
#include "services/answer_text.hpp"
#include "services/http.hpp"

namespace quorin::services {
namespace {

constexpr const char* kTarget = QLOG_TARGET("logup");

constexpr const char* kSnapshotKeys[] = {"qrzlog_key",   "clublog_email", "clublog_pass", "clublog_api",
                                         "eqsl_user",    "eqsl_pass",     "eqsl_nick",    "lotw_location",
                                         "lotw_cert_pass", "my_call"};
// Values that never appear in an error text or a log line: neither in the
// client's texts (which may quote the request) nor in a service's own words,
// which echo the login (the page and the log show both).
constexpr const char* kSecretKeys[] = {"qrzlog_key", "clublog_pass", "clublog_api", "eqsl_pass", "lotw_cert_pass"};
constexpr const char* kLoginKeys[] = {"clublog_email", "eqsl_user"};

std::atomic<bool> g_running{false};

std::string setting(logbook::Db& db, std::string_view key) {
  return logbook::get_setting(db, key).value_or("");
}

std::string trimmed(const Snapshot& s, const char* key) { return core::text::trim(s.at(key)); }

// Each as it is sent: keys and logins trimmed, passwords as stored.
std::string sent_form(const Snapshot& s, std::string_view key) {
  return key.ends_with("_pass") ? s.at(std::string(key)) : core::text::trim(s.at(std::string(key)));
}

std::vector<std::string> secrets_of(const Snapshot& s) {
  std::vector<std::string> out;
  for (const char* k : kSecretKeys) out.push_back(sent_form(s, k));
  return out;
}

std::vector<std::string> secrets_and_logins(const Snapshot& s) {
  std::vector<std::string> out = secrets_of(s);
  for (const char* k : kLoginKeys) out.push_back(sent_form(s, k));
  return out;
}

// The text without C0 and C1 control characters, cut to n characters.
std::string printable_chars(std::string_view raw, size_t n) {
  std::string s = core::text::sanitize_utf8(raw);
  std::string out;
  size_t count = 0;
  for (size_t i = 0; i < s.size() && count < n;) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : 4;
    bool control = c < 0x20 || c == 0x7f || (c == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) <= 0x9f);
    if (!control) {
      out.append(s, i, len);
      ++count;
    }
    i += len;
  }
  return out;
}

void lower_pending(UploadStatus& st, uint64_t n) { st.pending = st.pending > n ? st.pending - n : 0; }

void emit(const LogupContext& ctx, const UploadStatus& st) {
  if (ctx.on_state) ctx.on_state(st);
}

// The QRZ logbook's reason: after the first "REASON=" up to the next one.
std::string qrz_reason(const std::string& answer) {
  size_t p = answer.find("REASON=");
  if (p == std::string::npos) return first_chars(answer, 160);
  p += 7;
  size_t e = answer.find("REASON=", p);
  return first_chars(answer.substr(p, e == std::string::npos ? std::string::npos : e - p), 160);
}

void qrz_branch(const LogupContext& ctx, const HttpClient& http, const Snapshot& snap,
                const std::vector<logbook::Qso>& qsos, UploadStatus& st) {
  const std::string key = trimmed(snap, "qrzlog_key");
  const auto logins = secrets_and_logins(snap);
  const std::string url = logup_endpoint("qrz");
  for (const auto& q : qsos) {
    HttpResponse r;
    try {
      r = http.post_form(url, {{"KEY", key}, {"ACTION", "INSERT"}, {"ADIF", logbook::write_adif_record(q)}}, logins);
    } catch (const core::Error& e) {
      st.failed += 1;
      st.error = e.what();
      return;
    }
    if (r.body.find("RESULT=OK") != std::string::npos || lower_ascii(r.body).find("duplicate") != std::string::npos) {
      mark_qsos_uploaded(ctx, "qrz", {*q.id});
      st.sent += 1;
    } else {
      st.failed += 1;
      st.error = scrub(qrz_reason(r.body), logins);
      if (r.body.find("invalid api key") != std::string::npos || lower_ascii(r.body).find("auth") != std::string::npos)
        return;
    }
    lower_pending(st, 1);
    emit(ctx, st);
  }
}

void clublog_branch(const LogupContext& ctx, const HttpClient& http, const Snapshot& snap,
                    const std::vector<logbook::Qso>& qsos, UploadStatus& st) {
  const std::string api = trimmed(snap, "clublog_api");
  if (api.empty()) throw core::Error("Club Log: the application key is missing");
  const std::string call = core::text::to_upper(trimmed(snap, "my_call"));
  const auto logins = secrets_and_logins(snap);
  const std::string url = logup_endpoint("clublog");
  for (const auto& q : qsos) {
    HttpResponse r;
    try {
      r = http.post_form(url,
                         {{"email", trimmed(snap, "clublog_email")},
                          {"password", snap.at("clublog_pass")},
                          {"callsign", call},
                          {"api", api},
                          {"adif", logbook::write_adif_record(q)}},
                         logins);
    } catch (const core::Error& e) {
      st.failed += 1;
      st.error = e.what();
      return;
    }
    bool ok = r.status >= 200 && r.status <= 299 &&
              (r.body.find("OK") != std::string::npos || r.body.find("Dupe") != std::string::npos);
    if (ok) {
      mark_qsos_uploaded(ctx, "clublog", {*q.id});
      st.sent += 1;
    } else {
      st.failed += 1;
      st.error = scrub(first_chars(r.body, 160), logins);
      if (r.status == 403) return;
    }
    lower_pending(st, 1);
    emit(ctx, st);
    core::clock().sleep_for(std::chrono::milliseconds(300));
  }
}

void eqsl_branch(const LogupContext& ctx, const HttpClient& http, const Snapshot& snap,
                 const std::vector<logbook::Qso>& qsos, UploadStatus& st) {
  const auto logins = secrets_and_logins(snap);
  const std::string url = logup_endpoint("eqsl");
  const std::string nick = trimmed(snap, "eqsl_nick");
  for (size_t from = 0; from < qsos.size(); from += 100) {
    size_t n = std::min<size_t>(100, qsos.size() - from);
    std::string doc = "Kestrelon upload\n<ADIF_VER:5>3.1.4<PROGRAMID:9>Kestrelon<EOH>\n";
    std::vector<int64_t> ids;
    for (size_t i = from; i < from + n; ++i) {
      doc += logbook::write_adif_record(qsos[i]);
      ids.push_back(*qsos[i].id);
    }
    FormFields f = {{"EQSL_USER", trimmed(snap, "eqsl_user")}, {"EQSL_PSWD", snap.at("eqsl_pass")}, {"ADIFData", doc}};
    if (!nick.empty()) f.emplace_back("EQSL_QTH_NICKNAME", nick);
    HttpResponse r;
    try {
      r = http.post_form(url, f, logins);
    } catch (const core::Error& e) {
      st.failed += n;
      st.error = e.what();
      return;
    }
    EqslVerdict v = judge_eqsl_answer(r.body, n);
    if (!v.accepted) {
      st.failed += n;
      st.error = scrub(v.error, logins);
      return;
    }
    mark_qsos_uploaded(ctx, "eqsl", ids);
    st.sent += n;
    lower_pending(st, n);
    emit(ctx, st);
  }
}

// "X out of Y records added" anywhere in the line, any case.
std::optional<std::pair<uint64_t, uint64_t>> records_added(std::string_view lower_line) {
  size_t p = lower_line.find("records added");
  if (p == std::string_view::npos) return std::nullopt;
  std::string_view head = lower_line.substr(0, p);
  auto number_before = [](std::string_view s, size_t end) -> std::optional<std::pair<uint64_t, size_t>> {
    while (end > 0 && s[end - 1] == ' ') --end;
    size_t b = end;
    while (b > 0 && s[b - 1] >= '0' && s[b - 1] <= '9') --b;
    if (b == end || end - b > 12) return std::nullopt;
    return std::pair{std::stoull(std::string(s.substr(b, end - b))), b};
  };
  auto y = number_before(head, head.size());
  if (!y) return std::nullopt;
  std::string_view before_y = head.substr(0, y->second);
  size_t e = before_y.size();
  while (e > 0 && before_y[e - 1] == ' ') --e;
  if (e < 6 || before_y.substr(e - 6, 6) != "out of") return std::nullopt;
  auto x = number_before(before_y, e - 6);
  if (!x) return std::nullopt;
  return std::pair{x->first, y->first};
}

}  // namespace

bool logup_enabled_services(logbook::Db& db, std::string_view service) {
  try {
    if (service == "qrz") return setting(db, "qrzlog_on") == "1" && !core::text::trim(setting(db, "qrzlog_key")).empty();
    if (service == "clublog")
      return setting(db, "clublog_on") == "1" && !core::text::trim(setting(db, "clublog_email")).empty() &&
             !setting(db, "clublog_pass").empty();
    if (service == "eqsl")
      return setting(db, "eqsl_up_on") == "1" && !core::text::trim(setting(db, "eqsl_user")).empty() &&
             !setting(db, "eqsl_pass").empty();
    if (service == "lotw") return setting(db, "lotw_on") == "1";
  } catch (const core::Error&) {
  }
  return false;
}

std::string logup_endpoint(std::string_view service) {
  if (auto base = core::env::var("QUORIN_LOGUP_BASE")) return *base + "/" + std::string(service);
  if (service == "qrz") return "https://logbook.qrz.com/api";
  if (service == "clublog") return "https://clublog.org/realtime.php";
  if (service == "eqsl") return "https://www.eqsl.cc/qslcard/ImportADIF.cfm";
  return "";
}

std::vector<std::pair<std::string, uint64_t>> logup_pending_summary(logbook::Db& db) {
  std::vector<std::pair<std::string, uint64_t>> out;
  for (const char* s : kUploadServices) {
    uint64_t n = 0;
    try {
      n = logbook::qsos_pending_upload(db, s).size();
    } catch (const core::Error&) {
    }
    out.emplace_back(s, n);
  }
  return out;
}

EqslVerdict judge_eqsl_answer(std::string_view answer, size_t batch) {
  const std::string lower = lower_ascii(answer);
  std::optional<std::pair<uint64_t, uint64_t>> counts;
  std::string_view counts_line;
  uint64_t duplicates = 0;
  for (size_t pos = 0; pos <= lower.size();) {
    size_t e = lower.find('\n', pos);
    if (e == std::string::npos) e = lower.size();
    std::string_view line(lower.data() + pos, e - pos);
    if (line.find("duplicate") != std::string_view::npos) ++duplicates;
    if (!counts) {
      if ((counts = records_added(line))) counts_line = answer.substr(pos, e - pos);
    }
    pos = e + 1;
  }
  EqslVerdict v;
  if (counts) {
    // A count line that adds up with the duplicates to the whole batch is
    // the only acceptance: "0 out of 100 records added" is a refusal.
    if (counts->second == batch && counts->first + duplicates == batch) {
      v.accepted = true;
    } else {
      v.error = printable_chars(core::text::trim(counts_line), 160);
    }
    return v;
  }
  if (lower.find("password") != std::string::npos || lower.find("login") != std::string::npos)
    v.error = "eQSL: login refused";
  else
    v.error = printable_chars(answer, 160);
  return v;
}

void mark_qsos_uploaded(const LogupContext& ctx, std::string_view service, const std::vector<int64_t>& ids) {
  try {
    ctx.db->with([&](logbook::Db& db) {
      for (int64_t id : ids) {
        try {
          logbook::mark_qso_uploaded(db, id, service);
        } catch (const core::Error&) {
        }
      }
    });
  } catch (const core::PoisonedLock&) {
  }
}

UploadStatus upload_new_qsos(const LogupContext& ctx, std::string_view service) {
  struct Start {
    std::vector<logbook::Qso> qsos;
    Snapshot snap;
  };
  Start s = ctx.db->with([&](logbook::Db& db) {
    if (!logup_enabled_services(db, service)) throw core::Error(std::string(service) + ": not set up");
    Start r;
    r.qsos = logbook::qsos_pending_upload(db, service);
    for (const char* k : kSnapshotKeys) {
      try {
        r.snap[k] = setting(db, k);
      } catch (const core::Error&) {
        r.snap[k] = "";
      }
    }
    return r;
  });

  UploadStatus st;
  st.service = std::string(service);
  st.pending = s.qsos.size();
  st.running = true;
  emit(ctx, st);
  auto close_early = [&](const std::string& err) {
    st.running = false;
    emit(ctx, st);
    return core::Error(err);
  };
  if (s.qsos.empty()) {
    st.running = false;
    emit(ctx, st);
    return st;
  }
  HttpClient http;
  http.user_agent = std::string("Kestrelon/") + core::env::kVersion;
  http.timeout_s = 60;
  try {
    if (service == "qrz") qrz_branch(ctx, http, s.snap, s.qsos, st);
    else if (service == "clublog") clublog_branch(ctx, http, s.snap, s.qsos, st);
    else if (service == "eqsl") eqsl_branch(ctx, http, s.snap, s.qsos, st);
    else lotw_branch(ctx, s.snap, s.qsos, st);
  } catch (const core::Error& e) {
    throw close_early(e.what());
  }
  st.running = false;
  emit(ctx, st);
  core::log::info(kTarget, "logbook upload {}: {} sent, {} failed {}", st.service, st.sent, st.failed, st.error);
  return st;
}

UploadStatus start_logup(const LogupContext& ctx, std::string_view service) {
  if (g_running.exchange(true)) throw core::Error("an upload is running already");
  struct Reset {
    ~Reset() { g_running.store(false); }
  } reset;
  return upload_new_qsos(ctx, service);
}

void run_logup_task(const LogupContext& ctx) {
  std::vector<std::string> on;
  try {
    ctx.db->with([&](logbook::Db& db) {
      for (const char* s : kUploadServices)
        if (logup_enabled_services(db, s)) on.emplace_back(s);
    });
  } catch (const core::PoisonedLock&) {
    return;
  }
  for (const auto& s : on) {
    try {
      start_logup(ctx, s);
    } catch (const core::Error& e) {
      core::log::warn(kTarget, "logbook upload {}: {}", s, e.what());
    }
  }
}

void AfterAddQueue::contact_added(LogupContext ctx, const Post& post) {
  bool start = false;
  {
    std::lock_guard g(mu_);
    due_.push_back(core::clock().now() + kDelay);
    if (!waiter_) start = waiter_ = true;
  }
  if (start) post([self = shared_from_this(), ctx = std::move(ctx)] { self->wait_and_run(ctx); });
}

void AfterAddQueue::wait_and_run(const LogupContext& ctx) {
  std::stop_callback wake(ctx.stop, [this] {
    std::lock_guard g(mu_);
    cv_.notify_all();
  });
  std::unique_lock lk(mu_);
  while (true) {
    if (due_.empty() || ctx.stop.stop_requested()) {
      due_.clear();
      waiter_ = false;
      return;
    }
    auto due = due_.front();
    auto now = core::clock().now();
    if (now < due) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(due - now);
      core::clock().wait_for(lk, cv_, left, [&] { return ctx.stop.stop_requested(); });
      continue;
    }
    lk.unlock();
    run_logup_task(ctx);
    lk.lock();
    // Contacts logged before this run began were in its lists.
    while (!due_.empty() && due_.front() - kDelay <= now) due_.pop_front();
  }
}

}  // namespace quorin::services
