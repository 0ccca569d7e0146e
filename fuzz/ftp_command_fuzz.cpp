// libFuzzer entry for the FTP command-line parser: any bytes a client sends as one line.
#include "ftp/command.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace ftptunnel::ftp;
    const std::string_view line(reinterpret_cast<const char*>(data), size);
    const auto command = parse_command(line);

    // The argument is a view into the line, and the word is at most as long as the line.
    if (!command.argument.empty() &&
        (command.argument.data() < line.data() || command.argument.data() + command.argument.size() > line.data() + size))
        std::abort();
    if (command.word.size() > size)
        std::abort();
    for (const char c : command.word) {
        if (c >= 'a' && c <= 'z')
            std::abort();  // words are upper-cased
    }
    const bool valid = is_valid_utf8(line);
    if (valid && !(is_valid_utf8(command.word) && is_valid_utf8(command.argument)) && line.find('\xff') == line.npos)
        std::abort();  // splitting a valid line at a space never breaks a character
    if (const auto verb = verb_of(command.word))
        (void)allowed_before_login(*verb);
    return 0;
}
