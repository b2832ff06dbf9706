/*
 * Turns a seed into a weighted random choice over an integer range and draws from it in constant
 * time. reset derives offsets and weights from the seeded generator, genTables builds alias tables
 * from the weights, and sample picks from those with the system generator. Two holders of a seed
 * agree only while the seeded draws keep their order: permutation, count, weights.
 */
#include "zarn4/common/probdist/probdist.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "base/fatal.hpp"

namespace zarn4::common::probdist {
namespace {

// Vose's alias method; the queue order is part of the format, both ends must agree.
void genTables(WeightedDist::Tables& t) {
  const std::size_t n = t.weights.size();
  double sum = 0;
  for (double w : t.weights) sum += w;

  std::vector<double> scaled(n);
  std::vector<std::size_t> small, large;  // FIFO queues: append at the back, take from head
  small.reserve(2 * n);
  large.reserve(2 * n);
  for (std::size_t i = 0; i < n; ++i) {
    // Scaling makes the average 1, so a short slot can be topped up from a long one. Weights {1,
    // 3} become 0.5 and 1.5: slot 0 gets prob 0.5 and alias 1, and slot 1 is left with 1.
    scaled[i] = t.weights[i] * static_cast<double>(n) / sum;
    (scaled[i] < 1.0 ? small : large).push_back(i);
  }

  t.prob.assign(n, 0.0);
  t.alias.assign(n, 0);
  std::size_t sh = 0, lh = 0;
  while (sh < small.size() && lh < large.size()) {
    std::size_t l = small[sh++];
    std::size_t g = large[lh++];
    t.prob[l] = scaled[l];
    t.alias[l] = static_cast<int>(g);
    scaled[g] = (scaled[g] + scaled[l]) - 1.0;
    (scaled[g] < 1.0 ? small : large).push_back(g);
  }
  // Whatever is left in either queue is 1 up to rounding, so the slot keeps its draws and needs no
  // alias.
  for (; lh < large.size(); ++lh) t.prob[large[lh]] = 1.0;
  for (; sh < small.size(); ++sh) t.prob[small[sh]] = 1.0;
}

}  // namespace

WeightedDist::WeightedDist(const drbg::Seed& seed, int min, int max, bool biased)
    : minValue_(min), maxValue_(max), biased_(biased) {
  if (min >= max) {
    base::fatal(fmt::format("wDist.Reset(): min >= max ({}, {})", min, max));
  }
  reset(seed);
}

WeightedDist::WeightedDist(const WeightedDist& o)
    : minValue_(o.minValue_), maxValue_(o.maxValue_), biased_(o.biased_), t_(o.tables()) {}

void WeightedDist::reset(const drbg::Seed& seed) {
  drbg::SeededRand rng(seed);
  Tables t;

  const int n = maxValue_ - minValue_ + 1;
  std::vector<int> perm = rng.perm(n);
  const int k = rng.intn(std::min(std::max(n, 1), 100)) + 1;
  t.values.assign(perm.begin(), perm.begin() + k);

  t.weights.resize(t.values.size());
  double c = 0;
  for (double& w : t.weights) {
    if (biased_) {
      // Each weight takes a random share of what the earlier ones left: draws of 0.5 and 0.5 give
      // 0.5 and 0.25.
      w = (1.0 - c) * rng.float64();
      c += w;
    } else {
      w = rng.float64();
    }
  }
  genTables(t);

  // The tables are built in a local, so a concurrent sample sees either the old set or the new
  // one, whole.
  std::lock_guard lock(mu_);
  t_ = std::move(t);
}

int WeightedDist::sample() {
  std::lock_guard lock(mu_);
  const int i = csrand::intn(static_cast<int>(t_.values.size()));
  const double f = csrand::float64();
  const int idx = f <= t_.prob[i] ? i : t_.alias[i];
  return minValue_ + t_.values[idx];
}

WeightedDist::Tables WeightedDist::tables() const {
  std::lock_guard lock(mu_);
  return t_;
}

}  // namespace zarn4::common::probdist
