// The challenge answer against independently computed HMACs, and the client side of the exchange on loopback.
#include "tunneled/auth/secret/secret_authenticator.hpp"

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <chrono>
#include <thread>
#include <vector>

namespace ftptunnel {
namespace {

using asio::ip::tcp;

const std::string CHALLENGE = "6f1c2a3e-9b4d-4e2f-8a7c-1d3e5f709b21";
// Python: hmac.new(hashlib.sha256(b"hunter2").digest(), uuid.UUID(CHALLENGE).bytes, hashlib.sha256).hexdigest()
const std::string HUNTER2_ANSWER = "b9b178c2869690dcfeb0126965372290ff27cbd23bbe497a95d47e24ee20aec5";

// Parses a test UUID text; a failed parse is reported as a non-fatal failure naming the text and
// yields a default-constructed Uuid, so the calling test keeps running.
Uuid uuid(std::string_view text)
{
    auto parsed = Uuid::parse(text);
    EXPECT_TRUE(parsed) << text;
    return parsed.value_or(Uuid{});
}

// Accepts only 64 lowercase hex characters, which is a 32-byte SHA-256 MAC at two digits per byte;
// upper-case digits fail.
bool lower_hex_64(const std::string& answer)
{
    return answer.size() == 64 &&
           answer.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// OpenSSL's one-shot HMAC with the key SHA-256(secret): computed without any prepared state.
std::string one_shot(std::string_view secret, const Uuid& challenge)
{
    // The key is the 32-byte SHA-256 digest of the secret, so a secret of any length, including
    // empty, becomes a fixed-size HMAC key.
    unsigned char key[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(secret.data()), secret.size(), key);
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // The MAC covers the raw challenge bytes rather than any text form of the UUID.
    HMAC(EVP_sha256(), key, sizeof key, challenge.bytes.data(), challenge.bytes.size(), mac, &length);
    static constexpr char HEX[] = "0123456789abcdef";
    std::string text;
    // Each MAC byte becomes two lowercase digits, high nibble first, so 0xA7 gives "a7".
    for (unsigned int i = 0; i < length; ++i) {
        text.push_back(HEX[mac[i] >> 4]);
        text.push_back(HEX[mac[i] & 0xF]);
    }
    return text;
}

TEST(SecretAuthenticatorRespond, KnownAnswers)
{
    // Expected values computed with Python's hmac and hashlib.
    struct Case {
        const char* name;
        std::string secret;
        std::string challenge;
        std::string expected;
    };
    // Secret and challenge vary independently: empty secrets, the nil challenge, a secret the size
    // of SHA-256's 64-byte block, a longer one, non-ASCII bytes used as given, and an embedded
    // zero byte that must be hashed rather than end the string.
    const Case cases[] = {
        {"plain secret", "hunter2", CHALLENGE, HUNTER2_ANSWER},
        {"plain secret, nil challenge", "hunter2", "00000000-0000-0000-0000-000000000000",
         "1089403303cead632ba0a3f3c64da716c0cc81f1cdf1895fcd571d15c5640436"},
        {"empty secret", "", CHALLENGE, "8e0fbfe914de1b668d995089d61decc9d85702d696680fcfc3bfeff4858b89f0"},
        {"empty secret, nil challenge", "", "00000000-0000-0000-0000-000000000000",
         "d12735575423a0e7f53a6191fd5ffe258d92297e771ff55f4ba8e4672bf05aba"},
        {"exactly one block", std::string(64, 'y'), CHALLENGE,
         "ca57f9ddeae3e4532250b73904c279b491257c4e7b04f08761ecf210aaae192f"},
        {"longer than a block", std::string(100, 'x'), CHALLENGE,
         "4502067ecbeeb99385e4f7ad5b94402514fa9fcb3220ea986e972c9b9b58eea4"},
        {"UTF-8 bytes as given", "p\xc3\xa4ssw\xc3\xb6rd", CHALLENGE,
         "c8b8d17cb2e8493100f4543a1b3e4dbeae9d3c35d043ee6327a3397b2a21d4ab"},
        {"embedded zero byte is not a terminator", std::string("a\0b", 3), CHALLENGE,
         "4ebdc8d544889045fe3c2451d1d169cc2b0602f068e0f660e457c6e06106c4de"},
    };
    // Answers are compared as exact strings, so a wrong case or length fails as well as a wrong
    // MAC.
    for (const auto& c : cases)
        EXPECT_EQ(SecretAuthenticator::from_secret(c.secret).respond(uuid(c.challenge)), c.expected) << c.name;
}

TEST(SecretAuthenticatorRespond, DependsOnlyOnTheChallengeBytes)
{
    const auto authenticator = SecretAuthenticator::from_secret("hunter2");
    // Upper case, no hyphens, braces and the urn prefix must all parse to the same bytes, so each
    // form must give the canonical challenge's answer.
    for (const char* form : {"6F1C2A3E-9B4D-4E2F-8A7C-1D3E5F709B21", "6f1c2a3e9b4d4e2f8a7c1d3e5f709b21",
                             "{6f1c2a3e-9b4d-4e2f-8a7c-1d3e5f709b21}", "urn:uuid:6f1c2a3e-9b4d-4e2f-8a7c-1d3e5f709b21"})
        EXPECT_EQ(authenticator.respond(uuid(form)), HUNTER2_ANSWER) << form;
}

TEST(SecretAuthenticatorRespond, MatchesOneShotHmacForManySecrets)
{
    const Uuid challenges[] = {uuid(CHALLENGE), uuid("ffffffff-ffff-ffff-ffff-ffffffffffff"),
                               uuid("00112233-4455-6677-8899-aabbccddeeff")};
    // Lengths sit on both sides of 32 (the digest size), of 55/56 (where SHA-256 padding spills
    // into a second block) and of 64/128 (block multiples), plus 0 and 1000.
    for (std::size_t length : {0u, 1u, 31u, 32u, 33u, 55u, 56u, 63u, 64u, 65u, 127u, 128u, 1000u}) {
        std::string secret;
        // Byte i is (i*37 + length) & 0xFF, so secrets of different lengths differ from the first
        // byte on; for length 33, byte 1 is 70.
        for (std::size_t i = 0; i < length; ++i)
            secret.push_back(static_cast<char>((i * 37 + length) & 0xFF));
        const auto authenticator = SecretAuthenticator::from_secret(secret);
        for (const auto& challenge : challenges) {
            std::string answer = authenticator.respond(challenge);
            EXPECT_TRUE(lower_hex_64(answer)) << answer;
            // one_shot is the independent reference for every secret and challenge pair.
            EXPECT_EQ(answer, one_shot(secret, challenge)) << "secret length " << length;
        }
    }
}

TEST(SecretAuthenticatorRespond, SharedObjectAnswersConcurrently)
{
    // A single const object is shared by all threads, so respond must be callable concurrently on
    // it.
    const auto authenticator = SecretAuthenticator::from_secret("shared by every connection task");
    constexpr int THREADS = 4;
    constexpr int ROUNDS = 300;
    std::vector<Uuid> challenges;
    std::vector<std::string> expected;
    // Expected answers are computed on this thread before any worker starts, so workers only read
    // challenges and expected.
    for (int i = 0; i < ROUNDS; ++i) {
        Uuid c;
        // Byte b of challenge i is (i*7 + b) truncated to 8 bits, e.g. i = 40, b = 0 gives 280,
        // stored as 24.
        for (std::size_t b = 0; b < c.bytes.size(); ++b)
            c.bytes[b] = static_cast<std::uint8_t>(i * 7 + b);
        challenges.push_back(c);
        expected.push_back(one_shot("shared by every connection task", c));
    }
    // Each thread appends only to its own vector, so the answers need no lock.
    std::vector<std::vector<std::string>> answers(THREADS);
    {
        // The jthreads join when this block ends, so every answer is written before checking.
        std::vector<std::jthread> threads;
        for (int t = 0; t < THREADS; ++t)
            threads.emplace_back([&, t] {
                // Thread t starts at challenge 31*t and wraps modulo ROUNDS, e.g. thread 2 begins
                // at 62, so threads hash different challenges at the same moment.
                for (int i = 0; i < ROUNDS; ++i)
                    answers[t].push_back(authenticator.respond(challenges[(i + t * 31) % ROUNDS]));
            });
    }
    // ASSERT_EQ returns at the first mismatch instead of reporting up to 4 × 300 = 1200 failures.
    for (int t = 0; t < THREADS; ++t)
        for (int i = 0; i < ROUNDS; ++i)
            ASSERT_EQ(answers[t][i], expected[(i + t * 31) % ROUNDS]) << "thread " << t << " round " << i;
}

struct Exchange {
    std::optional<std::string> error;  // the outcome's description; nothing for success
    // All bytes the scripted peer read from the client before the client closed.
    std::string peer_received;
};

// Connects a FramedStream to a scripted peer on loopback that writes `peer_sends`, optionally half-closes, and then
// records everything the client writes until the client closes.
Exchange run_exchange(const SecretAuthenticator& authenticator, const std::string& peer_sends, bool peer_closes)
{
    asio::io_context io;
    Exchange exchange;
    // Set only when the coroutine reaches its end, telling a completed exchange from one cut off
    // by run_for's limit.
    bool finished = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            auto executor = co_await asio::this_coro::executor;
            // Port 0 lets the system choose a free loopback port, read back through
            // local_endpoint.
            tcp::acceptor acceptor(executor, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
            tcp::socket client(executor);
            // The connect can complete before async_accept is awaited because the listening
            // acceptor queues the connection.
            co_await client.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
            tcp::socket peer = co_await acceptor.async_accept(asio::use_awaitable);
            // The peer's bytes are fully written before authentication starts, so the client finds
            // them already buffered.
            if (!peer_sends.empty())
                co_await asio::async_write(peer, asio::buffer(peer_sends), asio::use_awaitable);
            // Half-closing gives the client end of stream while the peer can still read what the
            // client writes.
            if (peer_closes)
                peer.shutdown(tcp::socket::shutdown_send);

            {
                // The client socket moves into the stream, so destroying the stream at the end of
                // this block closes the connection.
                FramedStream stream(std::move(client));
                Result<void> outcome = co_await authenticator.authenticate_client(stream);
                if (!outcome)
                    exchange.error = outcome.error().description();
            }  // closing the client ends the peer's reads below

            char chunk[512];
            for (;;) {
                auto [ec, n] = co_await peer.async_read_some(asio::buffer(chunk),
                                                             asio::experimental::as_tuple(asio::use_awaitable));
                if (ec)
                    break;
                exchange.peer_received.append(chunk, n);
            }
            finished = true;
        },
        [](std::exception_ptr e) {
            if (e)
                std::rethrow_exception(e);
        });
    // The ten-second bound keeps a hung exchange from blocking the suite.
    io.run_for(std::chrono::seconds(10));
    EXPECT_TRUE(finished) << "the exchange did not end";
    return exchange;
}

TEST(SecretAuthenticatorExchange, AnswersTheOpeningChallenge)
{
    const auto authenticator = SecretAuthenticator::from_secret("hunter2");
    // The expected reply is JSON plus a NUL terminator: 17 characters of the opening through the
    // quote, the 64-digit answer, 2 closing characters and the NUL make 84 bytes.
    const std::string frame = "{\"Authenticate\":\"" + HUNTER2_ANSWER + "\"}" + std::string(1, '\0');
    ASSERT_EQ(frame.size(), 84u);
    struct Case {
        const char* name;
        std::string challenge_text;
    };
    const Case cases[] = {
        {"canonical", CHALLENGE},
        {"upper case without hyphens", "6F1C2A3E9B4D4E2F8A7C1D3E5F709B21"},
        {"braces", "{6f1c2a3e-9b4d-4e2f-8a7c-1d3e5f709b21}"},
    };
    for (const auto& c : cases) {
        // Only the textual form of the challenge varies; every frame is JSON followed by one NUL
        // byte.
        std::string sent = "{\"Challenge\":\"" + c.challenge_text + "\"}" + std::string(1, '\0');
        // The peer does not half-close, so the client must reply without seeing end of stream.
        Exchange exchange = run_exchange(authenticator, sent, false);
        EXPECT_EQ(exchange.error, std::nullopt) << c.name;
        EXPECT_EQ(exchange.peer_received, frame) << c.name;
    }
}

TEST(SecretAuthenticatorExchange, AnythingButAChallengeFirstFails)
{
    const auto authenticator = SecretAuthenticator::from_secret("");
    const std::string no_challenge = "expected authentication challenge, but no secret was required";
    const std::string nul(1, '\0');
    struct Case {
        const char* name;
        std::string peer_sends;
        bool peer_closes;
        std::string error;
    };
    // Every frame other than a challenge, and end of stream before any frame, gives the
    // no_challenge description; a Challenge whose value is not a UUID is a parse error; 300 bytes
    // with no NUL give a frame-length error.
    const Case cases[] = {
        {"hello", "{\"Hello\":2121}" + nul, false, no_challenge},
        {"heartbeat", "\"Heartbeat\"" + nul, false, no_challenge},
        {"connection", "{\"Connection\":\"" + CHALLENGE + "\"}" + nul, false, no_challenge},
        {"error", "{\"Error\":\"go away\"}" + nul, false, no_challenge},
        {"null frame", "null" + nul, false, no_challenge},
        {"close before anything", "", true, no_challenge},
        {"unparsable frame", "{\"Challenge\":\"not-a-uuid\"}" + nul, false, "unable to parse message"},
        {"over-long frame", std::string(300, 'a'), false, "frame error, invalid byte length"},
    };
    for (const auto& c : cases) {
        Exchange exchange = run_exchange(authenticator, c.peer_sends, c.peer_closes);
        EXPECT_EQ(exchange.error, c.error) << c.name;
        // In each failing case the client must write nothing before giving up.
        EXPECT_EQ(exchange.peer_received, "") << c.name << ": nothing may be sent";
    }
}

TEST(SecretAuthenticatorExchange, SilentServerTimesOut)
{
    const auto authenticator = SecretAuthenticator::from_secret("hunter2");
    // The peer neither sends nor closes, so only the authenticator's own wait limit, inside
    // run_exchange's ten seconds, can end the exchange.
    Exchange exchange = run_exchange(authenticator, "", false);
    EXPECT_EQ(exchange.error, "timed out waiting for initial message");
    EXPECT_EQ(exchange.peer_received, "");
}

}  // namespace
}  // namespace ftptunnel
