/*
 * Declares the migration that gives the three tables of best times their time column in up and
 * takes it away in down.
 */
#pragma once

#include <orm/migration.hpp>

namespace quorvel_db::migration::m20260120_215100_bests_time_column {

struct Migration final : orm::migration::Migration {
  std::string_view name() const override;
  boost::asio::awaitable<orm::Result<void>> up(orm::migration::SchemaManager& manager) const override;
  boost::asio::awaitable<orm::Result<void>> down(orm::migration::SchemaManager& manager) const override;
};

}  // namespace quorvel_db::migration::m20260120_215100_bests_time_column
