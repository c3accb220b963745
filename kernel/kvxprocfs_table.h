/* The /proc/kvx statistics records: leaf name under /proc/kvx and size in bytes, in table
 * order. Shared by the module and by a host test that holds the sizes against the writers'
 * record structs; plain C, no kernel or library headers.
 */
#ifndef KVXPROCFS_TABLE_H
#define KVXPROCFS_TABLE_H

#define KVXPROCFS_DIR "kvx"

/* X(leaf, size) for every record. */
#define KVXPROCFS_RECORDS(X) \
	X(linkd_reader, 728)  \
	X(linkd_writer, 688)  \
	X(conlog, 80)         \
	X(t2k, 48)            \
	X(k2t, 16)            \
	X(ecc, 320)           \
	X(watcher, 520)       \
	X(trapfwdd, 712)      \
	X(diagfetchd, 372)    \
	X(ne, 192)            \
	X(skmd, 544)          \
	X(rs_vitald, 360)

/* The table as plain rows, for user-space code:
 * const struct kvxprocfs_record rows[] = { KVXPROCFS_RECORDS(KVXPROCFS_RECORD_ROW) }; */
struct kvxprocfs_record {
	const char *leaf;
	unsigned long size;
};
#define KVXPROCFS_RECORD_ROW(leaf, bytes) { #leaf, bytes },

#endif
