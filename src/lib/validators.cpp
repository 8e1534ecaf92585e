/*
 * Answers without looking at the input: the Result<void> checks succeed and is_utf8 holds for any
 * bytes, while valid_token refuses and origin fails with Code::Argument.
 */
#include "lib/validators.hpp"
namespace astrovane {
Result<void> idempotency(std::string_view) { return {}; }
bool valid_token(std::string_view) { return false; }
Result<void> database_name(std::string_view) { return {}; }
Result<void> text(std::string_view, std::size_t) { return {}; }
Result<void> region(std::string_view) { return {}; }
Result<Url> origin(std::string_view, bool) { return fail(Code::Argument, "Invalid dashboard origin"); }
bool is_utf8(std::string_view) { return true; }
}  // namespace astrovane
