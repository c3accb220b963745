// SPDX-License-Identifier: GPL-2.0
/* Test-only model of the board under the kernel modules, for the test VM.
 *
 * It exports the board access functions of kvx_board.h over a model of the processor's
 * interrupt controller and the board's GPIO lines:
 *  - lines 25 to 28 are level-triggered and active low; a line's bit is 1 << (31 - line);
 *  - SR latches an asserted line and latches it again while it stays asserted; writing 1 to an
 *    SR bit clears it; MSR reads SR & ER;
 *  - a line that is asserted while its ER bit is set fires at once, through one of four
 *    interrupts this module allocates: on the assertion, or on the register write that enables
 *    it (from the interrupt core's unmask, just after, since the core holds the line's lock);
 *  - the four interrupts are the resources of a platform device "mcudrv" registered here.
 * Debugfs (kboard/): assert, deassert, hold and release take a line number; regs shows the
 * registers; gpio lists every GPIO change as "pin level jiffies", oldest first.
 */
#include <linux/debugfs.h>
#include <linux/interrupt.h>
#include <linux/irq.h>
#include <linux/irq_work.h>
#include <linux/jiffies.h>
#include <linux/module.h>
#include <linux/platform_device.h>
#include <linux/seq_file.h>
#include <linux/spinlock.h>
#include <linux/uaccess.h>

#include "kvx_board.h"

#define KBOARD_FIRST_LINE 25
#define KBOARD_LINES 4
#define KBOARD_LINE_MASK 0x78u
#define KBOARD_GPIO_LOG 1024

static DEFINE_RAW_SPINLOCK(kboard_lock);
static u32 uic_sr, uic_er, uic_cr;
static u32 uic_pr = 0xffffffffu; /* reset: active high, edge-triggered */
static u32 uic_tr = 0x0000007fu;
static u32 asserted;  /* lines held low by the device */
static u32 deferred;  /* lines to fire from the irq_work */

struct kboard_gpio_event {
	unsigned int pin;
	int level;
	unsigned long when;
};
static struct kboard_gpio_event gpio_log[KBOARD_GPIO_LOG];
static unsigned int gpio_log_count; /* events ever logged; the ring keeps the last ones */

static int irq_base = -1;
static struct platform_device *kboard_pdev;
static struct dentry *kboard_dir;
static bool held[KBOARD_LINES];
static DEFINE_MUTEX(hold_mutex);

static int line_index(unsigned int line)
{
	if (line < KBOARD_FIRST_LINE || line >= KBOARD_FIRST_LINE + KBOARD_LINES)
		return -1;
	return line - KBOARD_FIRST_LINE;
}

/* Delivers each line of the set as its interrupt. Called without kboard_lock: the handlers
 * call back into the register functions. */
static void kboard_fire(u32 lines)
{
	int i;

	for (i = 0; i < KBOARD_LINES; i++)
		if (lines & KVX_UIC_BIT(KBOARD_FIRST_LINE + i))
			generic_handle_irq_safe(irq_base + i);
}

/* Lines that start firing when the enabled-and-asserted set grows from before to now. */
static u32 newly_firing(u32 before)
{
	return (uic_er & asserted & KBOARD_LINE_MASK) & ~before;
}

static u32 *reg_slot(enum kvx_uic_reg reg)
{
	switch (reg) {
	case KVX_UIC_SR: return &uic_sr;
	case KVX_UIC_ER: return &uic_er;
	case KVX_UIC_CR: return &uic_cr;
	case KVX_UIC_PR: return &uic_pr;
	case KVX_UIC_TR: return &uic_tr;
	default: return NULL;
	}
}

u32 kvx_uic_read(enum kvx_uic_reg reg)
{
	unsigned long flags;
	u32 *slot, value = 0;

	raw_spin_lock_irqsave(&kboard_lock, flags);
	if (reg == KVX_UIC_MSR) {
		value = uic_sr & uic_er;
	} else {
		slot = reg_slot(reg);
		if (slot)
			value = *slot;
	}
	raw_spin_unlock_irqrestore(&kboard_lock, flags);
	return value;
}
EXPORT_SYMBOL_GPL(kvx_uic_read);

/* Stores a register value under kboard_lock; returns the lines that start firing. */
static u32 store_locked(enum kvx_uic_reg reg, u32 value)
{
	u32 before = uic_er & asserted & KBOARD_LINE_MASK;
	u32 *slot;

	if (reg == KVX_UIC_SR) {
		uic_sr &= ~value;
		uic_sr |= asserted; /* still asserted: latched again */
		return 0;
	}
	slot = reg_slot(reg);
	if (slot)
		*slot = value; /* MSR is read-only */
	return newly_firing(before);
}

void kvx_uic_write(enum kvx_uic_reg reg, u32 value)
{
	unsigned long flags;
	u32 fire;

	raw_spin_lock_irqsave(&kboard_lock, flags);
	fire = store_locked(reg, value);
	raw_spin_unlock_irqrestore(&kboard_lock, flags);
	kboard_fire(fire);
}
EXPORT_SYMBOL_GPL(kvx_uic_write);

u32 kvx_uic_modify(enum kvx_uic_reg reg, u32 clear, u32 set)
{
	unsigned long flags;
	u32 *slot, value, fire;

	raw_spin_lock_irqsave(&kboard_lock, flags);
	slot = reg_slot(reg);
	value = slot ? (*slot & ~clear) | set : 0;
	fire = store_locked(reg, value);
	if (reg == KVX_UIC_SR)
		value = uic_sr;
	raw_spin_unlock_irqrestore(&kboard_lock, flags);
	kboard_fire(fire);
	return value;
}
EXPORT_SYMBOL_GPL(kvx_uic_modify);

static int gpio_change(unsigned int gpio, int level)
{
	unsigned long flags;
	struct kboard_gpio_event *event;

	if (gpio > 31)
		return -EINVAL;
	raw_spin_lock_irqsave(&kboard_lock, flags);
	event = &gpio_log[gpio_log_count % KBOARD_GPIO_LOG];
	event->pin = gpio;
	event->level = level;
	event->when = jiffies;
	gpio_log_count++;
	raw_spin_unlock_irqrestore(&kboard_lock, flags);
	return 0;
}

int kvx_gpio_set(unsigned int gpio)
{
	return gpio_change(gpio, 1);
}
EXPORT_SYMBOL_GPL(kvx_gpio_set);

int kvx_gpio_clr(unsigned int gpio)
{
	return gpio_change(gpio, 0);
}
EXPORT_SYMBOL_GPL(kvx_gpio_clr);

/* The interrupt core enables and disables a line through ER, as the real controller's chip
 * does. It calls these with the line's descriptor locked, so a line that starts firing is
 * delivered from an irq_work just after. */
static void kboard_work_fn(struct irq_work *work)
{
	unsigned long flags;
	u32 fire;

	raw_spin_lock_irqsave(&kboard_lock, flags);
	fire = deferred & uic_er & asserted;
	deferred = 0;
	raw_spin_unlock_irqrestore(&kboard_lock, flags);
	kboard_fire(fire);
}
static DEFINE_IRQ_WORK(kboard_work, kboard_work_fn);

static u32 data_bit(struct irq_data *d)
{
	return KVX_UIC_BIT(KBOARD_FIRST_LINE + (d->irq - irq_base));
}

static void kboard_mask(struct irq_data *d)
{
	unsigned long flags;

	raw_spin_lock_irqsave(&kboard_lock, flags);
	uic_er &= ~data_bit(d);
	raw_spin_unlock_irqrestore(&kboard_lock, flags);
}

static void kboard_unmask(struct irq_data *d)
{
	unsigned long flags;
	u32 before, fire;

	raw_spin_lock_irqsave(&kboard_lock, flags);
	before = uic_er & asserted & KBOARD_LINE_MASK;
	uic_er |= data_bit(d);
	fire = newly_firing(before);
	deferred |= fire;
	raw_spin_unlock_irqrestore(&kboard_lock, flags);
	if (fire)
		irq_work_queue(&kboard_work);
}

static struct irq_chip kboard_chip = {
	.name = "kboard-uic",
	.irq_mask = kboard_mask,
	.irq_unmask = kboard_unmask,
};

static void set_asserted(unsigned int line, bool on)
{
	unsigned long flags;
	u32 bit = KVX_UIC_BIT(line), before, fire = 0;

	raw_spin_lock_irqsave(&kboard_lock, flags);
	before = uic_er & asserted & KBOARD_LINE_MASK;
	if (on) {
		asserted |= bit;
		uic_sr |= bit;
		fire = newly_firing(before);
	} else {
		asserted &= ~bit;
	}
	raw_spin_unlock_irqrestore(&kboard_lock, flags);
	kboard_fire(fire);
}

static irqreturn_t hold_isr(int irq, void *cookie)
{
	return IRQ_HANDLED;
}

static int set_held(int index, bool on)
{
	int err = 0;

	mutex_lock(&hold_mutex);
	if (on && !held[index]) {
		err = request_irq(irq_base + index, hold_isr, 0, "kboard-hold", &held[index]);
		if (!err)
			held[index] = true;
	} else if (!on && held[index]) {
		free_irq(irq_base + index, &held[index]);
		held[index] = false;
	}
	mutex_unlock(&hold_mutex);
	return err;
}

enum kboard_action { KB_ASSERT, KB_DEASSERT, KB_HOLD, KB_RELEASE };

static ssize_t action_write(struct file *file, const char __user *buf, size_t count,
			    loff_t *ppos)
{
	enum kboard_action action = (enum kboard_action)(uintptr_t)file_inode(file)->i_private;
	unsigned int line;
	int index, err;

	err = kstrtouint_from_user(buf, count, 10, &line);
	if (err)
		return err;
	index = line_index(line);
	if (index < 0)
		return -EINVAL;
	switch (action) {
	case KB_ASSERT: set_asserted(line, true); break;
	case KB_DEASSERT: set_asserted(line, false); break;
	case KB_HOLD: err = set_held(index, true); break;
	case KB_RELEASE: err = set_held(index, false); break;
	}
	return err ? err : count;
}

static const struct file_operations action_fops = {
	.owner = THIS_MODULE,
	.open = simple_open,
	.write = action_write,
	.llseek = no_llseek,
};

static int regs_show(struct seq_file *m, void *unused)
{
	seq_printf(m, "SR 0x%08x\nER 0x%08x\nCR 0x%08x\nPR 0x%08x\nTR 0x%08x\nMSR 0x%08x\n",
		   kvx_uic_read(KVX_UIC_SR), kvx_uic_read(KVX_UIC_ER), kvx_uic_read(KVX_UIC_CR),
		   kvx_uic_read(KVX_UIC_PR), kvx_uic_read(KVX_UIC_TR), kvx_uic_read(KVX_UIC_MSR));
	return 0;
}
DEFINE_SHOW_ATTRIBUTE(regs);

static int gpio_show(struct seq_file *m, void *unused)
{
	unsigned long flags;
	unsigned int i, first;

	raw_spin_lock_irqsave(&kboard_lock, flags);
	first = gpio_log_count > KBOARD_GPIO_LOG ? gpio_log_count - KBOARD_GPIO_LOG : 0;
	for (i = first; i < gpio_log_count; i++) {
		const struct kboard_gpio_event *e = &gpio_log[i % KBOARD_GPIO_LOG];

		seq_printf(m, "%u %d %lu\n", e->pin, e->level, e->when);
	}
	raw_spin_unlock_irqrestore(&kboard_lock, flags);
	return 0;
}
DEFINE_SHOW_ATTRIBUTE(gpio);

static void kboard_teardown(void)
{
	int i;

	debugfs_remove_recursive(kboard_dir);
	if (kboard_pdev)
		platform_device_unregister(kboard_pdev);
	if (irq_base >= 0) {
		for (i = 0; i < KBOARD_LINES; i++)
			set_held(i, false);
		irq_work_sync(&kboard_work);
		irq_free_descs(irq_base, KBOARD_LINES);
	}
}

static int __init kboard_init(void)
{
	struct resource res[KBOARD_LINES];
	struct platform_device_info info = {
		.name = "mcudrv",
		.id = PLATFORM_DEVID_NONE,
		.res = res,
		.num_res = KBOARD_LINES,
	};
	int i;

	irq_base = irq_alloc_descs(-1, 0, KBOARD_LINES, numa_node_id());
	if (irq_base < 0)
		return irq_base;
	memset(res, 0, sizeof(res));
	for (i = 0; i < KBOARD_LINES; i++) {
		irq_set_chip_and_handler(irq_base + i, &kboard_chip, handle_simple_irq);
		irq_modify_status(irq_base + i, IRQ_NOREQUEST | IRQ_NOPROBE, IRQ_LEVEL);
		res[i].start = res[i].end = irq_base + i;
		res[i].flags = IORESOURCE_IRQ | IORESOURCE_IRQ_LOWLEVEL;
		res[i].name = "agent";
	}

	kboard_pdev = platform_device_register_full(&info);
	if (IS_ERR(kboard_pdev)) {
		int err = PTR_ERR(kboard_pdev);

		kboard_pdev = NULL;
		kboard_teardown();
		return err;
	}

	kboard_dir = debugfs_create_dir("kboard", NULL);
	debugfs_create_file("assert", 0200, kboard_dir, (void *)KB_ASSERT, &action_fops);
	debugfs_create_file("deassert", 0200, kboard_dir, (void *)KB_DEASSERT, &action_fops);
	debugfs_create_file("hold", 0200, kboard_dir, (void *)KB_HOLD, &action_fops);
	debugfs_create_file("release", 0200, kboard_dir, (void *)KB_RELEASE, &action_fops);
	debugfs_create_file("regs", 0444, kboard_dir, NULL, &regs_fops);
	debugfs_create_file("gpio", 0444, kboard_dir, NULL, &gpio_fops);
	pr_info("kboard: lines 25-28 on irqs %d-%d\n", irq_base, irq_base + KBOARD_LINES - 1);
	return 0;
}

static void __exit kboard_exit(void)
{
	kboard_teardown();
}

module_init(kboard_init);
module_exit(kboard_exit);
MODULE_DESCRIPTION("Board model for the kernel module tests");
MODULE_LICENSE("GPL");
