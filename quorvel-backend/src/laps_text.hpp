#pragma once

#include <quorvel_db/entity/laps.hpp>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

// The live laps as the members of their JSON array ("{...},{...}", without the brackets),
// in immutable chunks that every answer sending them shares. A value never changes: a lap
// is appended by making the next value, which shares all chunks of this one but the last,
// so that it costs that lap's text and at most one chunk's copy, not the whole race.
class LapsText {
 public:
  // A chunk stops growing once it holds this many bytes (a lap longer than that is a chunk
  // of its own). An answer sends the chunks as buffers of one write, and Asio takes at most
  // 64 buffers a write: 5000 laps of about 100 bytes make 16 chunks.
  static constexpr std::size_t chunk_size = 32 * 1024;

  // The text of no laps.
  LapsText() = default;
  // The text of `laps`.
  explicit LapsText(const std::vector<quorvel_db::entity::laps::Model>& laps);

  // This text with `lap` appended.
  LapsText appended(const quorvel_db::entity::laps::Model& lap) const;

  const std::vector<std::shared_ptr<const std::string>>& chunks() const noexcept { return chunks_; }
  std::size_t size() const noexcept { return size_; }

 private:
  std::vector<std::shared_ptr<const std::string>> chunks_;
  std::size_t size_ = 0;
};
