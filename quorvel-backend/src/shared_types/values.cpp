#include "shared_types/values.hpp"

#include <json/reader.hpp>
#include <json/writer.hpp>

#include <charconv>

namespace shared_types {

namespace {

template <class E, std::size_t N>
std::string_view text_of(E v, const std::array<std::string_view, N>& texts) {
  return texts[static_cast<std::size_t>(v)];
}

void write_decimal_string(json::writer& w, std::uint64_t v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;
  w.value(std::string_view(buf, static_cast<std::size_t>(end - buf)));
}

}  // namespace

std::string_view display(EventStatus v) { return text_of(v, event_status_texts); }

std::string_view display(EventType v) {
  static constexpr std::array<std::string_view, 3> texts{"Race", "Qualifying", "Free Practice"};
  return text_of(v, texts);
}

std::string_view display(TextStyle) { return "Normal"; }

void write_json(json::writer& w, const CompactEventState& v) {
  w.begin_object();
  w.key("time").value(v.time);
  w.key("state").value(v.state);
  w.end_object();
}

std::string to_json(const CompactEventState& v) {
  std::string out;
  json::writer w(out);
  write_json(w, v);
  return out;
}

void write_json(json::writer& w, const Pagination& v) {
  w.begin_object();
  w.key("page");
  write_decimal_string(w, v.page);
  w.key("limit");
  write_decimal_string(w, v.limit);
  w.key("last");
  if (v.last)
    write_decimal_string(w, *v.last);
  else
    w.null();
  w.end_object();
}

std::string to_json(const Pagination& v) {
  std::string out;
  json::writer w(out);
  write_json(w, v);
  return out;
}

}  // namespace shared_types
