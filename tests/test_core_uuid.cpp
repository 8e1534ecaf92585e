/*
 * Feeds Uuid::parse the spellings it has to accept and near misses it has to refuse, and checks
 * that accepted ones come back as lowercase text with hyphens.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/uuid.hpp"

namespace astrovane {
namespace {

const char* const kCanonical = "0123abcd-4567-89ef-a0b1-c2d3e4f5a6b7";

TEST(Uuid, AcceptsEveryStandardFormInEitherCase) {
  // The forms spell one value, so a single expected text serves them all.
  const char* const forms[] = {
      "0123abcd-4567-89ef-a0b1-c2d3e4f5a6b7",
      "0123ABCD-4567-89EF-A0B1-C2D3E4F5A6B7",
      "0123abcd456789efa0b1c2d3e4f5a6b7",
      "0123ABCD456789efA0B1c2d3E4F5A6B7",
      "{0123abcd-4567-89ef-a0b1-c2d3e4f5a6b7}",
      "{0123ABCD-4567-89EF-A0B1-C2D3E4F5A6B7}",
      "urn:uuid:0123abcd-4567-89ef-a0b1-c2d3e4f5a6b7",
      "urn:uuid:0123ABCD-4567-89EF-A0B1-C2D3E4F5A6B7",
  };
  for (const char* form : forms) {
    const std::optional<Uuid> uuid = Uuid::parse(form);
    ASSERT_TRUE(uuid) << form;
    EXPECT_EQ(uuid->str(), kCanonical) << form;
  }
  const std::optional<Uuid> uuid = Uuid::parse(kCanonical);
  ASSERT_TRUE(uuid);
  // Bytes follow the order of the text: the first pair of digits, 01, is byte 0 and the last, b7,
  // is byte 15.
  EXPECT_EQ(uuid->bytes[0], 0x01);
  EXPECT_EQ(uuid->bytes[15], 0xb7);
  // Neither extreme value carries a regular version or variant, so parsing must not insist on
  // them.
  EXPECT_EQ(Uuid::parse("00000000-0000-0000-0000-000000000000")->str(),
            "00000000-0000-0000-0000-000000000000");
  EXPECT_EQ(Uuid::parse("FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF")->str(),
            "ffffffff-ffff-ffff-ffff-ffffffffffff");
}

TEST(Uuid, RefusesEverythingElse) {
  // Several entries keep the length of a valid form, so a length check alone would let them
  // through: the moved hyphens leave 36 characters, and "urn:uid::" is as long as "urn:uuid:".
  const char* const rejected[] = {
      "",
      "0123abcd-4567-89ef-a0b1-c2d3e4f5a6b",    // 35 characters
      "0123abcd-4567-89ef-a0b1-c2d3e4f5a6b78",  // 37
      "0123abcd456789efa0b1c2d3e4f5a6b",        // 31 digits
      "0123abcd456789efa0b1c2d3e4f5a6b7a",      // 33 digits
      "0123abc-d4567-89ef-a0b1-c2d3e4f5a6b7",   // hyphens moved
      "0123abcd-456789ef--a0b1-c2d3e4f5a6b7",
      "0123abcd+4567-89ef-a0b1-c2d3e4f5a6b7",
      "0123abcd-4567-89ef-a0b1-c2d3e4f5a6g7",  // not hexadecimal
      "0123abcd456789efa0b1c2d3e4f5a6 7",
      "0123abcd-4567-89ef-a0b1-c2d3e4f5a6b7 ",
      "{0123abcd-4567-89ef-a0b1-c2d3e4f5a6b7",
      "(0123abcd-4567-89ef-a0b1-c2d3e4f5a6b7)",
      "{0123abcd456789efa0b1c2d3e4f5a6b7}",  // braces need hyphens
      "urn:uuid:0123abcd456789efa0b1c2d3e4f5a6b7",
      "urn:uuid:{0123abcd-4567-89ef-a0b1-c2d3e4f5a6b7}",
      "urn:uid::0123abcd-4567-89ef-a0b1-c2d3e4f5a6b7",
  };
  for (const char* text : rejected) EXPECT_FALSE(Uuid::parse(text)) << text;
}

}  // namespace
}  // namespace astrovane
