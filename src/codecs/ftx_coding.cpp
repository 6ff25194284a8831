#include "codecs/ftx_coding.hpp"

#include <cmath>
#include <string_view>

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

int ldpc_decode(const std::array<float, 174>& llr, int max_iterations, Bits174& out) {
  const Graph& g = graph();
  // Internally L = log P(0)/P(1).
  std::array<float, 174> chan{}, total{};
  for (std::size_t v = 0; v < 174; ++v) chan[v] = -llr[v];
  std::array<std::array<float, 7>, 83> r{};  // check -> variable messages
  int best = 83;
  for (int it = 0; it <= max_iterations; ++it) {
    total = chan;
    for (std::size_t c = 0; c < 83; ++c)
      for (int k = 0; k < g.check_len[c]; ++k) total[kChecks[c][static_cast<std::size_t>(k)]] += r[c][static_cast<std::size_t>(k)];
    int bad = 0;
    for (std::size_t v = 0; v < 174; ++v) out[v] = total[v] < 0 ? 1 : 0;
    for (std::size_t c = 0; c < 83; ++c) {
      int x = 0;
      for (int k = 0; k < g.check_len[c]; ++k) x ^= out[kChecks[c][static_cast<std::size_t>(k)]];
      bad += x;
    }
    best = bad;
    if (bad == 0 || it == max_iterations) break;
    for (std::size_t c = 0; c < 83; ++c) {
      const int n = g.check_len[c];
      std::array<float, 7> t{};
      for (int k = 0; k < n; ++k) {
        float q = total[kChecks[c][static_cast<std::size_t>(k)]] - r[c][static_cast<std::size_t>(k)];
        t[static_cast<std::size_t>(k)] = std::tanh(q / 2.0f);
      }
      for (int k = 0; k < n; ++k) {
        float prod = 1.0f;
        for (int j = 0; j < n; ++j)
          if (j != k) prod *= t[static_cast<std::size_t>(j)];
        prod = std::fmax(-0.9999999f, std::fmin(0.9999999f, prod));
        r[c][static_cast<std::size_t>(k)] = 2.0f * std::atanh(prod);
      }
    }
  }
  return best;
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
