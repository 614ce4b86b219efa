#pragma once
// The entity registry: each entity hands in its module path and schema function while the
// program loads; the schema synchronisation selects entries by a module-path prefix.

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "orm/entity.hpp"
#include "orm/schema.hpp"

namespace orm {

enum class Backend { postgres };

// What a schema function builds: the table statement, the enumeration types it needs and
// its index statements (both empty for tables without enumeration or indexed columns).
struct SchemaRecord {
  schema::CreateTable table;
  std::vector<std::string> enum_types;
  std::vector<std::string> indexes;
};

using SchemaFunction = SchemaRecord (*)(Backend);

struct RegistryEntry {
  std::string_view module_path;
  SchemaFunction schema;
};

template <class E>
SchemaRecord schema_record(Backend) {
  return SchemaRecord{create_table_statement<E>(), {}, {}};
}

// The prefix rule: drop trailing "*", append "::" when there is none, and replace "-" by "_"
// in the part before the first "::".
std::string normalize_prefix(std::string_view prefix);

class Registry {
 public:
  static Registry& global();

  void add(RegistryEntry entry);
  std::vector<RegistryEntry> entries() const;
  // The schema records of every entry whose module path begins with the normalised prefix.
  std::vector<SchemaRecord> select(std::string_view prefix, Backend backend) const;

 private:
  mutable std::mutex mutex_;
  std::vector<RegistryEntry> entries_;
};

// A load-time initialiser: `static const orm::Registrar r{...};` in the entity's unit.
struct Registrar {
  Registrar(std::string_view module_path, SchemaFunction schema) {
    Registry::global().add(RegistryEntry{module_path, schema});
  }
};

// The load-time registration of an entity; QUORVEL_ORM_INSTANTIATE_ENTITY instantiates it
// in the entity's own unit.
template <class E>
struct EntityRegistration {
  static inline const Registrar registrar{E::module_path, &schema_record<E>};
};

}  // namespace orm
