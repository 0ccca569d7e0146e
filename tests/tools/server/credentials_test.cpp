// ID accounts and the shared-secret challenge, checked against independently computed answers.
#include "server/accounts.hpp"
#include "server/challenge.hpp"

#include <gtest/gtest.h>

namespace ftptunnel::server {
namespace {

TEST(Accounts, AdmitsOnlyExactPairs)
{
    // The text mixes a comment line, a CRLF blank line and padded fields. Parsing must skip the
    // first two and trim the padding. admits must then compare both fields byte for byte, so a
    // prefix, a trailing space or a different letter case in the user name is refused.
    auto accounts = Accounts::parse("alice tok-a\n  # comment\n\r\nbob   tok-b  \r\n", "test accounts");
    ASSERT_TRUE(accounts.ok()) << accounts.error().description();
    struct Case {
        std::string name;
        std::string username;
        std::string token;
        bool admitted;
    };
    const std::vector<Case> cases = {
        {"first account", "alice", "tok-a", true},
        {"second account, padding trimmed", "bob", "tok-b", true},
        {"another account's token", "alice", "tok-b", false},
        {"token prefix", "alice", "tok", false},
        {"token with extra byte", "alice", "tok-a ", false},
        {"user name case", "Alice", "tok-a", false},
        {"empty pair", "", "", false},
        {"comment text as a user", "#", "comment", false},
    };
    // Each case is checked with EXPECT rather than ASSERT, so one mismatch does not hide the rest,
    // and the case name labels the failure.
    for (const auto& c : cases)
        EXPECT_EQ(accounts->admits(c.username, c.token), c.admitted) << c.name;
}

// Each text holds one malformed entry. The error must point at it by its position among the
// entries, and must not quote the entry itself, since that would put a token into the error text.
TEST(Accounts, ErrorsNameTheEntryButNeverItsText)
{
    struct Case {
        std::string name;
        std::string text;
        std::string entry;
    };
    const std::vector<Case> cases = {
        {"user without token", "alice s3cr3t-token\nbob\n", "entry 2"},
        {"three fields", "alice s3cr3t-token extra", "entry 1"},
        {"semicolon-separated", "alice s3cr3t-token;bob", "entry 2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto accounts = Accounts::parse(c.text, "origin");
        ASSERT_FALSE(accounts.ok());
        const auto& text = accounts.error().description();
        // Positions count from 1 and ';' separates entries as a newline does: in "alice
        // s3cr3t-token;bob", "bob" lacks a token and is "entry 2", just as in the newline case.
        EXPECT_NE(text.find(c.entry), std::string::npos) << text;
        // "s3cr3t" appears only inside a token in every case, so finding it in the description
        // would mean the error echoed the entry's text.
        EXPECT_EQ(text.find("s3cr3t"), std::string::npos) << text;
    }
}

// The answers are fixed hex strings compared exactly, so any change in how the key is derived from
// the secret, or in how the UUID's bytes are fed in, shows up here as a mismatch.
TEST(ChallengeVerifier, AnswersMatchAnIndependentHmac)
{
    const auto challenge = Uuid::parse("6f1c2a3e-9b4d-4e2f-8a7c-1d3e5f709b21");
    ASSERT_TRUE(challenge.has_value());
    // HMAC-SHA-256(key = SHA-256(secret), message = the UUID's 16 bytes), computed with Python's hmac module.
    struct Case {
        std::string secret;
        std::string answer;
    };
    // The empty secret is a case of its own: a verifier is still built from it and produces an
    // answer that it also accepts.
    const std::vector<Case> cases = {
        {"correct horse", "71a5ad428d3674f87646d63f77ace8fe150cfee99058f315cd2a46c7f43d28c9"},
        {"", "8e02e37db00496b89fe331666aea30ec73c37a037ea7956565845e120d3442fc"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("secret '" + c.secret + "'");
        const ChallengeVerifier verifier(c.secret);
        // Checking both the produced text and accepts ties them together: the lower-case 64-digit
        // form expected_answer returns is exactly what accepts compares against.
        EXPECT_EQ(verifier.expected_answer(*challenge), c.answer);
        EXPECT_TRUE(verifier.accepts(*challenge, c.answer));
    }
}

// Every case differs from the right answer in exactly one way: the challenge, the letter case, the
// length, or one digit.
TEST(ChallengeVerifier, RefusesAnythingButTheExactAnswer)
{
    const ChallengeVerifier verifier("correct horse");
    const auto challenge = *Uuid::parse("6f1c2a3e-9b4d-4e2f-8a7c-1d3e5f709b21");
    const auto other = *Uuid::parse("00000000-0000-4000-8000-000000000000");
    const std::string right = "71a5ad428d3674f87646d63f77ace8fe150cfee99058f315cd2a46c7f43d28c9";
    struct Case {
        std::string name;
        Uuid challenge;
        std::string answer;
    };
    // The upper-case copy holds the same digits as the right answer, so refusing it shows that
    // accepts compares the text case-sensitively.
    std::string upper = right;
    for (auto& ch : upper)
        ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    const std::vector<Case> cases = {
        {"answer to another challenge", other, right},
        {"upper-case digits", challenge, upper},
        {"one digit short", challenge, right.substr(0, 63)},
        {"one digit more", challenge, right + "0"},
        {"empty", challenge, ""},
        {"last digit changed", challenge, right.substr(0, 63) + "8"},
    };
    for (const auto& c : cases)
        EXPECT_FALSE(verifier.accepts(c.challenge, c.answer)) << c.name;
    // Changing only the case of the secret's first letter must give another key, so the right
    // answer for "correct horse" is refused.
    EXPECT_FALSE(ChallengeVerifier("Correct horse").accepts(challenge, right)) << "another secret";
}

}  // namespace
}  // namespace ftptunnel::server
