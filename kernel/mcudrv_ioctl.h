/* The /dev/mcudrv commands, shared by the driver and its user-space callers (plain C).
 *
 * The argument is a line number (25 to 28) for commands 0 and 1 and a GPIO number (0 to 31)
 * for 4 and 5. Command 2 is FIGETBSZ to current kernels, which answer it for every file before
 * a driver sees it (with an argument of 0 the caller gets EFAULT): read the status register
 * with MCUDRV_GET_SR_IOC there. Commands 0, 1 and 3 to 6 reach the driver as numbered.
 */
#ifndef MCUDRV_IOCTL_H
#define MCUDRV_IOCTL_H

#include <linux/ioctl.h>

#define MCUDRV_ENABLE_IRQ 0   /* 0, or -1 (EPERM) when the line does not stay enabled */
#define MCUDRV_DISABLE_IRQ 1  /* 0, or -1 (EPERM) when the line does not stay disabled */
#define MCUDRV_GET_SR 2       /* acknowledge lines 25-28, return the status register */
#define MCUDRV_GET_IRQ_MASK 3 /* lines whose interrupt the driver holds */
#define MCUDRV_GPIO_SET 4
#define MCUDRV_GPIO_CLR 5
#define MCUDRV_GET_ER 6       /* the enable register */
#define MCUDRV_GET_SR_IOC _IO('A', MCUDRV_GET_SR) /* MCUDRV_GET_SR where the kernel takes 2 */

/* Line bits in the pending byte and in the controller's registers. */
#define MCUDRV_LINE_25 0x40
#define MCUDRV_LINE_26 0x20
#define MCUDRV_LINE_27 0x10
#define MCUDRV_LINE_28 0x08

#endif
