/*
 * Supplies the display texts of the enumerations and passes the writing of both records to the
 * JSON library, which works from their json_record descriptions.
 */
#include "shared_types/values.hpp"

#include <json/codec.hpp>

namespace shared_types {

namespace {

template <class E, std::size_t N>
std::string_view text_of(E v, const std::array<std::string_view, N>& texts) {
  // The enumerator's value is the index, so each array must follow the declaration order.
  return texts[static_cast<std::size_t>(v)];
}

}  // namespace

std::string_view display(EventStatus v) { return text_of(v, event_status_texts); }

std::string_view display(EventType v) {
  static constexpr std::array<std::string_view, 3> texts{"Race", "Qualifying", "Free Practice"};
  return text_of(v, texts);
}

std::string_view display(TextStyle) { return "Normal"; }

void write_json(json::writer& w, const CompactEventState& v) { json::write(w, v); }
std::string to_json(const CompactEventState& v) { return json::to_string(v); }

void write_json(json::writer& w, const Pagination& v) { json::write(w, v); }
std::string to_json(const Pagination& v) { return json::to_string(v); }

}  // namespace shared_types
