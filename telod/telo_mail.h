// The sending half of the mail-order module: send_email, run by telod's children, turns the
// current order in /var/run/mail.key into one SMTP mail with a text part and gzip attachments.
#pragma once

#include <cstdint>

inline constexpr const char *TELO_ORDER_FILE = "/var/run/mail.key";
inline constexpr const char *TELO_SETTINGS_FILE = "/mnt/logs/etc/kvx_config_from_tarmo";

// Sends the mail of the current order: 0 when the server accepted it, 1 on any failure.
int send_email();

// 1 when a line of the settings file is a network setting (left out of a minimal mail), else 0.
int is_network_cfg_line(const char *line);

// The subject's suffix for a telo type (the unknown-type suffix for a type outside 0..14).
const char *telo_subject_suffix(uint32_t telo_type);
