// Array representation of left-balanced binary trees: leaf n sits at node
// index 2n, parents at odd indices.
#pragma once
#include <cstdint>
#include <vector>

#include "error.h"

namespace zmls::tree_math {

inline uint32_t log2(uint32_t x) {
  if (x == 0) return 0;
  uint32_t k = 0;
  while ((x >> k) > 0) ++k;
  return k - 1;
}
// Counts the trailing one bits: leaves give 0, node 3 (binary 011) gives 2.
inline uint32_t level(uint32_t x) {
  if ((x & 1) == 0) return 0;
  uint32_t k = 0;
  while (((x >> k) & 1) == 1) ++k;
  return k;
}
inline uint32_t node_width(uint32_t n) { return n == 0 ? 0 : 2 * (n - 1) + 1; }
// Three leaves give width 5, log2 2 and root 3; zero leaves and one leaf both give 0.
inline uint32_t root(uint32_t n) { return (1u << log2(node_width(n))) - 1; }
inline uint32_t left(uint32_t x) {
  uint32_t k = level(x);
  if (k == 0) throw Fault("leaf node has no children");
  return x ^ (1u << (k - 1));
}
inline uint32_t right(uint32_t x, uint32_t n) {
  uint32_t k = level(x);
  if (k == 0) throw Fault("leaf node has no children");
  // In a tree that is not full this node may lie outside, so the loop walks left: right(3, 3)
  // starts at 5 and ends at 4.
  uint32_t r = x ^ (3u << (k - 1));
  while (r >= node_width(n)) r = left(r);
  return r;
}
inline uint32_t parent_step(uint32_t x) {
  uint32_t k = level(x);
  uint32_t b = (x >> (k + 1)) & 1;
  return (x | (1u << k)) ^ (b << (k + 1));
}
inline uint32_t parent(uint32_t x, uint32_t n) {
  if (x == root(n)) throw Fault("root node has no parent");
  // The same walk upwards: parent(4, 3) steps to 5, outside width 5, then to 3.
  uint32_t p = parent_step(x);
  while (p >= node_width(n)) p = parent_step(p);
  return p;
}
inline uint32_t sibling(uint32_t x, uint32_t n) {
  uint32_t p = parent(x, n);
  return x < p ? right(p, n) : left(p);
}
// Runs from the parent up to and including the root, without x; empty for the root.
inline std::vector<uint32_t> direct_path(uint32_t x, uint32_t n) {
  std::vector<uint32_t> d;
  uint32_t r = root(n);
  while (x != r) {
    x = parent(x, n);
    d.push_back(x);
  }
  return d;
}
inline uint32_t common_ancestor(uint32_t x, uint32_t y) {
  uint32_t lx = level(x) + 1, ly = level(y) + 1;
  if (lx <= ly && (x >> ly) == (y >> ly)) return y;
  if (ly <= lx && (x >> lx) == (y >> lx)) return x;
  // Equal nodes returned above, so k ends at 1 or more; nodes 0 and 4 give k = 3 and ancestor 3.
  uint32_t xn = x, yn = y, k = 0;
  while (xn != yn) {
    xn >>= 1;
    yn >>= 1;
    ++k;
  }
  return (xn << k) + (1u << (k - 1)) - 1;
}

}  // namespace zmls::tree_math
