#include "api/laps/operations.hpp"

#include "api/operation_parts.hpp"
#include "api/read/paging.hpp"

#include <quorvel_db/entity/laps.hpp>

namespace api::laps {

namespace {

using openapi::Schema;
namespace prim = shared_types::doc;
using Lap = quorvel_db::entity::laps::Model;
using Paged = read::PaginatedResult<Lap>;

}  // namespace

openapi::Operation operations::get_lap::operation() {
  openapi::Operation op =
      operation_parts::operation("api_get_lap", Schema::nullable(Schema::reference(Lap::schema_name)));
  op.parameters = {
      operation_parts::query("event", "Event ID, if not supplied no data will be returned", true, prim::i64.ref()),
      operation_parts::query("driver", "Driver ID, if not supplied no data will be returned", true, prim::i16.ref()),
      operation_parts::query("lap", "Lap number, if not supplied no data will be returned", true, prim::i16.ref()),
  };
  operation_parts::add_bad_input(op);
  operation_parts::add_not_found(op);
  return op;
}

void operations::get_lap::schemas(openapi::SchemaList& out) { out.emplace_back(Lap::schema_name, Lap::compose()); }

openapi::Operation operations::get_laps::operation() {
  openapi::Operation op = operation_parts::operation("api_get_laps", Schema::reference(Paged::schema_name()));
  op.parameters = {
      operation_parts::query("event", "Event ID, optional", false, prim::i64.ref()),
      operation_parts::query("driver", "Driver ID, optional", false, prim::i16.ref()),
      operation_parts::page_parameter(),
      operation_parts::limit_parameter(),
  };
  operation_parts::add_bad_input(op);
  operation_parts::add_not_found(op);
  return op;
}

void operations::get_laps::schemas(openapi::SchemaList& out) {
  out.emplace_back(Lap::schema_name, Lap::compose());
  out.emplace_back(Paged::schema_name(), Paged::compose());
  Paged::schemas(out);
}

}  // namespace api::laps
