#pragma once
// Reading result rows into Models. The definitions are in orm/orm_impl.hpp, compiled once
// per Model in the entity's own unit; other units see only these declarations.

#include <string_view>
#include <vector>

#include <pg/pg.hpp>

#include "orm/error.hpp"

namespace orm {

// Reads row `row` of a result into a Model: each field from the column named prefix +
// field name (missing or NULL: absent). Fails with the client's decoding error, with
// Error::null_model "All fields of nested model are null" when every field is absent, or
// with Error::type "Missing value for column '<field>'" for the first required absent field.
template <class M>
Result<M> from_query_result_nullable(const pg::Result& result, int row, std::string_view prefix = {});

// As above; the null-model error becomes Error::type "A null value was encountered while
// decoding " + its text.
template <class M>
Result<M> from_query_result(const pg::Result& result, int row, std::string_view prefix = {});

// Every row of a result (empty prefix), the columns looked up once.
template <class M>
Result<std::vector<M>> from_query_results(const pg::Result& result);

}  // namespace orm
