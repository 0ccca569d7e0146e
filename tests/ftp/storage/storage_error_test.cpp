// OS errors through error kinds to the replies a client sees.
#include "ftp/storage.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <ios>
#include <string>
#include <system_error>
#include <vector>

namespace ftptunnel::ftp {
namespace {

struct ReplyCase {
    const char* name;
    int code;
    const char* text;
};

// A reply must carry exactly one line equal to text; a multi-line reply or extra lines fail the
// comparison.
void expect_reply(const Reply& reply, int code, const char* text, const char* name)
{
    EXPECT_EQ(reply.code, code) << name;
    EXPECT_EQ(reply.lines, std::vector<std::string>{text}) << name;
}

// The table shows that several unrelated errnos share "550 File not found". Any errno not listed,
// such as EDQUOT, EBUSY, EXDEV or ENOSYS, falls through to 451 Local error.
TEST(StorageError, EveryErrnoOfTheTableReachesItsReply)
{
    struct Case {
        const char* name;
        int errno_value;
        int code;
        const char* text;
    };
    const Case cases[] = {
        {"no such file", ENOENT, 550, "File not found"},
        {"file exists", EEXIST, 550, "File not found"},
        {"is a directory", EISDIR, 550, "File not found"},
        {"file too large", EFBIG, 550, "File not found"},
        {"illegal seek", ESPIPE, 550, "File not found"},
        {"name too long", ENAMETOOLONG, 550, "File not found"},
        {"symlink loop", ELOOP, 550, "File not found"},
        {"not permitted", EPERM, 550, "Permission denied"},
        {"access denied", EACCES, 550, "Permission denied"},
        {"read-only fs", EROFS, 550, "Permission denied"},
        {"not a directory", ENOTDIR, 550, "Directory not found"},
        {"not empty", ENOTEMPTY, 550, "Directory not empty"},
        {"disk full", ENOSPC, 452, "Insufficient storage space"},
        {"reset", ECONNRESET, 426, "Connection closed"},
        {"aborted", ECONNABORTED, 426, "Connection closed"},
        {"broken pipe", EPIPE, 426, "Connection closed"},
        {"quota is not in the table", EDQUOT, 451, "Local error"},
        {"busy", EBUSY, 451, "Local error"},
        {"escape refused", EXDEV, 451, "Local error"},
        {"no openat2", ENOSYS, 451, "Local error"},
    };
    for (const Case& c : cases) {
        // Each errno is checked twice: once as a bare value, and once inside an Error wrapped by
        // another Error. The second check means error_kind must look through the outer layer to
        // the inner code.
        expect_reply(reply_for(error_kind(c.errno_value)), c.code, c.text, c.name);
        // generic_category marks the value as a POSIX errno, which the foreign-category test below
        // shows is required for mapping.
        const Error wrapped("could not open /x", std::error_code(c.errno_value, std::generic_category()));
        expect_reply(reply_for(error_kind(Error("outer layer", wrapped))), c.code, c.text, c.name);
    }
}

// These kinds have no errno in the table above, so their replies are checked from the kind
// directly.
TEST(StorageError, KindsWithoutAnErrnoHaveTheirReplies)
{
    struct Case {
        const char* name;
        ErrorKind kind;
        int code;
        const char* text;
    };
    const Case cases[] = {
        {"transient", ErrorKind::file_unavailable_transient, 450, "File not found"},
        {"page type", ErrorKind::page_type_unknown, 551, "Page type unknown"},
        {"allocation", ErrorKind::storage_exceeded, 552, "Exceeded storage allocation"},
        {"file name", ErrorKind::file_name_not_allowed, 553, "File name not allowed"},
        {"unsupported", ErrorKind::not_supported, 502, "Command not implemented"},
    };
    for (const Case& c : cases)
        expect_reply(reply_for(c.kind), c.code, c.text, c.name);
}

TEST(StorageError, ErrorsWithoutAnOsCodeAreLocal)
{
    // An Error built from text alone has no code at all and lands on local_error.
    EXPECT_EQ(error_kind(Error("no code at all")), ErrorKind::local_error);
    // A value from another category is no errno, even when it equals one.
    const Error foreign = Error::from_code(std::error_code(ENOENT, std::iostream_category()));
    EXPECT_EQ(error_kind(foreign), ErrorKind::local_error);
    // Asio puts socket errors in the system category.
    const Error socket = Error::from_code(std::error_code(ECONNRESET, std::system_category()));
    EXPECT_EQ(error_kind(socket), ErrorKind::connection_closed);
}

}  // namespace
}  // namespace ftptunnel::ftp
