// Runs a fuzz target's entry function as a plain test: over inputs that have broken parsers before, and over the
// target's seed corpus, so that the normal build exercises every fuzz target without libFuzzer.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

// Declared here but not defined: the fuzz target linked with this test supplies it, so the same
// replay cases run through that target's entry function.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

// Passes every byte of the string, embedded NULs included, with its full size, and hands back the
// target's return value, which the tests below expect to be 0.
int feed(const std::string& input)
{
    return LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
}

// Each case is a (name, bytes) pair so that a failure names its input; literals with embedded NULs
// use the s suffix or explicit lengths so that the NUL does not cut the string short.
std::vector<std::pair<std::string, std::string>> nasty_inputs()
{
    using namespace std::string_literals;
    std::string every_byte;
    for (int b = 0; b < 256; ++b)
        every_byte += static_cast<char>(b);
    std::string noise(20000, '\0');
    // A fixed seed makes the noise the same on every run, so a failure it finds repeats.
    std::mt19937 generator(7);
    for (auto& c : noise)
        c = static_cast<char>(generator());
    return {
        {"empty", ""},
        {"lone zero byte", "\0"s},
        {"zero bytes", std::string(1000, '\0')},
        {"every byte value", every_byte},
        {"every byte value reversed", std::string(every_byte.rbegin(), every_byte.rend())},
        {"257 bytes without delimiter", std::string(257, 'x')},
        {"256 bytes and delimiter", std::string(256, 'x') + '\0'},
        {"long line", std::string(100000, 'A')},
        {"many line ends", [] {
             std::string s;
             for (int i = 0; i < 1000; ++i)
                 s += "\r\n";
             return s;
         }()},
        {"ftp commands", "USER anonymous\r\nPASS x\r\nCWD ../../..\r\nLIST -la\r\nRETR \xff\xfe\r\nQUIT\r\n"},
        {"deep arrays", std::string(50000, '[')},
        {"deep objects", [] {
             std::string s;
             for (int i = 0; i < 5000; ++i)
                 s += "{\"Error\":";
             return s;
         }()},
        {"huge number", R"({"Hello":)" + std::string(5000, '9') + "}"},
        {"escaped nul", R"({"Error":"\u0000"})"},
        {"lone surrogate", R"({"Error":"\udc00\ud800"})"},
        {"invalid utf-8", "{\"Error\":\"\xc0\x80\xed\xa0\x80\xf8\x88\x80\x80\x80\"}"},
        {"byte order mark", "\xEF\xBB\xBF{\"Hello\":1}"},
        {"duplicate member", R"({"Hello":1,"Hello":2})"},
        {"credentials twice", R"({"Hello":[0,{"token":"a","token":"b"},1]})"},
        {"valid hello", R"({"Hello":[0,{"username":"u","token":"t"},2121]})"},
        {"valid connection", R"({"Connection":"urn:uuid:6f1c2a3e-9b4d-4e2f-8a7c-1d3e5f709b21"})"},
        {"frames and close", "\x05{\"a\":\0\xff"s},
        {"noise", noise},
    };
}

TEST(FuzzReplay, NastyInputs)
{
    for (const auto& [name, input] : nasty_inputs()) {
        // Attaches the case name to any gtest failure reported during this iteration.
        SCOPED_TRACE(name);
        EXPECT_EQ(feed(input), 0);
    }
}

TEST(FuzzReplay, SeedCorpus)
{
    // The corpus directory comes from the FUZZ_CORPUS_DIR macro, which must expand to something a
    // filesystem path can be built from.
    const std::filesystem::path corpus = FUZZ_CORPUS_DIR;
    // A missing corpus skips the test instead of failing it, so the replay still runs where no
    // corpus exists.
    if (!std::filesystem::is_directory(corpus))
        GTEST_SKIP() << "no seed corpus at " << corpus;
    // Only the directory's direct entries are visited, in unspecified order.
    for (const auto& entry : std::filesystem::directory_iterator(corpus)) {
        SCOPED_TRACE(entry.path().string());
        // Binary mode and istreambuf_iterator read the whole file unchanged, NUL and line-end
        // bytes included.
        std::ifstream file(entry.path(), std::ios::binary);
        std::string input((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        EXPECT_EQ(feed(input), 0);
    }
}

}  // namespace
