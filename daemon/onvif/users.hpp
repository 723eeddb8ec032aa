// SPDX-License-Identifier: MIT
// Who may use the ONVIF door: the users file (lines name:password, private
// to the daemon's account), WS-Security's UsernameToken (the password's
// digest over a nonce and a time, or its text where a client offers nothing
// better) and HTTP Digest. A token seen once is refused after.
#ifndef KIRVANED_ONVIF_USERS_HPP
#define KIRVANED_ONVIF_USERS_HPP

#include "soap.hpp"

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <utility>

namespace kirvaned::onvif {

// A token's created time may be this far off the daemon's clock, and its
// nonce and time are remembered this long.
constexpr std::chrono::seconds TokenWindow{300};

enum class Verdict { Accepted, NoSuchUser, WrongPassword, Replayed, Stale, Unchallenged };

// Words for a refusal, for the log and the fault (never the password).
const char* VerdictText(Verdict verdict);

class Users {
public:
    // False with `error` for a file that cannot be read, that others can
    // read, or that holds a line that is not name:password.
    bool Load(const std::string& path, std::string& error);
    bool Enabled() const { return !passwords_.empty(); }

    Verdict Check(const UsernameToken& token, std::chrono::system_clock::time_point now);
    // HTTP Digest (RFC 7616 with MD5 and qop=auth, as the clients send it):
    // the challenge for a WWW-Authenticate header, and the check of an
    // Authorization header's answer to one.
    std::string Challenge();
    Verdict CheckDigest(const std::string& authorization, const std::string& method, std::string& user);

private:
    void Forget(std::chrono::steady_clock::time_point now);
    void ForgetChallenges(std::chrono::steady_clock::time_point now);

    std::map<std::string, std::string> passwords_;
    // (nonce, created) of every token accepted within the window, and the
    // same in the order they came, to forget the oldest first.
    std::set<std::pair<std::string, std::string>> seen_;
    std::deque<std::pair<std::chrono::steady_clock::time_point, std::pair<std::string, std::string>>> seenOrder_;
    struct Outstanding {
        std::chrono::steady_clock::time_point at;
        std::uint64_t count = 0;  // the highest nc answered
    };
    std::map<std::string, Outstanding> challenges_;
};

}  // namespace kirvaned::onvif

#endif
