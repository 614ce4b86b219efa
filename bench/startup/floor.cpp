// The floor of a server's start-up: exec, one libpq connection (from the same PG*
// variables), one query, one line on stdout; then it idles like a started server.
#include <libpq-fe.h>

#include <cstdio>
#include <unistd.h>

int main() {
  PGconn* conn = PQconnectdb("");
  if (PQstatus(conn) != CONNECTION_OK) {
    std::fprintf(stderr, "%s", PQerrorMessage(conn));
    return 101;
  }
  PQclear(PQexec(conn, "SELECT 1"));
  std::puts("Listening on [::]:3000");
  std::fflush(stdout);
  for (;;) pause();
}
