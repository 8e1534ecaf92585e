/*
 * Returns no line at once, without showing the prompt or reading.
 */
#include "main/console_prompt.hpp"
namespace astrovane {
std::optional<std::string> read_private_line(const char*) { return std::nullopt; }
}  // namespace astrovane
