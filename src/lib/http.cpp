/*
 * Gives fixed answers with no network traffic: create returns a null pointer, and exchange a
 * default Outcome whatever the request.
 */
#include "lib/http.hpp"
namespace astrovane {
struct HttpClient::Impl {};
HttpClient::HttpClient() = default;
HttpClient::~HttpClient() = default;
std::unique_ptr<HttpClient> HttpClient::create() { return nullptr; }
HttpClient::Outcome HttpClient::exchange(const HttpRequest&, std::string_view, std::size_t) { return {}; }
}  // namespace astrovane
