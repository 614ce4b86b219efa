// Decoding a lap envelope and encoding a lap announcement: ours against Boost.JSON's
// parse + value_to (and value_from + serialize) of the same body and record, same run.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <boost/describe/class.hpp>
#include <boost/json.hpp>

#include "api/events/envelope.hpp"
#include "json/json.hpp"

namespace bj = boost::json;

namespace shared_types {
// Times two JSON jobs, decoding a lap envelope and encoding a stored lap, with the project's own
// codec and with Boost.JSON on the same data. The tag_invoke overloads are the Boost side's
// decoders; Boost finds them through the argument's type, so they sit in the namespaces of the
// types they build. main first checks that both sides agree, then runs the benchmarks through a
// reporter that keeps their times, and prints the ratios from those.
TextStyle tag_invoke(bj::value_to_tag<TextStyle>, const bj::value& v) {
  if (v.as_string() != "normal") throw std::invalid_argument("text style");
  return TextStyle::normal;
}
// Accepts just the one value the benchmark body contains and throws on any other.
Scale tag_invoke(bj::value_to_tag<Scale>, const bj::value& v) {
  if (v.as_string() != "1:32") throw std::invalid_argument("scale");
  return Scale::s1_32;
}
}  // namespace shared_types

namespace api::events {

template <class T>
void optional_member(const bj::object& o, std::string_view name, std::optional<T>& out) {
  // An absent member and an explicit null are treated alike: out keeps what it had. A value of the
  // wrong type still throws from value_to.
  const bj::value* v = o.if_contains(name);
  if (v && !v->is_null()) out = bj::value_to<T>(*v);
}

// id and name are required, as at() throws when they are missing; the rest may be absent. value_to
// also throws if the id does not fit 16 bits.
DriverInfo tag_invoke(bj::value_to_tag<DriverInfo>, const bj::value& jv) {
  const bj::object& o = jv.as_object();
  DriverInfo d;
  d.id = bj::value_to<std::int16_t>(o.at("id"));
  d.name = bj::value_to<std::string>(o.at("name"));
  optional_member(o, "name_short", d.name_short);
  optional_member(o, "start_no", d.start_no);
  optional_member(o, "start_no_color_background", d.start_no_color_background);
  optional_member(o, "start_no_color_text", d.start_no_color_text);
  optional_member(o, "start_no_color_border", d.start_no_color_border);
  optional_member(o, "start_no_text_style", d.start_no_text_style);
  return d;
}

// Follows the same pattern as DriverInfo: two required members, the others left empty when absent
// or null.
CarInfo tag_invoke(bj::value_to_tag<CarInfo>, const bj::value& jv) {
  const bj::object& o = jv.as_object();
  CarInfo c;
  c.id = bj::value_to<std::int16_t>(o.at("id"));
  c.name = bj::value_to<std::string>(o.at("name"));
  optional_member(o, "scale", c.scale);
  optional_member(o, "speed", c.speed);
  optional_member(o, "brakes", c.brakes);
  optional_member(o, "fuel", c.fuel);
  return c;
}

// The nested driver and car objects are converted by the overloads above, which value_to picks by
// type; the sectors may be absent.
LapUpdate tag_invoke(bj::value_to_tag<LapUpdate>, const bj::value& jv) {
  const bj::object& o = jv.as_object();
  LapUpdate l;
  l.controller_id = bj::value_to<std::string>(o.at("controller_id"));
  l.lap = bj::value_to<std::int16_t>(o.at("lap"));
  l.laptime = bj::value_to<std::string>(o.at("laptime"));
  l.laptime_raw = bj::value_to<std::int32_t>(o.at("laptime_raw"));
  optional_member(o, "sector_1_raw", l.sector_1_raw);
  optional_member(o, "sector_2_raw", l.sector_2_raw);
  optional_member(o, "sector_3_raw", l.sector_3_raw);
  l.driver_data = bj::value_to<DriverInfo>(o.at("driver_data"));
  l.car_data = bj::value_to<CarInfo>(o.at("car_data"));
  return l;
}

// Handles the lap update alone: the event type is checked before event_data is converted, and
// another type throws. Members it does not ask for, such as source in the body, are parsed into
// the tree but ignored here.
Envelope tag_invoke(bj::value_to_tag<Envelope>, const bj::value& jv) {
  const bj::object& o = jv.as_object();
  Envelope w;
  w.time = bj::value_to<std::int64_t>(o.at("time"));
  if (o.at("event_type").as_string() != "ui.lap_update") throw std::invalid_argument("tag");
  w.event = bj::value_to<LapUpdate>(o.at("event_data"));
  return w;
}

}  // namespace api::events

namespace {

// The announcement "new_lap" carries the stored lap row.
struct LapModel {
  std::int64_t event_id;
  std::int16_t lap;
  std::int16_t driver_id;
  std::vector<std::int32_t> sector_times;
  std::int32_t total_time;
};
// value_from writes the members in the order listed here, and main compares the two encodings as
// text, so names and order both matter.
BOOST_DESCRIBE_STRUCT(LapModel, (), (event_id, lap, driver_id, sector_times, total_time))

const std::string body = R"({"time":1718123456789,"event_type":"ui.lap_update","event_data":{)"
                         R"("controller_id":"controller-3","lap":27,"laptime":"00:01:02.345","laptime_raw":62345,)"
                         R"("sector_1_raw":20417,"sector_2_raw":21066,"sector_3_raw":20862,)"
                         R"("driver_data":{"id":12,"name":"Annika Sch\u00f6nfeld","name_short":"SCH","start_no":12,)"
                         R"("start_no_color_background":"#1e3a8a","start_no_color_text":"#ffffff",)"
                         R"("start_no_color_border":"#fbbf24","start_no_text_style":"normal"},)"
                         R"("car_data":{"id":31,"name":"Porsche 911 RSR - Gulf livery","scale":"1:32","speed":87,)"
                         R"("brakes":64,"fuel":100}},"source":{"app":"race-control","version":"4.2.1"}})";

// Carries the same times as the body: the sectors 20417, 21066 and 20862 add up to 62345.
const LapModel lap{1718123000000, 27, 12, {20417, 21066, 20862}, 62345};

// Decoding reports failure in its result rather than by throwing, so the error is passed on to the
// benchmark. DoNotOptimize keeps the otherwise unused result from being optimised away.
void ours_decode(benchmark::State& state) {
  for (auto _ : state) {
    auto r = json::decode<api::events::Envelope>(body);
    if (!r) state.SkipWithError(r.error().detail().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

// Both Boost steps are timed together, building the value tree and converting it, because the
// other decoder also goes from text to Envelope in one measurement.
void boost_decode(benchmark::State& state) {
  for (auto _ : state) {
    auto w = bj::value_to<api::events::Envelope>(bj::parse(body));
    benchmark::DoNotOptimize(w);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

// Makes a new string in every iteration, so allocating and freeing it is part of the time, just as
// in boost_encode.
void ours_encode(benchmark::State& state) {
  for (auto _ : state) {
    std::string s = json::to_string(lap);
    benchmark::DoNotOptimize(s);
  }
}

// Covers building the tree from the record as well as writing it out.
void boost_encode(benchmark::State& state) {
  for (auto _ : state) {
    std::string s = bj::serialize(bj::value_from(lap));
    benchmark::DoNotOptimize(s);
  }
}

// The function names become the benchmark names, and main looks results up by them; after a rename
// its strings must change too, or the ratio line is silently left out.
BENCHMARK(ours_decode);
BENCHMARK(boost_decode);
BENCHMARK(ours_encode);
BENCHMARK(boost_encode);

// Keeps the time per operation of every benchmark (the median when repeated) so that
// main can print the ratios.
class collecting_reporter : public benchmark::ConsoleReporter {
 public:
  // Keyed by function name; a benchmark that was filtered out or failed has no entry.
  std::map<std::string, double> ns_per_op;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.error_occurred) continue;
      // The first plain run is kept and later repetitions do not replace it; if a median arrives
      // afterwards, the next test overwrites it.
      if (r.run_type == Run::RT_Iteration && !ns_per_op.count(r.run_name.function_name))
        ns_per_op[r.run_name.function_name] = r.GetAdjustedRealTime();
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median")
        ns_per_op[r.run_name.function_name] = r.GetAdjustedRealTime();
    }
    // The base class still prints the usual table.
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  // Both sides must agree on what the body holds before they are timed.
  auto ours = json::decode<api::events::Envelope>(body);
  auto theirs = bj::value_to<api::events::Envelope>(bj::parse(body));
  // The left side is tested first, so event is not read from a failed decode. The comparison
  // covers the whole lap update, driver and car included.
  if (!ours || std::get<0>(ours->event) != std::get<0>(theirs.event)) {
    std::fprintf(stderr, "decoders disagree\n");
    return 1;
  }
  // Compared character by character, so a difference in member order or spacing counts as
  // disagreement too.
  if (json::to_string(lap) != bj::serialize(bj::value_from(lap))) {
    std::fprintf(stderr, "encoders disagree: %s\n", json::to_string(lap).c_str());
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  collecting_reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto& t = reporter.ns_per_op;
  auto line = [&](const char* what, const char* a, const char* b, double goal) {
    // Without both times there is no ratio, as when a command-line filter leaves one benchmark
    // out.
    if (!t.count(a) || !t.count(b)) return;
    // Boost's time over ours, so above 1 means ours is faster: 1000 ns against 1500 ns gives 1.50x
    // and 1000000 ops/s for ours.
    double ratio = t[b] / t[a];
    std::printf("%-32s ours %10.0f ops/s  boost %10.0f ops/s  ratio %.2fx (goal >= %.1fx)\n", what, 1e9 / t[a],
                1e9 / t[b], ratio, goal);
  };
  std::printf("\nbody %zu bytes\n", body.size());
  // The goals are printed for comparison and do not affect the exit code.
  line("decode ui.lap_update envelope", "ours_decode", "boost_decode", 1.5);
  line("encode new_lap announcement", "ours_encode", "boost_encode", 1.0);
  return 0;
}
