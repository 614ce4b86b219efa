#pragma once

// A flattened field takes the members of the enclosing object that the record does not
// name itself: held while the object is read, decoded once it has ended.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/describe.hpp"
#include "json/detail/decode.hpp"
#include "json/detail/member.hpp"
#include "json/detail/tagged_union.hpp"
#include "json/reader.hpp"

namespace json::detail {

// Reading a flattened field: only tagged unions and maps of texts can take the members
// of the enclosing object.
template <class M>
struct flat_holder {
  static_assert(sizeof(M) == 0, "only a tagged union or a std::map<std::string, T> is read flattened");
};

template <described_union U>
struct flat_holder<U> {
  using traits = union_traits<U>;
  held_tagged held;

  bool take(reader& r, std::string_view name, U& out) {
    bool tag = name == traits::desc.tag_key;
    if (!(tag || name == traits::desc.content_key) || held.count == 3) return r.skip();
    auto& e = held.entries[held.count++];
    e.is_tag = tag;
    if (!tag && held.count == 2 && held.entries[0].is_tag) {
      // The usual order, tag then content. Messages about the content must wait until
      // the object has been read, but a content that fits can be decoded right away
      // instead of being held and read a second time. If it does not fit, it is held
      // and decoded again at the end, where its message belongs.
      reader tag_reader(held.entries[0].value);
      std::size_t index = 0;
      if (decode_variant_name(tag_reader, traits::desc.tags.data(), traits::size, index) &&
          traits::desc.unit_names[index].empty()) {
        reader::mark start = r.save();
        if (decode_alternative_in_place_at(r, index, out, std::make_index_sequence<traits::size>{})) {
          held.content_decoded = true;
          return true;
        }
        // A syntax error stands as found: holding the value would find the same.
        if (r.error().syntax) return false;
        r.restore(start);
      }
    }
    return r.hold(e.value);
  }
  bool finish(reader& r, U& out) {
    if (held.content_decoded) return check_tagged_rest(r, held, traits::desc.tag_key, traits::desc.content_key);
    std::size_t index = 0;
    held_value content;
    if (!resolve_tagged(r, held, traits::desc.tag_key, traits::desc.content_key, traits::desc.tags.data(),
                        traits::desc.unit_names.data(), traits::size, index, content))
      return false;
    if (!decode_alternative_at(r, index, content, out, std::make_index_sequence<traits::size>{})) return false;
    return check_tagged_rest(r, held, traits::desc.tag_key, traits::desc.content_key);
  }
};

template <class Map>
requires is_string_map<Map>::value struct flat_holder<Map> {
  std::vector<std::pair<std::string, held_value>> held;

  bool take(reader& r, std::string_view name, Map&) {
    held.emplace_back(std::string(name), held_value{});
    return r.hold(held.back().second);
  }
  bool finish(reader& r, Map& out) {
    for (auto& [key, value] : held) {
      reader inner(value);
      typename Map::mapped_type v{};
      if (!codec<typename Map::mapped_type>::decode(inner, v)) return transfer(r, inner);
      out.insert_or_assign(std::move(key), std::move(v));
    }
    return true;
  }
};

}  // namespace json::detail
