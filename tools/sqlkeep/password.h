// Where the password comes from when it is not in the configuration file.
#pragma once

#include <optional>
#include <string>

namespace cli {

// The password typed at the terminal without echo, the prompt naming who;
// nullopt when there is no terminal. Ctrl-C at the prompt restores the echo
// and exits 130.
std::optional<std::string> prompt_password(const std::string &who);

}  // namespace cli
