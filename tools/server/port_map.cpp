// Port rules of the "--map" option.
#include "port_map.hpp"

#include <algorithm>
#include <charconv>
#include <string>

namespace ftptunnel::server {

std::optional<std::uint16_t> parse_port_number(std::string_view text) noexcept
{
    const auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
    // Checking length and digits first means from_chars cannot fail or overflow here. "+21", " 21"
    // and "" are refused, "02121" reads as 2121, and "65536" fails only the range check.
    if (text.empty() || text.size() > 5 || !std::all_of(text.begin(), text.end(), is_digit))
        return std::nullopt;
    unsigned value = 0;
    std::from_chars(text.data(), text.data() + text.size(), value);
    if (value > 65535)
        return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

Result<void> PortMap::add_rule(std::string_view rule)
{
    const auto equals = rule.find('=');
    const auto invalid = [&] { return Error("invalid port mapping '" + std::string(rule) + "': expected FROM=TO"); };
    if (equals == std::string_view::npos)
        return invalid();
    const auto from = parse_port_number(rule.substr(0, equals));
    const auto to = parse_port_number(rule.substr(equals + 1));
    // "2121=0" is accepted, but "0=2121", "=21" and "2121=" are not.
    if (!from || !to || *from == 0)
        return invalid();
    // Only a repeated FROM is refused; several rules may share one TO.
    if (std::any_of(rules_.begin(), rules_.end(), [&](const Rule& r) { return r.from == *from; }))
        return Error("port " + std::to_string(*from) + " is mapped twice");
    rules_.push_back({*from, *to});
    return {};
}

std::uint16_t PortMap::public_port_for(std::uint16_t requested) const noexcept
{
    // FROM ports are unique, so the first match is the only one.
    for (const auto& rule : rules_)
        if (rule.from == requested)
            return rule.to;
    return requested;
}

}  // namespace ftptunnel::server
