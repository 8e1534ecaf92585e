/*
 * Gives fixed answers: parse_url yields no Url for any text, and both encoders return their input
 * as an unchanged copy.
 */
#include "lib/url.hpp"
namespace astrovane {
std::string Url::href() const { return {}; }
std::string Url::host_and_port() const { return {}; }
std::optional<Url> parse_url(std::string_view) { return std::nullopt; }
std::string encode_path(std::string_view text) { return std::string(text); }
std::string form_urlencode(std::string_view text) { return std::string(text); }
}  // namespace astrovane
