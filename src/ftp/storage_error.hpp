// What a failed storage operation means to an FTP client: the error kinds, how OS errors map onto them, and the
// reply each kind gets.
#pragma once

#include "ftp/reply.hpp"
#include "tunneled/shared/error.hpp"

namespace ftptunnel::ftp {

// What a failed storage operation means to the client.
enum class ErrorKind {
    file_unavailable_transient,  // 450 File not found
    file_unavailable,            // 550 File not found
    directory_unavailable,       // 550 Directory not found
    directory_not_empty,         // 550 Directory not empty
    permission_denied,           // 550 Permission denied
    connection_closed,           // 426 Connection closed
    local_error,                 // 451 Local error
    page_type_unknown,           // 551 Page type unknown
    insufficient_storage,        // 452 Insufficient storage space
    storage_exceeded,            // 552 Exceeded storage allocation
    file_name_not_allowed,       // 553 File name not allowed
    not_supported,               // 502 Command not implemented
};

ErrorKind error_kind(int errno_value) noexcept;
// The kind of a failed operation: from the errno that the error (or its nearest cause) carries; local error if none.
ErrorKind error_kind(const Error& error) noexcept;
Reply reply_for(ErrorKind kind);

}  // namespace ftptunnel::ftp
