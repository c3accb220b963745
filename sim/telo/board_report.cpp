// Stand-in for the board's report tools that a telo mail attaches. Installed under the board
// root by the name of the tool it plays (a link to this program), it acts by that name:
//   sel rd_last 500   prints 1000 fixed bytes of every value (more than one 512-byte block, and
//                     not a multiple of 3)
//   dumper -a         prints 40 fixed lines of console log text
//   mcu_report.sh     fails without output
// Any other name or argument list prints nothing and exits 2, so a wrong command line shows as
// an empty attachment.
#include <cstdio>
#include <cstring>
#include <string_view>

int main(int argc, char **argv) {
    std::string_view self = argv[0];
    if (auto slash = self.rfind('/'); slash != std::string_view::npos) self.remove_prefix(slash + 1);

    if (self == "sel" && argc == 3 && std::strcmp(argv[1], "rd_last") == 0 &&
        std::strcmp(argv[2], "500") == 0) {
        for (int i = 0; i < 1000; ++i) std::putchar((i * 37 + 11) & 0xff);
        return 0;
    }
    if (self == "dumper" && argc == 2 && std::strcmp(argv[1], "-a") == 0) {
        for (int i = 0; i < 40; ++i) std::printf("console: line %02d of the appliance console\n", i);
        return 0;
    }
    if (self == "mcu_report.sh" && argc == 1) return 1;
    return 2;
}
