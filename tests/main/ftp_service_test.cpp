// The FTP service's settings: which missing variable stops it, and the server it configures otherwise.
#include "main/ftp_service.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace ftptunnel {
namespace {

// The map is moved into the lambda, so the returned Lookup owns its variables and outlives the
// argument. An absent name yields nullopt.
FtpService::Lookup lookup_in(std::map<std::string, std::string> variables)
{
    return [variables = std::move(variables)](const char* name) -> std::optional<std::string> {
        if (auto found = variables.find(name); found != variables.end())
            return found->second;
        return std::nullopt;
    };
}

// An empty value counts as not set. The user is checked before the password, so with nothing set
// only FTPTUNNEL_FTP_USER is named.
TEST(FtpServiceConfiguration, AMissingOrEmptyAccountVariableIsNamed)
{
    struct Case {
        const char* name;
        std::map<std::string, std::string> variables;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"none set", {}, "FTP service not started: FTPTUNNEL_FTP_USER is not set"},
        {"user empty", {{"FTPTUNNEL_FTP_USER", ""}, {"FTPTUNNEL_FTP_PASSWORD", "pw"}},
         "FTP service not started: FTPTUNNEL_FTP_USER is not set"},
        {"password missing", {{"FTPTUNNEL_FTP_USER", "alice"}},
         "FTP service not started: FTPTUNNEL_FTP_PASSWORD is not set"},
        {"password empty", {{"FTPTUNNEL_FTP_USER", "alice"}, {"FTPTUNNEL_FTP_PASSWORD", ""}},
         "FTP service not started: FTPTUNNEL_FTP_PASSWORD is not set"},
    };
    for (const auto& c : cases) {
        // SCOPED_TRACE tags both the ASSERT and the EXPECT below with the case name.
        SCOPED_TRACE(c.name);
        auto config = FtpService::configuration(lookup_in(c.variables));
        ASSERT_FALSE(config.ok());
        EXPECT_EQ(config.error().description(), c.expected);
    }
}

TEST(FtpServiceConfiguration, ServesTheWholeFileSystemOnPort2121WithTheAccount)
{
    // The password containing a space and a tab must come through verbatim, with no trimming or
    // splitting.
    auto config = FtpService::configuration(
        lookup_in({{"FTPTUNNEL_FTP_USER", "alice"}, {"FTPTUNNEL_FTP_PASSWORD", "pass word\twith tab"}}));
    ASSERT_TRUE(config.ok());
    EXPECT_EQ(config->account_name, "alice");
    EXPECT_EQ(config->account_password, "pass word\twith tab");
    EXPECT_EQ(config->root, "/");
    EXPECT_EQ(config->greeting, "Welcome to my FTP server");
    EXPECT_EQ(config->listen_endpoint, asio::ip::tcp::endpoint(asio::ip::make_address("0.0.0.0"), 2121));
    EXPECT_EQ(config->passive_start, 2121);
    EXPECT_EQ(config->passive_end, 2124);
}

}  // namespace
}  // namespace ftptunnel
