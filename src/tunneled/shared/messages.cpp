// The control messages' JSON: a hand-written compact writer (the bytes are part of the protocol) and strict
// readers on nlohmann's SAX interface, which report every event, so a duplicate member cannot slip through.
#include "tunneled/shared/messages.hpp"

#include <nlohmann/json.hpp>

#include <charconv>
#include <limits>
#include <type_traits>

namespace ftptunnel {
namespace {

using Json = nlohmann::json;

// The outer text of every parse failure; the reader's specific cause is nested inside it as a
// second Error.
constexpr std::string_view UNABLE_TO_PARSE = "unable to parse message";
constexpr std::string_view UTF8_BOM = "\xEF\xBB\xBF";

// ---- Writer ----------------------------------------------------------------------------------------------------

void append_string(std::string& out, std::string_view text)
{
    static constexpr char DIGITS[] = "0123456789abcdef";
    out += '"';
    for (char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (static_cast<unsigned char>(c) < 0x20) {
                out += "\\u00";
                out += DIGITS[static_cast<unsigned char>(c) >> 4];
                out += DIGITS[static_cast<unsigned char>(c) & 0x0F];
            } else {
                out += c;
            }
        }
    }
    out += '"';
}

// An absent value is written as the JSON literal null, which UpstreamReader reads back as an empty
// optional.
void append_optional_string(std::string& out, const std::optional<std::string>& text)
{
    if (text)
        append_string(out, *text);
    else
        out += "null";
}

void append_number(std::string& out, std::uint16_t value)
{
    // Eight chars are more than the five digits of 65535, so to_chars always has room and its
    // error code is left unread.
    char digits[8];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
    out.append(digits, end);
}

// Opens the one-member object of a variant with a payload: {"Name":
void open_variant(std::string& out, std::string_view name)
{
    out += "{\"";
    out += name;
    out += "\":";
}

// Quoted in the lower-case hyphenated form of to_string(), which Uuid::parse accepts back.
void append_uuid(std::string& out, const Uuid& uuid)
{
    out += '"';
    out += uuid.to_string();
    out += '"';
}

// ---- Readers ---------------------------------------------------------------------------------------------------

// Every SAX event fails unless a reader accepts it in its current state; the first failure is kept as the cause.
class StrictReader {
public:
    using number_integer_t = Json::number_integer_t;
    using number_unsigned_t = Json::number_unsigned_t;
    using number_float_t = Json::number_float_t;
    using string_t = Json::string_t;
    using binary_t = Json::binary_t;

    // Each handler here refuses its event. sax_parse is given a pointer to the derived reader, so
    // a derived handler with the same name hides these non-virtual ones. The derived handlers fall
    // back here in states where they expect nothing of that kind, so any unexpected value stops
    // the parse.
    bool null() { return reject("unexpected null"); }
    bool boolean(bool) { return reject("unexpected boolean"); }
    // A number with a minus sign arrives here rather than at number_unsigned, so this is the
    // message for negative ports.
    bool number_integer(number_integer_t) { return reject("expected an integer from 0 to 65535 without sign"); }
    bool number_unsigned(number_unsigned_t) { return reject("unexpected number"); }
    bool number_float(number_float_t, const string_t&)
    {
        return reject("expected an integer from 0 to 65535 without fraction or exponent");
    }
    bool string(string_t&) { return reject("unexpected string"); }
    bool binary(binary_t&) { return reject("unexpected binary value"); }
    bool start_object(std::size_t) { return reject("unexpected object"); }
    bool key(string_t&) { return reject("unexpected member"); }
    // Reached when an object closes before its single member was read. For example, a top-level {}
    // ends in state key and fails here.
    bool end_object() { return reject("expected exactly one member"); }
    bool start_array(std::size_t) { return reject("unexpected array"); }
    bool end_array() { return reject("unexpected end of array"); }
    // nlohmann's own syntax errors, such as truncated text, are recorded under the same first-wins
    // rule.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error)
    {
        return reject(error.what());
    }

    const std::string& failure() const noexcept { return failure_; }

protected:
    // Returning false stops sax_parse. Only the earliest reason is kept for the caller.
    bool reject(std::string why)
    {
        if (failure_.empty())
            failure_ = std::move(why);
        return false;
    }

    // 65535 converts and 65536 yields nothing, so the caller can name the refused number in its
    // error.
    static std::optional<std::uint16_t> port(number_unsigned_t value) noexcept
    {
        if (value > std::numeric_limits<std::uint16_t>::max())
            return std::nullopt;
        return static_cast<std::uint16_t>(value);
    }

private:
    std::string failure_;
};

// Server to client: "Heartbeat", or {"Variant": payload}, or null.
class DownstreamReader : public StrictReader {
public:
    // Stays empty when the whole message is the literal null, which read() then returns as an
    // empty optional.
    std::optional<DownstreamMessage> message;

    // A top-level null ends the parse without a message. In the value position only the Heartbeat
    // variant takes null, so {"Heartbeat":null} means the same as the bare string "Heartbeat".
    bool null()
    {
        if (state_ == State::start) {
            state_ = State::done;
            return true;
        }
        if (state_ == State::value && variant_ == Variant::heartbeat)
            return accept(downstream::Heartbeat{});
        return StrictReader::null();
    }
    // Only the Hello variant takes a number. {"Hello":8080} gives public_port 8080, while
    // {"Hello":70000} fails with "port 70000 out of range".
    bool number_unsigned(number_unsigned_t value)
    {
        if (state_ != State::value || variant_ != Variant::hello)
            return StrictReader::number_unsigned(value);
        auto public_port = port(value);
        if (!public_port)
            return reject("port " + std::to_string(value) + " out of range");
        return accept(downstream::Hello{*public_port});
    }
    bool string(string_t& text)
    {
        // A bare top-level string is the unit-variant form and must be exactly Heartbeat. No
        // closing brace follows it, so the state goes straight to done.
        if (state_ == State::start) {
            if (text != "Heartbeat")
                return reject("unknown unit variant \"" + text + "\"");
            state_ = State::done;
            message = downstream::Heartbeat{};
            return true;
        }
        if (state_ != State::value)
            return StrictReader::string(text);
        // Challenge and Connection take a UUID in any form Uuid::parse accepts, and Error takes
        // any text. Hello and Heartbeat refuse a string.
        switch (variant_) {
        case Variant::challenge:
        case Variant::connection: {
            auto id = Uuid::parse(text);
            if (!id)
                return reject("invalid UUID \"" + text + "\"");
            if (variant_ == Variant::challenge)
                return accept(downstream::Challenge{*id});
            return accept(downstream::Connection{*id});
        }
        case Variant::error:
            return accept(downstream::Error{std::move(text)});
        default:
            return StrictReader::string(text);
        }
    }
    // Only the outermost object is accepted; an object given as a variant's value is refused.
    bool start_object(std::size_t size)
    {
        if (state_ != State::start)
            return StrictReader::start_object(size);
        state_ = State::key;
        return true;
    }
    bool key(string_t& name)
    {
        // A second key arrives in state end, after the first value was accepted. Duplicate or
        // extra members therefore fail here instead of overwriting the message.
        if (state_ != State::key)
            return reject("more than one member");
        if (name == "Challenge")
            variant_ = Variant::challenge;
        else if (name == "Hello")
            variant_ = Variant::hello;
        else if (name == "Heartbeat")
            variant_ = Variant::heartbeat;
        else if (name == "Connection")
            variant_ = Variant::connection;
        else if (name == "Error")
            variant_ = Variant::error;
        else
            return reject("unknown variant \"" + name + "\"");
        state_ = State::value;
        return true;
    }
    bool end_object()
    {
        // The brace may close only after accept() has moved to end. An object closed while its
        // value is still awaited is refused by the base handler.
        if (state_ != State::end)
            return StrictReader::end_object();
        state_ = State::done;
        return true;
    }

private:
    // The object form runs start, key, value, end, done. The literal null and the bare Heartbeat
    // string go from start straight to done.
    enum class State { start, key, value, end, done };
    enum class Variant { none, challenge, hello, heartbeat, connection, error };

    // Stores the variant and moves to end, where only the closing brace is still acceptable.
    bool accept(DownstreamMessage parsed)
    {
        message = std::move(parsed);
        state_ = State::end;
        return true;
    }

    State state_ = State::start;
    Variant variant_ = Variant::none;
};

// Client to server: {"Authenticate": text}, {"Hello": [port, credentials or null, port or null]},
// {"Accept": uuid}, or null. Credentials: an object with at most one "username" and one "token", each text or null.
class UpstreamReader : public StrictReader {
public:
    std::optional<UpstreamMessage> message;

    // null is accepted in four places: as the whole message, as the Hello credentials (leaving
    // them absent), as a credential value (leaving that member absent), and as the static port.
    bool null()
    {
        switch (state_) {
        case State::start:
            state_ = State::done;
            return true;
        case State::hello_credentials:
            state_ = State::hello_static_port;
            return true;
        case State::credential_value:
            state_ = State::credential_key;
            return true;
        case State::hello_static_port:
            state_ = State::hello_close;
            return true;
        default:
            return StrictReader::null();
        }
    }
    // Numbers fill the first and third Hello elements in order. [21,null,2121] sets reserved_port
    // 21; the null moves on to hello_static_port; 2121 sets static_port and leaves hello_close.
    bool number_unsigned(number_unsigned_t value)
    {
        if (state_ != State::hello_reserved_port && state_ != State::hello_static_port)
            return StrictReader::number_unsigned(value);
        auto number = port(value);
        if (!number)
            return reject("port " + std::to_string(value) + " out of range");
        if (state_ == State::hello_reserved_port) {
            hello_.reserved_port = *number;
            state_ = State::hello_credentials;
        } else {
            hello_.static_port = *number;
            state_ = State::hello_close;
        }
        return true;
    }
    bool string(string_t& text)
    {
        // credential_ was pointed by the preceding key at username or token, so the text lands in
        // that member.
        if (state_ == State::credential_value) {
            *credential_ = std::move(text);
            state_ = State::credential_key;
            return true;
        }
        if (state_ != State::value)
            return StrictReader::string(text);
        if (variant_ == Variant::authenticate)
            return accept(upstream::Authenticate{std::move(text)});
        if (variant_ == Variant::accept) {
            auto id = Uuid::parse(text);
            if (!id)
                return reject("invalid UUID \"" + text + "\"");
            return accept(upstream::Accept{*id});
        }
        return StrictReader::string(text);
    }
    bool start_object(std::size_t size)
    {
        if (state_ == State::start) {
            state_ = State::key;
            return true;
        }
        // An object is accepted only as the second Hello element. Emplacing first means {} counts
        // as credentials present, with both members absent.
        if (state_ == State::hello_credentials) {
            hello_.credentials.emplace();
            state_ = State::credential_key;
            return true;
        }
        return StrictReader::start_object(size);
    }
    bool key(string_t& name)
    {
        // Each of username and token may appear once, in either order. The seen flags live in the
        // reader, and a message can hold only one credentials object.
        if (state_ == State::credential_key) {
            const bool is_username = name == "username";
            bool* seen = is_username ? &seen_username_ : name == "token" ? &seen_token_ : nullptr;
            if (!seen)
                return reject("unknown credential member \"" + name + "\"");
            if (*seen)
                return reject("duplicate credential member \"" + name + "\"");
            *seen = true;
            credential_ = is_username ? &hello_.credentials->username : &hello_.credentials->token;
            state_ = State::credential_value;
            return true;
        }
        // As downstream, a second top-level key arrives in state end and is refused.
        if (state_ != State::key)
            return reject("more than one member");
        if (name == "Authenticate")
            variant_ = Variant::authenticate;
        else if (name == "Hello")
            variant_ = Variant::hello;
        else if (name == "Accept")
            variant_ = Variant::accept;
        else
            return reject("unknown variant \"" + name + "\"");
        state_ = State::value;
        return true;
    }
    bool end_object()
    {
        // Closing the credentials object moves on to the third Hello element.
        if (state_ == State::credential_key) {
            state_ = State::hello_static_port;
            return true;
        }
        if (state_ != State::end)
            return StrictReader::end_object();
        state_ = State::done;
        return true;
    }
    bool start_array(std::size_t size)
    {
        // Only the Hello variant takes an array.
        if (state_ != State::value || variant_ != Variant::hello)
            return StrictReader::start_array(size);
        state_ = State::hello_reserved_port;
        return true;
    }
    bool end_array()
    {
        // The array may close only after all three elements. [21,null] closes in hello_static_port
        // and fails here. A fourth element meets hello_close, which no value handler accepts.
        if (state_ != State::hello_close)
            return reject("expected an array of exactly three elements");
        return accept(std::move(hello_));
    }

private:
    // The hello_ states walk the three array elements in order; credential_key and
    // credential_value alternate inside the credentials object.
    enum class State {
        start, key, value,
        hello_reserved_port, hello_credentials, credential_key, credential_value, hello_static_port, hello_close,
        end, done,
    };
    enum class Variant { none, authenticate, hello, accept };

    bool accept(UpstreamMessage parsed)
    {
        message = std::move(parsed);
        state_ = State::end;
        return true;
    }

    State state_ = State::start;
    Variant variant_ = Variant::none;
    // Filled element by element while the Hello array is read, and moved into message only at the
    // closing bracket.
    upstream::Hello hello_;
    std::optional<std::string>* credential_ = nullptr;  // the member whose value comes next
    bool seen_username_ = false;
    bool seen_token_ = false;
};

// Shared by both parse functions: the byte checks first, then one SAX pass with a fresh reader.
// Its message is returned on success, and it is empty for the literal null.
template <class Reader>
auto read(std::string_view payload) -> Result<decltype(Reader::message)>
{
    // nlohmann skips a leading byte order mark and stops at a zero byte as if the text ended there; JSON allows
    // neither.
    if (payload.starts_with(UTF8_BOM))
        return Error(std::string(UNABLE_TO_PARSE), Error("byte order mark before the value"));
    if (payload.find('\0') != std::string_view::npos)
        return Error(std::string(UNABLE_TO_PARSE), Error("zero byte in the message"));
    Reader reader;
    // The arguments select JSON, strict mode so any text after the value fails, and no comments. A
    // false result means the parser or a handler refused the input, and the reason is taken from
    // reader.failure().
    if (!Json::sax_parse(payload.begin(), payload.end(), &reader, Json::input_format_t::json, true, false))
        return Error(std::string(UNABLE_TO_PARSE), Error(reader.failure()));
    return std::move(reader.message);
}

}  // namespace

// Compact JSON with no spaces and a fixed element order. For example, reserved_port 21 with no
// credentials and static_port 2121 gives {"Hello":[21,null,2121]}, which parse_upstream reads back
// to the same value.
std::string encode(const UpstreamMessage& message)
{
    std::string out;
    std::visit(
        [&out](const auto& m) {
            using M = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<M, upstream::Authenticate>) {
                open_variant(out, "Authenticate");
                append_string(out, m.answer);
                out += '}';
            } else if constexpr (std::is_same_v<M, upstream::Hello>) {
                open_variant(out, "Hello");
                out += '[';
                append_number(out, m.reserved_port);
                out += ',';
                if (m.credentials) {
                    // Both credential members are written every time, username first, each as text
                    // or null.
                    out += "{\"username\":";
                    append_optional_string(out, m.credentials->username);
                    out += ",\"token\":";
                    append_optional_string(out, m.credentials->token);
                    out += '}';
                } else {
                    out += "null";
                }
                out += ',';
                if (m.static_port)
                    append_number(out, *m.static_port);
                else
                    out += "null";
                out += "]}";
            } else {
                static_assert(std::is_same_v<M, upstream::Accept>);
                open_variant(out, "Accept");
                append_uuid(out, m.connection_id);
                out += '}';
            }
        },
        message);
    return out;
}

// Heartbeat is written as a bare string, the unit-variant form DownstreamReader takes at the top
// level; every other variant is a one-member object, such as {"Hello":8080}.
std::string encode(const DownstreamMessage& message)
{
    std::string out;
    std::visit(
        [&out](const auto& m) {
            using M = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<M, downstream::Challenge>) {
                open_variant(out, "Challenge");
                append_uuid(out, m.challenge);
                out += '}';
            } else if constexpr (std::is_same_v<M, downstream::Hello>) {
                open_variant(out, "Hello");
                append_number(out, m.public_port);
                out += '}';
            } else if constexpr (std::is_same_v<M, downstream::Heartbeat>) {
                out += "\"Heartbeat\"";
            } else if constexpr (std::is_same_v<M, downstream::Connection>) {
                open_variant(out, "Connection");
                append_uuid(out, m.connection_id);
                out += '}';
            } else {
                static_assert(std::is_same_v<M, downstream::Error>);
                open_variant(out, "Error");
                append_string(out, m.message);
                out += '}';
            }
        },
        message);
    return out;
}

Result<std::optional<DownstreamMessage>> parse_downstream(std::string_view payload)
{
    return read<DownstreamReader>(payload);
}

Result<std::optional<UpstreamMessage>> parse_upstream(std::string_view payload)
{
    return read<UpstreamReader>(payload);
}

}  // namespace ftptunnel
