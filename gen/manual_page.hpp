#pragma once

// The manual pages, in the man(7) macro language.

#include <string>

#include "command_model.hpp"

namespace astrovane::gen {

/// astrovane(1): every command with its purpose, arguments and options (range,
/// values, default, environment variable), then exit statuses, the failure
/// document, error codes, progress lines, limits, troubleshooting and statuses.
std::string client_manual_page(const CommandModel& root, const std::string& version);

/// astrovane-local(1): its options, environment, output, statuses and the
/// failure codes of its imports.
std::string service_manual_page(const CommandModel& root, const std::string& version);

/// `text` made safe as running text: backslashes and hyphens escaped, and a
/// line that would start with a control character guarded.
std::string roff_escape(const std::string& text);

}  // namespace astrovane::gen
