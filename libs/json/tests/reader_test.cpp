// The pull reader on its own, typed decoding outside the intake's envelope, and the
// writer/reader round trip.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include "sample_records.hpp"
#include "json/json.hpp"

namespace {

// Non-negative integers come back as u64 and negative ones as i64 while they fit; one step past
// either limit, as with 18446744073709551616, the number becomes an f64. A fraction or an exponent
// makes it an f64 too, even for 5.0, and so does -0, whose sign an integer could not keep.
TEST(Reader, NumberKinds) {
  using T = json::number::type;
  // The columns that do not belong to kind are filler and are not compared.
  struct Case {
    const char* text;
    T kind;
    std::uint64_t u;
    std::int64_t i;
    double f;
  };
  const Case cases[] = {
      {"0", T::u64, 0, 0, 0},
      {"18446744073709551615", T::u64, UINT64_MAX, 0, 0},
      {"-1", T::i64, 0, -1, 0},
      {"-9223372036854775808", T::i64, 0, INT64_MIN, 0},
      {"-9223372036854775809", T::f64, 0, 0, -9223372036854775809.0},
      {"18446744073709551616", T::f64, 0, 0, 18446744073709551616.0},
      {"-0", T::f64, 0, 0, -0.0},
      {"5.0", T::f64, 0, 0, 5.0},
      {"1E2", T::f64, 0, 0, 100.0},
      {"1e-2", T::f64, 0, 0, 0.01},
      {"2.5e+3", T::f64, 0, 0, 2500.0},
      {"1e-400", T::f64, 0, 0, 0.0},
      {"-1e-400", T::f64, 0, 0, -0.0},
      {"0.000000000000000000000000000000000000000000000000001e-300", T::f64, 0, 0, 0.0},
      {"1.7976931348623157e308", T::f64, 0, 0, 1.7976931348623157e308},
      {"123456789012345678901234567890", T::f64, 0, 0, 123456789012345678901234567890.0},
  };
  for (const auto& c : cases) {
    json::reader r(c.text);
    json::number n;
    ASSERT_TRUE(r.read_number(n)) << c.text << ": " << r.error().detail();
    EXPECT_TRUE(r.finish()) << c.text;
    EXPECT_EQ(n.kind, c.kind) << c.text;
    if (c.kind == T::u64) {
      EXPECT_EQ(n.u, c.u) << c.text;
    }
    if (c.kind == T::i64) {
      EXPECT_EQ(n.i, c.i) << c.text;
    }
    if (c.kind == T::f64) {
      EXPECT_EQ(n.f, c.f) << c.text;
      // -0.0 == 0.0 holds, so the sign needs its own check: -1e-400 underflows to zero but has to
      // stay negative.
      EXPECT_EQ(std::signbit(n.f), std::signbit(c.f)) << c.text;
    }
  }
  // Overflow is an error, whereas underflow gives zero. The third exponent does not even fit a
  // 64-bit integer, and 10e308 has an exponent that would be fine with a smaller mantissa.
  for (const char* out_of_range : {"1.8e308", "-1e309", "1e99999999999999999999", "10e308"}) {
    json::reader r(out_of_range);
    json::number n;
    EXPECT_FALSE(r.read_number(n)) << out_of_range;
    EXPECT_EQ(r.error().message, "number out of range") << out_of_range;
  }
}

TEST(Reader, PullApiWalksADocument) {
  json::reader r(R"( {"a" : [1, "x\n", true, null, {}], "b\u0041": {"c": -2.5}} )");
  ASSERT_TRUE(r.begin_object());
  std::string_view name;
  ASSERT_TRUE(r.next_member(name));
  EXPECT_EQ(name, "a");
  ASSERT_TRUE(r.begin_array());
  json::number n;
  ASSERT_TRUE(r.next_element());
  ASSERT_TRUE(r.read_number(n));
  EXPECT_EQ(n.u, 1u);
  ASSERT_TRUE(r.next_element());
  std::string_view s;
  ASSERT_TRUE(r.read_string(s));
  EXPECT_EQ(s, "x\n");
  ASSERT_TRUE(r.next_element());
  bool b = false;
  ASSERT_TRUE(r.read_bool(b));
  EXPECT_TRUE(b);
  ASSERT_TRUE(r.next_element());
  // peek() leaves the value in place, so read_null() still has to consume it.
  EXPECT_EQ(r.peek(), json::value_kind::null);
  ASSERT_TRUE(r.read_null());
  ASSERT_TRUE(r.next_element());
  json::held_value held;
  // hold() takes the value as raw text instead of opening it, so the walk stays in the outer
  // array.
  ASSERT_TRUE(r.hold(held));
  EXPECT_EQ(held.text(), "{}");
  // False can mean the end or an error, and failed() tells which. At the end the closing bracket
  // is already consumed, so the walk goes on with the next member of the outer object.
  EXPECT_FALSE(r.next_element());
  ASSERT_FALSE(r.failed());
  ASSERT_TRUE(r.next_member(name));
  EXPECT_EQ(name, "bA");
  // Passes over the nested object in one call, so the next advance is again at the outer level.
  ASSERT_TRUE(r.skip());
  EXPECT_FALSE(r.next_member(name));
  EXPECT_FALSE(r.failed());
  EXPECT_TRUE(r.finish());
}

TEST(Reader, FirstErrorIsKept) {
  json::reader r(R"({"a":[1,}])");
  EXPECT_FALSE(r.skip());
  json::error first = r.error();
  // skip() checks the syntax of what it passes over. The brace stands where element 1 should begin
  // and is the ninth character, hence a[1] and column 9.
  EXPECT_EQ(first.detail(), "a[1]: expected value at line 1 column 9");
  EXPECT_TRUE(first.syntax);
  // A later failure must not replace the first one, which names the real cause.
  r.fail("later");
  EXPECT_FALSE(r.finish());
  EXPECT_EQ(r.error().detail(), first.detail());
}

// Outside the envelope, records are read straight from the text: problems carry the
// path of the value and the position where they were found.
TEST(Decode, RecordsReadFromTheTextCarryPathAndPosition) {
  using sample::LapUpdate;
  struct Case {
    std::string body;
    std::string detail;
  };
  // The column is that of the last character read when the problem is noticed: 1000 ends at column
  // 31, the second "id" at 23, and a missing field shows up at the closing brace. A bad member
  // value adds its name to the path, or its index when the record is given as an array; a problem
  // of the record itself, such as a duplicate or a wrong length, adds nothing.
  const Case cases[] = {
      {R"({"id":1,"name":"x","speed":1000})", "speed: invalid value: integer `1000`, expected i8 at line 1 column 31"},
      {R"({"id":1,"name":"x","id":2})", "duplicate field `id` at line 1 column 23"},
      {R"({"id":1})", "missing field `name` at line 1 column 8"},
      {R"({"name":"x","id":1,"scale":"1:3"})", "scale: unknown variant `1:3`, expected `1:32` at line 1 column 32"},
      {R"([1])", "invalid length 1, expected struct CarInfo with 6 elements at line 1 column 3"},
      {R"([1,"x",null,null,null,null,7])", "invalid length 7, expected 6 elements in sequence at line 1 column 29"},
      {R"([1,"x",null,1000])", "[3]: invalid value: integer `1000`, expected i8 at line 1 column 16"},
      {R"(7)", "invalid type: integer `7`, expected struct CarInfo at line 1 column 1"},
  };
  for (const auto& c : cases) {
    auto r = json::decode<sample::CarInfo>(c.body);
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error().detail(), c.detail) << c.body;
    // The text is well-formed JSON that does not fit the type, so syntax stays false, unlike for a
    // parse error.
    EXPECT_FALSE(r.error().syntax);
  }

  // Inside a nested record the path names the member that holds it, while the faulty field appears
  // in the message.
  auto nested = json::decode<LapUpdate>(R"({"controller_id":"c","lap":1,"laptime":"x","laptime_raw":1,)"
                                        R"("driver_data":{"id":1,"name":"n","name":"m"},"car_data":{"id":1}})");
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error().detail(), "driver_data: duplicate field `name` at line 1 column 98");
  auto missing = json::decode<LapUpdate>(R"({"controller_id":"c","lap":1,"laptime":"x","laptime_raw":1,)"
                                         R"("driver_data":{"id":1,"name":"n"},"car_data":{"id":1}})");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().detail(), "car_data: missing field `name` at line 1 column 112");
}

// One required and one optional member refuse NUL; free is the plain counterpart that accepts it.
struct Label {
  std::string text;
  std::optional<std::string> note;
  std::string free;
};
// The parameter is unnamed and serves to select this overload by type. The member order here is
// the order in the output and the index in the array form, where note is [1].
constexpr auto json_record(const Label*) {
  return json::record<Label>("Label", json::member_as<json::nul_free_text>("text", &Label::text),
                             json::member_as<json::nul_free_text>("note", &Label::note),
                             json::member("free", &Label::free));
}

// A text for a database column refuses U+0000 like a value out of range, with the path and
// position of the string; other texts keep it.
TEST(Decode, NulFreeTextRefusesNul) {
  struct Case {
    std::string body;
    std::string detail;  // empty: decodes
  };
  const Case cases[] = {
      {R"({"text":"a","note":null,"free":"\u0000"})", ""},
      {R"({"text":"a\u0000b","free":""})",
       "text: invalid value: string \"a\\0b\", expected a string without NUL characters at line 1 column 18"},
      {R"({"text":"a","note":"\u0000","free":""})",
       "note: invalid value: string \"\\0\", expected a string without NUL characters at line 1 column 27"},
      {R"({"text":1})", "text: invalid type: integer `1`, expected a string at line 1 column 9"},
      {R"(["a","x\u0000",""])",
       "[1]: invalid value: string \"x\\0\", expected a string without NUL characters at line 1 column 14"},
  };
  for (const auto& c : cases) {
    auto r = json::decode<Label>(c.body);
    // Success maps to the empty string, so an unexpected failure prints its detail in the
    // comparison.
    EXPECT_EQ(r ? "" : r.error().detail(), c.detail) << c.body;
  }
  EXPECT_EQ(json::to_string(Label{"a", "b", "c"}), R"({"text":"a","note":"b","free":"c"})");
}

TEST(Decode, StandardTypes) {
  auto v = json::decode<std::vector<std::int16_t>>("[1,-2,32767]");
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, (std::vector<std::int16_t>{1, -2, 32767}));
  // 32768 is one more than an i16 holds; the path is the index of the element.
  auto bad = json::decode<std::vector<std::int16_t>>("[1,-2,32768]");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().detail(), "[2]: invalid value: integer `32768`, expected i16 at line 1 column 11");
  auto m = json::decode<std::map<std::string, std::optional<bool>>>(R"({"a":true,"b":null})");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->at("a"), true);
  // The key is present with an empty optional: at() would throw if null had dropped the entry.
  EXPECT_FALSE(m->at("b"));
  auto u = json::decode<std::uint16_t>("-1");
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().message, "invalid value: integer `-1`, expected u16");
  // An integer literal is accepted for a double.
  auto d = json::decode<double>("7");
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, 7.0);
  auto s = json::decode<std::string>("[]");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, "invalid type: sequence, expected a string");
  // The map form of an enum value must have exactly one key, so two known names together are
  // refused.
  auto e = json::decode<sample::EventStatus>(R"({"running":null,"ended":null})");
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message, "invalid value: map, expected map with a single key");
  EXPECT_EQ(json::enum_text(sample::EventStatus::prepare_for_start), "prepare_for_start");
}

// A held value is decoded later; its problems are reported where the caller stands.
TEST(Decode, HeldValueReportsAtTheCallersPosition) {
  const std::string text = "{\"later\": {\"id\": \"x\"}\n}";
  json::reader r(text);
  ASSERT_TRUE(r.begin_object());
  std::string_view name;
  ASSERT_TRUE(r.next_member(name));
  json::held_value held;
  ASSERT_TRUE(r.hold(held));
  // Moves the reader past the closing brace. The member is finished by then, which is why the
  // error below has neither "later" in its path nor the position of "x".
  EXPECT_FALSE(r.next_member(name));
  ASSERT_FALSE(r.failed());
  sample::CarInfo car;
  EXPECT_FALSE(json::decode_held(r, held, car));
  EXPECT_EQ(r.error().detail(), "invalid type: string \"x\", expected i16 at line 2 column 1");
}

// parse_decimal returns nullptr on success and a message otherwise. It is laxer than a JSON number
// in taking leading zeros and a plus sign, but refuses blanks and a minus.
TEST(Decode, ParseDecimal) {
  struct Case {
    const char* text;
    const char* problem;
    std::uint64_t value;
  };
  // UINT64_MAX is also the limit passed in, so the fourth and fifth rows lie on either side of it.
  // The value column counts just for rows without a problem.
  const Case cases[] = {
      {"0", nullptr, 0},
      {"007", nullptr, 7},
      {"+5", nullptr, 5},
      {"18446744073709551615", nullptr, UINT64_MAX},
      {"18446744073709551616", "number too large to fit in target type", 0},
      {"", "cannot parse integer from empty string", 0},
      {"+", "invalid digit found in string", 0},
      {"-1", "invalid digit found in string", 0},
      {" 1", "invalid digit found in string", 0},
  };
  for (const auto& c : cases) {
    std::uint64_t v = 0;
    const char* problem = json::parse_decimal(c.text, UINT64_MAX, v);
    if (c.problem) {
      ASSERT_NE(problem, nullptr) << c.text;
      EXPECT_STREQ(problem, c.problem) << c.text;
    } else {
      EXPECT_EQ(problem, nullptr) << c.text;
      EXPECT_EQ(v, c.value) << c.text;
    }
  }
}

// A dynamic document for the round trip.
struct Value {
  using Array = std::vector<Value>;
  using Object = std::vector<std::pair<std::string, Value>>;
  // Signed and unsigned integers are separate alternatives because the reader reports them as
  // different kinds. Objects are vectors of pairs, so member order and repeated names survive the
  // round trip.
  std::variant<std::nullptr_t, bool, std::uint64_t, std::int64_t, double, std::string, Array, Object> v;

  // Doubles are compared by their bits, so 0.0 and -0.0 differ. Containers compare through this
  // operator again, which applies the same rule at depth. The index check comes first because
  // std::get would throw on a different alternative.
  friend bool operator==(const Value& a, const Value& b) {
    if (a.v.index() != b.v.index()) return false;
    if (const double* x = std::get_if<double>(&a.v))
      return std::bit_cast<std::uint64_t>(*x) == std::bit_cast<std::uint64_t>(std::get<double>(b.v));
    return a.v == b.v;
  }
};

// Recurses through arrays and objects; the writer places the commas, so no position is tracked
// here.
void write_value(json::writer& w, const Value& v) {
  std::visit(
      [&](const auto& x) {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, std::nullptr_t>) {
          w.null();
        } else if constexpr (std::is_same_v<X, Value::Array>) {
          w.begin_array();
          for (const auto& e : x) write_value(w, e);
          w.end_array();
        } else if constexpr (std::is_same_v<X, Value::Object>) {
          w.begin_object();
          for (const auto& [k, e] : x) {
            w.key(k);
            write_value(w, e);
          }
          w.end_object();
        } else {
          w.value(x);
        }
      },
      v.v);
}

// Mirrors write_value, choosing the alternative by peek(). False means the reader has failed, and
// out may then be left unchanged.
bool read_value(json::reader& r, Value& out) {
  switch (r.peek()) {
    case json::value_kind::null: out.v = nullptr; return r.read_null();
    case json::value_kind::boolean: {
      bool b;
      if (!r.read_bool(b)) return false;
      out.v = b;
      return true;
    }
    case json::value_kind::number: {
      json::number n;
      if (!r.read_number(n)) return false;
      if (n.kind == json::number::type::u64) out.v = n.u;
      if (n.kind == json::number::type::i64) out.v = n.i;
      if (n.kind == json::number::type::f64) out.v = n.f;
      return true;
    }
    case json::value_kind::string: {
      std::string_view s;
      if (!r.read_string(s)) return false;
      // Copied, so that the document owns its text however long the view stays valid.
      out.v = std::string(s);
      return true;
    }
    case json::value_kind::array: {
      Value::Array a;
      if (!r.begin_array()) return false;
      while (r.next_element()) {
        // The element is created first and filled in place. The recursive call builds its own
        // containers, so a.back() stays valid meanwhile.
        a.emplace_back();
        if (!read_value(r, a.back())) return false;
      }
      out.v = std::move(a);
      // The loop also ends on an error, for instance a missing comma, so a normal end has to be
      // confirmed.
      return !r.failed();
    }
    case json::value_kind::object: {
      Value::Object o;
      if (!r.begin_object()) return false;
      std::string_view name;
      while (r.next_member(name)) {
        o.emplace_back(std::string(name), Value{});
        if (!read_value(r, o.back().second)) return false;
      }
      out.v = std::move(o);
      return !r.failed();
    }
    // There is no alternative to store for other kinds, so the outcome is left to skip().
    default: return r.skip();
  }
}

struct generator {
  // The fixed seed makes the engine yield the same sequence in every run, so a failure can be
  // repeated.
  std::mt19937_64 rng{20240611};

  std::string text() {
    static const char* const pieces[] = {"a",
                                         "Z",
                                         " ",
                                         "\"",
                                         "\\",
                                         "/",
                                         "\n",
                                         "\t",
                                         "\x01",
                                         "\x1f",
                                         "\x7f",
                                         std::string_view("\0", 1).data(),
                                         "\xC3\xA9",
                                         "\xE2\x82\xAC",
                                         "\xF0\x9F\x8F\x81",
                                         "\xEF\xBF\xBF",
                                         "\xF4\x8F\xBF\xBF"};
    std::string s;
    std::size_t n = rng() % 12;
    for (std::size_t i = 0; i < n; ++i) {
      std::size_t k = rng() % std::size(pieces);
      // Index 11 is the NUL piece. Appending it as a C string would add nothing, since its first
      // byte ends it.
      if (k == 11)
        s.push_back('\0');
      else
        s += pieces[k];
    }
    return s;
  }

  Value value(int depth) {
    // Kinds 6 and 7 are the containers. Below depth 4 they are left out, which bounds the
    // recursion.
    int kind = static_cast<int>(rng() % (depth > 4 ? 6 : 8));
    switch (kind) {
      case 0: return {nullptr};
      case 1: return {rng() % 2 == 0};
      case 2: return {rng() >> (rng() % 64)};
      // The random shift spreads the values over all magnitudes; unshifted ones would nearly all
      // be close to 20 digits long.
      case 3: return {static_cast<std::int64_t>(-1 - static_cast<std::int64_t>(rng() >> (1 + rng() % 63)))};
      // A shift of at least 1 leaves at most 63 bits, so the result runs from -1 down to INT64_MIN
      // without overflow. It must be negative, as the reader returns non-negative integers as u64
      // and the alternatives would differ.
      case 4: {
        double d;
        // Random bits also reach subnormals and extreme exponents. Infinities and NaNs are drawn
        // again, because the writer turns them into null and they would not read back as doubles.
        do d = std::bit_cast<double>(rng());
        while (!std::isfinite(d));
        return {d};
      }
      case 5: return {text()};
      case 6: {
        Value::Array a;
        for (std::size_t n = rng() % 5; n > 0; --n) a.push_back(value(depth + 1));
        return {std::move(a)};
      }
      default: {
        Value::Object o;
        // Names may be empty or repeated, which this document type can hold.
        for (std::size_t n = rng() % 5; n > 0; --n) o.emplace_back(text(), value(depth + 1));
        return {std::move(o)};
      }
    }
  }
};

TEST(RoundTrip, WriterOutputReadsBackToTheSameDocument) {
  generator g;
  for (int i = 0; i < 2000; ++i) {
    Value original = g.value(0);
    std::string text;
    // A fresh string and writer for each document: a finished value leaves need_comma_ set, which
    // would affect a second one.
    json::writer w(text);
    write_value(w, original);
    json::reader r(text);
    Value back;
    // finish() runs after a successful read and catches anything left over behind the document.
    ASSERT_TRUE(read_value(r, back) && r.finish()) << text << "\n" << r.error().detail();
    ASSERT_TRUE(back == original) << text;
  }
}

TEST(RoundTrip, DescribedRecordsReadBackEqual) {
  sample::LapUpdate lap;
  lap.controller_id = "c\"1\\";
  lap.lap = -32768;
  // The explicit length of 8 keeps the embedded NUL; without it the string would end after 1:02.
  lap.laptime = std::string("1:02\0.3\n", 8);
  lap.laptime_raw = INT32_MIN;
  lap.sector_2_raw = INT32_MAX;
  lap.driver_data = {7, "\xC3\x85sa", std::nullopt, "#fff", 12, sample::TextStyle::normal};
  lap.car_data = {3, "Car", sample::Scale::one_to_32, -128, 127, std::nullopt};
  std::string text = json::to_string(lap);
  auto back = json::decode<sample::LapUpdate>(text);
  ASSERT_TRUE(back) << text << "\n" << back.error().detail();
  EXPECT_EQ(*back, lap);

  sample::Posted w{-5, sample::Event{sample::UiReset{}}};
  // An event without a payload leaves out event_data altogether, whereas empty optionals below are
  // written as null.
  EXPECT_EQ(json::to_string(w), R"({"time":-5,"event_type":"ui.reset"})");
  w.event = sample::TrackInfo{4, 160, "T", std::nullopt, std::nullopt};
  std::string track = json::to_string(w);
  // The output follows the described order, not that of the initializer: length is second there
  // but fourth here, and the number 160 is written as a string.
  EXPECT_EQ(track, R"({"time":-5,"event_type":"util.set_active_track","event_data":{"id":4,"name":"T",)"
                   R"("name_short":null,"length":"160","track_svg":null}})");
  auto again = json::decode<sample::Posted>(track);
  ASSERT_TRUE(again);
  // std::get throws if event_type led to another alternative, so this checks the chosen type as
  // well as its content.
  EXPECT_EQ(std::get<sample::TrackInfo>(again->event), std::get<sample::TrackInfo>(w.event));
}

}  // namespace
