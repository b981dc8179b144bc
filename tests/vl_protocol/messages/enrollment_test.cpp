/*
 * Runs enrollment messages through check_cases as pairs of input text and expected outcome. As the
 * rows use it, "=" stands beside input that is already in the written form, a text beginning with
 * "error" beside input that must fail, and other text is the JSON written back after reading.
 */
#include "vl_protocol/messages/enrollment.hpp"

#include <gtest/gtest.h>

#include "control_cases.hpp"

namespace vl_protocol::messages {
namespace {

using cases::check_cases;

// Carries its own JSON quotes, so rows place it between raw strings without adding any. It has to
// be a macro because only literals join with their neighbours at compile time.
#define ID "\"67e55044-10b1-426f-9247-bb680e5fe0c8\""

// Records read from objects or from arrays in field order, and are written as objects. Unknown
// keys such as "plan" are dropped. A UUID in upper case, without hyphens or with the urn:uuid:
// prefix is written in lower case with hyphens.
TEST(EnrollmentMessages, FieldRules) {
  // Lengths in the array errors leave out the type tag. EnrollInvite has six fields: four values
  // fail as too few, five pass because branding may be missing, and seven fail as too many.
  check_cases({
      {R"({"type":"ListTenants"})", "="},
      {R"({"type":"Tenants","tenants":[]})", "="},
      {R"({"type":"Tenants"})", "error: missing field `tenants`"},
      {R"({"type":"Tenants","tenants":null})", "error: invalid type: null, expected a sequence"},
      {R"({"type":"Tenants","tenants":[{"name":"Acme","id":"67E5504410B1426F9247BB680E5FE0C8","plan":"x"},[)" ID
       R"(,"B"]]})",
       R"({"type":"Tenants","tenants":[{"id":)" ID R"(,"name":"Acme"},{"id":)" ID R"(,"name":"B"}]})"},
      {R"({"type":"Tenants","tenants":[{"id":)" ID R"(}]})", "error: missing field `name`"},
      {R"({"type":"Tenants","tenants":[[)" ID R"(]]})",
       "error: invalid length 1, expected struct TenantInfo with 2 elements"},

      // branding is the one field that may be absent; it is written last, as null when none.
      {R"({"type":"EnrollInvite","inviteId":)" ID
       R"(,"company":"Acme","tenantName":"HQ","techName":"Ann","expiresAt":"2030-01-02T03:04:05Z"})",
       R"({"type":"EnrollInvite","inviteId":)" ID
       R"(,"company":"Acme","tenantName":"HQ","techName":"Ann","expiresAt":"2030-01-02T03:04:05Z","branding":null})"},
      {R"(["EnrollInvite",)" ID R"(,"Acme","HQ","Ann","2030-01-02T03:04:05Z"])",
       R"({"type":"EnrollInvite","inviteId":)" ID
       R"(,"company":"Acme","tenantName":"HQ","techName":"Ann","expiresAt":"2030-01-02T03:04:05Z","branding":null})"},
      {R"(["EnrollInvite",)" ID R"(,"Acme","HQ","Ann"])",
       "error: invalid length 4, expected struct variant ControlMsg::EnrollInvite with 6 elements"},
      {R"(["EnrollInvite",)" ID R"(,"Acme","HQ","Ann","2030-01-02T03:04:05Z",null,null])",
       "error: invalid length 7, expected 6 elements in sequence"},

      {R"({"type":"EnrollAnswer","inviteId":"urn:uuid:67E55044-10B1-426F-9247-BB680E5FE0C8","accepted":true})",
       R"({"type":"EnrollAnswer","inviteId":)" ID R"(,"accepted":true})"},
      {R"({"type":"EnrollAnswer","inviteId":)" ID R"(,"accepted":"true"})",
       R"(error: invalid type: string "true", expected a boolean)"},
      {R"({"type":"EnrollAnswer","inviteId":)" ID "}", "error: missing field `accepted`"},
      {R"({"type":"EnrollAnswer","inviteId":"67e55044-10b1-426f-9247","accepted":false})",
       R"(error: invalid value: string "67e55044-10b1-426f-9247", expected a UUID string)"},

      {R"({"type":"EnrollWithCode","code":"ABCD-1234"})", "="},
      {R"({"type":"InviteEnroll","machineId":"m","tenantId":)" ID "}", "="},
      {R"({"type":"Enrolled","tenantKey":"tk","company":"Acme"})", "="},
      {R"({"type":"Enrolled","tenantKey":null,"company":"Acme"})",
       "error: invalid type: null, expected a string"},
      {R"({"type":"EnrollFailed","message":"code expired"})", "="},
      {R"({"type":"Unenrolled","company":"Acme"})", "="},
      {R"({"type":"EnrollResult","machineId":"m","accepted":false,"message":"declined"})", "="},
  });
}

#undef ID

}  // namespace
}  // namespace vl_protocol::messages
