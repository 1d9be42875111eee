/*
 * Keeps the rows in a treap: search order by label and id, heap order by a priority computed from
 * the id. A change first looks the key up, then replaces, inserts or erases it by building new
 * nodes along its path and sharing the other subtrees. That lookup keeps size_ exact and lets
 * replace and erase run without a test for an empty tree.
 */
#include "common/process/supervisor/process_list.hpp"

#include <utility>

namespace common::process::supervisor::process_list {

namespace {

// Orders as the list is sorted: by label, then by id (the order of
// registration, which a stable sort of the table by label kept).
bool before(const std::string& label, ProcessId id, const ProcessSnapshot& row) {
  const int order = label.compare(row.label);
  return order < 0 || (order == 0 && id < row.id);
}

bool same(const std::string& label, ProcessId id, const ProcessSnapshot& row) {
  return id == row.id && label == row.label;
}

// Spread over the whole range, so that rows registered in order still make a
// tree of about twice the least depth.
std::uint64_t priority_of(ProcessId id) {
  // The result depends on the id alone, so a row removed and added again gets the priority it had
  // before.
  std::uint64_t x = id.value + 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

Tree node(ProcessSnapshot row, std::uint64_t priority, Tree left, Tree right) {
  return std::make_shared<const Node>(Node{std::move(row), priority, std::move(left), std::move(right)});
}

bool contains(const Tree& tree, const std::string& label, ProcessId id) {
  const Node* at = tree.get();
  while (at) {
    if (same(label, id, at->row)) return true;
    at = before(label, id, at->row) ? at->left.get() : at->right.get();
  }
  return false;
}

// The rows before the key and the rows after it (the key itself is not in
// the tree).
std::pair<Tree, Tree> split(const Tree& tree, const std::string& label, ProcessId id) {
  if (!tree) return {};
  // When the key comes before this row, the row and its right subtree belong to the high side, and
  // just the left subtree still needs dividing. Splitting rows a, c, d at b gives a on one side
  // and c, d on the other.
  if (before(label, id, tree->row)) {
    auto [low, high] = split(tree->left, label, id);
    return {std::move(low), node(tree->row, tree->priority, std::move(high), tree->right)};
  }
  auto [low, high] = split(tree->right, label, id);
  return {node(tree->row, tree->priority, tree->left, std::move(low)), std::move(high)};
}

// Every row of `low` comes before every row of `high`.
Tree merge(const Tree& low, const Tree& high) {
  if (!low) return high;
  if (!high) return low;
  // The root with the higher priority stays on top, which keeps the heap order; on a tie it is the
  // root of `high`.
  if (low->priority > high->priority) return node(low->row, low->priority, low->left, merge(low->right, high));
  return node(high->row, high->priority, merge(low, high->left), high->right);
}

Tree insert(const Tree& tree, ProcessSnapshot& row, std::uint64_t priority) {
  // The row goes down past nodes of equal or higher priority and takes the place of the first
  // lower one, whose subtree is split around it.
  if (!tree || priority > tree->priority) {
    auto [low, high] = split(tree, row.label, row.id);
    return node(std::move(row), priority, std::move(low), std::move(high));
  }
  if (before(row.label, row.id, tree->row))
    return node(tree->row, tree->priority, insert(tree->left, row, priority), tree->right);
  return node(tree->row, tree->priority, tree->left, insert(tree->right, row, priority));
}

Tree replace(const Tree& tree, ProcessSnapshot& row) {
  // The old priority is kept, so the shape of the tree does not change.
  if (same(row.label, row.id, tree->row)) return node(std::move(row), tree->priority, tree->left, tree->right);
  if (before(row.label, row.id, tree->row))
    return node(tree->row, tree->priority, replace(tree->left, row), tree->right);
  return node(tree->row, tree->priority, tree->left, replace(tree->right, row));
}

Tree erase(const Tree& tree, const std::string& label, ProcessId id) {
  if (same(label, id, tree->row)) return merge(tree->left, tree->right);
  if (before(label, id, tree->row)) return node(tree->row, tree->priority, erase(tree->left, label, id), tree->right);
  return node(tree->row, tree->priority, tree->left, erase(tree->right, label, id));
}

}  // namespace

ProcessList ProcessList::with(ProcessSnapshot row) const {
  if (contains(root_, row.label, row.id)) return ProcessList(replace(root_, row), size_);
  const std::uint64_t priority = priority_of(row.id);
  return ProcessList(insert(root_, row, priority), size_ + 1);
}

ProcessList ProcessList::without(const std::string& label, ProcessId id) const {
  if (!contains(root_, label, id)) return *this;
  return ProcessList(erase(root_, label, id), size_ - 1);
}

std::vector<ProcessSnapshot> ProcessList::rows() const {
  std::vector<ProcessSnapshot> out;
  out.reserve(size_);
  std::vector<const Node*> path;
  const Node* at = root_.get();
  while (at || !path.empty()) {
    // An in-order walk with its own stack: go left to the end, emit the last node met, then do the
    // same in its right subtree.
    for (; at; at = at->left.get()) path.push_back(at);
    at = path.back();
    path.pop_back();
    out.push_back(at->row);
    at = at->right.get();
  }
  return out;
}

}  // namespace common::process::supervisor::process_list
