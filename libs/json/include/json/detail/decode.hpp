#pragma once

// What typed decoding does outside templates (compiled once, in src/decode.cpp): the
// scalar decoders, enumeration names, and the messages the record decoder reports.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "json/reader.hpp"

namespace json::detail {

bool decode_signed(reader& r, std::int64_t min, std::int64_t max, std::string_view what, std::int64_t& out);
bool decode_unsigned(reader& r, std::uint64_t max, std::string_view what, std::uint64_t& out);
bool decode_double(reader& r, double& out);
bool decode_bool(reader& r, bool& out);
bool decode_text(reader& r, std::string& out);
// An enumeration value: a string equal to one of `texts`, or an object with exactly one
// member so named whose value is null or {}.
bool decode_variant_name(reader& r, const std::string_view* texts, std::size_t n, std::size_t& index);
std::string unknown_variant(std::string_view got, const std::string_view* texts, std::size_t n);
std::string struct_what(std::string_view name);
std::string duplicate_field(std::string_view name);
std::string missing_field(std::string_view name);
std::string invalid_length(std::size_t got, std::string_view what);
std::string invalid_length_in_seq(std::size_t got, std::size_t expected);
// Moves a failure of a reader over a held value into `outer`, at outer's position.
bool transfer(reader& outer, reader& inner);
bool is_null_or_empty_object(std::string_view text) noexcept;

template <class T>
constexpr std::string_view int_what() {
  constexpr bool s = std::is_signed_v<T>;
  switch (sizeof(T)) {
    case 1: return s ? "i8" : "u8";
    case 2: return s ? "i16" : "u16";
    case 4: return s ? "i32" : "u32";
    default: return s ? "i64" : "u64";
  }
}

}  // namespace json::detail
