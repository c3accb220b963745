// The name of the user a program runs for, as the session locks and the event log record it.
#pragma once

#include <string>

// The login name of the controlling terminal's session; when there is none (a daemon, a job
// without a terminal) the name of the effective user id, or that id in decimal when the user
// database has no entry for it. Never empty.
std::string kvx_login_name();
