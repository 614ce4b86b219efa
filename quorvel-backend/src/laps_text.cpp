#include "laps_text.hpp"

#include <json/writer.hpp>
#include <orm/orm.hpp>

#include <utility>

namespace laps = quorvel_db::entity::laps;

namespace {

// The lap's text as a member of the array: after a comma unless it comes first.
std::string member_text(const laps::Model& lap, bool first) {
  std::string out;
  if (!first) out.push_back(',');
  json::writer w(out);
  orm::write_json(w, lap);
  return out;
}

}  // namespace

LapsText::LapsText(const std::vector<laps::Model>& list) {
  std::string open;
  for (const auto& lap : list) {
    const std::string member = member_text(lap, size_ == 0);
    if (!open.empty() && open.size() + member.size() > chunk_size) {
      chunks_.push_back(std::make_shared<const std::string>(std::move(open)));
      open.clear();
    }
    open += member;
    size_ += member.size();
  }
  if (!open.empty()) chunks_.push_back(std::make_shared<const std::string>(std::move(open)));
}

// The same chunks as the constructor makes of the list with `lap` at its end.
LapsText LapsText::appended(const laps::Model& lap) const {
  const std::string member = member_text(lap, size_ == 0);
  LapsText next = *this;
  next.size_ += member.size();
  if (!chunks_.empty() && chunks_.back()->size() + member.size() <= chunk_size) {
    const std::string& last = *chunks_.back();
    std::string grown;
    grown.reserve(last.size() + member.size());
    grown.append(last).append(member);
    next.chunks_.back() = std::make_shared<const std::string>(std::move(grown));
  } else {
    next.chunks_.push_back(std::make_shared<const std::string>(member));
  }
  return next;
}
