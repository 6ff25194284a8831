#include "codecs/ftx_coding.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <string_view>
#include <type_traits>

namespace quorin::codecs::ftx {
namespace {
#include "codecs/ftx_ldpc_tables.inc"

// FT4 whitening sequence over the 77 message bits.
constexpr std::string_view kFt4Scramble = "01001010010111101000100110110100101100001000101001111001010101011011111000101";

int bit_of(const Payload& p, int i) { return (p[static_cast<std::size_t>(i / 8)] >> (7 - i % 8)) & 1; }

struct Graph {
  // For each codeword bit, the checks it takes part in (always three).
  std::array<std::array<std::uint8_t, 3>, 174> var_checks{};
  std::array<int, 83> check_len{};
  Graph() {
    std::array<int, 174> n{};
    for (int c = 0; c < 83; ++c) {
      for (int k = 0; k < 7; ++k) {
        int v = kChecks[static_cast<std::size_t>(c)][static_cast<std::size_t>(k)];
        if (v == 255) break;
        check_len[static_cast<std::size_t>(c)] = k + 1;
        var_checks[static_cast<std::size_t>(v)][static_cast<std::size_t>(n[static_cast<std::size_t>(v)]++)] = static_cast<std::uint8_t>(c);
      }
    }
  }
};
// Tables a decode still running at process exit may read: nothing to free.
static_assert(std::is_trivially_destructible_v<Graph>);
const Graph& graph() {
  static const Graph g;
  return g;
}

int hexval(char c) { return c <= '9' ? c - '0' : c - 'a' + 10; }
}  // namespace

const std::array<std::uint8_t, 7> kFt8Costas = {3, 1, 4, 0, 6, 5, 2};
const std::array<std::array<std::uint8_t, 4>, 4> kFt4Costas = {{{0, 1, 3, 2}, {1, 0, 2, 3}, {2, 3, 1, 0}, {3, 2, 0, 1}}};
const std::array<std::uint8_t, 8> kFt8Gray = {0, 1, 3, 2, 5, 6, 4, 7};
const std::array<std::uint8_t, 4> kFt4Gray = {0, 1, 3, 2};

std::uint16_t crc14(const Payload& p) {
  std::uint16_t r = 0;
  for (int i = 0; i < 82; ++i) {
    int b = i < 77 ? bit_of(p, i) : 0;
    int top = (r >> 13) & 1;
    r = static_cast<std::uint16_t>((r << 1) & 0x3FFF);
    if (top ^ b) r ^= 0x2757;
  }
  return r;
}

Payload scramble_ft4(const Payload& p) {
  Payload q = p;
  for (int i = 0; i < 77; ++i)
    if (kFt4Scramble[static_cast<std::size_t>(i)] == '1') q[static_cast<std::size_t>(i / 8)] ^= static_cast<std::uint8_t>(0x80u >> (i % 8));
  return q;
}

Bits174 encode_codeword(const Payload& payload, bool ft4) {
  const Payload p = ft4 ? scramble_ft4(payload) : payload;
  Bits174 cw{};
  for (int i = 0; i < 77; ++i) cw[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(bit_of(p, i));
  const std::uint16_t crc = crc14(p);
  for (int i = 0; i < 14; ++i) cw[static_cast<std::size_t>(77 + i)] = static_cast<std::uint8_t>((crc >> (13 - i)) & 1);
  for (int j = 0; j < 83; ++j) {
    const char* row = kGenerator[static_cast<std::size_t>(j)];
    int parity = 0;
    for (int i = 0; i < 91; ++i)
      if ((hexval(row[i / 4]) >> (3 - i % 4)) & 1) parity ^= cw[static_cast<std::size_t>(i)];
    cw[static_cast<std::size_t>(91 + j)] = static_cast<std::uint8_t>(parity);
  }
  return cw;
}

std::vector<std::uint8_t> codeword_tones(const Bits174& cw, bool ft4) {
  std::vector<std::uint8_t> t;
  if (!ft4) {
    t.reserve(79);
    auto data = [&](int first) {
      for (int s = first; s < first + 29; ++s) {
        int v = cw[static_cast<std::size_t>(3 * s)] << 2 | cw[static_cast<std::size_t>(3 * s + 1)] << 1 | cw[static_cast<std::size_t>(3 * s + 2)];
        t.push_back(kFt8Gray[static_cast<std::size_t>(v)]);
      }
    };
    t.insert(t.end(), kFt8Costas.begin(), kFt8Costas.end());
    data(0);
    t.insert(t.end(), kFt8Costas.begin(), kFt8Costas.end());
    data(29);
    t.insert(t.end(), kFt8Costas.begin(), kFt8Costas.end());
    return t;
  }
  t.reserve(105);
  t.push_back(0);
  for (int g = 0; g < 4; ++g) {
    t.insert(t.end(), kFt4Costas[static_cast<std::size_t>(g)].begin(), kFt4Costas[static_cast<std::size_t>(g)].end());
    if (g == 3) break;
    for (int s = 29 * g; s < 29 * (g + 1); ++s) {
      int v = cw[static_cast<std::size_t>(2 * s)] << 1 | cw[static_cast<std::size_t>(2 * s + 1)];
      t.push_back(kFt4Gray[static_cast<std::size_t>(v)]);
    }
  }
  t.push_back(0);
  return t;
}

std::vector<std::uint8_t> message_tones(const Payload& p, bool ft4) { return codeword_tones(encode_codeword(p, ft4), ft4); }

namespace {

// φ(x) = −ln tanh(x / 2), its own inverse; tabulated in steps of 1/64 up to
// 16 (beyond, it is below 3e−7), with the small-x form ln(2 / x) below 1/64.
struct PhiTable {
  static constexpr int kSteps = 64;
  static constexpr int kSize = 16 * kSteps + 2;
  std::array<float, kSize> v{};
  PhiTable() {
    for (int i = 1; i < kSize; ++i) {
      const double x = static_cast<double>(i) / kSteps;
      v[static_cast<std::size_t>(i)] = static_cast<float>(-std::log(std::tanh(x / 2)));
    }
    v[0] = v[1];
  }
  float operator()(float x) const {
    if (x < 1.0f / kSteps) return x < 1e-7f ? 16.8f : std::log(2.0f / x) + x * x / 12.0f;
    const float p = x * kSteps;
    if (p >= kSize - 2) return 0.0f;
    const int i = static_cast<int>(p);
    const float f = p - static_cast<float>(i);
    return v[static_cast<std::size_t>(i)] + f * (v[static_cast<std::size_t>(i) + 1] - v[static_cast<std::size_t>(i)]);
  }
};
static_assert(std::is_trivially_destructible_v<PhiTable>);
const PhiTable& phi() {
  static const PhiTable t;
  return t;
}

}  // namespace

int ldpc_decode(const std::array<float, 174>& llr, int max_iterations, Bits174& out, std::array<float, 174>* posterior) {
  const Graph& g = graph();
  const PhiTable& f = phi();
  // Internally L = log P(0)/P(1).
  std::array<float, 174> total{};
  std::array<std::array<float, 7>, 83> r{};  // check -> variable messages
  int best = 84;
  Bits174 hard{};
  // Stop early when the count of unsatisfied checks has not improved for a while.
  int since_best = 0;
  for (int it = 0; it <= max_iterations; ++it) {
    for (std::size_t v = 0; v < 174; ++v) total[v] = -llr[v];
    if (it > 0)
      for (std::size_t c = 0; c < 83; ++c)
        for (int k = 0; k < g.check_len[c]; ++k) total[kChecks[c][static_cast<std::size_t>(k)]] += r[c][static_cast<std::size_t>(k)];
    int bad = 0;
    for (std::size_t v = 0; v < 174; ++v) hard[v] = total[v] < 0 ? 1 : 0;
    for (std::size_t c = 0; c < 83; ++c) {
      int x = 0;
      for (int k = 0; k < g.check_len[c]; ++k) x ^= hard[kChecks[c][static_cast<std::size_t>(k)]];
      bad += x;
    }
    if (bad < best) {
      best = bad;
      out = hard;
      since_best = 0;
      if (posterior)
        for (std::size_t v = 0; v < 174; ++v) (*posterior)[v] = -total[v];
    } else if (++since_best > 8 && it > 12) {
      break;
    }
    // Belief propagation that will converge has most checks satisfied within
    // a few iterations (at most 17 of 83 unsatisfied after the fourth, on
    // weak FT8 and FT4 decodes); noise stays near half of them.
    if (it >= 4 && bad > 24) break;
    if (bad == 0 || it == max_iterations) break;
    for (std::size_t c = 0; c < 83; ++c) {
      const int n = g.check_len[c];
      float q[7], fq[7];
      float sum = 0;
      unsigned sign = 0;
      for (int k = 0; k < n; ++k) {
        q[k] = total[kChecks[c][static_cast<std::size_t>(k)]] - r[c][static_cast<std::size_t>(k)];
        fq[k] = f(std::fabs(q[k]));
        sum += fq[k];
        sign ^= q[k] < 0 ? 1u : 0u;
      }
      for (int k = 0; k < n; ++k) {
        const float mag = f(std::max(sum - fq[k], 0.0f));
        const bool neg = (sign ^ (q[k] < 0 ? 1u : 0u)) != 0;
        r[c][static_cast<std::size_t>(k)] = neg ? -mag : mag;
      }
    }
  }
  return best;
}

int ldpc_decode(const std::array<float, 174>& llr, int max_iterations, Bits174& out) { return ldpc_decode(llr, max_iterations, out, nullptr); }

namespace {

using Row = std::array<std::uint64_t, 3>;  // 174 bits, bit i in word i / 64

bool row_bit(const Row& r, int i) { return (r[static_cast<std::size_t>(i >> 6)] >> (i & 63)) & 1; }
void xor_into(Row& a, const Row& b) {
  for (std::size_t w = 0; w < 3; ++w) a[w] ^= b[w];
}

// CRC syndrome of a codeword: the CRC of its message bits against its CRC
// bits; zero for a codeword whose CRC holds, and linear in the codeword.
std::uint16_t crc_syndrome(const Row& r) {
  Payload p{};
  for (int i = 0; i < 77; ++i)
    if (row_bit(r, i)) p[static_cast<std::size_t>(i / 8)] |= static_cast<std::uint8_t>(0x80u >> (i % 8));
  std::uint16_t c = 0;
  for (int i = 0; i < 14; ++i) c = static_cast<std::uint16_t>(c << 1 | (row_bit(r, 77 + i) ? 1 : 0));
  return static_cast<std::uint16_t>(crc14(p) ^ c);
}

// Systematic generator of the LDPC code: row i is the codeword whose 91
// information bits are bit i alone.
const std::array<Row, 91>& generator_rows() {
  static const std::array<Row, 91> rows = [] {
    std::array<Row, 91> g{};
    for (int i = 0; i < 91; ++i) {
      Row& r = g[static_cast<std::size_t>(i)];
      r[static_cast<std::size_t>(i >> 6)] |= 1ull << (i & 63);
      for (int j = 0; j < 83; ++j) {
        const char* row = kGenerator[static_cast<std::size_t>(j)];
        if ((hexval(row[i / 4]) >> (3 - i % 4)) & 1) r[static_cast<std::size_t>((91 + j) >> 6)] |= 1ull << ((91 + j) & 63);
      }
    }
    return g;
  }();
  return rows;
}

}  // namespace

bool osd_decode(const std::array<float, 174>& llr, const OsdParams& params, OsdResult& result) {
  // Positions from the most reliable down.
  std::array<std::uint8_t, 174> order{};
  for (int i = 0; i < 174; ++i) order[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
  std::stable_sort(order.begin(), order.end(), [&](std::uint8_t a, std::uint8_t b) { return std::fabs(llr[a]) > std::fabs(llr[b]); });
  constexpr int K = 91;
  std::array<Row, K> g = generator_rows();
  std::array<int, K> pivot{};
  int rank = 0;
  for (int oi = 0; oi < 174 && rank < K; ++oi) {
    const int col = order[static_cast<std::size_t>(oi)];
    int found = -1;
    for (int r = rank; r < K; ++r)
      if (row_bit(g[static_cast<std::size_t>(r)], col)) {
        found = r;
        break;
      }
    if (found < 0) continue;
    std::swap(g[static_cast<std::size_t>(rank)], g[static_cast<std::size_t>(found)]);
    const Row pr = g[static_cast<std::size_t>(rank)];
    for (int r = 0; r < K; ++r)
      if (r != rank && row_bit(g[static_cast<std::size_t>(r)], col)) xor_into(g[static_cast<std::size_t>(r)], pr);
    pivot[static_cast<std::size_t>(rank)] = col;
    ++rank;
  }
  if (rank < K) return false;
  Row hard{};
  std::array<float, 174> rel{};
  float all = 0;
  for (int i = 0; i < 174; ++i) {
    rel[static_cast<std::size_t>(i)] = std::fabs(llr[static_cast<std::size_t>(i)]);
    all += rel[static_cast<std::size_t>(i)];
    if (llr[static_cast<std::size_t>(i)] > 0) hard[static_cast<std::size_t>(i >> 6)] |= 1ull << (i & 63);
  }
  // The codeword from the hard decisions on the pivots, kept as its
  // difference to the hard decisions, and the CRC syndrome of each row.
  Row e0 = hard;
  Row c0{};
  std::array<std::uint16_t, K> syn{};
  for (int r = 0; r < K; ++r) {
    syn[static_cast<std::size_t>(r)] = crc_syndrome(g[static_cast<std::size_t>(r)]);
    if (row_bit(hard, pivot[static_cast<std::size_t>(r)])) xor_into(c0, g[static_cast<std::size_t>(r)]);
  }
  xor_into(e0, c0);
  const std::uint16_t s0 = crc_syndrome(c0);
  // Rows by syndrome, for the last flip of each pattern.
  std::array<std::int16_t, 16384> first{};
  std::array<std::int16_t, K> next{};
  first.fill(-1);
  const int lo = std::max(0, K - params.span);
  for (int r = K - 1; r >= 0; --r) {
    next[static_cast<std::size_t>(r)] = first[syn[static_cast<std::size_t>(r)]];
    first[syn[static_cast<std::size_t>(r)]] = static_cast<std::int16_t>(r);
  }
  auto cost = [&](const Row& e, float limit) {
    float d = 0;
    for (int w = 0; w < 3; ++w) {
      std::uint64_t m = e[static_cast<std::size_t>(w)];
      while (m) {
        d += rel[static_cast<std::size_t>(w * 64 + __builtin_ctzll(m))];
        if (d >= limit) return d;
        m &= m - 1;
      }
    }
    return d;
  };
  float best = 1e30f;
  Row best_e{};
  bool any = false;
  int examined = 0;
  auto consider = [&](const Row& e) {
    ++examined;
    const float d = cost(e, best);
    if (d < best) best = d, best_e = e, any = true;
  };
  // Patterns of up to `order` flipped rows whose syndromes cancel s0: all but
  // the last flip enumerated (flips beyond the first two only among the
  // least reliable `span` rows), the last one looked up by syndrome.
  std::array<int, 4> pick{};
  auto finish = [&](int depth, std::uint16_t s, Row e) {
    // A last flip r greater than the previous pick makes each pattern once.
    const int after = depth > 0 ? pick[static_cast<std::size_t>(depth - 1)] : -1;
    for (int r = first[s]; r >= 0; r = next[static_cast<std::size_t>(r)]) {
      if (r <= after || (depth >= 2 && r < lo)) continue;
      Row f = e;
      xor_into(f, g[static_cast<std::size_t>(r)]);
      consider(f);
    }
  };
  if (s0 == 0) consider(e0);
  if (params.order >= 1) finish(0, s0, e0);
  std::function<void(int, int, std::uint16_t, const Row&)> walk = [&](int depth, int from, std::uint16_t s, const Row& e) {
    for (int r = from; r < K; ++r) {
      if (depth >= 2 && r < lo) continue;
      pick[static_cast<std::size_t>(depth)] = r;
      Row f = e;
      xor_into(f, g[static_cast<std::size_t>(r)]);
      const std::uint16_t t = static_cast<std::uint16_t>(s ^ syn[static_cast<std::size_t>(r)]);
      finish(depth + 1, t, f);
      if (depth + 2 < params.order) walk(depth + 1, r + 1, t, f);
    }
  };
  if (params.order >= 2) walk(0, 0, s0, e0);
  if (!any) return false;
  int errors = 0;
  for (int w = 0; w < 3; ++w) errors += __builtin_popcountll(best_e[static_cast<std::size_t>(w)]);
  for (int i = 0; i < 174; ++i) result.cw[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(row_bit(hard, i) ^ row_bit(best_e, i));
  result.distance = best;
  result.relative = all > 0 ? best / all : 1.0f;
  result.hard_errors = errors;
  result.examined = examined;
  return true;
}

bool codeword_payload(const Bits174& cw, bool ft4, Payload& out) {
  Payload p{};
  for (int i = 0; i < 77; ++i)
    if (cw[static_cast<std::size_t>(i)]) p[static_cast<std::size_t>(i / 8)] |= static_cast<std::uint8_t>(0x80u >> (i % 8));
  std::uint16_t crc = 0;
  for (int i = 0; i < 14; ++i) crc = static_cast<std::uint16_t>(crc << 1 | cw[static_cast<std::size_t>(77 + i)]);
  if (crc != crc14(p)) return false;
  // An all-zero codeword passes every check and carries nothing.
  bool any = false;
  for (auto b : cw) any |= b != 0;
  if (!any) return false;
  out = ft4 ? scramble_ft4(p) : p;
  return true;
}

}  // namespace quorin::codecs::ftx
