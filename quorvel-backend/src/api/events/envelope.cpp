/*
 * Decodes a posted body, handing a parse failure back in the result.
 */
#include "api/events/envelope.hpp"

namespace api::events {

json::result<Wrapper> decode_wrapper(std::string_view body) { return json::decode<Wrapper>(body); }

}  // namespace api::events
