#pragma once

// The supervisor's published list as an immutable tree of rows ordered by
// label and then id. A change makes a new tree that shares every node off
// the changed row's path with the tree before it, so that the manager's
// publish after each change costs the depth of the tree (O(log n)) rather
// than a copy and a sort of every row, and a list already handed out never
// changes under its reader.

#include "common/process/supervisor.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace common::process::supervisor::process_list {

struct Node;
using Tree = std::shared_ptr<const Node>;

struct Node {
  ProcessSnapshot row;
  std::uint64_t priority;  // a heap over these keeps the tree shallow
  Tree left;
  Tree right;
};

class ProcessList {
 public:
  ProcessList() = default;

  // A list with `row` added; a row with the same label and id is replaced.
  ProcessList with(ProcessSnapshot row) const;
  // A list without the row of `label` and `id`, if it has one.
  ProcessList without(const std::string& label, ProcessId id) const;

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // The rows in order: by label, and by id within one label.
  std::vector<ProcessSnapshot> rows() const;

 private:
  ProcessList(Tree root, std::size_t size) : root_(std::move(root)), size_(size) {}
  Tree root_;
  std::size_t size_ = 0;
};

}  // namespace common::process::supervisor::process_list
