// Which public port the server opens for a port that a tunnel client asks for ("--map 2121=2221").
#pragma once

#include "tunneled/shared/error.hpp"

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace ftptunnel::server {

// A decimal port number of 0 to 65535: digits only, no sign, no spaces.
std::optional<std::uint16_t> parse_port_number(std::string_view text) noexcept;

class PortMap {
public:
    // Adds a rule written "FROM=TO". FROM is 1 to 65535; TO 0 means any free port.
    Result<void> add_rule(std::string_view rule);

    // The port to open for a requested one: its rule's target, or the same number when no rule names it.
    std::uint16_t public_port_for(std::uint16_t requested) const noexcept;

    bool empty() const noexcept { return rules_.empty(); }

private:
    struct Rule {
        std::uint16_t from;
        std::uint16_t to;
    };
    std::vector<Rule> rules_;  // a handful at most; a linear scan beats a map here
};

}  // namespace ftptunnel::server
