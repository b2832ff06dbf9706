#pragma once
// Seeded weighted distributions over an integer range: a random subset of the range with
// random weights, rebuilt deterministically from a seed (so client and bridge hold the same
// one) and sampled in O(1) through Vose's alias tables.

#include <mutex>
#include <vector>

#include "zarn4/common/drbg/drbg.hpp"

namespace zarn4::common::probdist {

class WeightedDist {
 public:
  // The tables, for inspection.
  struct Tables {
    std::vector<int> values;  // offsets from minValue
    std::vector<double> weights;
    std::vector<double> prob;
    std::vector<int> alias;
    bool operator==(const Tables&) const = default;
  };

  // min >= max stops the process. biased weights fall off along the value list.
  WeightedDist(const drbg::Seed& seed, int min, int max, bool biased);
  // A copy with the same tables and a lock of its own: rebuilding from the seed costs far
  // more, and a bridge hands every connection the same distribution.
  WeightedDist(const WeightedDist& o);
  WeightedDist& operator=(const WeightedDist&) = delete;

  // Rebuilds values, weights and tables from the seed.
  void reset(const drbg::Seed& seed);
  // A value in [minValue, maxValue], drawn with the system generator.
  int sample();

  int minValue() const { return minValue_; }
  int maxValue() const { return maxValue_; }
  Tables tables() const;

 private:
  mutable std::mutex mu_;
  const int minValue_;
  const int maxValue_;
  const bool biased_;
  Tables t_;
};

}  // namespace zarn4::common::probdist
