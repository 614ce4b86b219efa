#pragma once

#include <optional>
#include <type_traits>

namespace base {

// True for std::optional<T>: the nullable members of a described record.
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

// T itself, or the T of a std::optional<T>.
template <class T>
struct unwrap_optional {
  using type = T;
};
template <class T>
struct unwrap_optional<std::optional<T>> {
  using type = T;
};

}  // namespace base
