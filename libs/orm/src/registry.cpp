/*
 * Keeps a mutex-guarded list of entries and builds schema records for those whose module path
 * starts with a given prefix; select works on the copy from entries(), so the schema callbacks run
 * without the lock.
 */
#include "orm/registry.hpp"

namespace orm {

// "my-app::*" becomes "my_app::" and "app" becomes "app::", so "app" cannot match "apple::x";
// hyphens after the first "::" stay.
std::string normalize_prefix(std::string_view prefix) {
  while (!prefix.empty() && prefix.back() == '*') prefix.remove_suffix(1);
  std::string out(prefix);
  if (out.find("::") == std::string::npos) out += "::";
  const std::size_t first = out.find("::");
  for (std::size_t i = 0; i < first; ++i) {
    if (out[i] == '-') out[i] = '_';
  }
  return out;
}

Registry& Registry::global() {
  static Registry registry;
  return registry;
}

void Registry::add(RegistryEntry entry) {
  std::lock_guard lock(mutex_);
  entries_.push_back(entry);
}

std::vector<RegistryEntry> Registry::entries() const {
  std::lock_guard lock(mutex_);
  return entries_;
}

std::vector<SchemaRecord> Registry::select(std::string_view prefix, Backend backend) const {
  const std::string wanted = normalize_prefix(prefix);
  std::vector<SchemaRecord> out;
  for (const RegistryEntry& e : entries()) {
    if (e.module_path.starts_with(wanted)) out.push_back(e.schema(backend));
  }
  return out;
}

}  // namespace orm
