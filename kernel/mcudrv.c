// SPDX-License-Identifier: GPL-2.0
/* mcudrv: the management microcontroller's four interrupt lines (controller lines 25 to 28,
 * level-triggered, active low) as the character device /dev/mcudrv.
 *
 * Each interrupt disables its line and sets the line's bit in a pending byte; a read sleeps
 * until the byte is non-zero, returns it and clears the returned bits. Ioctls enable and
 * disable lines, read and acknowledge the controller's status and enable registers and drive
 * board GPIO lines. Lines are enabled and disabled only through the controller's enable
 * register (board access), never through the interrupt core: the handler, the ioctls and the
 * user program must agree on one place where a line's state lives.
 */
#include <linux/cdev.h>
#include <linux/fs.h>
#include <linux/interrupt.h>
#include <linux/irq.h>
#include <linux/irqdomain.h>
#include <linux/module.h>
#include <linux/mod_devicetable.h>
#include <linux/platform_device.h>
#include <linux/sched/signal.h>
#include <linux/slab.h>
#include <linux/spinlock.h>
#include <linux/uaccess.h>
#include <linux/wait.h>

#include "kvx_board.h"
#include "mcudrv_ioctl.h"

#define MCUDRV_NAME "mcudrv"
#define MCUDRV_SOURCE "kern/agent/mcudrv"
#define MCUDRV_LINES 4
#define MCUDRV_FIRST_LINE 25
#define MCUDRV_LINE_MASK 0x78u      /* lines 25 to 28 */
#define MCUDRV_HOLDOFF_BIT MCUDRV_LINE_26 /* silences all four */
#define MCUDRV_ENABLE_TRIES 10

/* Line bits, as in the controller's registers and in the pending byte. */
static const u8 agent_irq_lines[MCUDRV_LINES] = {
	MCUDRV_LINE_25, MCUDRV_LINE_26, MCUDRV_LINE_27, MCUDRV_LINE_28
};

struct mcudrv_data {
	unsigned int irq[MCUDRV_LINES]; /* lines 25, 26, 27, 28 */
	struct platform_device *pdev;
};

static dev_t firstdevno;
/* One cdev per probe, allocated: a file opened before an unbind still holds the old one (it is
 * freed with its last reference), so a later probe never re-initialises a cdev in use. */
static struct cdev *mcudrv_cdev;
static u32 mcudrv_irq_mask; /* lines whose interrupt is registered */
static struct mcudrv_data *mcudrv_bound;

/* Ready before the driver registers: a probe, and with it an interrupt, can come during
 * registration. */
static DECLARE_WAIT_QUEUE_HEAD(mcudrv_wait);
static DEFINE_SPINLOCK(mcudrv_lock); /* guards mcudrv_pending */
static u8 mcudrv_pending;

static u8 pending_snapshot(void)
{
	unsigned long flags;
	u8 value;

	spin_lock_irqsave(&mcudrv_lock, flags);
	value = mcudrv_pending;
	spin_unlock_irqrestore(&mcudrv_lock, flags);
	return value;
}

static ssize_t mcudrv_read(struct file *file, char __user *buf, size_t count, loff_t *ppos)
{
	unsigned long flags;
	u8 bits;

	if (count == 0 || !buf)
		return 0;
	for (;;) {
		if (wait_event_interruptible(mcudrv_wait, pending_snapshot() != 0))
			return -ERESTARTSYS;
		bits = pending_snapshot();
		if (bits) /* another reader may have taken them */
			break;
	}
	if (copy_to_user(buf, &bits, 1))
		return -EFAULT;
	/* Only the bits returned are cleared: one set since the copy waits for the next read. */
	spin_lock_irqsave(&mcudrv_lock, flags);
	mcudrv_pending &= ~bits;
	spin_unlock_irqrestore(&mcudrv_lock, flags);
	return 1;
}

static int line_bit(unsigned long line, u32 *bit)
{
	if (line < MCUDRV_FIRST_LINE || line >= MCUDRV_FIRST_LINE + MCUDRV_LINES)
		return -EINVAL;
	*bit = KVX_UIC_BIT(line);
	return 0;
}

/* Sets or clears a line's ER bit and reads ER back until it shows, up to ten times. An
 * asserted line that is enabled fires at once and its handler disables it again, so enabling
 * it fails: the caller sees -1 (EPERM) and finds the line in the status register. */
static long set_line_enabled(unsigned long line, bool enable)
{
	u32 bit;
	int i, err;

	err = line_bit(line, &bit);
	if (err)
		return err;
	if (!!(kvx_uic_read(KVX_UIC_ER) & bit) == enable)
		return 0;
	for (i = 0; i < MCUDRV_ENABLE_TRIES; i++) {
		if (enable)
			kvx_uic_modify(KVX_UIC_ER, 0, bit);
		else
			kvx_uic_modify(KVX_UIC_ER, bit, 0);
		if (!!(kvx_uic_read(KVX_UIC_ER) & bit) == enable)
			return 0;
	}
	return -EPERM;
}

static long mcudrv_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	int err;

	switch (cmd) {
	case MCUDRV_ENABLE_IRQ:
		return set_line_enabled(arg, true);
	case MCUDRV_DISABLE_IRQ:
		return set_line_enabled(arg, false);
	case MCUDRV_GET_SR:
	case MCUDRV_GET_SR_IOC:
		/* Acknowledges the four lines; a line still asserted latches again and shows. */
		kvx_uic_write(KVX_UIC_SR, MCUDRV_LINE_MASK);
		return kvx_uic_read(KVX_UIC_SR);
	case MCUDRV_GET_IRQ_MASK:
		return mcudrv_irq_mask;
	case MCUDRV_GPIO_SET:
	case MCUDRV_GPIO_CLR:
		if (arg > 31)
			return -EINVAL;
		err = cmd == MCUDRV_GPIO_SET ? kvx_gpio_set(arg) : kvx_gpio_clr(arg);
		return err < 0 ? err : 0;
	case MCUDRV_GET_ER:
		return kvx_uic_read(KVX_UIC_ER);
	default:
		printk(KERN_ERR "mcudrv ERROR: invalid ioctl 0x%02x\n", cmd);
		return -EINVAL;
	}
}

static int mcudrv_open(struct inode *inode, struct file *file)
{
	return 0;
}

static int mcudrv_release(struct inode *inode, struct file *file)
{
	return 0;
}

static const struct file_operations mcudrv_fops = {
	.owner = THIS_MODULE,
	.open = mcudrv_open,
	.release = mcudrv_release,
	.read = mcudrv_read,
	.unlocked_ioctl = mcudrv_ioctl,
	.compat_ioctl = mcudrv_ioctl, /* arguments are numbers, never pointers */
	.llseek = no_llseek,
};

static irqreturn_t mcudrv_ISR(int irq, void *dev_id)
{
	struct mcudrv_data *data = dev_id;
	unsigned long flags;
	u8 bit = 0;
	int i;

	for (i = 0; i < MCUDRV_LINES; i++)
		if (data->irq[i] == irq)
			bit = agent_irq_lines[i];
	if (!bit)
		return IRQ_NONE;

	/* Level-triggered: the line stays off until the user program enables it again. */
	kvx_uic_modify(KVX_UIC_ER, bit, 0);
	spin_lock_irqsave(&mcudrv_lock, flags);
	if (bit == MCUDRV_HOLDOFF_BIT) {
		kvx_uic_modify(KVX_UIC_ER, MCUDRV_LINE_MASK, 0);
		mcudrv_pending = MCUDRV_HOLDOFF_BIT;
	} else {
		mcudrv_pending |= bit;
	}
	spin_unlock_irqrestore(&mcudrv_lock, flags);
	wake_up_interruptible(&mcudrv_wait);
	return IRQ_HANDLED;
}

static void mcudrv_free_irqs(struct mcudrv_data *data)
{
	int i;

	for (i = 0; i < MCUDRV_LINES; i++) {
		if (!(mcudrv_irq_mask & agent_irq_lines[i]))
			continue;
		free_irq(data->irq[i], data);
		mcudrv_irq_mask &= ~agent_irq_lines[i];
	}
}

/* Mappings exist only where the interrupts came from a device-tree node. */
static void mcudrv_dispose_mappings(struct mcudrv_data *data, int count)
{
	int i;

	if (!data->pdev->dev.of_node)
		return;
	for (i = 0; i < count; i++)
		irq_dispose_mapping(data->irq[i]);
}

static void mcudrv_release_cdev(void)
{
	if (mcudrv_cdev) {
		cdev_del(mcudrv_cdev);
		mcudrv_cdev = NULL;
	}
	if (firstdevno) {
		unregister_chrdev_region(firstdevno, 1);
		firstdevno = 0;
	}
}

static int mcudrv_request_irq(struct mcudrv_data *data)
{
	int i, err;

	for (i = 0; i < MCUDRV_LINES; i++) {
		err = request_irq(data->irq[i], mcudrv_ISR, 0, MCUDRV_NAME, data);
		if (err) {
			printk(KERN_ERR "mcudrv ERROR: failed to request IRQ %d\n", data->irq[i]);
			printk(KERN_ERR "File->%s, Line->%d error requesting irq->%d\n",
			       MCUDRV_SOURCE, __LINE__, data->irq[i]);
			return err;
		}
		mcudrv_irq_mask |= agent_irq_lines[i];
		printk(KERN_DEBUG "mcudrv: IRQ %d registered\n", data->irq[i]);
	}
	return 0;
}

static int mcudrv_probe(struct platform_device *pdev)
{
	struct mcudrv_data *data;
	int i, irq, mapped = 0, err;

	if (mcudrv_bound)
		return -EBUSY; /* one microcontroller, one device number */

	data = kzalloc(sizeof(*data), GFP_KERNEL);
	if (!data) {
		printk(KERN_CRIT "mcudrv(%s): failed to allocate device data\n",
		       dev_name(&pdev->dev));
		return -ENOMEM;
	}
	data->pdev = pdev;

	for (i = 0; i < MCUDRV_LINES; i++) {
		irq = platform_get_irq(pdev, i);
		if (irq < 0) {
			err = irq;
			goto fail;
		}
		data->irq[i] = irq;
		mapped++;
	}

	err = alloc_chrdev_region(&firstdevno, 0, 1, MCUDRV_NAME);
	if (err) {
		firstdevno = 0;
		printk(KERN_ALERT "Error (%d) adding mcudrv", err);
		goto fail;
	}
	printk(KERN_DEBUG "Kernel assigned major number: %d to Agent Driver\n", MAJOR(firstdevno));
	mcudrv_cdev = cdev_alloc();
	if (!mcudrv_cdev) {
		err = -ENOMEM;
		printk(KERN_ALERT "error (%d) adding mcudrv", err);
		goto fail;
	}
	mcudrv_cdev->ops = &mcudrv_fops;
	mcudrv_cdev->owner = THIS_MODULE;
	err = cdev_add(mcudrv_cdev, firstdevno, 1);
	if (err) {
		printk(KERN_ALERT "error (%d) adding mcudrv", err);
		kobject_put(&mcudrv_cdev->kobj);
		mcudrv_cdev = NULL;
		goto fail;
	}

	printk(KERN_DEBUG "TR default: 0x%08x\n", kvx_uic_read(KVX_UIC_TR));
	kvx_uic_modify(KVX_UIC_TR, MCUDRV_LINE_MASK, 0); /* level-triggered */
	kvx_uic_modify(KVX_UIC_PR, MCUDRV_LINE_MASK, 0); /* active low */
	printk(KERN_DEBUG "SR: 0x%08x   ER: 0x%08x\n", kvx_uic_read(KVX_UIC_SR),
	       kvx_uic_read(KVX_UIC_ER));
	printk(KERN_DEBUG "CR: 0x%08x   PR: 0x%08x\n", kvx_uic_read(KVX_UIC_CR),
	       kvx_uic_read(KVX_UIC_PR));
	printk(KERN_DEBUG "TR: 0x%08x   MSR: 0x%08x\n", kvx_uic_read(KVX_UIC_TR),
	       kvx_uic_read(KVX_UIC_MSR));

	err = mcudrv_request_irq(data);
	if (err) {
		printk(KERN_ALERT "File->%s, Line->%d error registering irqs->%d\n", MCUDRV_SOURCE,
		       __LINE__, err);
		goto fail;
	}
	printk(KERN_DEBUG "ER: 0x%08x\n", kvx_uic_read(KVX_UIC_ER));
	platform_set_drvdata(pdev, data);
	mcudrv_bound = data;
	return 0;

fail:
	mcudrv_free_irqs(data);
	mcudrv_release_cdev();
	mcudrv_dispose_mappings(data, mapped);
	kfree(data);
	return err;
}

static int mcudrv_remove(struct platform_device *pdev)
{
	struct mcudrv_data *data = platform_get_drvdata(pdev);

	mcudrv_free_irqs(data);
	mcudrv_dispose_mappings(data, MCUDRV_LINES);
	mcudrv_release_cdev();
	mcudrv_bound = NULL;
	kfree(data);
	return 0;
}

static const struct of_device_id mcudrv_match[] = {
	{ .type = "char", .compatible = "agent" },
	{},
};
MODULE_DEVICE_TABLE(of, mcudrv_match);

/* Kernels without a device tree create the device by name. */
static const struct platform_device_id mcudrv_ids[] = {
	{ .name = MCUDRV_NAME },
	{},
};
MODULE_DEVICE_TABLE(platform, mcudrv_ids);

static struct platform_driver mcudrv_driver = {
	.probe = mcudrv_probe,
	.remove = mcudrv_remove,
	.id_table = mcudrv_ids,
	.driver = {
		.name = MCUDRV_NAME,
		.of_match_table = mcudrv_match,
	},
};

static int __init mcudrv_init(void)
{
	int err;

	err = platform_driver_register(&mcudrv_driver);
	if (err) {
		printk(KERN_ALERT "Error registering platform driver %d\n", err);
		return err;
	}
	printk(KERN_DEBUG "Registered Agent driver\n");
	return 0;
}

static void __exit agent_cleanup_module(void)
{
	platform_driver_unregister(&mcudrv_driver);
}

module_init(mcudrv_init);
module_exit(agent_cleanup_module);
MODULE_DESCRIPTION("Orvane Agent driver");
MODULE_LICENSE("GPL");
