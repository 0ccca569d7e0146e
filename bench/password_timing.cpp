// Does the FTP password check take the same time whatever part of a wrong guess is right? Measures the median time
// of Account::matches for wrong candidates with no, half and all-but-the-last byte of the password right, and with
// the configured password shorter, equal or longer than the candidate, each as a ratio to the first case of its
// group (1.00 means no difference). A naive check (the password kept as text, compared with ==, which stops at a
// length mismatch and at the first differing byte) is measured in the same run as the peer that does leak.
//
// Standalone, not part of bench/run or the tests. From the project root:
//   g++ -std=c++20 -O2 -Isrc bench/password_timing.cpp src/ftp/account.cpp -lcrypto -o /tmp/password_timing
//   /tmp/password_timing            # optional argument: rounds per case (default 301)
// On a shared machine the ratios wander by a few percent; the naive peer's prefix ratios show what a leak looks
// like at the same noise level.
#include "ftp/account.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using Check = std::function<bool(std::string_view)>;

volatile int sink = 0;

// The naive peer: what a straightforward implementation would do.
class NaiveAccount {
public:
    explicit NaiveAccount(std::string password) : password_(std::move(password)) {}
    bool matches(std::string_view candidate) const { return candidate == password_; }

private:
    std::string password_;
};

struct Case {
    Case(std::string label_, Check check_, std::string candidate_)
        : label(std::move(label_)), check(std::move(check_)), candidate(std::move(candidate_))
    {
    }
    std::string label;
    Check check;
    std::string candidate;
    std::size_t batch = 1;
    std::vector<double> samples;  // nanoseconds per call, one per round
};

double time_batch(const Case& c)
{
    const auto start = Clock::now();
    int matched = 0;
    for (std::size_t i = 0; i < c.batch; ++i)
        matched += c.check(c.candidate);
    const auto elapsed = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
    sink = sink + matched;
    return elapsed / static_cast<double>(c.batch);
}

// Enough calls per batch for about half a millisecond, so the clock's own cost does not matter.
void calibrate(Case& c)
{
    c.batch = 1;
    while (c.batch < (std::size_t{1} << 24)) {
        const auto start = Clock::now();
        time_batch(c);
        if (Clock::now() - start > std::chrono::microseconds(500))
            break;
        c.batch *= 2;
    }
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Rounds visit every case of a group in turn, so drift in the machine's speed falls on all of them alike.
void run_group(const char* title, std::vector<Case>& cases, int rounds)
{
    for (auto& c : cases)
        calibrate(c);
    for (int round = 0; round < rounds; ++round)
        for (auto& c : cases)
            c.samples.push_back(time_batch(c));
    const double base = median(cases.front().samples);
    std::printf("%s\n", title);
    for (const auto& c : cases) {
        const double m = median(c.samples);
        std::printf("  %-52s %10.1f ns   ratio %5.2f\n", c.label.c_str(), m, m / base);
    }
}

std::string wrong_at(std::string text, std::size_t index)
{
    text[index] = static_cast<char>(text[index] ^ 0x55);
    return text;
}

}  // namespace

int main(int argc, char** argv)
{
    const int rounds = argc > 1 ? std::max(3, std::atoi(argv[1])) : 301;
    std::printf("median time per check over %d rounds; ratio to the first line of each group\n\n", rounds);

    for (const std::size_t length : {24, 1024}) {
        std::string password;
        for (std::size_t i = 0; i < length; ++i)
            password += static_cast<char>('a' + i % 26);
        const ftptunnel::ftp::Account account("alice", password);
        const NaiveAccount naive(password);
        const std::pair<const char*, Check> checks[] = {
            {"account", [&](std::string_view c) { return account.matches("alice", c); }},
            {"naive ==", [&](std::string_view c) { return naive.matches(c); }},
        };
        for (const auto& [name, check] : checks) {
            std::vector<Case> prefix;
            prefix.emplace_back("no byte right", check, wrong_at(password, 0));
            prefix.emplace_back("first half right", check, wrong_at(password, length / 2));
            prefix.emplace_back("all but the last byte right", check, wrong_at(password, length - 1));
            const std::string title =
                std::string(name) + ": wrong guesses of a " + std::to_string(length) + "-byte password";
            run_group(title.c_str(), prefix, rounds);
        }
    }
    std::printf("\n");

    // The password's length against one fixed wrong guess of 1024 bytes that shares all but its last byte with the
    // 1024-byte password: only the guess's own length, which its sender knows, may change the time.
    const std::string guess = std::string(1023, 'y') + 'z';
    std::vector<std::string> passwords{std::string(1024, 'y'), std::string(1023, 'y'), std::string(16, 'y'),
                                       std::string(2048, 'y')};
    std::vector<ftptunnel::ftp::Account> accounts;
    std::vector<NaiveAccount> naives;
    for (const auto& p : passwords) {
        accounts.emplace_back("alice", p);
        naives.emplace_back(p);
    }
    for (const bool naive : {false, true}) {
        std::vector<Case> lengths;
        for (std::size_t i = 0; i < passwords.size(); ++i) {
            Check check = naive ? Check([&, i](std::string_view c) { return naives[i].matches(c); })
                                : Check([&, i](std::string_view c) { return accounts[i].matches("alice", c); });
            lengths.emplace_back("password of " + std::to_string(passwords[i].size()) + " bytes", check, guess);
        }
        run_group(naive ? "naive ==: a 1024-byte wrong guess against passwords of other lengths"
                        : "account: a 1024-byte wrong guess against passwords of other lengths",
                  lengths, rounds);
    }
    return 0;
}
