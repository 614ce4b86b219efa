#pragma once
// The names of one connection's prepared statements. A statement's name is derived from its
// text alone ("q" and the 16 hex digits of the text's 64-bit FNV-1a hash), so that a name
// means the same statement on every connection: behind a pooler, the server session a
// statement reaches may hold statements that other connections prepared there, and a name
// found prepared there already holds the same text. A second name for a text the connection
// still holds under its first (one being prepared by a reader ahead, or one whose plan went
// stale) takes a suffix, "_1", "_2", ...: it too stands for that text alone.
//
// Two texts whose hashes collide cannot both have names: the first one met keeps it, and the
// other runs unnamed, parsed on each use. A suffix would not do, since it would be given in the
// order in which each connection met the two texts and so name one text here and the other on
// another connection.

#include "base/string_map.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pg::detail {

// 64-bit FNV-1a.
inline std::uint64_t text_hash(std::string_view text) noexcept {
  std::uint64_t h = 0xcbf29ce484222325u;
  for (const char c : text) {
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3u;
  }
  return h;
}

class StatementNames {
 public:
  using Hash = std::uint64_t (*)(std::string_view) noexcept;

  // Names held at most (prepared, being prepared, or left on the server unused): SQL text
  // beyond that runs unnamed, so that generated SQL cannot grow a connection without bound.
  static constexpr std::size_t max_names = 256;

  explicit StatementNames(Hash hash = text_hash) : hash_(hash) {}

  // The name the text is prepared under on this connection; null when it is not.
  const std::string* prepared(std::string_view sql) const {
    auto it = prepared_.find(sql);
    return it == prepared_.end() ? nullptr : &it->second;
  }

  // A name to prepare the text under now, held for it from here on; nullopt when the text is
  // to run unnamed (its hash collides with another text's, or max_names are held).
  std::optional<std::string> claim(std::string_view sql) {
    if (held_.size() >= max_names) return std::nullopt;
    static constexpr char digits[] = "0123456789abcdef";
    std::string base = "q";
    for (std::uint64_t h = hash_(sql), shift = 64; shift > 0;) {
      shift -= 4;
      base += digits[(h >> shift) & 15];
    }
    for (std::size_t n = 0;; ++n) {
      std::string name = n == 0 ? base : base + "_" + std::to_string(n);
      auto it = held_.find(name);
      if (it == held_.end()) {
        held_.emplace(name, std::string(sql));
        return name;
      }
      if (it->second != sql) return std::nullopt;
    }
  }

  // The server holds the text under its claimed name: later uses run under it, unless the text
  // is prepared under another name already.
  void confirm(std::string_view sql, const std::string& name) { prepared_.emplace(std::string(sql), name); }

  // The name holds no statement on the server (its prepare failed, or it was deallocated): it
  // may be claimed again.
  void release(const std::string& name) {
    auto it = held_.find(name);
    if (it == held_.end()) return;
    auto p = prepared_.find(it->second);
    if (p != prepared_.end() && p->second == name) prepared_.erase(p);
    held_.erase(it);
  }

  // The text is prepared no longer: its name, still held (it stays on the server until
  // released), or nullopt when it was not prepared.
  std::optional<std::string> forget(std::string_view sql) {
    auto it = prepared_.find(sql);
    if (it == prepared_.end()) return std::nullopt;
    std::string name = std::move(it->second);
    prepared_.erase(it);
    return name;
  }

  std::size_t held() const noexcept { return held_.size(); }

 private:
  Hash hash_;
  base::StringMap<std::string> prepared_;  // text -> the name it runs under
  base::StringMap<std::string> held_;      // name -> its text: every name this connection holds
};

}  // namespace pg::detail
