// MD5 checksums of transferred files, from the base image's md5sum tool.
#pragma once

#include "pkftp/pkftp_proto.h"

// The digest of the file open on fd (read from its start) as the 32 lower-case hexadecimal
// digits that md5sum prints, into out, which is zeroed first. The tool is run without a shell
// and reads the file on its standard input, so no file name can change what it prints. When no
// digest can be had, out stays zero, an error line is logged and the result is -1; else 0.
// The file offset is left at the end of the file.
int pkftp_md5sum(int fd, char (&out)[PKFTP_CHKSUM_FIELD]);
