/*
 * Reports failure from create() and from each request without using the network; method_name()
 * gives "GET" for every method.
 */
#include "lib/api.hpp"
namespace astrovane {
const char* method_name(Method) { return "GET"; }
Result<Api> Api::create(std::string_view, const Uuid&, std::string, bool, Clock&, std::ostream&) {
  return fail(Code::Transport, "Could not initialize verified HTTPS transport");
}
Api::Api(Api&&) noexcept = default;
Api& Api::operator=(Api&&) noexcept = default;
Api::~Api() = default;
// wait_for_verification() hands this failure on and stops polling.
Result<Json> Api::request(const Call&) { return fail(Code::Network, "stub"); }
std::string Api::url_for(std::string_view) const { return {}; }
HttpClient::Outcome Api::exchange(const HttpRequest&) { return {}; }
}  // namespace astrovane
