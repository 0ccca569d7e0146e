// The control messages' exact JSON text, and the forms the readers accept and refuse.
#include "tunneled/shared/messages.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace ftptunnel {
namespace {

using namespace std::string_literals;
using namespace std::string_view_literals;

// A fixed connection id shared by the tests; dereferencing the parse result relies on this literal
// being accepted.
const Uuid ID = *Uuid::parse("6f1c2a3e-9b4d-4e2f-8a7c-1d3e5f709b21");
// A 64-character token that sets the frame lengths below. For example, an Authenticate frame is 17
// bytes of opening text, these 64, and 2 closing bytes, 83 in all.
const std::string TOKEN(64, 'f');

// Messages have no ==; their encoding says everything about them.
std::string text_of(const std::optional<DownstreamMessage>& message)
{
    // An absent message prints as a marker that none of the JSON encodings here produce, so an
    // expected nullopt can match only a parsed nullopt.
    return message ? encode(*message) : "(no message)";
}
std::string text_of(const std::optional<UpstreamMessage>& message)
{
    // The same helper for client messages, so the ParseUpstream cases compare the same way.
    return message ? encode(*message) : "(no message)";
}

// ---- Writing ---------------------------------------------------------------------------------------------------

TEST(Encode, ClientMessagesAreExactCompactJson)
{
    // The name only labels a failing expectation; the message must encode to exactly the expected
    // text.
    struct Case {
        const char* name;
        UpstreamMessage message;
        std::string expected;
    };
    // Optional fields encode as null in place rather than being left out. The Hello array always
    // has three slots, and IdCredentials keeps both member names even when their texts are absent.
    const Case cases[] = {
        {"hello without credentials", upstream::Hello{0, std::nullopt, 2121}, R"({"Hello":[0,null,2121]})"},
        {"hello without static port", upstream::Hello{}, R"({"Hello":[0,null,null]})"},
        {"hello with credentials", upstream::Hello{0, IdCredentials{"alice", "tok"}, 2124},
         R"({"Hello":[0,{"username":"alice","token":"tok"},2124]})"},
        {"hello with absent credential texts", upstream::Hello{7, IdCredentials{}, 65535},
         R"({"Hello":[7,{"username":null,"token":null},65535]})"},
        {"authenticate", upstream::Authenticate{"ab12"}, R"({"Authenticate":"ab12"})"},
        {"accept", upstream::Accept{ID}, R"({"Accept":"6f1c2a3e-9b4d-4e2f-8a7c-1d3e5f709b21"})"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(encode(c.message), c.expected) << c.name;
}

TEST(Encode, FrameLengthsOfTheExamples)
{
    // Counted from the compact text: { then the 7-byte quoted name, a colon, and [0,null,2121]
    // with the closing brace, giving 23 bytes.
    EXPECT_EQ(encode(UpstreamMessage(upstream::Hello{0, std::nullopt, 2121})).size(), 23u);
    // The credentials object is 13 bytes up to the username text, 11 letters, 11 bytes up to the
    // token, 64 for TOKEN and 2 closing bytes, 101 in all. The frame is 12 + 101 + 7 = 120.
    EXPECT_EQ(encode(UpstreamMessage(upstream::Hello{0, IdCredentials{"abcdefghijk", TOKEN}, 2121})).size(), 120u);
    EXPECT_EQ(encode(UpstreamMessage(upstream::Authenticate{TOKEN})).size(), 83u);
    // A UUID text is 36 characters, so Accept is 11 + 36 + 2 = 49 bytes.
    EXPECT_EQ(encode(UpstreamMessage(upstream::Accept{ID})).size(), 49u);
    // Challenge is 14 + 36 + 2 = 52, and Connection, with a name one letter longer, is 53.
    EXPECT_EQ(encode(DownstreamMessage(downstream::Challenge{ID})).size(), 52u);
    EXPECT_EQ(encode(DownstreamMessage(downstream::Hello{2121})), R"({"Hello":2121})");
    EXPECT_EQ(encode(DownstreamMessage(downstream::Heartbeat{})), R"("Heartbeat")");
    EXPECT_EQ(encode(DownstreamMessage(downstream::Connection{ID})).size(), 53u);
    EXPECT_EQ(encode(DownstreamMessage(downstream::Error{"no"})), R"({"Error":"no"})");
}

TEST(Encode, AcceptCarriesLowerCaseHyphenatedIdWhateverFormItWasReadIn)
{
    // These are three accepted spellings of ID: bare upper-case hex, upper case in braces, and
    // with a urn prefix. Each must leave again in the lower-case hyphenated form.
    for (std::string_view form : {"6F1C2A3E9B4D4E2F8A7C1D3E5F709B21"sv, "{6F1C2A3E-9B4D-4E2F-8A7C-1D3E5F709B21}"sv,
                                  "urn:uuid:6f1c2a3e-9b4d-4e2f-8a7c-1d3e5f709b21"sv}) {
        auto parsed = parse_downstream(R"({"Connection":")" + std::string(form) + R"("})");
        // The first * opens the Result and the second the optional message, so asserting both
        // keeps std::get from touching an empty value.
        ASSERT_TRUE(parsed && *parsed) << form;
        const auto& connection = std::get<downstream::Connection>(**parsed);
        EXPECT_EQ(encode(UpstreamMessage(upstream::Accept{connection.connection_id})),
                  R"({"Accept":"6f1c2a3e-9b4d-4e2f-8a7c-1d3e5f709b21"})")
            << form;
    }
}

TEST(Encode, EscapesExactlyTheListedCharacters)
{
    struct Case {
        const char* name;
        std::string text;
        std::string expected;
    };
    const Case cases[] = {
        {"tab", "a\tb", R"("a\tb")"},
        {"quote and backslash", R"(say "hi" \ bye)", R"("say \"hi\" \\ bye")"},
        {"short escapes", "\b\f\n\r\t", R"("\b\f\n\r\t")"},
        {"nul", "\0"s, R"("\u0000")"},
        {"other controls in lower-case hex", "\x01\x0b\x0e\x1a\x1f", R"("\u0001\u000b\u000e\u001a\u001f")"},
        {"delete and space unchanged", "\x7f ", "\"\x7f \""},
        {"slash unchanged", "a/b", R"("a/b")"},
        {"non-ascii unchanged", "gr\xc3\xbc\xc3\x9f" "e \xf0\x9f\x98\x80", "\"gr\xc3\xbc\xc3\x9f" "e \xf0\x9f\x98\x80\""},
    };
    for (const auto& c : cases) {
        // Authenticate carries a bare string, so the frame is the fixed opening text, the escaped
        // text and a closing brace.
        std::string frame = encode(UpstreamMessage(upstream::Authenticate{c.text}));
        EXPECT_EQ(frame, R"({"Authenticate":)" + c.expected + "}") << c.name;
    }
    // Credential texts go through the same escaping as the Authenticate text.
    EXPECT_EQ(encode(UpstreamMessage(upstream::Hello{0, IdCredentials{"a\tb", "t"}, 1})),
              R"({"Hello":[0,{"username":"a\tb","token":"t"},1]})");
}

TEST(Encode, NoFrameHoldsAZeroByte)
{
    // All 256 byte values, including NUL and bytes that are not valid UTF-8 on their own.
    std::string every_byte;
    for (int b = 0; b < 256; ++b)
        every_byte += static_cast<char>(b);
    const UpstreamMessage messages[] = {
        upstream::Authenticate{every_byte},
        upstream::Hello{0, IdCredentials{every_byte, every_byte}, 0},
        upstream::Accept{Uuid{}},
    };
    for (const auto& message : messages)
        EXPECT_EQ(encode(message).find('\0'), std::string::npos) << encode(message);
    // Server messages obey the same rule.
    EXPECT_EQ(encode(DownstreamMessage(downstream::Error{every_byte})).find('\0'), std::string::npos);
}

// ---- Reading server messages -----------------------------------------------------------------------------------

TEST(ParseDownstream, AcceptsTheListedForms)
{
    struct Case {
        const char* name;
        std::string payload;
        // A nullopt here means the payload is JSON null, which parses successfully to no message.
        std::optional<DownstreamMessage> expected;
    };
    // Heartbeat has two spellings. UUIDs accept either case and the brace, hyphenless and urn
    // forms. Escapes in strings, including the variant name, are decoded before the name is
    // matched.
    const Case cases[] = {
        {"heartbeat as bare string", R"("Heartbeat")", downstream::Heartbeat{}},
        {"heartbeat as object with null", R"({"Heartbeat":null})", downstream::Heartbeat{}},
        {"hello", R"({"Hello":2121})", downstream::Hello{2121}},
        {"hello zero", R"({"Hello":0})", downstream::Hello{0}},
        {"hello largest port", R"({"Hello":65535})", downstream::Hello{65535}},
        {"whitespace around every token", " \t\r\n{ \"Hello\" \n:\t2121\r} \n", downstream::Hello{2121}},
        {"whitespace around bare string", "\n \"Heartbeat\"\t", downstream::Heartbeat{}},
        {"challenge", R"({"Challenge":"6f1c2a3e-9b4d-4e2f-8a7c-1d3e5f709b21"})", downstream::Challenge{ID}},
        {"challenge upper case", R"({"Challenge":"6F1C2A3E-9B4D-4E2F-8A7C-1D3E5F709B21"})", downstream::Challenge{ID}},
        {"connection without hyphens", R"({"Connection":"6f1c2a3e9b4d4e2f8a7c1d3e5f709b21"})",
         downstream::Connection{ID}},
        {"connection in braces", R"({"Connection":"{6f1c2a3e-9b4d-4e2f-8a7c-1d3e5f709b21}"})",
         downstream::Connection{ID}},
        {"connection after urn:uuid:", R"({"Connection":"urn:uuid:6f1c2a3e-9b4d-4e2f-8a7c-1d3e5f709b21"})",
         downstream::Connection{ID}},
        {"error", R"({"Error":"port in use"})", downstream::Error{"port in use"}},
        {"error with escapes decoded", R"({"Error":"a\"b\\c\/d\n\u00e9\ud83d\ude00"})",
         downstream::Error{"a\"b\\c/d\n\xc3\xa9\xf0\x9f\x98\x80"}},
        {"error with raw utf-8", "{\"Error\":\"gr\xc3\xbc\xc3\x9f" "e\"}", downstream::Error{"gr\xc3\xbc\xc3\x9f" "e"}},
        {"error with escaped nul", R"({"Error":"a\u0000b"})", downstream::Error{"a\0b"s}},
        {"empty error", R"({"Error":""})", downstream::Error{""}},
        {"escaped variant name", R"({"H\u0065llo":1})", downstream::Hello{1}},
        {"null", "null", std::nullopt},
        {"null with whitespace", " \n null\t", std::nullopt},
    };
    for (const auto& c : cases) {
        auto parsed = parse_downstream(c.payload);
        // The text after << is evaluated only when the assertion fails, which is exactly when
        // parsed holds an error, so error() is safe to call there.
        ASSERT_TRUE(parsed) << c.name << ": " << parsed.error().cause()->description();
        // Comparing encodings stands in for ==, and a parsed null matches an expected nullopt
        // through the shared marker.
        EXPECT_EQ(text_of(*parsed), text_of(c.expected)) << c.name;
    }
}

TEST(ParseDownstream, ErrorTextKeepsEveryDecodedByte)
{
    auto parsed = parse_downstream(R"({"Error":"a\u0000b"})");
    ASSERT_TRUE(parsed && *parsed);
    // The s literal keeps all three bytes; a plain C string would stop at the NUL and hide a
    // truncated message.
    EXPECT_EQ(std::get<downstream::Error>(**parsed).message, "a\0b"s);
}

TEST(ParseDownstream, RefusesEverythingElse)
{
    struct Case {
        const char* name;
        std::string payload;
    };
    // Ports must be plain non-negative integers up to 65535, with no sign, fraction, exponent or
    // leading zero. The object needs exactly one member and nothing may follow the value. Strings
    // must be valid UTF-8 without raw control characters, and 10000 nesting levels are refused.
    const Case cases[] = {
        {"empty payload", ""},
        {"whitespace only", " \t\n"},
        {"hello above 65535", R"({"Hello":65536})"},
        {"hello negative", R"({"Hello":-1})"},
        {"hello negative zero", R"({"Hello":-0})"},
        {"hello with fraction", R"({"Hello":2121.0})"},
        {"hello with exponent", R"({"Hello":1e3})"},
        {"hello with plus sign", R"({"Hello":+2121})"},
        {"hello with leading zero", R"({"Hello":02121})"},
        {"hello huge", R"({"Hello":99999999999999999999999999999999})"},
        {"hello as string", R"({"Hello":"2121"})"},
        {"hello null", R"({"Hello":null})"},
        {"hello array", R"({"Hello":[2121]})"},
        {"duplicate member", R"({"Hello":1,"Hello":2})"},
        {"second member", R"({"Hello":1,"Heartbeat":null})"},
        {"empty object", "{}"},
        {"trailing characters", R"({"Hello":2121} x)"},
        {"second value", R"({"Hello":2121}{"Hello":2121})"},
        {"trailing nul", "{\"Hello\":2121}\0"s},
        {"trailing comma", R"({"Hello":2121,})"},
        {"truncated", R"({"Hello":21)"},
        {"truncated string", R"({"Error":"abc)"},
        {"single quotes", "{'Hello':2121}"},
        {"comment", "/* hi */ null"},
        {"unknown variant", R"({"Goodbye":1})"},
        {"variant in wrong case", R"({"hello":2121})"},
        {"bare string other than heartbeat", R"("Hello")"},
        {"bare heartbeat in wrong case", R"("heartbeat")"},
        {"heartbeat with payload", R"({"Heartbeat":{}})"},
        {"heartbeat with string", R"({"Heartbeat":""})"},
        {"heartbeat in array", R"(["Heartbeat"])"},
        {"number", "2121"},
        {"boolean", "true"},
        {"capital null", "NULL"},
        {"challenge not a uuid", R"({"Challenge":"not-a-uuid"})"},
        {"challenge uuid too short", R"({"Challenge":"6f1c2a3e-9b4d-4e2f-8a7c-1d3e5f709b2"})"},
        {"connection uuid with nul", R"({"Connection":"6f1c2a3e-9b4d-4e2f-8a7c-1d3e5f709b2\u0000"})"},
        {"connection as number", R"({"Connection":12})"},
        {"error as number", R"({"Error":42})"},
        {"raw control character in string", "{\"Error\":\"a\tb\"}"},
        {"invalid utf-8 in string", "{\"Error\":\"\xff\"}"},
        {"truncated utf-8 in string", "{\"Error\":\"\xc3\"}"},
        {"overlong utf-8 in string", "{\"Error\":\"\xc0\xaf\"}"},
        {"lone surrogate escape", R"({"Error":"\ud800"})"},
        {"non-ascii outside strings", "\xc3\xa9"},
        {"byte order mark", "\xEF\xBB\xBFnull"},
        {"deeply nested arrays", std::string(10000, '[') + std::string(10000, ']')},
        {"deeply nested payload", R"({"Error":)" + std::string(10000, '{')},
    };
    for (const auto& c : cases) {
        auto parsed = parse_downstream(c.payload);
        // text_of(*parsed) is evaluated only when the assertion fails, that is when parsing
        // unexpectedly succeeded, so the dereference then has a value.
        ASSERT_FALSE(parsed) << c.name << " gave " << text_of(*parsed);
        // Every refusal carries the same outer description, with the specific reason kept in a
        // cause that must be present and non-empty.
        EXPECT_EQ(parsed.error().description(), "unable to parse message") << c.name;
        ASSERT_NE(parsed.error().cause(), nullptr) << c.name;
        EXPECT_FALSE(parsed.error().cause()->description().empty()) << c.name;
    }
}

// ---- Reading client messages (the server's side) ---------------------------------------------------------------

TEST(ParseUpstream, ReadsBackEveryClientMessage)
{
    // Quotes and a tab in the username, an absent username and an absent static port check that
    // each field survives escaping and null.
    const UpstreamMessage messages[] = {
        upstream::Hello{0, std::nullopt, 2121},
        upstream::Hello{0, IdCredentials{"alice\t\"x\"", TOKEN}, 2122},
        upstream::Hello{5, IdCredentials{std::nullopt, "t"}, std::nullopt},
        upstream::Authenticate{TOKEN},
        upstream::Accept{ID},
    };
    for (const auto& message : messages) {
        auto parsed = parse_upstream(encode(message));
        ASSERT_TRUE(parsed && *parsed) << encode(message);
        // This is a round trip: re-encoding the parsed message must give back the same bytes.
        EXPECT_EQ(encode(**parsed), encode(message));
    }
}

TEST(ParseUpstream, AcceptsEquivalentForms)
{
    struct Case {
        const char* name;
        std::string payload;
        std::optional<UpstreamMessage> expected;
    };
    // Member order inside credentials is free, and missing members read as absent texts, which
    // encode as null.
    const Case cases[] = {
        {"credentials in the other order", R"({"Hello":[0,{"token":"t","username":"u"},1]})",
         upstream::Hello{0, IdCredentials{"u", "t"}, 1}},
        {"credentials missing members", R"({"Hello":[0,{},1]})", upstream::Hello{0, IdCredentials{}, 1}},
        {"whitespace", " { \"Hello\" : [ 0 , null , 1 ] } ", upstream::Hello{0, std::nullopt, 1}},
        {"accept upper case id", R"({"Accept":"6F1C2A3E9B4D4E2F8A7C1D3E5F709B21"})", upstream::Accept{ID}},
        {"null", "null", std::nullopt},
    };
    for (const auto& c : cases) {
        auto parsed = parse_upstream(c.payload);
        ASSERT_TRUE(parsed) << c.name << ": " << parsed.error().cause()->description();
        EXPECT_EQ(text_of(*parsed), text_of(c.expected)) << c.name;
    }
}

TEST(ParseUpstream, RefusesEverythingElse)
{
    struct Case {
        const char* name;
        std::string payload;
    };
    // Hello must be an array of exactly three elements. The first is a non-negative integer, never
    // null, and the third a port up to 65535. Credentials must be an object holding only the two
    // known string members, each at most once. A server-only variant such as Connection is refused
    // on this side.
    const Case cases[] = {
        {"empty", ""},
        {"hello with two elements", R"({"Hello":[0,null]})"},
        {"hello with four elements", R"({"Hello":[0,null,1,2]})"},
        {"hello empty array", R"({"Hello":[]})"},
        {"hello not an array", R"({"Hello":2121})"},
        {"reserved port negative", R"({"Hello":[-1,null,1]})"},
        {"static port too large", R"({"Hello":[0,null,65536]})"},
        {"static port fraction", R"({"Hello":[0,null,1.0]})"},
        {"reserved port null", R"({"Hello":[null,null,1]})"},
        {"credentials as array", R"({"Hello":[0,[],1]})"},
        {"credentials as string", R"({"Hello":[0,"u",1]})"},
        {"duplicate username", R"({"Hello":[0,{"username":"a","username":"b"},1]})"},
        {"unknown credential member", R"({"Hello":[0,{"user":"a"},1]})"},
        {"credential as number", R"({"Hello":[0,{"token":1},1]})"},
        {"nested array", R"({"Hello":[0,null,[1]]})"},
        {"authenticate as number", R"({"Authenticate":1})"},
        {"authenticate twice", R"({"Authenticate":"a","Authenticate":"b"})"},
        {"accept bad id", R"({"Accept":"6f1c2a3e"})"},
        {"accept null", R"({"Accept":null})"},
        {"server variant", R"({"Connection":"6f1c2a3e-9b4d-4e2f-8a7c-1d3e5f709b21"})"},
        {"bare string", R"("Hello")"},
        {"trailing characters", R"({"Accept":"6f1c2a3e-9b4d-4e2f-8a7c-1d3e5f709b21"}])"},
        {"invalid utf-8", "{\"Authenticate\":\"\xfe\"}"},
        {"deeply nested", R"({"Hello":[0,)" + std::string(10000, '[')},
    };
    for (const auto& c : cases) {
        auto parsed = parse_upstream(c.payload);
        ASSERT_FALSE(parsed) << c.name << " gave " << text_of(*parsed);
        // This is the same outer description as for downstream refusals; here only the presence of
        // a cause is checked, not its text.
        EXPECT_EQ(parsed.error().description(), "unable to parse message") << c.name;
        ASSERT_NE(parsed.error().cause(), nullptr) << c.name;
    }
}

}  // namespace
}  // namespace ftptunnel
