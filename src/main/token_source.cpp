#include "main/token_source.hpp"
namespace astrovane {
Result<std::string> credential(const Cli&) { return fail(Code::Argument, "stub"); }
Result<std::string> token_from_stdin_bytes(std::string bytes) { return bytes; }
}  // namespace astrovane
