// SPDX-License-Identifier: GPL-2.0
/* kvxprocfs: the daemons' statistics records under /proc/kvx, kept in kernel memory so that
 * they outlive a daemon restart (not a reboot). Each file holds one fixed-size record that is
 * read and written whole: a transfer of any other size fails with EINVAL. Writes ignore the
 * file offset and leave it, so a writer may rewrite its record again and again without seeking.
 * The module only stores bytes; each record's layout is its writer's.
 */
#include <linux/init.h>
#include <linux/module.h>
#include <linux/mutex.h>
#include <linux/proc_fs.h>
#include <linux/slab.h>
#include <linux/string.h>
#include <linux/uaccess.h>

#include "kvxprocfs_table.h"

#define KVXPROCFS_DESCRIPTION "KVX procfs files"
#define KVXPROCFS_VERSION "1.0"

struct kvx_proc_file {
	char path[32];
	u8 *buf;
	int size;
	struct proc_dir_entry *entry;
	struct mutex lock; /* one transfer of the record at a time */
};

#define KVXPROCFS_BUFFER(leaf, bytes) static u8 kvx_buf_##leaf[bytes];
KVXPROCFS_RECORDS(KVXPROCFS_BUFFER)

#define KVXPROCFS_ROW(leaf, bytes) \
	{ .path = "/proc/" KVXPROCFS_DIR "/" #leaf, .buf = kvx_buf_##leaf, .size = bytes },
static struct kvx_proc_file files[] = { KVXPROCFS_RECORDS(KVXPROCFS_ROW) };

static struct proc_dir_entry *kvx_dir;

#ifdef KVXPROCFS_TEST_HOOKS
/* Test builds only: entry N of the table (from 0) fails to be created. */
static int fail_entry = -1;
module_param(fail_entry, int, 0444);
MODULE_PARM_DESC(fail_entry, "test builds: the entry that fails to be created");
#endif

static const char *leaf_name(const struct kvx_proc_file *row)
{
	static const char prefix[] = "/proc/" KVXPROCFS_DIR "/";

	if (strncmp(row->path, prefix, sizeof(prefix) - 1))
		return NULL;
	return row->path + sizeof(prefix) - 1;
}

static ssize_t reader_func(struct file *file, char __user *buf, size_t count, loff_t *ppos)
{
	struct kvx_proc_file *row = pde_data(file_inode(file));
	ssize_t done;

	if (count != (size_t)row->size)
		return -EINVAL;
	mutex_lock(&row->lock);
	done = simple_read_from_buffer(buf, count, ppos, row->buf, row->size);
	mutex_unlock(&row->lock);
	return done;
}

static ssize_t writer_func(struct file *file, const char __user *buf, size_t count,
			   loff_t *ppos)
{
	struct kvx_proc_file *row = pde_data(file_inode(file));
	u8 *bounce;

	if (count != (size_t)row->size)
		return -EINVAL;
	/* The record changes whole or not at all: a fault half-way leaves it as it was. */
	bounce = memdup_user(buf, count);
	if (IS_ERR(bounce))
		return PTR_ERR(bounce);
	mutex_lock(&row->lock);
	memcpy(row->buf, bounce, count);
	mutex_unlock(&row->lock);
	kfree(bounce);
	return count;
}

static const struct proc_ops kvxprocfs_ops = {
	.proc_read = reader_func,
	.proc_write = writer_func,
	.proc_lseek = default_llseek,
};

/* Exported for other kernel code: the buffer of the record whose full path is exactly path. */
void *kvx_proc_stat_buf_loc(const char *path)
{
	size_t i;

	for (i = 0; i < ARRAY_SIZE(files); i++)
		if (!strcmp(files[i].path, path))
			return files[i].buf;
	return NULL;
}
EXPORT_SYMBOL(kvx_proc_stat_buf_loc);

static void procfs_remove_files(void)
{
	size_t i;

	for (i = 0; i < ARRAY_SIZE(files); i++) {
		if (!files[i].entry)
			continue;
		/* Waits for transfers under way; later ones on open files fail. */
		remove_proc_entry(leaf_name(&files[i]), kvx_dir);
		files[i].entry = NULL;
	}
	remove_proc_entry(KVXPROCFS_DIR, NULL);
	kvx_dir = NULL;
}

static int __init procfs_init_files(void)
{
	size_t i;

	kvx_dir = proc_mkdir(KVXPROCFS_DIR, NULL);
	if (!kvx_dir)
		return -ENOMEM;
	for (i = 0; i < ARRAY_SIZE(files); i++) {
		struct kvx_proc_file *row = &files[i];
		const char *leaf = leaf_name(row);

		mutex_init(&row->lock);
		if (!leaf || !*leaf || !row->buf || row->size <= 0)
			continue;
		row->entry = proc_create_data(leaf, 0644, kvx_dir, &kvxprocfs_ops, row);
#ifdef KVXPROCFS_TEST_HOOKS
		if (row->entry && (int)i == fail_entry) {
			remove_proc_entry(leaf, kvx_dir);
			row->entry = NULL;
		}
#endif
		if (!row->entry) {
			procfs_remove_files();
			return -ENOMEM;
		}
		proc_set_size(row->entry, row->size);
	}
	printk(KERN_INFO "%s %s initialized\n", KVXPROCFS_DESCRIPTION, KVXPROCFS_VERSION);
	return 0;
}

static void __exit kvxprocfs_exit(void)
{
	procfs_remove_files();
	printk(KERN_INFO "%s %s removed\n", KVXPROCFS_DESCRIPTION, KVXPROCFS_VERSION);
}

module_init(procfs_init_files);
module_exit(kvxprocfs_exit);
MODULE_DESCRIPTION(KVXPROCFS_DESCRIPTION);
MODULE_VERSION(KVXPROCFS_VERSION);
MODULE_LICENSE("GPL");
