/*
 * Builds the OpenAPI entry of the event intake: a required JSON body, whose envelope schema is
 * made through `refs`, and one answer per status. The 409 text is assembled from refusals::all and
 * so follows that list, while the other texts are literals to be kept in step with the handlers by
 * hand.
 */
#include "api/events/post_operation.hpp"

#include "api/events/envelope.hpp"
#include "api/events/refusals.hpp"
#include "api/operation_parts.hpp"

#include <string>

namespace api::events {

// Besides "200", the answers of the checks before the handlers and the handlers' refusals.
openapi::Operation operations::post::describe(openapi::SchemaList& refs) {
  openapi::Operation op;
  op.operation_id = "post";
  operation_parts::add_without_content(op, "200", "Success: an empty body, without a Content-Type");
  openapi::RequestBody body;
  body.required = true;
  body.content.insert("application/json", openapi::MediaType{wire_schema::of<Envelope>(refs)});
  op.request_body = std::move(body);
  operation_parts::add_plain_text(op, "400", "The body could not be read or is not valid JSON");
  std::string refused = "Refused in the present race state: ";
  for (std::size_t i = 0; i < refusals::all.size(); ++i) {
    // The test looks one entry ahead, so that " or " comes only before the last reason: three
    // entries read "a", "b" or "c".
    if (i > 0) refused += i + 1 < refusals::all.size() ? ", " : " or ";
    refused.append("\"").append(refusals::all[i]).append("\"");
  }
  operation_parts::add_plain_text(op, "409", std::move(refused));
  operation_parts::add_plain_text(op, "413", "The body is longer than 2097152 bytes");
  operation_parts::add_plain_text(op, "415", "The Content-Type is not a JSON media type");
  operation_parts::add_plain_text(op, "422",
                                  "The body does not decode into an event envelope, or an event's `event_id` (or a "
                                  "practice's `time`) is outside the calendar");
  return op;
}

}  // namespace api::events
