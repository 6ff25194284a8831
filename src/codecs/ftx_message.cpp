/*
 * Converts FT8/FT4 message text to 77-bit payloads and back, and keeps a small table of recently
 * seen calls so hashed calls can be shown by name. pack_message upper-cases the text and splits it
 * into words. It then tries each layout in a fixed order and takes the first that accepts:
 * DXpedition, Field Day, RTTY, EU VHF, standard, nonstandard, telemetry, then free text. Packers
 * write fields most significant bit first through Bits. unpack_message reads the 3-bit type at
 * bits 74–76, and the subtype at 71–73 when the type is 0, then decodes that layout through
 * Reader. Both directions save calls into the CallTable passed in, and hashed fields are looked up
 * there, printing "<...>" when absent.
 */
#include "codecs/ftx_message.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <mutex>
#include <vector>

namespace quorin::codecs::ftx {
namespace {

// Call-field values below this are tokens and CQ forms. The next kMax22 values hold 22-bit hashes,
// and standard calls start after both ranges.
constexpr std::uint32_t kNTokens = 2063592;
// 2^22, the number of distinct hash22 values.
constexpr std::uint32_t kMax22 = 4194304;
// One past the largest grid4_value: "RR99" gives (17·18+17)·100+99 = 32399. Exchange values from
// here up carry reports and acknowledgements.
constexpr std::uint32_t kMaxGrid4 = 32400;

// Positions in these sets are the digits of the mixed-radix codes, so their order fixes the on-air
// encoding. Space sits at index 0 wherever it appears, which is what makes padding encode as zero.
constexpr std::string_view kAlnumSp = " 0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";  // 37
constexpr std::string_view kAlnum = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";     // 36
constexpr std::string_view kAlphaSp = " ABCDEFGHIJKLMNOPQRSTUVWXYZ";            // 27
// 38 symbols for hashed and nonstandard calls (hash22, pack_c58).
constexpr std::string_view kCall38 = " 0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ/";
// 42 symbols of free text (pack_free_text).
constexpr std::string_view kText42 = " 0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ+-./?";

// ARRL/RAC sections of the Field Day exchange, index + 1 on the air.
constexpr std::array<std::string_view, 86> kSections = {
    "AB",  "AK",  "AL",  "AR",  "AZ",  "BC",  "CO",  "CT",  "DE",  "EB",  "EMA", "ENY", "EPA",
    "EWA", "GA",  "GH",  "IA",  "ID",  "IL",  "IN",  "KS",  "KY",  "LA",  "LAX", "NS",  "MB",
    "MDC", "ME",  "MI",  "MN",  "MO",  "MS",  "MT",  "NC",  "ND",  "NE",  "NFL", "NH",  "NL",
    "NLI", "NM",  "NNJ", "NNY", "NT",  "NTX", "NV",  "OH",  "OK",  "ONE", "ONN", "ONS", "OR",
    "ORG", "PAC", "PR",  "QC",  "RI",  "SB",  "SC",  "SCV", "SD",  "SDG", "SF",  "SFL", "SJV",
    "SK",  "SNJ", "STX", "SV",  "TN",  "UT",  "VA",  "VI",  "VT",  "WCF", "WI",  "WMA", "WNY",
    "WPA", "WTX", "WV",  "WWA", "WY",  "DX",  "PE",  "NB"};

// RTTY Roundup multipliers, sent as 8001 + index.
constexpr std::array<std::string_view, 65> kStates = {
    "AL", "AK", "AZ", "AR", "CA", "CO", "CT", "DE", "FL", "GA",  "HI", "ID", "IL", "IN",  "IA",
    "KS", "KY", "LA", "ME", "MD", "MA", "MI", "MN", "MS", "MO",  "MT", "NE", "NV", "NH",  "NJ",
    "NM", "NY", "NC", "ND", "OH", "OK", "OR", "PA", "RI", "SC",  "SD", "TN", "TX", "UT",  "VT",
    "VA", "WA", "WV", "WI", "WY", "NB", "NS", "QC", "ON", "MB",  "SK", "AB", "BC", "NWT", "NF",
    "LB", "NU", "YT", "PEI", "DC"};

// Returns -1 when c is absent; callers check for this before using the index as a digit.
int index_of(std::string_view set, char c) {
  auto p = set.find(c);
  return p == std::string_view::npos ? -1 : static_cast<int>(p);
}
// Linear search that returns the index of w in t, or -1 when it is absent.
template <std::size_t N>
int find_word(const std::array<std::string_view, N>& t, std::string_view w) {
  for (std::size_t i = 0; i < N; ++i)
    if (t[i] == w) return static_cast<int>(i);
  return -1;
}
// An empty string fails, so "" never counts as digits or letters.
bool all_of(std::string_view s, int (*pred)(int)) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [&](char c) { return pred(static_cast<unsigned char>(c)) != 0; });
}
bool is_digits(std::string_view s) { return all_of(s, isdigit); }
bool is_upper_letters(std::string_view s) { return all_of(s, isupper); }

// Collects bits one per byte in the order written. A packer must write exactly 77 bits for
// payload() to be complete.
struct Bits {
  std::array<std::uint8_t, 77> b{};
  int pos = 0;
  // Writes the low n bits of v, most significant first; any higher bits of v are dropped.
  void put(std::uint64_t v, int n) {
    for (int i = n - 1; i >= 0; --i) b[static_cast<std::size_t>(pos++)] = static_cast<std::uint8_t>((v >> i) & 1u);
  }
  // Bit i goes to byte i/8 under mask 0x80 >> i%8, so bit 0 is the top bit of byte 0 and the
  // unused low bits of the last byte stay zero.
  Payload payload() const {
    Payload p{};
    for (int i = 0; i < 77; ++i)
      if (b[static_cast<std::size_t>(i)]) p[static_cast<std::size_t>(i / 8)] |= static_cast<std::uint8_t>(0x80u >> (i % 8));
    return p;
  }
};
// Mirror of Bits: reads n bits from pos, most significant first. Starting pos can be set so a
// trailing field is read before the body.
struct Reader {
  const Payload& p;
  int pos = 0;
  std::uint64_t get(int n) {
    std::uint64_t v = 0;
    for (int i = 0; i < n; ++i, ++pos) v = (v << 1) | ((p[static_cast<std::size_t>(pos / 8)] >> (7 - pos % 8)) & 1u);
    return v;
  }
};

// ---- calls -------------------------------------------------------------

// Standard call to its 6-character aligned form, or none.
std::optional<std::string> align_standard(std::string_view call) {
  // The area digit always lands at index 2. "KH6XYZ" is kept as is, while "K1ABC" has its digit at
  // index 1 and becomes " K1ABC".
  std::string c6;
  if (call.size() >= 3 && call.size() <= 6 && std::isdigit(static_cast<unsigned char>(call[2])))
    c6 = std::string(call);
  else if (call.size() >= 2 && call.size() <= 5 && std::isdigit(static_cast<unsigned char>(call[1])))
    c6 = " " + std::string(call);
  else
    return std::nullopt;
  c6.resize(6, ' ');
  if (index_of(kAlnumSp, c6[0]) < 0 || index_of(kAlnum, c6[1]) < 0) return std::nullopt;
  if (!std::isdigit(static_cast<unsigned char>(c6[2]))) return std::nullopt;
  if (!std::isupper(static_cast<unsigned char>(c6[3]))) return std::nullopt;  // at least one suffix letter
  // After the digit come one to three letters followed only by spaces. " K1A2 " fails here,
  // because a non-letter follows a letter.
  bool space = false;
  for (int i = 3; i < 6; ++i) {
    if (c6[static_cast<std::size_t>(i)] == ' ') space = true;
    else if (space || !std::isupper(static_cast<unsigned char>(c6[static_cast<std::size_t>(i)]))) return std::nullopt;
  }
  return c6;
}

std::optional<std::uint32_t> pack_standard(std::string_view call) {
  auto c6 = align_standard(call);
  if (!c6) return std::nullopt;
  const std::string& c = *c6;
  // Mixed radix 37·36·10·27·27·27. For " K1ABC": space 0, 'K' 20, digit gives 201, then A, B, C
  // give 5428, 146558, 3957069. The kNTokens+kMax22 offset keeps the result clear of tokens and
  // hashes.
  std::uint32_t n = static_cast<std::uint32_t>(index_of(kAlnumSp, c[0]));
  n = n * 36 + static_cast<std::uint32_t>(index_of(kAlnum, c[1]));
  n = n * 10 + static_cast<std::uint32_t>(c[2] - '0');
  for (int i = 3; i < 6; ++i) n = n * 27 + static_cast<std::uint32_t>(index_of(kAlphaSp, c[static_cast<std::size_t>(i)]));
  return kNTokens + kMax22 + n;
}

// One to eleven kCall38 characters without spaces, the length covered by hash22 and pack_c58.
bool is_call_chars(std::string_view s) {
  return !s.empty() && s.size() <= 11 && std::all_of(s.begin(), s.end(), [](char c) { return c != ' ' && index_of(kCall38, c) >= 0; });
}
// At least three characters with a digit and a letter. Standard calls pass too; pack_message tries
// the standard layout first, so it claims them.
bool is_nonstandard_call(std::string_view s) {
  if (!is_call_chars(s) || s.size() < 3) return false;
  bool digit = std::any_of(s.begin(), s.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
  bool letter = std::any_of(s.begin(), s.end(), [](char c) { return std::isupper(static_cast<unsigned char>(c)); });
  return digit && letter;
}
// "<CALL>" -> CALL
std::optional<std::string_view> bracketed(std::string_view w) {
  if (w.size() < 3 || w.front() != '<' || w.back() != '>') return std::nullopt;
  auto in = w.substr(1, w.size() - 2);
  if (!is_call_chars(in)) return std::nullopt;
  return in;
}

// Matches exactly what pack28 can encode after "CQ_": three digits, or one to four letters.
bool is_cq_modifier(std::string_view w) {
  return (w.size() == 3 && is_digits(w)) || (w.size() >= 1 && w.size() <= 4 && is_upper_letters(w));
}

// The 28-bit call field: tokens, CQ modifiers, hashed calls and standard calls
// (without /R or /P, which travel in their own bit).
std::optional<std::uint32_t> pack28(CallTable& calls, std::string_view w) {
  if (w == "DE") return 0;
  if (w == "QRZ") return 1;
  if (w == "CQ") return 2;
  if (w.rfind("CQ_", 0) == 0) {
    auto m = w.substr(3);
    // "CQ_145" gives 3+145 = 148, so three-digit forms fill 3..1002.
    if (m.size() == 3 && is_digits(m)) return 3 + static_cast<std::uint32_t>(std::stoi(std::string(m)));
    if (!m.empty() && m.size() <= 4 && is_upper_letters(m)) {
      // Base 27 with A=1, so no letter encodes as zero. "CQ_DX" gives 4·27+24 = 132, so the field
      // is 1135.
      std::uint32_t v = 0;
      for (char c : m) v = v * 27 + static_cast<std::uint32_t>(c - 'A' + 1);
      return 1003 + v;
    }
    return std::nullopt;
  }
  // Sending a bracketed call records it, so hashed references to it decode by name later.
  if (auto h = bracketed(w)) {
    auto hv = hash22(*h);
    calls.save(*h, hv);
    return kNTokens + hv;
  }
  return pack_standard(w);
}

// Inverts pack_standard's radix from the least significant digit; n is the field value minus both
// offsets.
std::string unpack_standard(std::uint32_t n) {
  std::string c(6, ' ');
  for (int i = 5; i >= 3; --i) {
    c[static_cast<std::size_t>(i)] = kAlphaSp[n % 27];
    n /= 27;
  }
  c[2] = static_cast<char>('0' + n % 10);
  n /= 10;
  c[1] = kAlnum[n % 36];
  n /= 36;
  // A leading digit past the 37 symbols means a value beyond any standard call. The empty string
  // returned here is rejected by unpack28.
  if (n >= kAlnumSp.size()) return {};
  c[0] = kAlnumSp[n];
  // Trims padding; index 2 always holds a digit, so the call is never all spaces.
  auto b = c.find_first_not_of(' ');
  auto e = c.find_last_not_of(' ');
  return c.substr(b, e - b + 1);
}

// "<...>" marks a hash with no entry in the table.
std::string hashed_text(std::optional<std::string> call) { return call ? "<" + *call + ">" : "<...>"; }

// Unpacks a 28-bit call field; none for values no packer makes.
std::optional<std::string> unpack28(CallTable& calls, std::uint32_t n, bool suffix, bool p_suffix) {
  if (n == 0) return "DE";
  if (n == 1) return "QRZ";
  if (n == 2) return "CQ";
  // Three digits zero-padded, e.g. 10 gives "CQ 007".
  if (n <= 1002) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%03u", n - 3);
    return "CQ " + std::string(buf);
  }
  if (n < 1003 + 27u * 27 * 27 * 27) {
    std::uint32_t v = n - 1003;
    std::string s;
    // Letter digits are 1..26, so a zero digit has no packer and is refused.
    while (v) {
      std::uint32_t d = v % 27;
      if (d == 0) return std::nullopt;
      s.insert(s.begin(), static_cast<char>('A' + d - 1));
      v /= 27;
    }
    return "CQ " + s;
  }
  // This gap is produced by none of the packers here.
  if (n < kNTokens) return std::nullopt;
  if (n < kNTokens + kMax22) return hashed_text(calls.lookup(n - kNTokens, 22));
  std::string call = unpack_standard(n - kNTokens - kMax22);
  if (call.empty()) return std::nullopt;
  // Each decoded standard call is saved under its hash, so later hashed references to it resolve.
  calls.save(call, hash22(call));
  // The flag bit alone says "suffix"; i3 2 makes it /P, otherwise it is /R.
  if (suffix) call += p_suffix ? "/P" : "/R";
  return call;
}

// ---- grids and reports -------------------------------------------------

bool is_grid4(std::string_view g) {
  return g.size() == 4 && g[0] >= 'A' && g[0] <= 'R' && g[1] >= 'A' && g[1] <= 'R' && std::isdigit(static_cast<unsigned char>(g[2])) &&
         std::isdigit(static_cast<unsigned char>(g[3]));
}
std::uint32_t grid4_value(std::string_view g) {
  // "FN42" gives (5·18+13)·100+42 = 10342.
  return static_cast<std::uint32_t>(((g[0] - 'A') * 18 + (g[1] - 'A')) * 100 + (g[2] - '0') * 10 + (g[3] - '0'));
}
bool is_grid6(std::string_view g) {
  return g.size() == 6 && is_grid4(g.substr(0, 4)) && g[4] >= 'A' && g[4] <= 'X' && g[5] >= 'A' && g[5] <= 'X';
}
// "+05", "-11", "5": a signed report.
std::optional<int> parse_report(std::string_view w) {
  // Needs a sign and one or two digits, so "5" and "+105" are refused; the magnitude is 0..99.
  if (w.size() < 2 || (w[0] != '+' && w[0] != '-') || w.size() > 3 || !is_digits(w.substr(1))) return std::nullopt;
  int v = std::stoi(std::string(w.substr(1)));
  return w[0] == '-' ? -v : v;
}
std::string format_report(int v) {
  char buf[16];
  // Always a sign and at least two digits: 0 prints "+00" and -7 prints "-07".
  std::snprintf(buf, sizeof buf, "%c%02d", v < 0 ? '-' : '+', v < 0 ? -v : v);
  return buf;
}

// The 16 bits R1 + g15 of a standard message from its last words.
std::optional<std::pair<bool, std::uint32_t>> pack_exchange(const std::vector<std::string>& rest) {
  // With no exchange words, the value kMaxGrid4+1 decodes back to the two calls alone.
  if (rest.empty()) return std::pair{false, kMaxGrid4 + 1};
  if (rest.size() == 2) {
    if (rest[0] != "R" || !is_grid4(rest[1])) return std::nullopt;
    return std::pair{true, grid4_value(rest[1])};
  }
  if (rest.size() != 1) return std::nullopt;
  const std::string& w = rest[0];
  if (w == "RRR") return std::pair{false, kMaxGrid4 + 2};
  if (w == "RR73") return std::pair{false, grid4_value("RR73")};  // travels as the grid square RR73
  if (w == "73") return std::pair{false, kMaxGrid4 + 4};
  if (is_grid4(w)) return std::pair{false, grid4_value(w)};
  bool r = false;
  std::string_view rep = w;
  // "R-07" sets the R flag and parses "-07". A lone "R" keeps its letter and fails parse_report.
  if (rep.size() > 1 && rep[0] == 'R') {
    r = true;
    rep.remove_prefix(1);
  }
  auto v = parse_report(rep);
  // -30..50 map to 5..85. -31..-50 are first shifted by 101, so they land on 105..86. Values 1–4
  // stay free for the fixed words. -40 becomes 61, then 96, and unpack_message undoes this.
  if (!v || *v < -50 || *v > 50) return std::nullopt;
  int irpt = *v;
  if (irpt <= -31) irpt += 101;
  return std::pair{r, kMaxGrid4 + static_cast<std::uint32_t>(irpt + 35)};
}

// ---- message types -----------------------------------------------------

std::vector<std::string> split(std::string_view s) {
  // Splits on spaces only. Runs of spaces give no empty words, and tabs stay inside words.
  std::vector<std::string> w;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && s[i] == ' ') ++i;
    std::size_t j = i;
    while (j < s.size() && s[j] != ' ') ++j;
    if (j > i) w.emplace_back(s.substr(i, j - i));
    i = j;
  }
  return w;
}

// A standard call, with its /R or /P flag.
struct SuffixedCall {
  // The packed 28-bit call field.
  std::uint32_t n28;
  bool r = false, p = false;
};
std::optional<SuffixedCall> pack_call_with_suffix(CallTable& calls, std::string_view w) {
  SuffixedCall c{};
  std::string_view base = w;
  // Length must exceed 2, so a bare "/R" or "/P" is not stripped.
  if (w.size() > 2 && w.substr(w.size() - 2) == "/R") c.r = true, base = w.substr(0, w.size() - 2);
  else if (w.size() > 2 && w.substr(w.size() - 2) == "/P") c.p = true, base = w.substr(0, w.size() - 2);
  if (base == "DE" || base == "QRZ" || base == "CQ") return std::nullopt;
  auto n = pack28(calls, base);
  if (!n) return std::nullopt;
  if ((c.r || c.p) && *n < kNTokens + kMax22) return std::nullopt;  // suffix only on plain calls
  c.n28 = *n;
  return c;
}

std::optional<Payload> pack_standard_message(CallTable& calls, std::vector<std::string> w) {
  // "DX" passes is_cq_modifier but not align_standard, so it merges into "CQ_DX". A three-digit
  // modifier such as "145" also fails align_standard (no letter at index 3) and merges.
  if (w.size() >= 3 && w[0] == "CQ" && is_cq_modifier(w[1]) && !align_standard(w[1])) {
    // "CQ DX K1ABC FN42": the modifier joins the CQ.
    w[0] = "CQ_" + w[1];
    w.erase(w.begin() + 1);
  }
  if (w.size() < 2 || w.size() > 4) return std::nullopt;
  std::uint32_t c1;
  bool r1 = false, p1 = false;
  // Only the first word may be a token or CQ form; the second must be a call.
  if (w[0] == "DE" || w[0] == "QRZ" || w[0] == "CQ" || w[0].rfind("CQ_", 0) == 0) {
    auto n = pack28(calls, w[0]);
    if (!n) return std::nullopt;
    c1 = *n;
  } else {
    auto c = pack_call_with_suffix(calls, w[0]);
    if (!c) return std::nullopt;
    c1 = c->n28, r1 = c->r, p1 = c->p;
  }
  auto c2 = pack_call_with_suffix(calls, w[1]);
  if (!c2) return std::nullopt;
  bool any_r = r1 || c2->r, any_p = p1 || c2->p;
  // One type code decides the meaning of both flags, so /R and /P cannot appear together.
  if (any_r && any_p) return std::nullopt;
  auto ex = pack_exchange(std::vector<std::string>(w.begin() + 2, w.end()));
  if (!ex) return std::nullopt;
  // 28+1+28+1+1+15+3 = 77 bits. The type is 2 when any /P is present, otherwise 1.
  Bits b;
  b.put(c1, 28);
  b.put(r1 || p1, 1);
  b.put(c2->n28, 28);
  b.put(c2->r || c2->p, 1);
  b.put(ex->first, 1);
  b.put(ex->second, 15);
  b.put(any_p ? 2 : 1, 3);
  return b.payload();
}

std::optional<std::uint32_t> plain_call28(std::string_view w) {
  // These layouts take only standard calls in their 28-bit fields.
  if (bracketed(w)) return std::nullopt;
  return pack_standard(w);
}

std::optional<Payload> pack_dxpedition(CallTable& calls, const std::vector<std::string>& w) {
  // Shape "CALL1 RR73; CALL2 <CALL3> ±NN".
  if (w.size() != 5 || w[1] != "RR73;") return std::nullopt;
  auto c1 = plain_call28(w[0]);
  auto c2 = plain_call28(w[2]);
  auto h = bracketed(w[3]);
  auto rep = parse_report(w[4]);
  if (!c1 || !c2 || !h || !rep || *rep < -30 || *rep > 32) return std::nullopt;
  auto hv = hash22(*h);
  calls.save(*h, hv);
  Bits b;
  b.put(*c1, 28);
  b.put(*c2, 28);
  // Only the top 10 hash bits travel; unpack_message looks them up with bits = 10.
  b.put(hv >> 12, 10);
  // Halved into 5 bits, so odd reports lose a step: -7 stores 11 and decodes as -8.
  b.put(static_cast<std::uint32_t>((*rep + 30) / 2), 5);
  // Subtype 1 under type 0: 28+28+10+5+3+3 = 77 bits.
  b.put(1, 3);
  b.put(0, 3);
  return b.payload();
}

std::optional<Payload> pack_field_day(std::vector<std::string> w) {
  // Shape "C1 C2 [R] 3A SECTION".
  if (w.size() != 4 && w.size() != 5) return std::nullopt;
  bool r = false;
  if (w.size() == 5) {
    if (w[2] != "R") return std::nullopt;
    r = true;
    w.erase(w.begin() + 2);
  }
  const std::string& ex = w[2];
  // Transmitter count followed by one class letter, e.g. "3A" or "20B".
  if (ex.size() < 2 || ex.size() > 3 || !is_digits(ex.substr(0, ex.size() - 1))) return std::nullopt;
  char cls = ex.back();
  int ntx = std::stoi(ex.substr(0, ex.size() - 1));
  int sec = find_word(kSections, w[3]);
  if (cls < 'A' || cls > 'F' || ntx < 1 || ntx > 32 || sec < 0) return std::nullopt;
  auto c1 = plain_call28(w[0]);
  auto c2 = plain_call28(w[1]);
  if (!c1 || !c2) return std::nullopt;
  Bits b;
  b.put(*c1, 28);
  b.put(*c2, 28);
  b.put(r, 1);
  // Counts 1–16 store count−1 with subtype 3; counts 17–32 store count−17 with subtype 4. "20B"
  // stores 3 under subtype 4, and decoding adds 17 back.
  b.put(static_cast<std::uint32_t>(ntx <= 16 ? ntx - 1 : ntx - 17), 4);
  b.put(static_cast<std::uint32_t>(cls - 'A'), 3);
  // Stored as index+1, so 0 never appears and the decoder refuses it.
  b.put(static_cast<std::uint32_t>(sec + 1), 7);
  b.put(ntx <= 16 ? 3 : 4, 3);
  b.put(0, 3);
  return b.payload();
}

std::optional<Payload> pack_rtty(CallTable& calls, std::vector<std::string> w) {
  bool tu = false;
  // A leading "TU;" sets the first bit; the rest is "C1 C2 [R] 5x9 EXCHANGE".
  if (!w.empty() && w[0] == "TU;") tu = true, w.erase(w.begin());
  bool r = false;
  if (w.size() == 5 && w[2] == "R") r = true, w.erase(w.begin() + 2);
  if (w.size() != 4) return std::nullopt;
  const std::string& rst = w[2];
  // The middle RST digit 2..9 is stored minus 2 in 3 bits.
  if (rst.size() != 3 || rst[0] != '5' || rst[2] != '9' || rst[1] < '2' || rst[1] > '9') return std::nullopt;
  std::uint32_t s13;
  int st = find_word(kStates, w[3]);
  // A listed state stores 8001+index; otherwise up to four digits store as a serial.
  if (st >= 0) s13 = 8001 + static_cast<std::uint32_t>(st);
  else if (is_digits(w[3]) && w[3].size() <= 4) s13 = static_cast<std::uint32_t>(std::stoi(w[3]));
  else return std::nullopt;
  auto c1 = pack28(calls, w[0]);
  auto c2 = pack28(calls, w[1]);
  // Only hashed or standard calls qualify; DE, QRZ and CQ forms fall below kNTokens.
  if (!c1 || !c2 || *c1 < kNTokens || *c2 < kNTokens) return std::nullopt;
  // 1+28+28+1+3+13+3 = 77 bits, type 3.
  Bits b;
  b.put(tu, 1);
  b.put(*c1, 28);
  b.put(*c2, 28);
  b.put(r, 1);
  b.put(static_cast<std::uint32_t>(rst[1] - '2'), 3);
  b.put(s13, 13);
  b.put(3, 3);
  return b.payload();
}

std::optional<Payload> pack_eu_vhf(CallTable& calls, std::vector<std::string> w) {
  bool r = false;
  // Shape "<C1> <C2> [R] 5xNNNN GRID6".
  if (w.size() == 5 && w[2] == "R") r = true, w.erase(w.begin() + 2);
  if (w.size() != 4) return std::nullopt;
  auto h1 = bracketed(w[0]);
  auto h2 = bracketed(w[1]);
  const std::string& ex = w[2];
  // Six digits: '5', an RST digit 2..9, then a four-digit serial.
  if (!h1 || !h2 || ex.size() != 6 || !is_digits(ex) || ex[0] != '5' || ex[1] < '2' || !is_grid6(w[3])) return std::nullopt;
  int serial = std::stoi(ex.substr(2));
  // The serial must fit 11 bits.
  if (serial > 2047) return std::nullopt;
  auto a = hash22(*h1), bb = hash22(*h2);
  calls.save(*h1, a);
  calls.save(*h2, bb);
  const std::string& g = w[3];
  // Subsquare in base 24: "FN42AB" gives 10342·576 + 0·24 + 1 = 5956993, well within 25 bits.
  std::uint32_t g25 = grid4_value(g.substr(0, 4)) * 24 * 24 + static_cast<std::uint32_t>((g[4] - 'A') * 24 + (g[5] - 'A'));
  Bits b;
  // The first call keeps 12 hash bits, the second all 22: 12+22+1+3+11+25+3 = 77 bits, type 5.
  b.put(a >> 10, 12);
  b.put(bb, 22);
  b.put(r, 1);
  b.put(static_cast<std::uint32_t>(ex[1] - '2'), 3);
  b.put(static_cast<std::uint32_t>(serial), 11);
  b.put(g25, 25);
  b.put(5, 3);
  return b.payload();
}

// Right-aligned in 11 characters.
std::uint64_t pack_c58(std::string_view call) {
  // Leading padding encodes as index 0 (space). The call must not exceed 11 characters, which
  // callers have checked. 38^11 is below 2^58, so the value fits 58 bits.
  std::uint64_t v = 0;
  const std::size_t pad = 11 - call.size();
  for (std::size_t i = 0; i < 11; ++i) v = v * 38 + static_cast<std::uint64_t>(i < pad ? 0 : index_of(kCall38, call[i - pad]));
  return v;
}

std::optional<Payload> pack_nonstandard(CallTable& calls, const std::vector<std::string>& w) {
  std::uint32_t h12 = 0;
  std::string plain;
  bool hashed_first = false, cq = false;
  std::uint32_t r2 = 0;
  // "CQ CALL": no bracketed word, so the 12 hash bits come from the plain call itself.
  if (w.size() == 2 && w[0] == "CQ") {
    cq = true;
    plain = w[1];
    h12 = hash22(plain) >> 10;
  } else if (w.size() == 2 || w.size() == 3) {
    // A third word must be RRR, RR73 or 73, coded 1–3; with two words the code is 0.
    if (w.size() == 3) {
      if (w[2] == "RRR") r2 = 1;
      else if (w[2] == "RR73") r2 = 2;
      else if (w[2] == "73") r2 = 3;
      else return std::nullopt;
    }
    auto a = bracketed(w[0]);
    auto b = bracketed(w[1]);
    // Exactly one of the two calls must be bracketed.
    if ((a != std::nullopt) == (b != std::nullopt)) return std::nullopt;
    std::string hashed(a ? *a : *b);
    plain = a ? w[1] : w[0];
    hashed_first = a.has_value();
    auto hv = hash22(hashed);
    calls.save(hashed, hv);
    h12 = hv >> 10;
  } else {
    return std::nullopt;
  }
  // This check follows the save above, so a refused message may already have stored its bracketed
  // call.
  if (!is_nonstandard_call(plain)) return std::nullopt;
  calls.save(plain, hash22(plain));
  Bits b;
  // 12+58+1+2+1+3 = 77 bits, type 4.
  b.put(h12, 12);
  b.put(pack_c58(plain), 58);
  b.put(!hashed_first && !cq, 1);  // set when the hashed call comes second
  b.put(r2, 2);
  b.put(cq, 1);
  b.put(4, 3);
  return b.payload();
}

std::optional<Payload> pack_telemetry(const std::vector<std::string>& w) {
  // Eighteen hex digits make 72 bits. A first digit of 7 or less keeps the top byte within 7 bits.
  if (w.size() != 1 || w[0].size() != 18 || !all_of(w[0], isxdigit) || w[0][0] > '7') return std::nullopt;
  if (std::any_of(w[0].begin(), w[0].end(), [](char c) { return std::islower(static_cast<unsigned char>(c)); })) return std::nullopt;
  Bits b;
  // The first two digits form the top 7 bits; the remaining sixteen form the low 64.
  b.put(static_cast<std::uint64_t>(std::stoull(w[0].substr(0, 2), nullptr, 16)), 7);
  b.put(std::stoull(w[0].substr(2), nullptr, 16), 64);
  b.put(5, 3);
  b.put(0, 3);
  return b.payload();
}

std::optional<Payload> pack_free_text(std::string_view s) {
  // 13 characters is all 71 bits hold; a longer text is refused, not cut.
  if (s.size() > 13) return std::nullopt;
  std::string t(s);
  t.insert(0, 13 - t.size(), ' ');  // right-aligned
  // unsigned __int128 is a GCC/Clang extension; __extension__ stops pedantic builds warning about
  // it.
  __extension__ typedef unsigned __int128 u128;
  u128 v = 0;
  for (char c : t) {
    int k = index_of(kText42, c);
    if (k < 0) return std::nullopt;
    // 42^13 is below 2^71, so thirteen digits fit the 71 bits. A character outside kText42 refuses
    // the text.
    v = v * 42 + static_cast<unsigned>(k);
  }
  Bits b;
  // High 7 bits, low 64, then six zero bits that read back as subtype 0, type 0.
  b.put(static_cast<std::uint64_t>(v >> 64), 7);
  b.put(static_cast<std::uint64_t>(v), 64);
  b.put(0, 6);
  return b.payload();
}

}  // namespace

std::uint32_t hash22(std::string_view call) {
  std::uint64_t n = 0;
  // Calls are left-aligned in 11 places: short calls pad with index 0, characters past 11 are
  // ignored, and unknown characters count as 0.
  for (std::size_t i = 0; i < 11; ++i) {
    int k = i < call.size() ? index_of(kCall38, call[i]) : 0;
    n = n * 38 + static_cast<std::uint64_t>(k < 0 ? 0 : k);
  }
  // Multiplies modulo 2^64 and keeps the top 22 bits. The 12- and 10-bit forms are this value
  // shifted right by 10 and 12.
  return static_cast<std::uint32_t>((47055833459ull * n) >> (64 - 22));
}

std::optional<Payload> pack_message(std::string_view text, CallTable& calls) {
  std::string up;
  // Upper-casing first lets lower-case input match the character sets.
  for (char c : text) up += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto w = split(up);
  if (w.empty()) return std::nullopt;
  std::string joined;
  // Free text gets the words re-joined with single spaces, so extra spaces are dropped.
  for (auto& x : w) joined += (joined.empty() ? "" : " ") + x;
  // The first packer that accepts wins. Earlier packers may still have saved bracketed calls into
  // the table while refusing.
  if (auto p = pack_dxpedition(calls, w)) return p;
  if (auto p = pack_field_day(w)) return p;
  if (auto p = pack_rtty(calls, w)) return p;
  if (auto p = pack_eu_vhf(calls, w)) return p;
  if (auto p = pack_standard_message(calls, w)) return p;
  if (auto p = pack_nonstandard(calls, w)) return p;
  if (auto p = pack_telemetry(w)) return p;
  return pack_free_text(joined);
}

std::optional<std::string> unpack_message(const Payload& p, CallTable& calls) {
  Reader rd{p};
  // Type and subtype are read from the tail first; rd then walks the body from bit 0.
  Reader tail{p, 74};
  const auto i3 = tail.get(3);
  Reader n3r{p, 71};
  const auto n3 = n3r.get(3);
  std::string out;
  if (i3 == 0 && n3 == 0) {
    __extension__ typedef unsigned __int128 u128;
    u128 v = (static_cast<u128>(rd.get(7)) << 64) | rd.get(64);
    std::string t(13, ' ');
    for (int i = 12; i >= 0; --i) {
      t[static_cast<std::size_t>(i)] = kText42[static_cast<std::size_t>(v % 42)];
      v /= 42;
    }
    auto b = t.find_first_not_of(' ');
    // An all-space text decodes to nothing.
    if (b == std::string::npos) return std::nullopt;
    return t.substr(b, t.find_last_not_of(' ') - b + 1);
  }
  if (i3 == 0 && n3 == 1) {
    auto c1 = unpack28(calls, static_cast<std::uint32_t>(rd.get(28)), false, false);
    auto c2 = unpack28(calls, static_cast<std::uint32_t>(rd.get(28)), false, false);
    auto h10 = static_cast<std::uint32_t>(rd.get(10));
    // Inverse of the halving: 11 gives -8, so DXpedition reports always come back even.
    int rep = static_cast<int>(rd.get(5)) * 2 - 30;
    if (!c1 || !c2) return std::nullopt;
    return *c1 + " RR73; " + *c2 + " " + hashed_text(calls.lookup(h10, 10)) + " " + format_report(rep);
  }
  if (i3 == 0 && (n3 == 3 || n3 == 4)) {
    auto c1 = unpack28(calls, static_cast<std::uint32_t>(rd.get(28)), false, false);
    auto c2 = unpack28(calls, static_cast<std::uint32_t>(rd.get(28)), false, false);
    bool r = rd.get(1);
    int ntx = static_cast<int>(rd.get(4)) + (n3 == 3 ? 1 : 17);
    auto cls = static_cast<char>('A' + rd.get(3));
    auto sec = rd.get(7);
    // Three bits allow classes up to 'H'; classes above F, section 0 and sections past the table
    // are refused.
    if (!c1 || !c2 || sec < 1 || sec > kSections.size() || cls > 'F') return std::nullopt;
    return *c1 + " " + *c2 + (r ? " R " : " ") + std::to_string(ntx) + cls + " " + std::string(kSections[sec - 1]);
  }
  if (i3 == 0 && n3 == 5) {
    char buf[24];
    auto hi = rd.get(7);
    auto lo = rd.get(64);
    std::snprintf(buf, sizeof buf, "%02llX%016llX", static_cast<unsigned long long>(hi), static_cast<unsigned long long>(lo));
    std::string t(buf);
    const auto nz = t.find_first_not_of('0');
    // Leading zeros are dropped, and an all-zero payload prints "0".
    return nz == std::string::npos ? "0" : t.substr(nz);
  }
  // Other subtypes under type 0 have no layout here.
  if (i3 == 0) return std::nullopt;
  if (i3 == 1 || i3 == 2) {
    auto n1 = static_cast<std::uint32_t>(rd.get(28));
    bool s1 = rd.get(1);
    auto n2 = static_cast<std::uint32_t>(rd.get(28));
    bool s2 = rd.get(1);
    bool r = rd.get(1);
    auto g = static_cast<std::uint32_t>(rd.get(15));
    auto c1 = unpack28(calls, n1, s1, i3 == 2);
    auto c2 = unpack28(calls, n2, s2, i3 == 2);
    if (!c1 || !c2) return std::nullopt;
    out = *c1 + " " + *c2;
    if (g < kMaxGrid4) {
      // Inverse of grid4_value: 10342 gives 10342/1800 = 5 → 'F', 103%18 = 13 → 'N', then '4' and
      // '2'.
      std::string gs{static_cast<char>('A' + g / 1800), static_cast<char>('A' + (g / 100) % 18), static_cast<char>('0' + (g / 10) % 10),
                     static_cast<char>('0' + g % 10)};
      out += (r ? " R " : " ") + gs;  // RR73 reads as the acknowledgement it stands for
    } else {
      int irpt = static_cast<int>(g - kMaxGrid4);
      // Value 1 means no exchange; the R flag alone then prints " R".
      if (irpt == 1) return r ? out + " R" : out;
      if (irpt == 2) return out + " RRR";
      if (irpt == 3) return out + " RR73";
      if (irpt == 4) return out + " 73";
      int snr = irpt - 35;
      // Undoes the +101 shift: 96 gives 61, which becomes -40.
      if (snr > 50) snr -= 101;
      out += std::string(r ? " R" : " ") + format_report(snr);
    }
    return out;
  }
  if (i3 == 3) {
    bool tu = rd.get(1);
    auto c1 = unpack28(calls, static_cast<std::uint32_t>(rd.get(28)), false, false);
    auto c2 = unpack28(calls, static_cast<std::uint32_t>(rd.get(28)), false, false);
    bool r = rd.get(1);
    auto r3 = rd.get(3);
    auto s13 = static_cast<std::uint32_t>(rd.get(13));
    if (!c1 || !c2) return std::nullopt;
    std::string ex;
    // Values above 8000 index kStates; smaller values print as a zero-padded serial such as
    // "0012".
    if (s13 > 8000) {
      if (s13 - 8001 >= kStates.size()) return std::nullopt;
      ex = kStates[s13 - 8001];
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "%04u", s13);
      ex = buf;
    }
    return std::string(tu ? "TU; " : "") + *c1 + " " + *c2 + (r ? " R " : " ") + "5" + std::to_string(r3 + 2) + "9 " + ex;
  }
  if (i3 == 4) {
    auto h12 = static_cast<std::uint32_t>(rd.get(12));
    auto v = rd.get(58);
    // The bit is set when the hashed call comes second.
    bool hashed_first = !rd.get(1);
    auto r2 = rd.get(2);
    bool cq = rd.get(1);
    std::string c(11, ' ');
    for (int i = 10; i >= 0; --i) {
      c[static_cast<std::size_t>(i)] = kCall38[v % 38];
      v /= 38;
    }
    auto b = c.find_first_not_of(' ');
    if (b == std::string::npos) return std::nullopt;
    std::string plain = c.substr(b, c.find_last_not_of(' ') - b + 1);
    // The plain call is saved before the lookup below.
    calls.save(plain, hash22(plain));
    if (cq) return "CQ " + plain;
    std::string h = hashed_text(calls.lookup(h12, 12));
    out = hashed_first ? h + " " + plain : plain + " " + h;
    static constexpr const char* kR2[] = {"", " RRR", " RR73", " 73"};
    return out + kR2[r2];
  }
  if (i3 == 5) {
    auto h12 = static_cast<std::uint32_t>(rd.get(12));
    auto h22 = static_cast<std::uint32_t>(rd.get(22));
    bool r = rd.get(1);
    auto r3 = rd.get(3);
    auto s11 = static_cast<unsigned>(rd.get(11));
    auto g = static_cast<std::uint32_t>(rd.get(25));
    // Inverse of g25: g/576 is the grid square and g%576 the subsquare as 24·row+column.
    std::uint32_t g4 = g / 576, sub = g % 576;
    if (g4 >= kMaxGrid4) return std::nullopt;
    std::string gs{static_cast<char>('A' + g4 / 1800), static_cast<char>('A' + (g4 / 100) % 18), static_cast<char>('0' + (g4 / 10) % 10),
                   static_cast<char>('0' + g4 % 10), static_cast<char>('A' + sub / 24), static_cast<char>('A' + sub % 24)};
    char ex[16];
    // r3 5 with serial 12 prints "570012".
    std::snprintf(ex, sizeof ex, "5%u%04u", static_cast<unsigned>(r3 + 2), s11);
    return hashed_text(calls.lookup(h12, 12)) + " " + hashed_text(calls.lookup(h22, 22)) + (r ? " R " : " ") + ex + " " + gs;
  }
  // Types 6 and 7 have no layout.
  return std::nullopt;
}

// ---- call table --------------------------------------------------------

namespace {
// Only the top 10 of the 22 hash bits choose the slot, so 22-, 12- and 10-bit lookups of one call
// start on the same chain.
std::size_t start_index(std::uint32_t h22) { return ((h22 >> 12) * 23u) % 256u; }
}  // namespace

void CallTable::save(std::string_view call, std::uint32_t h) {
  std::lock_guard g(mu);
  // The low 22 bits of word hold the hash and bits 24 and up hold the age, so writing word = h
  // also resets the age.
  h &= 0x3FFFFFu;
  std::string c(call.substr(0, 11));
  std::size_t idx = start_index(h);
  // Linear probing over all 256 slots stops at an empty slot or at the same hash and call.
  for (int probe = 0; probe < 256; ++probe, idx = (idx + 1) % 256) {
    Entry& e = entries[idx];
    if (e.call[0] == 0) {
      std::memcpy(e.call, c.c_str(), c.size() + 1);
      e.word = h;
      return;
    }
    if ((e.word & 0x3FFFFFu) == h && c == e.call) {
      e.word = h;  // age back to 0
      return;
    }
  }
  // With every slot full and no match, the start slot is overwritten; the memset clears any tail
  // of a longer previous name.
  Entry& e = entries[start_index(h)];
  std::memset(e.call, 0, sizeof e.call);
  std::memcpy(e.call, c.c_str(), c.size() + 1);
  e.word = h;
}

std::optional<std::string> CallTable::lookup(std::uint32_t hash, int bits) const {
  std::lock_guard g(mu);
  // A 22-bit hash compares in full; a 12-bit hash compares the stored hash shifted right by 10; a
  // 10-bit hash compares it shifted right by 12. In each case h10 is the top 10 bits, matching
  // start_index.
  const int shift = bits == 22 ? 0 : bits == 12 ? 10 : 12;
  const std::uint32_t h10 = bits == 22 ? hash >> 12 : bits == 12 ? hash >> 2 : hash;
  std::size_t idx = (h10 * 23u) % 256u;
  for (int probe = 0; probe < 256; ++probe, idx = (idx + 1) % 256) {
    const Entry& e = entries[idx];
    // The first empty slot ends the chain.
    if (e.call[0] == 0) return std::nullopt;
    // With 12 or 10 bits several calls can match, and the first one on the chain wins.
    if (((e.word & 0x3FFFFFu) >> shift) == hash) return std::string(e.call);
  }
  return std::nullopt;
}

void CallTable::age() {
  std::lock_guard g(mu);
  for (auto& e : entries) {
    if (e.call[0] == 0) continue;
    std::uint32_t a = e.word >> 24;
    // Each age() raises the age by one and save() resets it. An entry not saved again is cleared
    // on the twelfth call, when its age of 11 exceeds 10.
    if (a > 10) {
      e = Entry{};
    } else {
      e.word = (e.word & 0x3FFFFFu) | ((a + 1) << 24);
    }
  }
}

void CallTable::clear() {
  std::lock_guard g(mu);
  entries = {};
}

}  // namespace quorin::codecs::ftx
