#pragma once
// How long a reader's statements usually take, from its turn on a shared connection to their
// last answer, named by the text of its first statement: what the pool judges a reader's wait
// by before it lets it join others in flight or be joined.

#include "pg/pg.hpp"

#include "base/string_map.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace pg::detail {

class CostModel {
 public:
  // Texts whose time is kept, at most: SQL text made from input beyond that is not timed,
  // so the model cannot grow without bound. Texts are kept from their first time on.
  static constexpr std::size_t max_texts = 256;

  // The usual time of statements led by `first_sql`; nullopt when not timed yet.
  std::optional<Clock::duration> of(std::string_view first_sql) const {
    auto it = times_.find(first_sql);
    if (it == times_.end()) return std::nullopt;
    return it->second;
  }

  // Statements led by `first_sql` took `took`: a moving average that gives the newest time a
  // quarter of the weight, so that a change of the data shows within a few reads.
  void record(std::string_view first_sql, Clock::duration took) {
    if (took <= Clock::duration::zero()) return;
    auto it = times_.find(first_sql);
    if (it != times_.end())
      it->second += (took - it->second) / 4;
    else if (times_.size() < max_texts)
      times_.emplace(std::string(first_sql), took);
  }

  std::size_t size() const noexcept { return times_.size(); }

 private:
  base::StringMap<Clock::duration> times_;
};

}  // namespace pg::detail
