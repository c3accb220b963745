/* Board access used by the kernel modules: the processor's interrupt controller (UIC) registers
 * and the board's GPIO lines. On the board these are the device control registers and the
 * board's GPIO calls (kvx_board_4xx.c); the test VM loads a companion module that exports the
 * same functions over a model of the controller.
 */
#ifndef KVX_BOARD_H
#define KVX_BOARD_H

#include <linux/types.h>

/* Controller registers, by their device control register numbers. */
enum kvx_uic_reg {
	KVX_UIC_SR = 0xc0,  /* status; writing 1 clears a latched bit */
	KVX_UIC_ER = 0xc2,  /* enable */
	KVX_UIC_CR = 0xc3,  /* critical */
	KVX_UIC_PR = 0xc4,  /* polarity */
	KVX_UIC_TR = 0xc5,  /* trigger */
	KVX_UIC_MSR = 0xc6, /* masked status: SR & ER */
};

/* A controller line's bit in every register: line 25 is 0x40, line 28 0x08. */
#define KVX_UIC_BIT(line) (1u << (31 - (line)))

u32 kvx_uic_read(enum kvx_uic_reg reg);
void kvx_uic_write(enum kvx_uic_reg reg, u32 value);
/* Clears then sets bits of a register as one step against every other user (handlers on other
 * processors included); returns the value written. */
u32 kvx_uic_modify(enum kvx_uic_reg reg, u32 clear, u32 set);

/* Drive a board GPIO line high or low: 0, or a negative error. */
int kvx_gpio_set(unsigned int gpio);
int kvx_gpio_clr(unsigned int gpio);

#endif
