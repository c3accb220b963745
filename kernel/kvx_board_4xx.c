// SPDX-License-Identifier: GPL-2.0
/* Board access for the PowerPC 4xx board: the interrupt controller's device control registers
 * and the board's GPIO calls. Builds only for that kernel; the test VM loads a model instead.
 */
#include <linux/module.h>
#include <linux/spinlock.h>
#include <asm/dcr.h>

#include "kvx_board.h"

/* The board kernel's GPIO calls. */
extern int ibm_gpio_kern_set(unsigned int gpio);
extern int ibm_gpio_kern_clr(unsigned int gpio);

static DEFINE_SPINLOCK(kvx_uic_lock);

/* mfdcr and mtdcr take the register number as an immediate. */
static u32 uic_get(enum kvx_uic_reg reg)
{
	switch (reg) {
	case KVX_UIC_SR: return mfdcr(0xc0);
	case KVX_UIC_ER: return mfdcr(0xc2);
	case KVX_UIC_CR: return mfdcr(0xc3);
	case KVX_UIC_PR: return mfdcr(0xc4);
	case KVX_UIC_TR: return mfdcr(0xc5);
	case KVX_UIC_MSR: return mfdcr(0xc6);
	}
	return 0;
}

static void uic_put(enum kvx_uic_reg reg, u32 value)
{
	switch (reg) {
	case KVX_UIC_SR: mtdcr(0xc0, value); break;
	case KVX_UIC_ER: mtdcr(0xc2, value); break;
	case KVX_UIC_CR: mtdcr(0xc3, value); break;
	case KVX_UIC_PR: mtdcr(0xc4, value); break;
	case KVX_UIC_TR: mtdcr(0xc5, value); break;
	case KVX_UIC_MSR: break; /* read-only */
	}
}

u32 kvx_uic_read(enum kvx_uic_reg reg)
{
	return uic_get(reg);
}
EXPORT_SYMBOL_GPL(kvx_uic_read);

void kvx_uic_write(enum kvx_uic_reg reg, u32 value)
{
	uic_put(reg, value);
}
EXPORT_SYMBOL_GPL(kvx_uic_write);

u32 kvx_uic_modify(enum kvx_uic_reg reg, u32 clear, u32 set)
{
	unsigned long flags;
	u32 value;

	spin_lock_irqsave(&kvx_uic_lock, flags);
	value = (uic_get(reg) & ~clear) | set;
	uic_put(reg, value);
	spin_unlock_irqrestore(&kvx_uic_lock, flags);
	return value;
}
EXPORT_SYMBOL_GPL(kvx_uic_modify);

int kvx_gpio_set(unsigned int gpio)
{
	return ibm_gpio_kern_set(gpio);
}
EXPORT_SYMBOL_GPL(kvx_gpio_set);

int kvx_gpio_clr(unsigned int gpio)
{
	return ibm_gpio_kern_clr(gpio);
}
EXPORT_SYMBOL_GPL(kvx_gpio_clr);

MODULE_DESCRIPTION("KVX board access");
MODULE_LICENSE("GPL");
