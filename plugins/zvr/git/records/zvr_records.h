#pragma once
// The one message form of everything the workspace records keep in git
// (claims and released notices as record commits; releases, state moves and
// baselines as annotated tags): a human subject, an optional body and one
// trailer line carrying the machine-readable record as JSON. Also the
// encoding that turns an item id into one component of a reference name.
// Free functions without state; any thread may call them.

#include <string>

#include <nlohmann/json.hpp>

// The trailer key; it must begin a line of the message.
inline constexpr const char* ZVR_RECORD_KEY = "Ostrel-ZVR-Record: ";

// The title and "\n\n"; the body and "\n\n" when the body is not empty; then
// ZVR_RECORD_KEY, the record as compact JSON (keys in byte order, non-ASCII
// kept as UTF-8, invalid UTF-8 replaced by U+FFFD) and "\n". Nothing of the
// title or the body is trimmed, escaped or checked.
std::string ZvrRecordMessage( const std::string& aTitle, const std::string& aBody,
                              const nlohmann::json& aRecord );

// The record of a commit or tag message: the JSON value after the last
// ZVR_RECORD_KEY that begins a line (not the message's first line), up to
// the end of that line. A null value when there is no such line or its text
// is not exactly one JSON value (surrounding spaces, tabs and carriage
// returns allowed); any JSON type otherwise.
nlohmann::json ZvrReadRecordTrailer( const std::string& aMessage );

// A-Z, a-z, 0-9, "_" and "-" stay; every other byte becomes "%" and two
// upper-case hexadecimal digits. An encoding longer than 200 bytes becomes
// "%H" + the 40 lower-case digits of the git blob id of the raw item id, a
// form that is never decoded and never collides with the plain one. The
// result is always one valid component of a reference name.
std::string ZvrEncodeItemId( const std::string& aItemId );

// The plain encoding undone: "%" and two hexadecimal digits of either case
// give their byte; a "%" without two such digits after it stays as it is, so
// the long form comes back unchanged. The result may not be UTF-8.
std::string ZvrDecodeItemId( const std::string& aEncoded );

// The string member of that key of a record object; "" when the record is
// no object, lacks the key, holds no string there or a text that is not
// valid UTF-8.
std::string recordString( const nlohmann::json& aRecord, const std::string& aKey );
