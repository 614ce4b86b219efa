#pragma once
// The object-relational layer: entity descriptions, row reading, JSON form, queries,
// the entity registry.

#include "orm/entity.hpp"
#include "orm/error.hpp"
#include "orm/json.hpp"
#include "orm/model.hpp"
#include "orm/query.hpp"
#include "orm/registry.hpp"
#include "orm/row.hpp"
#include "orm/schema.hpp"
#include "orm/value.hpp"

// In an entity header: the row reader, the JSON form and the ActiveModel of the entity are
// compiled in the entity's unit (QUORVEL_ORM_INSTANTIATE_ENTITY), not in every user.
#define QUORVEL_ORM_EXTERN_ENTITY(E) QUORVEL_ORM_ENTITY_TEMPLATES_(extern template, E)

#define QUORVEL_ORM_ENTITY_TEMPLATES_(prefix, E)                                                                    \
  prefix class orm::ActiveModel<E::Model>;                                                                          \
  prefix orm::Result<E::Model> orm::from_query_result_nullable<E::Model>(const pg::Result&, int, std::string_view); \
  prefix orm::Result<E::Model> orm::from_query_result<E::Model>(const pg::Result&, int, std::string_view);          \
  prefix orm::Result<std::vector<E::Model>> orm::from_query_results<E::Model>(const pg::Result&);                   \
  prefix std::string orm::to_json<E::Model>(const E::Model&);                                                       \
  prefix void orm::write_json<E::Model>(json::writer&, const E::Model&);                                            \
  prefix void orm::write_json_members<E::Model>(json::writer&, const E::Model&);
