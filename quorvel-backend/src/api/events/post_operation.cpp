// The envelope and payload schemas of the race-event intake. The tags come from the
// envelope's decoding description; the payload schemas are written out, because which
// properties refer to the primitive components and which are inline follows the
// interface as published, not the C++ types.

#include "api/events/post_operation.hpp"

#include "api/operation_parts.hpp"
#include "api/events/envelope.hpp"

#include <array>
#include <string>
#include <string_view>
#include <variant>

namespace api::events {

namespace {

using openapi::Schema;
using shared_types::doc::Component;
namespace prim = shared_types::doc;

// An object schema whose properties are added in field order.
class Fields {
 public:
  Fields& required(std::string name, Schema schema) {
    s_.property(std::move(name), std::move(schema), true);
    return *this;
  }
  Fields& optional(std::string name, Schema schema) {
    s_.property(std::move(name), std::move(schema), false);
    return *this;
  }
  Schema done() { return std::move(s_); }

 private:
  Schema s_ = Schema::object();
};

// "length" is taken only as text holding a decimal integer (a JSON number is refused).
Schema track_info() {
  return Fields()
      .required("id", prim::i16.ref())
      .required("name", prim::String.ref())
      .optional("name_short", prim::String.nullable_ref())
      .optional("length", Schema::nullable(Schema::string().with_pattern("^[+-]?[0-9]+$")))
      .optional("track_svg", prim::String.nullable_ref())
      .done();
}
void track_info_refs(openapi::SchemaList& out) {
  for (const Component* c : {&prim::i16, &prim::String, &prim::String, &prim::String}) c->add_to(out);
}

Schema driver_info() {
  return Fields()
      .required("id", prim::i16.ref())
      .required("name", prim::String.ref())
      .optional("name_short", prim::String.nullable_ref())
      .optional("start_no", prim::i16.nullable_ref())
      .optional("start_no_color_background", prim::String.nullable_ref())
      .optional("start_no_color_text", prim::String.nullable_ref())
      .optional("start_no_color_border", prim::String.nullable_ref())
      .optional("start_no_text_style", prim::text_style.nullable_ref())
      .done();
}
void driver_info_refs(openapi::SchemaList& out) {
  for (const Component* c : {&prim::i16, &prim::String, &prim::String, &prim::i16, &prim::String, &prim::String,
                             &prim::String, &prim::text_style})
    c->add_to(out);
}

Schema car_info() {
  return Fields()
      .required("id", prim::i16.ref())
      .required("name", prim::String.ref())
      .optional("scale", prim::scale.nullable_ref())
      .optional("speed", prim::i8.nullable_ref())
      .optional("brakes", prim::i8.nullable_ref())
      .optional("fuel", prim::i8.nullable_ref())
      .done();
}
void car_info_refs(openapi::SchemaList& out) {
  for (const Component* c : {&prim::i16, &prim::String, &prim::scale, &prim::i8, &prim::i8, &prim::i8}) c->add_to(out);
}

const Component driver_info_c{"Interface.Driver.Info", driver_info};
const Component car_info_c{"Interface.Car.Info", car_info};
const Component track_info_c{"Interface.Track.Info", track_info};

Schema lap_update() {
  return Fields()
      .required("controller_id", Schema::string())
      .required("lap", prim::i16.ref())
      .required("laptime", prim::String.ref())
      .required("laptime_raw", prim::i32.ref())
      .optional("sector_1_raw", prim::i32.nullable_ref())
      .optional("sector_2_raw", prim::i32.nullable_ref())
      .optional("sector_3_raw", prim::i32.nullable_ref())
      .required("driver_data", driver_info_c.ref())
      .required("car_data", car_info_c.ref())
      .done();
}
void lap_update_refs(openapi::SchemaList& out) {
  for (const Component* c :
       {&prim::i16, &prim::String, &prim::i32, &prim::i32, &prim::i32, &prim::i32, &driver_info_c, &car_info_c})
    c->add_to(out);
  driver_info_refs(out);
  car_info_refs(out);
}

Schema event_info() {
  return Fields()
      .required("type", prim::event_type.ref())
      .optional("duration", prim::i16.nullable_ref())
      .optional("laps", Schema::nullable(Schema::string()))
      .required("track", track_info_c.ref())
      .required("event_id", prim::i64.ref())
      .done();
}
void event_info_refs(openapi::SchemaList& out) {
  for (const Component* c : {&prim::event_type, &prim::i16, &track_info_c, &prim::i64}) c->add_to(out);
  track_info_refs(out);
}

// Any number of entries of any name, each a string.
Schema race_result() {
  Schema s = Schema::object();
  s.additional_properties = Schema::string();
  return s;
}

Schema status_change() {
  return Fields()
      .optional("old", prim::event_status.nullable_ref())
      .optional("new", prim::event_status.nullable_ref())
      .optional("event_id", prim::i64.nullable_ref())
      .done();
}
void status_change_refs(openapi::SchemaList& out) {
  for (const Component* c : {&prim::event_status, &prim::event_status, &prim::i64}) c->add_to(out);
}

// The five payloads, in tag order, with what each brings in.
struct Payload {
  Component component;
  void (*refs)(openapi::SchemaList&);
};
const std::array<Payload, 5> payloads{{
    {{"Interface.LapUpdate", lap_update}, lap_update_refs},
    {{"Interface.Event.Info", event_info}, event_info_refs},
    {{"Interface.RaceResult", race_result}, nullptr},
    {track_info_c, track_info_refs},
    {{"Interface.StatusChange", status_change}, status_change_refs},
}};

// The tags as the intake reads them, in variant order; the first five carry the payloads
// above.
constexpr auto event_tags = json_union(static_cast<const RaceEvent*>(nullptr));
static_assert(event_tags.tags.size() == 20 && std::variant_size_v<RaceEvent::variant> == 20);

const Component event_type_c{"Interface.Event.Type", RaceEvent::compose};

Schema wrapper() {
  Schema time = Schema::object();
  time.property("time", prim::i64.ref(), true);
  return Schema::all_of_these({event_type_c.ref(), std::move(time)});
}

}  // namespace

// One object per tag, told apart by the one-value enumeration of "event_type"; no item
// forbids further members, so a tag without payload may still carry "event_data": null.
Schema RaceEvent::compose() {
  std::vector<Schema> items;
  for (std::size_t i = 0; i < event_tags.tags.size(); ++i) {
    Schema item = Schema::object();
    if (i < payloads.size()) item.property(std::string(event_tags.content_key), payloads[i].component.ref(), true);
    item.property(std::string(event_tags.tag_key), Schema::string_enum({std::string(event_tags.tags[i])}), true);
    items.push_back(std::move(item));
  }
  return Schema::one_of_these(std::move(items));
}

void RaceEvent::schemas(openapi::SchemaList& out) {
  for (const Payload& p : payloads) p.component.add_to(out);
  for (const Payload& p : payloads)
    if (p.refs) p.refs(out);
}

// Besides "200", the answers of the checks before the handlers and the handlers' refusals.
openapi::Operation operations::post::operation() {
  openapi::Operation op = operation_parts::operation("post", Schema::string(), "text/plain");
  openapi::RequestBody body;
  body.required = true;
  body.content.insert("application/json", openapi::MediaType{Schema::reference("Interface.Wrapper")});
  op.request_body = std::move(body);
  operation_parts::add_plain_text(op, "400", "The body could not be read or is not valid JSON");
  operation_parts::add_plain_text(op, "409",
                                  "Refused in the present race state: \"No event is open\", \"Lap already stored\", "
                                  "\"Event already stored\" or \"Track not stored\"");
  operation_parts::add_plain_text(op, "413", "The body is longer than 2097152 bytes");
  operation_parts::add_plain_text(op, "415", "The Content-Type is not a JSON media type");
  operation_parts::add_plain_text(op, "422", "The body does not decode into an event envelope");
  return op;
}

void operations::post::schemas(openapi::SchemaList& out) {
  out.emplace_back("Interface.Wrapper", wrapper());
  prim::i64.add_to(out);
  event_type_c.add_to(out);
  RaceEvent::schemas(out);
}

}  // namespace api::events
