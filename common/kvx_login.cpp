/*
 * Resolves the user's name through successive fallbacks, treating an empty name like a missing one
 * at each step.
 */
#include "common/kvx_login.h"

#include <pwd.h>
#include <unistd.h>

#include <array>
#include <string>

std::string kvx_login_name() {
    const char *login = getlogin();
    if (login != nullptr && login[0] != '\0') return login;

    const uid_t uid = geteuid();
    struct passwd pw {};
    struct passwd *found = nullptr;
    // An entry needing more than 1024 bytes fails with ERANGE and yields the decimal id.
    std::array<char, 1024> buf{};
    if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
        found->pw_name != nullptr && found->pw_name[0] != '\0') {
        return found->pw_name;
    }
    return std::to_string(static_cast<unsigned long>(uid));
}
