/*
 * Answers each source() call with an Argument failure, opening no file.
 */
#include "imports/source.hpp"
namespace astrovane {
Result<Source> source(const std::string&, std::optional<Engine>) { return fail(Code::Argument, "stub"); }
}  // namespace astrovane
