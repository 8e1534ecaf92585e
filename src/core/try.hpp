#pragma once

// Propagation of a failed tl::expected, for functions whose own result can
// hold that failure (a Result<T> for a Failure, an Outcome<T> for anything
// its Refusal is made from):
//
//   TRY(step(x));                      // returns step's failure, else goes on
//   TRY_ASSIGN(auto row, find(id));    // the same, and declares row as its value
//   TRY_ASSIGN(row, find(id));         // ... or assigns an existing variable
//
// Each evaluates its expression once. TRY_ASSIGN expands to more than one
// statement: it cannot be the body of an `if` without braces.

#include <tl/expected.hpp>
#include <utility>

#define ASTROVANE_TRY_JOIN_(a, b) a##b
#define ASTROVANE_TRY_NAME_(line) ASTROVANE_TRY_JOIN_(astrovane_try_, line)

#define TRY(expression)                                                                        \
  do {                                                                                         \
    auto&& astrovane_try_ = (expression);                                                      \
    if (!astrovane_try_) {                                                                     \
      return ::tl::unexpected(std::forward<decltype(astrovane_try_)>(astrovane_try_).error()); \
    }                                                                                          \
  } while (false)

#define TRY_ASSIGN(target, expression)                                                       \
  auto&& ASTROVANE_TRY_NAME_(__LINE__) = (expression);                                       \
  if (!ASTROVANE_TRY_NAME_(__LINE__)) {                                                      \
    return ::tl::unexpected(                                                                 \
        std::forward<decltype(ASTROVANE_TRY_NAME_(__LINE__))>(ASTROVANE_TRY_NAME_(__LINE__)) \
            .error());                                                                       \
  }                                                                                          \
  target = *std::forward<decltype(ASTROVANE_TRY_NAME_(__LINE__))>(ASTROVANE_TRY_NAME_(__LINE__))
