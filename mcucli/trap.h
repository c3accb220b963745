// SNMPv1 traps to the configured trap hosts and takeover notices to the partner node. The caller
// (a daemon outside this system) loads the settings, then builds and sends a message for a
// reason, at once or in two steps: the power-loss and periodic messages have slots of their own
// so that they can be built in advance and sent later without building again.
// Process-wide state; single-threaded.
#pragma once

#include <cstddef>

inline constexpr const char *TRAP_CONF_FILE = "/mnt/logs/etc/trap_conf";
inline constexpr const char *TAKEOVER_CONF_FILE = "/mnt/logs/etc/takeover_conf";
inline constexpr const char *KVX_CONFIG_TO_TARMO = "/mnt/logs/etc/kvx_config_to_tarmo";
inline constexpr const char *KVX_CONFIG_FROM_TARMO = "/mnt/logs/etc/kvx_config_from_tarmo";

inline constexpr int TRAP_MAX_HOSTS = 8;
// Most times a takeover notice is repeated; a larger repeat_count fails the settings' load.
inline constexpr int TRAP_REPEAT_MAX = 16;
inline constexpr size_t TRAP_HOST_LEN = 48;     // field size, NUL included
inline constexpr size_t TRAP_MSG_MAX = 1024;
inline constexpr int TRAP_PORT = 162;
inline constexpr int TRAP_REASON_POWER_LOSS = 27;
inline constexpr int TRAP_REASON_PERIODIC = 31;
inline constexpr int TRAP_REASON_TEST = 22;

enum trap_kind { TRAP_KIND_SNMP = 0, TRAP_KIND_TAKEOVER = 1 };

// Loads the SNMP (type 0) or takeover (type 1) settings; returns the enabled flag.
int trap_load_config(int type);
// Builds and sends; 0 or -1.
int snmp_trap_send(int reason);
int takeover_trap_send(int reason);
void trap_set_test_id(int id);

int snmp_trap_build(int reason);
int snmp_trap_send_hosts(int reason);
int takeover_trap_build(int reason);
int takeover_trap_send_partner(int reason);

// Inner calls, exposed for tests.
int trap_specific_type(int reason);
int trap_build_text(int reason, int takeover, char *out, size_t outlen);
int trap_build_pdu(int reason, int takeover, int family);
int snmp_trap_send_v4(int reason);
int snmp_trap_send_v6(int reason);
int trap_family_up(int family);
// The SEL_TRAP record of a sent message; waits at most TRAP_SEL_WAIT_MS while the event log's
// queue is full, then drops the record and counts it (trap_sel_dropped).
int trap_send_sel(int reason, int takeover);
inline constexpr long TRAP_SEL_WAIT_MS = 1000;
unsigned long trap_sel_dropped();
// Encodes one message into buf; returns its length, 0 on failure.
size_t snmp_build_trap_pdu(unsigned char *buf, size_t buflen, int family, int specific,
                           const char *text);

// Settings as loaded, for the caller (and tests).
struct trap_settings {
    int snmp_enabled;
    int version;
    int num_hosts;
    char hosts[TRAP_MAX_HOSTS][TRAP_HOST_LEN];
    int takeover_enabled;
    int ip_family;
    char partner[TRAP_HOST_LEN];
    int partner_port;
    char partner_port_text[12];
    int repeat_count;
    int hello_interval;
};
const trap_settings &trap_current_settings();
// Creates the sockets the send paths use (for tests of their options); -1 on failure.
int trap_open_socket(int family, int takeover);
