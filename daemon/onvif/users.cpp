// SPDX-License-Identifier: MIT
#include "users.hpp"

#include "regular_file.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>
#include <ctime>
#include <sys/stat.h>
#include <vector>

namespace kirvaned::onvif {
namespace {

// Checks who a client is against names and passwords read from a private file, by a SOAP token or
// by an HTTP Digest answer. Load fills passwords_, which both checks then read. Check proves the
// password first, then the token's age, then that its nonce and time are new, and keeps accepted
// digest tokens in seen_ and seenOrder_, which hold the same keys. Challenge has to come before
// CheckDigest, which accepts an answer only to a nonce still in challenges_. Old entries are
// dropped during these calls, as no timer does it, and nothing here takes a lock.
constexpr std::size_t MaxUsersFileBytes = 64 * 1024;
// Challenges outstanding at once; the oldest goes first.
constexpr std::size_t MaxChallenges = 1024;
// Tokens remembered at once (a few hundred bytes each): beyond, the oldest
// is forgotten before its time.
constexpr std::size_t MaxRemembered = 200000;
// Sent in the challenge and hashed again in CheckDigest: the two must be the same text, or no
// answer matches.
constexpr const char* Realm = "kirvaned";

// The result is raw bytes, 16 for MD5 and 20 for SHA-1, and may hold zeros; callers turn it into
// text with Hex or EncodeBase64.
std::string Hash(const EVP_MD* kind, const std::string& data)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), digest, &length, kind, nullptr);
    return std::string(reinterpret_cast<const char*>(digest), length);
}

std::string Hex(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (const char c : bytes) {
        // The cast matters where char is signed: byte 0xAF gives "af".
        text += digits[(static_cast<unsigned char>(c) >> 4) & 15];
        text += digits[static_cast<unsigned char>(c) & 15];
    }
    return text;
}

bool DecodeBase64(const std::string& text, std::string& bytes)
{
    // Base64 comes in groups of four characters, and the cap bounds the buffer below to 769 bytes.
    if (text.size() % 4 != 0 || text.size() > 1024)
        return false;
    std::vector<unsigned char> out(text.size() / 4 * 3 + 1);
    const int length =
        EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (length < 0)
        return false;
    // "YQ==" decodes to 3 bytes, and its two '=' bring the size down to the 1 byte that was
    // encoded.
    std::size_t size = static_cast<std::size_t>(length);
    // EVP_DecodeBlock counts the padding's bytes as zeros.
    for (std::size_t i = text.size(); i > 0 && text[i - 1] == '=' && size > 0; --i)
        --size;
    bytes.assign(reinterpret_cast<const char*>(out.data()), size);
    return true;
}

std::string EncodeBase64(const std::string& bytes)
{
    // Four characters for every three bytes begun, and one for the zero EVP_EncodeBlock writes at
    // the end: a 20-byte SHA-1 digest needs 28 + 1. The returned length leaves that zero out.
    std::vector<unsigned char> out(4 * ((bytes.size() + 2) / 3) + 1);
    const int length = EVP_EncodeBlock(out.data(), reinterpret_cast<const unsigned char*>(bytes.data()),
                                       static_cast<int>(bytes.size()));
    return std::string(reinterpret_cast<const char*>(out.data()), static_cast<std::size_t>(length));
}

// Takes as long for any two texts of a length.
bool Same(const std::string& given, const std::string& expected)
{
    // Bits are only ever added to this, so texts of different lengths stay different whatever the
    // loop finds. Bytes missing from `given` are compared as 0.
    unsigned char difference = given.size() == expected.size() ? 0 : 1;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const unsigned char other = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
        difference |= static_cast<unsigned char>(other ^ static_cast<unsigned char>(expected[i]));
    }
    return difference == 0;
}

// xs:dateTime in UTC as the clients write it: 2026-12-21T18:40:00Z, with
// or without a fraction of a second.
bool ParseCreated(const std::string& text, std::chrono::system_clock::time_point& when)
{
    std::tm parts{};
    int consumed = 0;
    // %n does not count in sscanf's result, so 6 means that every number was read. For
    // 2026-12-21T18:40:00Z it sets `consumed` to 19, which leaves "Z".
    if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &parts.tm_year, &parts.tm_mon, &parts.tm_mday,
                    &parts.tm_hour, &parts.tm_min, &parts.tm_sec, &consumed) != 6)
        return false;
    std::string rest = text.substr(static_cast<std::size_t>(consumed));
    if (!rest.empty() && rest[0] == '.') {
        // The fraction is dropped, not rounded: ".250Z" becomes "Z". With nothing after the digits
        // the rest is empty, and the zone test below refuses it.
        const auto end = rest.find_first_not_of("0123456789", 1);
        rest = end == std::string::npos ? std::string() : rest.substr(end);
    }
    if (rest != "Z" && rest != "+00:00")
        return false;
    // std::tm counts years from 1900 and months from 0, so 2026 and 12 become 126 and 11.
    parts.tm_year -= 1900;
    parts.tm_mon -= 1;
    // timegm takes the parts as UTC; mktime would shift them by the device's own time zone.
    const std::time_t seconds = timegm(&parts);
    if (seconds == static_cast<std::time_t>(-1))
        return false;
    when = std::chrono::system_clock::from_time_t(seconds);
    return true;
}

// The value of `key` in a Digest header (key="value" or key=value).
std::string DigestField(const std::string& header, const std::string& key)
{
    std::size_t at = 0;
    while ((at = header.find(key, at)) != std::string::npos) {
        // The key must begin a field: a search for "nonce" also hits the end of "cnonce", where
        // the 'c' before it rules it out and the search goes on.
        const bool starts = at == 0 || header[at - 1] == ' ' || header[at - 1] == ',';
        std::size_t after = at + key.size();
        while (after < header.size() && header[after] == ' ')
            ++after;
        if (starts && after < header.size() && header[after] == '=') {
            ++after;
            while (after < header.size() && header[after] == ' ')
                ++after;
            if (after < header.size() && header[after] == '"') {
                const auto close = header.find('"', after + 1);
                return close == std::string::npos ? std::string() : header.substr(after + 1, close - after - 1);
            }
            // An unquoted value such as nc=00000001 runs to the next comma or the header's end,
            // less the spaces behind it.
            const auto end = header.find(',', after);
            std::string value = header.substr(after, end == std::string::npos ? std::string::npos : end - after);
            while (!value.empty() && value.back() == ' ')
                value.pop_back();
            return value;
        }
        at += key.size();
    }
    return {};
}

}  // namespace

const char* VerdictText(Verdict verdict)
{
    switch (verdict) {
    case Verdict::Accepted:
        return "accepted";
    // Both share one text, so the words of a refusal do not tell whether the name exists.
    case Verdict::NoSuchUser:
    case Verdict::WrongPassword:
        return "wrong user name or password";
    case Verdict::Replayed:
        return "this token was used before";
    case Verdict::Stale:
        // The 5 minutes are TokenWindow written out: change the two together.
        return "the token's created time is more than 5 minutes off this device's clock (see GetSystemDateAndTime)";
    case Verdict::Unchallenged:
        return "no such challenge, or it expired: answer the new one";
    }
    // Reached only by a value outside the enum.
    return "refused";
}

bool Users::Load(const std::string& path, std::string& error)
{
    kirvane_tool::RegularFile file;
    if (!kirvane_tool::ReadRegularFile(path, true, MaxUsersFileBytes, file)) {
        switch (file.problem) {
        case kirvane_tool::FileProblem::NotRegular:
            error = "the ONVIF users file " + path + " is not a regular file";
            break;
        case kirvane_tool::FileProblem::TooLarge:
            // The size is MaxUsersFileBytes in words and has to follow it.
            error = "the ONVIF users file " + path + " holds more than 64 KiB";
            break;
        default:
            error = "cannot read the ONVIF users file " + path + ": " + std::strerror(file.error);
        }
        return false;
    }
    // Any permission bit for group or others refuses the file: 0600 passes, 0640 does not.
    if ((file.mode & (S_IRWXG | S_IRWXO)) != 0) {
        error = "the ONVIF users file " + path +
                " can be read by others than its owner, and holds passwords: chmod 600 " + path;
        return false;
    }
    std::size_t start = 0;
    int number = 0;
    while (start < file.text.size()) {
        auto end = file.text.find('\n', start);
        // A last line without a newline ends at the end of the text; `start` then lands past it
        // and the loop stops.
        if (end == std::string::npos)
            end = file.text.size();
        std::string line = file.text.substr(start, end - start);
        start = end + 1;
        ++number;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty() || line[0] == '#')
            continue;
        // The first colon splits the line, so a password may hold colons: "admin:a:b" gives the
        // password "a:b". Spaces are kept on both sides.
        const auto colon = line.find(':');
        // An empty name or an empty password is refused, so every stored password has at least one
        // character.
        if (colon == 0 || colon == std::string::npos || colon + 1 == line.size()) {
            error = "the ONVIF users file " + path + ", line " + std::to_string(number) +
                    ": give name:password (the password is not shown)";
            return false;
        }
        // A name given twice keeps the password of its later line.
        passwords_[line.substr(0, colon)] = line.substr(colon + 1);
    }
    if (passwords_.empty()) {
        error = "the ONVIF users file " + path + " names no user: give lines name:password";
        return false;
    }
    return true;
}

// Drops from the front until it is young enough and the count fits, and erases each key from seen_
// too. A token may be made 300 s ahead of the clock and stays acceptable until 300 s after its
// created time, up to 600 s after it was first taken. Hence twice TokenWindow: forgetting it
// sooner would let it pass again.
void Users::Forget(std::chrono::steady_clock::time_point now)
{
    while (!seenOrder_.empty() &&
           (now - seenOrder_.front().first > 2 * TokenWindow || seenOrder_.size() > MaxRemembered)) {
        seen_.erase(seenOrder_.front().second);
        seenOrder_.pop_front();
    }
}

// The map is ordered by nonce, not by age, so each call looks at every challenge.
void Users::ForgetChallenges(std::chrono::steady_clock::time_point now)
{
    for (auto each = challenges_.begin(); each != challenges_.end();)
        each = now - each->second.at > TokenWindow ? challenges_.erase(each) : std::next(each);
}

// The password is proved before anything else is told or stored: a token with a wrong one learns
// nothing of its age and takes no room in seen_. A text password may come without a created time,
// and is not remembered.
Verdict Users::Check(const UsernameToken& token, std::chrono::system_clock::time_point now)
{
    const auto found = passwords_.find(token.user);
    // The same work for a name that is not there.
    const std::string password = found == passwords_.end() ? std::string() : found->second;
    bool right = false;
    if (token.digest) {
        std::string nonce;
        if (!DecodeBase64(token.nonce, nonce))
            return Verdict::WrongPassword;
        // The digest is Base64 of SHA-1 over the decoded nonce, the created time exactly as sent,
        // and the password.
        right = Same(token.password, EncodeBase64(Hash(EVP_sha1(), nonce + token.created + password)));
    } else {
        right = Same(token.password, password);
    }
    // Asked only after the digest is made, so that an unknown name costs the same hashing; `right`
    // has no say here.
    if (found == passwords_.end())
        return Verdict::NoSuchUser;
    if (!right)
        return Verdict::WrongPassword;
    // With the clock at 18:40:00, times from 18:35:00 to 18:45:00 pass. A digest token without a
    // created time fails to parse and is Stale.
    if (!token.created.empty() || token.digest) {
        std::chrono::system_clock::time_point created;
        if (!ParseCreated(token.created, created) || created > now + TokenWindow || created < now - TokenWindow)
            return Verdict::Stale;
    }
    if (token.digest) {
        // Ages are counted on the steady clock, so setting the device's time neither keeps nor
        // drops remembered tokens.
        const auto steady = std::chrono::steady_clock::now();
        Forget(steady);
        auto key = std::make_pair(token.nonce, token.created);
        // The insert is test and record in one. A repeat returns before seenOrder_ is touched, so
        // the token's age still counts from its first use.
        if (!seen_.insert(key).second)
            return Verdict::Replayed;
        seenOrder_.emplace_back(steady, std::move(key));
    }
    return Verdict::Accepted;
}

std::string Users::Challenge()
{
    const auto now = std::chrono::steady_clock::now();
    ForgetChallenges(now);
    // Expired challenges went first; this makes room for the new one, so the map never holds more
    // than MaxChallenges.
    while (challenges_.size() >= MaxChallenges) {
        auto oldest = challenges_.begin();
        for (auto each = challenges_.begin(); each != challenges_.end(); ++each)
            if (each->second.at < oldest->second.at)
                oldest = each;
        challenges_.erase(oldest);
    }
    unsigned char random[16];
    RAND_bytes(random, sizeof random);
    // 16 bytes become 32 hex digits, which need no escaping inside the header's quotes.
    const std::string nonce = Hex(std::string(reinterpret_cast<const char*>(random), sizeof random));
    // With the count at 0, the first answer, nc=00000001, is higher and passes.
    challenges_[nonce] = Outstanding{now, 0};
    return std::string("Digest realm=\"") + Realm + "\", qop=\"auth\", algorithm=MD5, nonce=\"" + nonce + "\"";
}

Verdict Users::CheckDigest(const std::string& authorization, const std::string& method, std::string& user)
{
    if (authorization.compare(0, 7, "Digest ") != 0)
        return Verdict::WrongPassword;
    // Set before the checks, so the caller has the claimed name even when the answer is refused.
    user = DigestField(authorization, "username");
    const std::string nonce = DigestField(authorization, "nonce");
    const std::string uri = DigestField(authorization, "uri");
    const std::string qop = DigestField(authorization, "qop");
    const std::string nc = DigestField(authorization, "nc");
    const std::string cnonce = DigestField(authorization, "cnonce");
    const std::string response = DigestField(authorization, "response");
    const auto found = passwords_.find(user);
    const std::string password = found == passwords_.end() ? std::string() : found->second;
    // The expected response is built as the client builds it: one hash over name, realm and
    // password, one over method and uri, then one joining both with the nonce. With a qop, nc,
    // cnonce and qop go in as well, in the text form they were sent.
    const std::string first = Hex(Hash(EVP_md5(), user + ":" + Realm + ":" + password));
    const std::string second = Hex(Hash(EVP_md5(), method + ":" + uri));
    const std::string expected =
        qop.empty() ? Hex(Hash(EVP_md5(), first + ":" + nonce + ":" + second))
                    : Hex(Hash(EVP_md5(), first + ":" + nonce + ":" + nc + ":" + cnonce + ":" + qop + ":" + second));
    const bool right = Same(response, expected);
    if (found == passwords_.end())
        return Verdict::NoSuchUser;
    if (!right)
        return Verdict::WrongPassword;
    // A challenge lives TokenWindow from its issue; answers do not renew it. A client with the
    // right password then gets Unchallenged and can answer a new one.
    ForgetChallenges(std::chrono::steady_clock::now());
    const auto given = challenges_.find(nonce);
    if (given == challenges_.end())
        return Verdict::Unchallenged;
    // Each answer to a challenge counts on: a count seen before is a replay.
    const std::uint64_t count = qop.empty() ? given->second.count + 1 : std::strtoull(nc.c_str(), nullptr, 16);
    if (count <= given->second.count)
        return Verdict::Replayed;
    // Stored only for an accepted answer. Counts may skip ahead but not go back: after
    // nc=00000005, a late 00000004 is Replayed.
    given->second.count = count;
    return Verdict::Accepted;
}

}  // namespace kirvaned::onvif
