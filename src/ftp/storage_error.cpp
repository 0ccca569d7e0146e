// OS errors to storage error kinds, and the reply of each kind.
#include "ftp/storage_error.hpp"

#include <cerrno>
#include <system_error>

namespace ftptunnel::ftp {

ErrorKind error_kind(int errno_value) noexcept
{
    switch (errno_value) {
    case ENOENT:
    case EEXIST:
    case EISDIR:
    case EFBIG:
    case ESPIPE:
    case ENAMETOOLONG:
    case ELOOP:
        return ErrorKind::file_unavailable;
    case EPERM:
    case EACCES:
    case EROFS:
        return ErrorKind::permission_denied;
    case ENOTDIR:
        return ErrorKind::directory_unavailable;
    case ENOTEMPTY:
        return ErrorKind::directory_not_empty;
    case ENOSPC:
        return ErrorKind::insufficient_storage;
    case ECONNRESET:
    case ECONNABORTED:
    case EPIPE:
        return ErrorKind::connection_closed;
    default:
        return ErrorKind::local_error;
    }
}

ErrorKind error_kind(const Error& error) noexcept
{
    const std::error_code code = error.code();
    // Asio reports socket failures in the system category with errno values, so both categories carry errnos.
    if (code && (code.category() == std::generic_category() || code.category() == std::system_category()))
        return error_kind(code.value());
    return ErrorKind::local_error;
}

Reply reply_for(ErrorKind kind)
{
    switch (kind) {
    case ErrorKind::file_unavailable_transient: return {450, {"File not found"}};
    case ErrorKind::file_unavailable: return {550, {"File not found"}};
    case ErrorKind::directory_unavailable: return {550, {"Directory not found"}};
    case ErrorKind::directory_not_empty: return {550, {"Directory not empty"}};
    case ErrorKind::permission_denied: return {550, {"Permission denied"}};
    case ErrorKind::connection_closed: return {426, {"Connection closed"}};
    case ErrorKind::local_error: return {451, {"Local error"}};
    case ErrorKind::page_type_unknown: return {551, {"Page type unknown"}};
    case ErrorKind::insufficient_storage: return {452, {"Insufficient storage space"}};
    case ErrorKind::storage_exceeded: return {552, {"Exceeded storage allocation"}};
    case ErrorKind::file_name_not_allowed: return {553, {"File name not allowed"}};
    case ErrorKind::not_supported: return {502, {"Command not implemented"}};
    }
    return {451, {"Local error"}};
}

}  // namespace ftptunnel::ftp
