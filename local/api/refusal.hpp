#pragma once

// How the service says no. A refusal is an HTTP status and the "detail" object
// of the answer: a short fixed code and, where it helps the caller, a few facts
// (the field at fault, the committed offset, the credential concerned). No
// refusal ever carries text from the request.

#include <string>
#include <tl/expected.hpp>
#include <utility>

#include "core/json.hpp"
#include "state/catalogue.hpp"

namespace astrovane::local {

struct Refusal {
  Refusal() = default;
  /// The catalogue failed under us: 500 "storage_error", whatever the cause.
  Refusal(const CatalogueFailure&) : detail({{"code", "storage_error"}}) {}

  int status = 500;
  Json detail = Json::object();  // always holds "code"
};

/// The value of a fallible step of the service, or the refusal to answer with.
template <typename T>
using Outcome = tl::expected<T, Refusal>;

inline tl::unexpected<Refusal> refuse(int status, const char* code) {
  Refusal refusal;
  refusal.status = status;
  refusal.detail["code"] = code;
  return tl::unexpected<Refusal>(std::move(refusal));
}

/// A 422 naming the member of the request body that failed its check.
inline tl::unexpected<Refusal> refuse_field(const char* field) {
  auto refusal = refuse(422, "invalid_request");
  refusal.value().detail["field"] = field;
  return refusal;
}

/// The catalogue or a file of the data directory failed under us.
inline tl::unexpected<Refusal> storage_failure() {
  return refuse(500, "storage_error");
}

}  // namespace astrovane::local
