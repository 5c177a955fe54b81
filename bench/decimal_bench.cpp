// Decimal fixed-point arithmetic at 19 digits against the same operations on
// __int128 scaled integers. Each iteration runs one operation over a batch
// of 64 prepared operand pairs: addition of two 19-digit amounts (scale 3),
// multiplication of a 10-digit by a 9-digit value (19-digit product) and
// division of a 19-digit amount by a 2-digit one to scale 4, half_even.
// The integer side does the same work: a common scale, the product, and a
// rounded quotient with the remainder test of half_even.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>

#include "kitbag/true_decimal.h"

namespace {

__extension__ typedef __int128 i128;

constexpr int kBatch = 64;

struct Pair {
  true_decimal x{};
  true_decimal y{};
  i128 xi = 0;  // the same values as integers of their scale
  i128 yi = 0;
};

std::string random_digits(std::mt19937_64& rng, int n) {
  std::string s;
  s.push_back(static_cast<char>('1' + rng() % 9));
  while (static_cast<int>(s.size()) < n) s.push_back(static_cast<char>('0' + rng() % 10));
  return s;
}

i128 to_int(const std::string& digits) {
  i128 v = 0;
  for (char c : digits) v = v * 10 + (c - '0');
  return v;
}

// Operands with `nx` and `ny` digits, read at scales sx and sy.
std::array<Pair, kBatch> make_pairs(int nx, int sx, int ny, int sy) {
  std::mt19937_64 rng(42);
  std::array<Pair, kBatch> pairs;
  for (auto& p : pairs) {
    std::string dx = random_digits(rng, nx);
    std::string dy = random_digits(rng, ny);
    if (nx == 19) dx[0] = static_cast<char>('1' + rng() % 4);  // sums stay within 19 digits
    if (ny == 19) dy[0] = static_cast<char>('1' + rng() % 4);
    const bool neg = rng() % 2;
    const std::string tx = (neg ? "-" : "") + dx + "e-" + std::to_string(sx);
    const std::string ty = dy + "e-" + std::to_string(sy);
    if (string2true_decimal(&p.x, tx.c_str()) != TD_OK || string2true_decimal(&p.y, ty.c_str()) != TD_OK) std::abort();
    p.xi = neg ? -to_int(dx) : to_int(dx);
    p.yi = to_int(dy);
  }
  return pairs;
}

const auto add_pairs = make_pairs(19, 3, 19, 3);
const auto mul_pairs = make_pairs(10, 4, 9, 3);
const auto div_pairs = make_pairs(19, 4, 2, 1);

void check(benchmark::State& state, int rc) {
  if (rc != TD_OK) state.SkipWithError(True_Decimal_Return_Code_Name(rc));
}

void BM_TrueDecimalAdd(benchmark::State& state) {
  true_decimal r{};
  for (auto _ : state) {
    for (const auto& p : add_pairs) {
      check(state, td_add(&r, &p.x, &p.y));
      benchmark::DoNotOptimize(r);
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_Int128Add(benchmark::State& state) {
  for (auto _ : state) {
    for (const auto& p : add_pairs) {
      i128 r = p.xi + p.yi;
      benchmark::DoNotOptimize(r);
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_TrueDecimalMul(benchmark::State& state) {
  true_decimal r{};
  for (auto _ : state) {
    for (const auto& p : mul_pairs) {
      check(state, td_mul(&r, &p.x, &p.y));
      benchmark::DoNotOptimize(r);
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_Int128Mul(benchmark::State& state) {
  for (auto _ : state) {
    for (const auto& p : mul_pairs) {
      i128 r = p.xi * p.yi;
      benchmark::DoNotOptimize(r);
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_TrueDecimalDiv(benchmark::State& state) {
  true_decimal r{};
  for (auto _ : state) {
    for (const auto& p : div_pairs) {
      check(state, td_div(&r, &p.x, &p.y, 4, TD_ROUND_HALF_EVEN));
      benchmark::DoNotOptimize(r);
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

// x (scale 4) / y (scale 1) to scale 4: x * 10 / y, rounded half even.
void BM_Int128Div(benchmark::State& state) {
  for (auto _ : state) {
    for (const auto& p : div_pairs) {
      const i128 n = p.xi * 10;
      i128 q = n / p.yi;
      i128 rem = n % p.yi;
      if (rem < 0) rem = -rem;
      const i128 twice = rem * 2;
      if (twice > p.yi || (twice == p.yi && (q & 1) != 0)) q += n < 0 ? -1 : 1;
      benchmark::DoNotOptimize(q);
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

}  // namespace

BENCHMARK(BM_TrueDecimalAdd);
BENCHMARK(BM_Int128Add);
BENCHMARK(BM_TrueDecimalMul);
BENCHMARK(BM_Int128Mul);
BENCHMARK(BM_TrueDecimalDiv);
BENCHMARK(BM_Int128Div);
