/*
 * Finds an embedded asset by exact name with a linear scan.
 */
#include "swagger_ui.hpp"

namespace swagger_ui {

const Asset* find(std::string_view name) {
  if (name.empty()) name = "index.html";
  for (const Asset& a : assets())
    if (a.name == name) return &a;
  return nullptr;
}

}  // namespace swagger_ui
