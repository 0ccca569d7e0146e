// The FTP password check takes the same path whatever the password and the candidate hold, so its time tells an
// attacker neither the password's length nor how much of a guess was right. Run under valgrind memcheck with the
// configured password and every candidate marked as undefined memory: any branch, conditional move or memory
// address that depends on their content is then reported as a use of uninitialised data, and --error-exitcode turns
// that into a failure. Only the final yes/no is declassified, because that one answer is meant to be seen.
// Outside valgrind the client requests do nothing, and the program only checks the answers.
#include "ftp/account.hpp"

#include <valgrind/memcheck.h>

#include <cstdio>
#include <string>

namespace {

// Copies, so that marking them undefined does not touch string literals. The name is not secret and stays defined.
bool check(const std::string& password, const std::string& name, const std::string& candidate)
{
    std::string secret = password;
    std::string guess = candidate;
    VALGRIND_MAKE_MEM_UNDEFINED(secret.data(), secret.size());
    const ftptunnel::ftp::Account account("alice", secret);
    // Whatever the account keeps of the password (its length included) is secret as well.
    VALGRIND_MAKE_MEM_UNDEFINED(&account, sizeof account);
    VALGRIND_MAKE_MEM_UNDEFINED(guess.data(), guess.size());
    bool matched = account.matches(name, guess);
    VALGRIND_MAKE_MEM_DEFINED(&matched, sizeof matched);
    return matched;
}

}  // namespace

int main()
{
    const std::string password = "correct horse battery staple";
    struct Case {
        const char* what;
        std::string name;
        std::string candidate;
        bool expected;
    };
    const Case cases[] = {
        {"the password", "alice", password, true},
        {"equal length, wrong first byte", "alice", "Xorrect horse battery staple", false},
        {"equal length, wrong last byte", "alice", password.substr(0, password.size() - 1) + "X", false},
        {"a right prefix, shorter", "alice", password.substr(0, 10), false},
        {"the password and more", "alice", password + "!", false},
        {"empty", "alice", "", false},
        {"much longer, no right prefix", "alice", std::string(300, 'z'), false},
        {"right password, wrong name", "alicf", password, false},
    };
    int failures = 0;
    for (const Case& c : cases) {
        if (check(password, c.name, c.candidate) != c.expected) {
            std::fprintf(stderr, "wrong answer for %s\n", c.what);
            ++failures;
        }
    }
    // The password's own length must not matter either: a short and a long configured password.
    for (const std::string& other : {std::string("p"), std::string(200, 'q')}) {
        if (!check(other, "alice", other) || check(other, "alice", password)) {
            std::fprintf(stderr, "wrong answer for a %zu-byte password\n", other.size());
            ++failures;
        }
    }
    if (RUNNING_ON_VALGRIND == 0)
        std::fprintf(stderr, "note: not under valgrind, so only the answers were checked\n");
    return failures == 0 ? 0 : 1;
}
