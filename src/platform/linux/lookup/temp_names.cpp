// The form of the names new copies take for a while: never listed, whoever's they are.
#include "lookup/lookup.h"

namespace {

constexpr std::size_t TOKEN_DIGITS = HOST_TEMP_TOKEN_DIGITS;

bool all_of(std::string_view s, bool (*ok)(char))
{
    // A serial of just 'l' is empty once the letter is stripped, and the loop alone would accept
    // it.
    if (s.empty())
        return false;
    for (char c : s)
        if (!ok(c))
            return false;
    return true;
}

bool token_digit(char c)
{
    // Thirty-two digits, lower case only: 'w' and 'A' both fail.
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'v');
}

bool digit(char c)
{
    return c >= '0' && c <= '9';
}

}  // namespace

bool host_is_temp_name(std::string_view name)
{
    std::string_view prefix(HOST_TEMP_PREFIX);
    std::string_view suffix(HOST_TEMP_SUFFIX);
    // The 2 covers the '-' and at least one serial character; with the length checked first,
    // prefix and suffix cannot overlap and the index below stays in range.
    if (name.size() < prefix.size() + TOKEN_DIGITS + 2 + suffix.size() ||
        name.substr(0, prefix.size()) != prefix ||
        name.substr(name.size() - suffix.size()) != suffix)
        return false;
    std::string_view rest = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    if (!all_of(rest.substr(0, TOKEN_DIGITS), token_digit) || rest[TOKEN_DIGITS] != '-')
        return false;
    std::string_view serial = rest.substr(TOKEN_DIGITS + 1);
    if (!serial.empty() && serial[0] == 'l')
        serial.remove_prefix(1);
    // The limit leaves out the 'l': 'l' and ten digits pass, eleven digits do not.
    return all_of(serial, digit) && serial.size() <= 10;
}
