#pragma once

// The manuals: the manual pages, in the man(7) macro language, and the
// client's manual as an HTML page, written from the same text.

#include <string>

#include "command_model.hpp"

namespace astrovane::gen {

/// astrovane(1): every command with its purpose, arguments and options (range,
/// values, default, environment variable), then exit statuses, the failure
/// document, error codes, progress lines, limits, troubleshooting and statuses.
std::string client_manual_page(const CommandModel& root, const std::string& version);

/// astrovane(1) as one HTML page, for systems without man: the same text.
std::string client_manual_html(const CommandModel& root, const std::string& version);

/// astrovane-local(1): its options, environment, output, statuses and the
/// failure codes of its imports.
std::string service_manual_page(const CommandModel& root, const std::string& version);

}  // namespace astrovane::gen
