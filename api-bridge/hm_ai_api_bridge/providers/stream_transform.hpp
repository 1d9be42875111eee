#pragma once

// What the stream transforms of the providers share: the walk that rewrites
// one batch of events, and the output indexes of a transform that may turn
// one upstream block into several: new blocks take the next number of the
// transform's own counter, and the blocks it passes on keep one number per
// upstream index.

#include "hm_ai_api_bridge/stream.hpp"

#include <cstdint>
#include <map>
#include <variant>
#include <vector>

namespace hm_ai_api_bridge::providers {

class BlockNumbering {
 public:
  uint64_t next() { return next_++; }
  // The number of an upstream block passed on, given at its first sight.
  uint64_t mapped(uint64_t upstream) {
    auto [it, inserted] = map_.try_emplace(upstream, next_);
    if (inserted) ++next_;
    return it->second;
  }
  // An index of a block passed on becomes its number; others stay.
  void renumber(uint64_t& index) const {
    if (auto it = map_.find(index); it != map_.end()) index = it->second;
  }

 private:
  std::map<uint64_t, uint64_t> map_;
  uint64_t next_ = 0;
};

// Each event is handed to `rewrite` with the new list, which it appends to;
// the new list then takes the old one's place. `scratch` is the caller's,
// kept between batches so that a chunk costs no allocation of its own.
template <class Rewrite>
void rewrite_events(std::vector<stream::UniversalEvent>& events, std::vector<stream::UniversalEvent>& scratch,
                    Rewrite&& rewrite) {
  if (events.empty()) return;
  scratch.clear();
  for (auto& event : events) std::visit([&](auto& e) { rewrite(e, scratch); }, event.value);
  events.swap(scratch);
}

}  // namespace hm_ai_api_bridge::providers
