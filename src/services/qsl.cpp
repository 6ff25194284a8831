#include "services/qsl.hpp"

#include "core/ascii.hpp"
#include "core/env.hpp"
#include "core/error.hpp"
#include "core/unicode.hpp"
#include "logbook/adif.hpp"
#include "logbook/qso_store.hpp"
#include "net/http.hpp"
#include "services/answer_text.hpp"
#include "services/http.hpp"

namespace quorin::services {
namespace {

std::string qsl_base_or(const char* fallback) {
  auto v = core::env::var("QUORIN_QSL_BASE");
  return v ? *v : std::string(fallback);
}

bool has_eoh(const std::string& text) { return core::ascii::to_lower(text).find("<eoh>") != std::string::npos; }

void check_status(const HttpResponse& r, const char* service) {
  if (r.status < 200 || r.status > 299)
    throw core::Error(std::string(service) + ": the server answered HTTP " + std::to_string(r.status));
}

std::string field(const logbook::AdifRecord& r, const char* name) {
  auto it = r.find(name);
  return it == r.end() ? std::string() : core::text::trim(it->second);
}

}  // namespace

static void mark_all(logbook::Db& d, const std::vector<logbook::AdifRecord>& records, const std::string& service,
              const char* note, QslSyncResult& res);

std::string lotw_base() { return qsl_base_or("https://lotw.arrl.org"); }
std::string eqsl_base() { return qsl_base_or("https://www.eqsl.cc"); }

std::string qsl_request_url(const std::string& service, const std::string& login, const std::string& password,
                            const std::string& since) {
  using core::env::percent_encode;
  if (service == "lotw") {
    std::string u = lotw_base() + "/lotwuser/lotwreport.adi?login=" + percent_encode(login) +
                    "&password=" + percent_encode(password) + "&qso_query=1&qso_qsl=yes&qso_qsldetail=yes";
    if (!since.empty()) u += "&qso_qslsince=" + percent_encode(since);
    return u;
  }
  if (service == "eqsl") {
    std::string u = eqsl_base() + "/qslcard/DownloadInBox.cfm?UserName=" + percent_encode(login) +
                    "&Password=" + percent_encode(password);
    if (!since.empty()) {
      std::string d;
      for (char c : since)
        if (c != '-') d += c;
      u += "&RcvdSince=" + percent_encode(d);
    }
    return u;
  }
  throw core::Error("unknown QSL service");
}

std::string eqsl_download_url(const std::string& page) {
  size_t p = page.find("HREF=\"");
  if (p == std::string::npos) p = page.find("href=\"");
  if (p == std::string::npos) {
    std::string l = core::text::to_lower(page);
    if (l.find("password") != std::string::npos || l.find("error") != std::string::npos)
      throw core::Error("eQSL: login refused (check username / password)");
    throw core::Error("eQSL: no download link in the reply");
  }
  p += 6;
  size_t e = page.find('"', p);
  std::string link = page.substr(p, e == std::string::npos ? std::string::npos : e - p);
  const std::string root = eqsl_base() + "/";
  if (link.rfind("http", 0) != 0) {
    size_t i = 0;
    while (i < link.size() && link[i] == '/') ++i;
    std::string rest = link.substr(i);
    while (rest.rfind("qslcard/", 0) == 0) rest.erase(0, 8);
    return root + "qslcard/" + rest;
  }
  // An absolute link is followed only to the eQSL site itself, and only over
  // https unless the site's own address is plain http (a local stand-in).
  auto want = net::url_origin(root);
  auto got = net::url_origin(link);
  if (!want || !got || got->host != want->host || got->port != want->port || got->scheme != want->scheme)
    throw core::Error("eQSL: the download link points to another site");
  return link;
}

QslSyncResult apply_qsl_file(core::Guarded<logbook::Db>& db, const std::string& service, std::string adif) {
  if (!core::text::valid_utf8(adif)) adif = core::text::sanitize_utf8(adif);
  auto records = logbook::parse_adif(adif);
  const char* note = service == "lotw" ? "LoTW" : "eQSL";
  QslSyncResult res;
  res.records = records.size();
  db.with([&](logbook::Db& d) {
    // One transaction for the whole file; on an error the contacts marked
    // before it are kept.
    logbook::Transaction tx(d);
    auto keep_marked = [&] {
      try {
        tx.commit();
      } catch (const core::Error&) {
      }
    };
    try {
      mark_all(d, records, service, note, res);
    } catch (const core::Error&) {
      keep_marked();
      throw;
    }
    tx.commit();
  });
  return res;
}

static void mark_all(logbook::Db& d, const std::vector<logbook::AdifRecord>& records, const std::string& service,
              const char* note, QslSyncResult& res) {
  {
    for (const auto& rec : records) {
      std::string call = field(rec, "CALL");
      if (call.empty()) continue;
      if (service == "lotw") {
        std::string q = field(rec, "QSL_RCVD");
        if (q != "Y" && q != "y") continue;
      }
      if (logbook::mark_qsl_received(d, call, field(rec, "QSO_DATE"), field(rec, "TIME_ON"), field(rec, "BAND"),
                                     field(rec, "MODE"), note))
        ++res.confirmed;
      else
        ++res.unmatched;
    }
  }
}

QslSyncResult qsl_sync(core::Guarded<logbook::Db>& db, const std::string& service, const std::string& login,
                       const std::string& password, const std::optional<std::string>& since) {
  HttpClient http;
  http.user_agent = net::kFixedUserAgent;
  http.timeout_s = 120;
  const std::string url = qsl_request_url(service, login, password, since.value_or(""));
  const std::vector<std::string> secrets = {login, password};
  const char* name = service == "lotw" ? "LoTW" : "eQSL";
  HttpResponse r = http.get(url, secrets);
  check_status(r, name);
  std::string adif;
  if (service == "lotw") {
    if (!has_eoh(r.body)) {
      if (core::ascii::to_lower(r.body).find("<html") != std::string::npos)
        throw core::Error("LoTW: login refused (check username / password)");
      throw core::Error("LoTW: the answer is not an ADIF report");
    }
    adif = std::move(r.body);
  } else {
    std::string link = eqsl_download_url(r.body);
    HttpResponse f = http.get(link, secrets);
    check_status(f, name);
    if (!has_eoh(f.body)) throw core::Error("eQSL: the download is not an ADIF file");
    adif = std::move(f.body);
  }
  return apply_qsl_file(db, service, std::move(adif));
}

}  // namespace quorin::services
