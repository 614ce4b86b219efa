#pragma once
// The bodies that race control posts to POST /api/v2/events, as the benchmarks send them.

#include <array>
#include <cstdint>
#include <string>

namespace bench {

// An envelope of `type` at `time` (Unix ms) carrying `data`, a JSON value.
inline std::string envelope(std::int64_t time, const std::string& type, const std::string& data) {
  return R"({"time":)" + std::to_string(time) + R"(,"event_type":")" + type + R"(","event_data":)" + data + "}";
}

// Lap `lap` of driver `driver` in car `driver` (controller, start number and names follow
// the id); its time is the sum of its three sectors.
inline std::string lap_body(int driver, int lap, const std::array<std::int32_t, 3>& sectors) {
  const std::string d = std::to_string(driver);
  return envelope(1, "ui.lap_update",
                  R"({"controller_id":")" + d + R"(","lap":)" + std::to_string(lap) + R"(,"laptime":"x","laptime_raw":)" +
                      std::to_string(sectors[0] + sectors[1] + sectors[2]) + R"(,"sector_1_raw":)" +
                      std::to_string(sectors[0]) + R"(,"sector_2_raw":)" + std::to_string(sectors[1]) +
                      R"(,"sector_3_raw":)" + std::to_string(sectors[2]) + R"(,"driver_data":{"id":)" + d +
                      R"(,"name":"Driver )" + d + R"(","start_no":)" + d + R"(},"car_data":{"id":)" + d +
                      R"(,"name":"Car )" + d + R"("}})");
}

// The start of race `id` on track 1.
inline std::string event_start_body(std::int64_t id) {
  return envelope(1, "event.start",
                  R"({"type":"race","track":{"id":1,"name":"Bench"},"event_id":)" + std::to_string(id) + "}");
}

}  // namespace bench
