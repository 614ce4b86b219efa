/*
 * Declares the migration that creates the driver_best table and removes it again; each direction
 * runs as a coroutine that reports failure through its Result.
 */
#pragma once

#include <orm/migration.hpp>

namespace quorvel_db::migration::m20260103_174706_driver_best_table {

struct Migration final : orm::migration::Migration {
  std::string_view name() const override;
  boost::asio::awaitable<orm::Result<void>> up(orm::migration::SchemaManager& manager) const override;
  boost::asio::awaitable<orm::Result<void>> down(orm::migration::SchemaManager& manager) const override;
};

}  // namespace quorvel_db::migration::m20260103_174706_driver_best_table
