// The one account that may log in, kept only as digests and checked in constant time.
#pragma once

#include <array>
#include <string_view>

namespace ftptunnel::ftp {

class Account {
public:
    Account(std::string_view name, std::string_view password);

    // Both the whole name and the whole password must match. The time taken does not depend on where or whether
    // they differ: both are compared as fixed-size digests, always both.
    bool matches(std::string_view name, std::string_view password) const noexcept;

private:
    using Digest = std::array<unsigned char, 32>;
    static Digest digest(std::string_view text) noexcept;

    Digest name_;
    Digest password_;
};

}  // namespace ftptunnel::ftp
