/*
 * Compares the JSON text of a Failure character for character, which fixes its member names, their
 * order and which members appear.
 */
#include <gtest/gtest.h>

#include "core/failure.hpp"
#include "core/json.hpp"

namespace astrovane {
namespace {

TEST(Failure, ValidatorFailureHasExactlyThreeMembers) {
  // Optional members left unset are omitted rather than written as null, while the mutation flag
  // appears even when false.
  const Json json = to_json(Failure(Code::Argument, "Invalid region identifier"));
  EXPECT_EQ(json.dump(), R"({"code":"KVD_CLI_ARGUMENT","message":"Invalid region identifier",)"
                         R"("mutation_may_have_succeeded":false})");
}

TEST(Failure, OptionalMembersAreWrittenInKeyOrderAndUuidsLowercase) {
  Failure failure(Code::SecretAlreadyIssued, "m");
  failure.status = 409;
  // Zero counts as set, so the member must still be written.
  failure.retry_after_seconds = 0;
  // Input in capitals without hyphens, and in braces below, comes out in the one canonical form.
  failure.credential_id = Uuid::parse("124AC09919900D5E5E3B529AD927011E");
  failure.import_id = Uuid::parse("{123e4567-e89b-12d3-a456-426614174001}");
  failure.mutation_may_have_succeeded = true;
  EXPECT_EQ(to_json(failure).dump(),
            R"({"code":"KVD_CLI_SECRET_ALREADY_ISSUED",)"
            R"("credential_id":"123e4567-e89b-12d3-a456-426614174000",)"
            R"("import_id":"123e4567-e89b-12d3-a456-426614174001","message":"m",)"
            R"("mutation_may_have_succeeded":true,"retry_after_seconds":0,"status":409})");
}

}  // namespace
}  // namespace astrovane
