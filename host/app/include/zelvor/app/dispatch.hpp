// The host's command handler: matches the name of a command request against
// the 26 host commands, decodes its arguments from the payload, runs the body
// and answers the request exactly once.
#pragma once

#include <zelvor/shell/app.hpp>

#include <string>

namespace zelvor::app {

// Returns true when the name is a host command (the request has then been
// answered); false otherwise (the request is untouched and unanswered).
bool dispatch_command(zelvor::shell::Invocation&& inv);

// Text of the argument error "invalid args `{key}` for command `{cmd}`: ..."
// for a value found where another kind was expected; exposed for tests.
std::string describe_unexpected(const zelvor::shell::Json& v);

// Shortest decimal form of `v` that reads back as the same value, in plain
// notation, whole values with ".0" (2.0, 1e21 as 1000000000000000000000.0).
std::string float_display(double v);

// The greeting of `greet`.
std::string greet(const std::string& name);

}  // namespace zelvor::app
