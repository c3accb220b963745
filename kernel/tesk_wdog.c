// SPDX-License-Identifier: GPL-2.0
/* tesk_wdog: keeps the board's hardware watchdog fed from inside the kernel. A timer toggles
 * GPIO line 7 every 125 jiffies for as long as the module is loaded. The character device and
 * /proc/teskwdog, both "teskwdog", only count calls and report them.
 *
 * The timer is a high-resolution one (softirq context, like a timer-wheel timer) forwarded by
 * exactly 125 ticks each run: the timer wheel would round a 125-jiffy timeout up to its bucket
 * granularity (128 jiffies at HZ 250), and re-arming from "now" would add each run's lateness.
 * The device's log lines are rate-limited: a writer in a loop cannot flood the kernel log.
 */
#include <linux/atomic.h>
#include <linux/fs.h>
#include <linux/hrtimer.h>
#include <linux/jiffies.h>
#include <linux/ktime.h>
#include <linux/module.h>
#include <linux/proc_fs.h>
#include <linux/seq_file.h>

#include "kvx_board.h"

#define TESKWDOG_NAME "teskwdog"
#define TESKWDOG_GPIO 7
#define TESKWDOG_PERIOD 125 /* jiffies */

static int teskwdog_major;

static ktime_t teskwdog_period(void)
{
	return ns_to_ktime((u64)TESKWDOG_PERIOD * TICK_NSEC);
}
static struct proc_dir_entry *teskwdog_proc;
static struct hrtimer teskwdog_hrtimer;
static bool teskwdog_stopping; /* the timer no longer re-arms */

/* Written by the timer alone; the status file shows whatever values it meets. */
static unsigned long last_run;
static unsigned long most_jiffies;
static int timers_called;
static int gpio_level;

static atomic_t calls_open, calls_release, calls_read, calls_write, calls_ioctl;

static int tesk_wdog_open(struct inode *inode, struct file *file)
{
	atomic_inc(&calls_open);
	printk_ratelimited("tesk_wdog_open called\n");
	return 0;
}

static int tesk_wdog_release(struct inode *inode, struct file *file)
{
	atomic_inc(&calls_release);
	printk_ratelimited("tesk_wdog_release called\n");
	return 0;
}

static ssize_t tesk_wdog_read(struct file *file, char __user *buf, size_t count, loff_t *ppos)
{
	atomic_inc(&calls_read);
	printk_ratelimited("tesk_wdog_read called\n");
	return 0;
}

static ssize_t tesk_wdog_write(struct file *file, const char __user *buf, size_t count,
			       loff_t *ppos)
{
	atomic_inc(&calls_write);
	printk_ratelimited("tesk_wdog_write called\n");
	/* Everything offered is taken (and thrown away): a writer that gets 0 would retry for ever. */
	return count;
}

static long tesk_wdog_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	atomic_inc(&calls_ioctl);
	printk_ratelimited("tesk_wdog_ioctl called\n");
	return 0;
}

static const struct file_operations tesk_wdog_fops = {
	.owner = THIS_MODULE,
	.open = tesk_wdog_open,
	.release = tesk_wdog_release,
	.read = tesk_wdog_read,
	.write = tesk_wdog_write,
	.unlocked_ioctl = tesk_wdog_ioctl,
	.compat_ioctl = tesk_wdog_ioctl,
	.llseek = noop_llseek,
};

static int teskwdog_read_proc(struct seq_file *m, void *unused)
{
	seq_puts(m, "Tesk WatchDog Status: \n");
	seq_printf(m, "\t calls to open: %d\n", atomic_read(&calls_open));
	seq_printf(m, "\t calls to release: %d\n", atomic_read(&calls_release));
	seq_printf(m, "\t calls to read: %d\n", atomic_read(&calls_read));
	seq_printf(m, "\t calls to write: %d\n", atomic_read(&calls_write));
	seq_printf(m, "\t calls to ioctl: %d\n", atomic_read(&calls_ioctl));
	seq_printf(m, "\t number of timers called: %d\n", READ_ONCE(timers_called));
	seq_printf(m, "\t current system jiffies: %lu\n", jiffies);
	seq_printf(m, "\t most jiffies between calls: %lu\n", READ_ONCE(most_jiffies));
	return 0;
}

static int teskwdog_proc_open(struct inode *inode, struct file *file)
{
	return single_open(file, teskwdog_read_proc, NULL);
}

static const struct proc_ops teskwdog_proc_ops = {
	.proc_open = teskwdog_proc_open,
	.proc_read = seq_read,
	.proc_lseek = seq_lseek,
	.proc_release = single_release,
};

static enum hrtimer_restart teskwdog_timer(struct hrtimer *timer)
{
	unsigned long now = jiffies;
	int erc;

	WRITE_ONCE(timers_called, timers_called + 1);
	if (now - last_run > most_jiffies)
		WRITE_ONCE(most_jiffies, now - last_run);

	gpio_level = !gpio_level;
	if (gpio_level) {
		erc = kvx_gpio_set(TESKWDOG_GPIO);
		if (erc)
			printk("ibm_gpio_kern_set returned erc=%d\n", erc);
	} else {
		erc = kvx_gpio_clr(TESKWDOG_GPIO);
		if (erc)
			printk("ibm_gpio_kern_clr returned erc=%d\n", erc);
	}

	last_run = now;
	if (READ_ONCE(teskwdog_stopping))
		return HRTIMER_NORESTART;
	hrtimer_forward_now(timer, teskwdog_period());
	return HRTIMER_RESTART;
}

static int __init teskwdog_init(void)
{
	teskwdog_major = register_chrdev(0, TESKWDOG_NAME, &tesk_wdog_fops);
	if (teskwdog_major < 0)
		return teskwdog_major;
	printk("registered char device teskwdog with major number %d.\n", teskwdog_major);

	teskwdog_proc = proc_create(TESKWDOG_NAME, 0444, NULL, &teskwdog_proc_ops);
	if (!teskwdog_proc) {
		printk("teskwdog : Unable to create /proc entry\n");
		unregister_chrdev(teskwdog_major, TESKWDOG_NAME);
		return -ENOMEM;
	}

	hrtimer_init(&teskwdog_hrtimer, CLOCK_MONOTONIC, HRTIMER_MODE_REL_SOFT);
	teskwdog_hrtimer.function = teskwdog_timer;
	last_run = jiffies;
	hrtimer_start(&teskwdog_hrtimer, teskwdog_period(), HRTIMER_MODE_REL_SOFT);
	return 0;
}

static void __exit teskwdog_stop(void)
{
	printk("In teskwdog_stop.\n");
	unregister_chrdev(teskwdog_major, TESKWDOG_NAME);
	remove_proc_entry(TESKWDOG_NAME, NULL);
	/* A run already under way sees the flag and does not re-arm. */
	WRITE_ONCE(teskwdog_stopping, true);
	hrtimer_cancel(&teskwdog_hrtimer);
}

module_init(teskwdog_init);
module_exit(teskwdog_stop);
MODULE_LICENSE("GPL");
