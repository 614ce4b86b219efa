#pragma once
// Blocking libpq connections for the benchmarks' floors, opened with the same parameters
// as the pool's.

#include "pg/pg.hpp"

#include <libpq-fe.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace bench {

// A connection made with PQconnectdbParams; ends the program when it cannot connect.
inline PGconn* connect_blocking(const pg::ConnectParams& params) {
  std::vector<const char*> keys, values;
  for (const auto& [k, v] : params.values) {
    keys.push_back(k.c_str());
    values.push_back(v.c_str());
  }
  keys.push_back(nullptr);
  values.push_back(nullptr);
  PGconn* c = PQconnectdbParams(keys.data(), values.data(), 0);
  if (PQstatus(c) != CONNECTION_OK) {
    std::fprintf(stderr, "connect failed: %s\n", PQerrorMessage(c));
    std::exit(1);
  }
  return c;
}

}  // namespace bench
