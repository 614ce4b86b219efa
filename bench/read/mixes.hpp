#pragma once
// Requests on the season of race_season.hpp, mostly for many distinct keys: fixed lists of
// paths, drawn from at random by each wrk thread (a Lua script) or each thread of the
// open-loop generator (draw()), so that answers under way rarely share a key, as when
// visitors each look at something else. The lists are made here with a fixed seed, and each
// thread seeds its draws with the mix's seed plus its number, so every server gets the same
// sequence of requests.

#include "race_season.hpp"

#include <cstddef>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace read_bench {

struct PathGroup {
  int weight = 0;  // in percent of the mix's requests
  std::vector<std::string> paths;
};

struct Mix {
  std::string name;  // what BENCH_ONLY matches
  std::vector<PathGroup> groups;
  bool same_url = false;  // one path only: a read every answer under way shares
};

constexpr unsigned mix_seed = 20260103;

// Laps pages: 15 % of them one driver's laps over the whole season (filtered by driver
// only), the others a race's, a third of those of one driver; a limit of 10 to 100 and any
// page of the listing (from the first to its last).
inline std::vector<std::string> laps_page_paths(std::size_t count = 2000) {
  std::mt19937 rng(mix_seed);
  auto uniform = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  std::vector<std::string> out;
  for (std::size_t i = 0; i < count; ++i) {
    const bool season_of_driver = uniform(1, 100) <= 15;
    const int race = season_of_driver ? -1 : uniform(0, season_races - 1);
    const bool by_driver = season_of_driver || uniform(0, 2) == 0;
    const int limit = uniform(10, 100);
    const int rows = season_of_driver ? season_races * season_laps
                     : by_driver      ? season_laps
                                      : season_laps * season_drivers;
    const int page = uniform(0, (rows + limit - 1) / limit - 1);
    std::string path = "/api/v2/laps?";
    if (!season_of_driver) path += "event=" + std::to_string(race_id(race)) + (by_driver ? "&" : "");
    if (by_driver) path += "driver=" + std::to_string(uniform(1, season_drivers));
    out.push_back(path + "&limit=" + std::to_string(limit) + "&page=" + std::to_string(page));
  }
  return out;
}

// Every lap of the season by (event, driver, lap).
inline std::vector<std::string> single_lap_paths() {
  std::vector<std::string> out;
  for (int r = 0; r < season_races; ++r)
    for (int d = 1; d <= season_drivers; ++d)
      for (int l = 1; l <= season_laps; ++l)
        out.push_back("/api/v2/lap?event=" + std::to_string(race_id(r)) + "&driver=" + std::to_string(d) +
                      "&lap=" + std::to_string(l));
  return out;
}

inline std::vector<std::string> driver_paths() {
  std::vector<std::string> out;
  for (int d = 1; d <= season_drivers; ++d) out.push_back("/api/v2/driver/by-id/" + std::to_string(d));
  return out;
}

inline std::vector<std::string> event_paths() {
  std::vector<std::string> out;
  for (int r = 0; r < season_races; ++r) out.push_back("/api/v3/event?id=" + std::to_string(race_id(r)));
  return out;
}

inline std::vector<Mix> season_mixes() {
  const auto laps = laps_page_paths(), lap = single_lap_paths(), drivers = driver_paths();
  return {
      {"distinct-laps-pages", {{100, laps}}},
      {"distinct-single-laps", {{100, lap}}},
      {"distinct-drivers", {{100, drivers}}},
      {"distinct-mix", {{50, laps}, {25, lap}, {15, drivers}, {10, event_paths()}}},
      // The same URL on a season of a results site's size (the same-URL reads run on 200
      // events of 1000 laps each).
      {"season-same-url-standings", {{100, {"/api/v2/season/standings"}}}, true},
      {"season-same-url-v3-event", {{100, {event_paths()[1]}}}, true},
  };
}

// Every path of the mix, group after group: what draw() indexes.
inline std::vector<std::string> all_paths(const Mix& mix) {
  std::vector<std::string> out;
  for (const PathGroup& g : mix.groups) out.insert(out.end(), g.paths.begin(), g.paths.end());
  return out;
}

// The index in all_paths() of one path drawn as the script draws it: a group by weight, then
// evenly within the group.
inline std::size_t draw(const Mix& mix, std::mt19937& rng) {
  int pick = std::uniform_int_distribution<int>(1, 100)(rng);
  std::size_t offset = 0;
  for (const PathGroup& g : mix.groups) {
    if ((pick -= g.weight) <= 0) return offset + std::uniform_int_distribution<std::size_t>(0, g.paths.size() - 1)(rng);
    offset += g.paths.size();
  }
  throw std::logic_error("the weights of mix " + mix.name + " do not add up to 100");
}

// `count` paths drawn as the script draws them.
inline std::vector<std::string> sample(const Mix& mix, std::size_t count) {
  std::mt19937 rng(mix_seed + 1);
  const std::vector<std::string> paths = all_paths(mix);
  std::vector<std::string> out;
  while (out.size() < count) out.push_back(paths[draw(mix, rng)]);
  return out;
}

// Writes the wrk script of `mix` to `file`. Each thread builds its requests once, in init,
// so that wrk spends no time formatting them while it measures.
inline void write_script(const Mix& mix, const std::string& file) {
  std::ofstream out(file);
  out << "local groups = {\n";
  for (const PathGroup& g : mix.groups) {
    out << "  {weight = " << g.weight << ", paths = {\n";
    for (const std::string& p : g.paths) out << "    \"" << p << "\",\n";
    out << "  }},\n";
  }
  out << "}\n"
      << "local seed = " << mix_seed << "\n"
      << R"(local next_thread = 0
function setup(thread)
  thread:set("thread_number", next_thread)
  next_thread = next_thread + 1
end
local requests
function init(args)
  math.randomseed(seed + thread_number)
  requests = {}
  for g, group in ipairs(groups) do
    local list = {}
    for i, path in ipairs(group.paths) do list[i] = wrk.format("GET", path) end
    requests[g] = list
  end
end
function request()
  local pick = math.random(100)
  for g, group in ipairs(groups) do
    pick = pick - group.weight
    if pick <= 0 then
      local list = requests[g]
      return list[math.random(#list)]
    end
  end
end
)";
  if (!out) throw std::runtime_error("cannot write " + file);
}

}  // namespace read_bench
