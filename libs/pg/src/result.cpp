#include "pg/pg.hpp"
