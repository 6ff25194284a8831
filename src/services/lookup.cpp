#include "services/lookup.hpp"

#include <pugixml.hpp>

#include <charconv>
#include <cmath>

#include "core/clock.hpp"
#include "core/env.hpp"
#include "core/error.hpp"
#include "core/unicode.hpp"

namespace quorin::services {
namespace {

bool same_name_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string lookup_base() {
  auto v = core::env::var("QUORIN_LOOKUP_BASE");
  return v ? *v : std::string();
}

void parse(pugi::xml_document& doc, const std::string& body, const char* service) {
  // pugixml reads no DTD and expands only the predefined and numeric entities.
  auto r = doc.load_buffer(body.data(), body.size(), pugi::parse_default, pugi::encoding_utf8);
  if (!r) throw core::Error(std::string(service) + " XML: " + r.description());
}

std::optional<std::string> join(std::initializer_list<std::optional<std::string>> parts, const char* sep) {
  std::string out;
  bool any = false;
  for (const auto& p : parts) {
    if (!p) continue;
    if (any) out += sep;
    out += *p;
    any = true;
  }
  if (!any) return std::nullopt;
  return out;
}

bool qrz_retry(const std::string& error) {
  std::string l = core::text::to_lower(error);
  if (l.find("not found") != std::string::npos) return false;
  return l.find("session") != std::string::npos || l.find("timeout") != std::string::npos ||
         l.find("invalid") != std::string::npos;
}

std::string qrz_login(LookupState& st, const std::string& user, const std::string& pass) {
  HttpResponse r;
  try {
    r = st.client.post_form(qrz_xml_url(), {{"username", user}, {"password", pass}, {"agent", "Kestrelon0.2"}},
                            {user, pass});
  } catch (const core::Error& e) {
    throw core::Error(std::string("QRZ: ") + e.what());
  }
  pugi::xml_document doc;
  parse(doc, r.body, "QRZ");
  if (auto e = xml_child_text(doc, "Error")) throw core::Error(scrub("QRZ: " + *e, {user, pass}));
  if (auto k = xml_child_text(doc, "Key")) return *k;
  throw core::Error("QRZ: no session key");
}

std::string hamqth_login(LookupState& st, const std::string& user, const std::string& pass) {
  std::string url = hamqth_xml_url() + "?u=" + core::env::percent_encode(user) + "&p=" + core::env::percent_encode(pass);
  HttpResponse r;
  try {
    r = st.client.get(url, {user, pass});
  } catch (const core::Error& e) {
    throw core::Error(std::string("HamQTH: ") + e.what());
  }
  pugi::xml_document doc;
  parse(doc, r.body, "HamQTH");
  if (auto e = xml_child_text(doc, "error")) throw core::Error(scrub("HamQTH: " + *e, {user, pass}));
  if (auto k = xml_child_text(doc, "session_id")) return *k;
  throw core::Error("HamQTH: no session");
}

}  // namespace

std::optional<std::string> session_key_if_fresh(LookupSession& s, std::string_view user) {
  try {
    return s.slot.with([&](LookupSession::Slot& v) -> std::optional<std::string> {
      if (!v.stored_at || v.key.empty() || v.user != user) return std::nullopt;
      auto age = std::chrono::duration_cast<std::chrono::seconds>(core::clock().now() - *v.stored_at);
      if (age >= kSessionLife) return std::nullopt;
      return v.key;
    });
  } catch (const core::PoisonedLock&) {
    return std::nullopt;
  }
}

void store_session_key(LookupSession& s, std::string_view user, std::string key) {
  try {
    s.slot.with([&](LookupSession::Slot& v) {
      v.key = std::move(key);
      v.user = std::string(user);
      v.stored_at = core::clock().now();
    });
  } catch (const core::PoisonedLock&) {
  }
}

void clear_session_key(LookupSession& s) {
  try {
    s.slot.with([](LookupSession::Slot& v) { v = LookupSession::Slot{}; });
  } catch (const core::PoisonedLock&) {
  }
}

std::optional<std::string> xml_child_text(const pugi::xml_document& doc, std::string_view name) {
  struct Finder : pugi::xml_tree_walker {
    std::string_view want;
    pugi::xml_node found;
    bool for_each(pugi::xml_node& n) override {
      if (n.type() != pugi::node_element) return true;
      std::string_view local = n.name();
      if (auto c = local.rfind(':'); c != std::string_view::npos) local.remove_prefix(c + 1);
      if (!same_name_ascii(local, want)) return true;
      found = n;
      return false;
    }
  } f;
  f.want = name;
  const_cast<pugi::xml_document&>(doc).traverse(f);
  if (!f.found) return std::nullopt;
  pugi::xml_node child = f.found.first_child();
  if (!child || (child.type() != pugi::node_pcdata && child.type() != pugi::node_cdata)) return std::nullopt;
  std::string t = core::text::trim(child.value());
  if (t.empty()) return std::nullopt;
  return t;
}

std::optional<double> read_coordinate(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string_view s = *text;
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  if (ec != std::errc() || p != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

std::string qrz_xml_url() {
  std::string b = lookup_base();
  return (b.empty() ? std::string("https://xmldata.qrz.com") : b) + "/xml/current/";
}

std::string hamqth_xml_url() {
  std::string b = lookup_base();
  return (b.empty() ? std::string("https://www.hamqth.com") : b) + "/xml.php";
}

LookupResult qrz_xml_lookup(LookupState& st, const std::string& user, const std::string& pass, const std::string& call) {
  if (user.empty() || pass.empty()) throw core::Error("QRZ: credentials not set");
  auto key = session_key_if_fresh(st.qrz_session, user);
  if (!key) {
    key = qrz_login(st, user, pass);
    store_session_key(st.qrz_session, user, *key);
  }
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::string url = qrz_xml_url() + "?s=" + core::env::percent_encode(*key) + "&callsign=" + core::env::percent_encode(call);
    HttpResponse r;
    try {
      r = st.client.get(url, {user, pass, *key});
    } catch (const core::Error& e) {
      throw core::Error(std::string("QRZ: ") + e.what());
    }
    pugi::xml_document doc;
    parse(doc, r.body, "QRZ");
    if (auto err = xml_child_text(doc, "Error")) {
      if (attempt == 0 && qrz_retry(*err)) {
        clear_session_key(st.qrz_session);
        key = qrz_login(st, user, pass);
        store_session_key(st.qrz_session, user, *key);
        continue;
      }
      throw core::Error(scrub("QRZ: " + *err, {user, pass, *key}));
    }
    auto t = [&](const char* n) { return xml_child_text(doc, n); };
    LookupResult res;
    res.source = "QRZ";
    res.call = t("call").value_or(call);
    res.name = join({t("fname"), t("name")}, " ");
    res.qth = join({t("addr2"), t("state"), t("country")}, ", ");
    res.gridsquare = t("grid");
    res.country = t("country");
    res.lat = read_coordinate(t("lat"));
    res.lon = read_coordinate(t("lon"));
    res.email = t("email");
    res.qsl_via = t("qslmgr");
    res.image = t("image");
    res.city = t("addr2");
    res.state = t("state");
    return res;
  }
  throw core::Error("QRZ: no answer");  // not reached: the second attempt answers or throws
}

LookupResult hamqth_xml_lookup(LookupState& st, const std::string& user, const std::string& pass,
                               const std::string& call) {
  if (user.empty() || pass.empty()) throw core::Error("HamQTH: credentials not set");
  auto id = session_key_if_fresh(st.hamqth_session, user);
  if (!id) {
    id = hamqth_login(st, user, pass);
    store_session_key(st.hamqth_session, user, *id);
  }
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::string url = hamqth_xml_url() + "?id=" + core::env::percent_encode(*id) +
                      "&callsign=" + core::env::percent_encode(call) + "&prg=Kestrelon";
    HttpResponse r;
    try {
      r = st.client.get(url, {user, pass, *id});
    } catch (const core::Error& e) {
      throw core::Error(std::string("HamQTH: ") + e.what());
    }
    pugi::xml_document doc;
    parse(doc, r.body, "HamQTH");
    if (auto err = xml_child_text(doc, "error")) {
      if (attempt == 0 && core::text::to_lower(*err).find("session") != std::string::npos) {
        clear_session_key(st.hamqth_session);
        id = hamqth_login(st, user, pass);
        store_session_key(st.hamqth_session, user, *id);
        continue;
      }
      throw core::Error(scrub("HamQTH: " + *err, {user, pass, *id}));
    }
    auto t = [&](const char* n) { return xml_child_text(doc, n); };
    auto first = [](std::optional<std::string> a, std::optional<std::string> b) { return a ? a : b; };
    LookupResult res;
    res.source = "HamQTH";
    auto cs = t("callsign");
    res.call = cs ? core::text::to_upper(*cs) : call;
    res.name = first(t("nick"), t("adr_name"));
    res.qth = first(t("qth"), t("adr_city"));
    res.gridsquare = t("grid");
    res.country = t("country");
    res.lat = read_coordinate(t("latitude"));
    res.lon = read_coordinate(t("longitude"));
    res.email = t("email");
    res.qsl_via = t("qsl_via");
    res.image = t("picture");
    res.city = first(t("adr_city"), t("qth"));
    res.state = t("us_state");
    return res;
  }
  throw core::Error("HamQTH: no answer");
}

LookupResult lookup_call_online(core::Guarded<logbook::Db>& db, LookupState& st, std::string_view raw_call) {
  struct Creds {
    std::string qrz_user, qrz_pass, hamqth_user, hamqth_pass;
  };
  Creds c = db.with([](logbook::Db& d) {
    Creds r;
    r.qrz_user = logbook::get_setting(d, "qrz_user").value_or("");
    r.qrz_pass = logbook::get_setting(d, "qrz_pass").value_or("");
    r.hamqth_user = logbook::get_setting(d, "hamqth_user").value_or("");
    r.hamqth_pass = logbook::get_setting(d, "hamqth_pass").value_or("");
    return r;
  });
  const std::string call = core::text::to_upper(core::text::trim(raw_call));
  std::string errors;
  auto add = [&](const char* what) {
    if (!errors.empty()) errors += "; ";
    errors += what;
  };
  if (!c.qrz_user.empty()) {
    try {
      return qrz_xml_lookup(st, c.qrz_user, c.qrz_pass, call);
    } catch (const core::Error& e) {
      add(e.what());
    }
  }
  if (!c.hamqth_user.empty()) {
    try {
      return hamqth_xml_lookup(st, c.hamqth_user, c.hamqth_pass, call);
    } catch (const core::Error& e) {
      add(e.what());
    }
  }
  if (errors.empty()) throw core::Error("no lookup service configured");
  throw core::Error(errors);
}

}  // namespace quorin::services
