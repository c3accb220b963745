// Judging the appliance's output of the node commands, and the telo subject check. Pure
// functions over the collected output (terminated text).
#pragma once

// "System ID: <id>" (the id ends at a blank, CR, newline or NUL) must name node_id in its first
// 32 characters: 0, -34 no id in the output, -37 another id (got, when given, receives the id).
int ne_check_system_id(const char *output, const char *node_id, char *got, int got_size);
// "savecore -s": 0 when the output says "No core needs to be saved", else -38.
int ne_check_core_status(const char *output);
// "options telnet.distinct.enable": the option's own output line (its first token the option's
// name) must give "on" as the next token: 0; -40 another value; -39 no such line.
int ne_check_telnet_distinct(const char *output);
// Builds the telo command for subject into cmd (size bytes): 0, or -7 when the subject holds
// anything but printable characters other than '"' and '\\', or when the typed line
// ("\n\n" + command + "\n\n") would not fit 512 bytes.
int ne_telo_command(const char *subject, char *cmd, int size);
